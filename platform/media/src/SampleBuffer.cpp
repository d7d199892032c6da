// Video sample buffers.
#include "media/SampleBuffer.h"

#include <string>

namespace media {

// Stores what it is given. createForImageBuffer has already made sure that both pointers are set
// and that they agree.
SampleBuffer::SampleBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                           std::shared_ptr<const FormatDescription> formatDescription, const SampleTiming& timing,
                           std::uint64_t sequenceNumber, std::uint32_t discontinuityFlags)
    : mImageBuffer(std::move(imageBuffer)),
      mFormatDescription(std::move(formatDescription)),
      mTiming(timing),
      mSequenceNumber(sequenceNumber),
      mDiscontinuityFlags(discontinuityFlags) {}

// The sample shares the pixel buffer with the caller and does not copy it, so later writes to the
// pixels show through the sample. Timing, sequence number and discontinuity flags are taken as
// given, without checks.
foundation::Result<std::unique_ptr<SampleBuffer>> SampleBuffer::createForImageBuffer(
    std::shared_ptr<PixelBuffer> imageBuffer, std::shared_ptr<const FormatDescription> formatDescription,
    const SampleTiming& timing, std::uint64_t sequenceNumber, std::uint32_t discontinuityFlags) {
    if (!imageBuffer) return foundation::Error{"cannot make a sample buffer: no image buffer"};
    if (!formatDescription) return foundation::Error{"cannot make a sample buffer: no format description"};
    // Needs both null checks above, since it dereferences both pointers. A 1280x720 description
    // with a 1920x1080 buffer is refused, as is a differing pixel format; differing extensions are
    // not.
    if (!formatDescription->matchesImageBuffer(*imageBuffer)) {
        const auto dims = formatDescription->dimensions();
        return foundation::Error{
            "cannot make a sample buffer: format description '" + fourCharCodeText(formatDescription->codecType()) +
            "' " + std::to_string(dims.width) + "x" + std::to_string(dims.height) + " does not match image buffer '" +
            fourCharCodeText(imageBuffer->pixelFormat()) + "' " + std::to_string(imageBuffer->width()) + "x" +
            std::to_string(imageBuffer->height())};
    }
    // The pointers are moved only here, after the error text that reads them can no longer be
    // needed.
    return std::unique_ptr<SampleBuffer>(new SampleBuffer(std::move(imageBuffer), std::move(formatDescription),
                                                          timing, sequenceNumber, discontinuityFlags));
}

}  // namespace media
