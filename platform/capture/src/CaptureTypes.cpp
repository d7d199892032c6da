/*
 * Turns 32-bit format codes into printable text, one kind read from the high byte down, the V4L2
 * kind from the low byte up.
 */
#include "capture/CaptureTypes.h"

namespace capture {

std::string fourCharText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(code >> shift & 0xFF);
        if (c == '\0') break;  // as "%.4s" would print it
        text += c;
    }
    return text;
}

std::string pixelFormatText(std::uint32_t v4l2Fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto c = static_cast<char>(v4l2Fourcc >> shift & 0xFF);
        // Bytes from 0x80 up become '?' whether char is signed or not.
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

}  // namespace capture
