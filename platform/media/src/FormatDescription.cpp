// Video format descriptions.
#include "media/FormatDescription.h"

#include <string>

#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"

namespace media {

// Checks nothing itself. createVideo turns away sides below 1 before it gets here, so a new caller
// would have to do the same.
FormatDescription::FormatDescription(std::uint32_t codecType, VideoDimensions dimensions,
                                     foundation::Dictionary extensions)
    : mMediaType(kMediaTypeVideo), mCodecType(codecType), mDimensions(dimensions), mExtensions(std::move(extensions)) {}

foundation::Result<std::shared_ptr<const FormatDescription>> FormatDescription::createVideo(
    std::uint32_t codecType, std::int32_t width, std::int32_t height, foundation::Dictionary extensions) {
    if (width <= 0 || height <= 0)
        return foundation::Error{"cannot make a video format description '" + fourCharCodeText(codecType) + "' " +
                                 std::to_string(width) + "x" + std::to_string(height) +
                                 ": width and height must be positive"};
    return std::shared_ptr<const FormatDescription>(
        new FormatDescription(codecType, VideoDimensions{width, height}, std::move(extensions)));
}

// The buffer's pixel format becomes the codec type and its size the dimensions, so the result
// passes matchesImageBuffer for this buffer. Only the attachments marked ShouldPropagate become
// extensions.
foundation::Result<std::shared_ptr<const FormatDescription>> FormatDescription::createForImageBuffer(
    const PixelBuffer& buffer) {
    // Buffer sides are at most kMaxPixelBufferSide, so they fit.
    return createVideo(buffer.pixelFormat(), std::int32_t(buffer.width()), std::int32_t(buffer.height()),
                       buffer.attachments().dictionary(AttachmentMode::ShouldPropagate));
}

const foundation::Value& FormatDescription::extension(std::string_view key) const {
    // A missing key gives a reference to this one shared, default-made value, so callers get a
    // valid reference without a null check. A found value is a reference into mExtensions and must
    // not outlive the description.
    static const foundation::Value kNone;
    auto it = mExtensions.find(key);
    return it == mExtensions.end() ? kNone : it->second;
}

bool FormatDescription::matchesImageBuffer(const PixelBuffer& buffer) const {
    // Extensions are left out of the comparison: two buffers that differ only in their attachments
    // match the same description.
    return mMediaType == kMediaTypeVideo && mCodecType == buffer.pixelFormat() &&
           mDimensions == VideoDimensions{std::int32_t(buffer.width()), std::int32_t(buffer.height())};
}

}  // namespace media
