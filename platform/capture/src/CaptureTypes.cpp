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

}  // namespace capture
