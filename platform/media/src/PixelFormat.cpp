// Four-character code text and row sizes of the known pixel formats.
#include "media/PixelFormat.h"

namespace media {

std::string fourCharCodeText(std::uint32_t code) {
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (24 - 8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) text[std::size_t(i)] = c;
    }
    return text;
}

std::optional<std::size_t> minimumBytesPerRow(std::uint32_t pixelFormat, std::uint32_t width) {
    switch (pixelFormat) {
    case kPixelFormatBGRA:
        return std::size_t(width) * 4;
    case kPixelFormat2vuy:
        return (std::size_t(width) + 1) / 2 * 4;
    default:
        return std::nullopt;
    }
}

}  // namespace media
