// FormatDescription: what a stream's video samples are (media type 'vide',
// codec type = pixel format, dimensions) and the extensions that describe
// them further (the colour attachments of the buffer it was made from).
//
// Immutable once made, and shared by the stream's format list, every sample
// buffer that carries it and the host that asked for it: held as
// std::shared_ptr<const FormatDescription>.
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/Result.h"
#include "foundation/Value.h"

namespace media {

class PixelBuffer;

struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

class FormatDescription {
public:
    // A video description; width and height must be positive.
    static foundation::Result<std::shared_ptr<const FormatDescription>> createVideo(
        std::uint32_t codecType, std::int32_t width, std::int32_t height, foundation::Dictionary extensions = {});

    // The description of a pixel buffer: its pixel format and size, and its
    // propagating attachments as the extensions.
    static foundation::Result<std::shared_ptr<const FormatDescription>> createForImageBuffer(
        const PixelBuffer& buffer);

    std::uint32_t mediaType() const { return mMediaType; }
    // For video, the pixel format ('2vuy', 'BGRA').
    std::uint32_t codecType() const { return mCodecType; }
    VideoDimensions dimensions() const { return mDimensions; }
    const foundation::Dictionary& extensions() const { return mExtensions; }
    // One extension, or a null Value when there is none under the key.
    const foundation::Value& extension(std::string_view key) const;

    // True when samples of this description can carry the buffer: same
    // pixel format and dimensions.
    bool matchesImageBuffer(const PixelBuffer& buffer) const;

    friend bool operator==(const FormatDescription&, const FormatDescription&) = default;

private:
    FormatDescription(std::uint32_t codecType, VideoDimensions dimensions, foundation::Dictionary extensions);

    std::uint32_t mMediaType;
    std::uint32_t mCodecType;
    VideoDimensions mDimensions;
    foundation::Dictionary mExtensions;
};

}  // namespace media
