// The fake camera's pictures, shared by the fake (which paints them) and
// the tests (which check what the host made of them).
#pragma once

#include <cstdint>

#include "media/PixelBuffer.h"

namespace toolsfake {

struct FakePixel {
    std::uint8_t y;
    std::uint8_t cb;
    std::uint8_t cr;
};

// Every fifth frame is video-range black; the others one muted colour.
inline constexpr FakePixel kFakeColour{126, 110, 150};
inline constexpr FakePixel kFakeBlack{16, 128, 128};
inline FakePixel fakePixel(std::uint32_t sequence) {
    return sequence % 5 == 4 ? kFakeBlack : kFakeColour;
}

// Fills a '2vuy' buffer (Cb Y0 Cr Y1 per pair) with one pixel value.
inline void fillPicture(media::PixelBuffer& buffer, FakePixel pixel) {
    std::uint8_t* base = buffer.writableBaseAddress();
    if (!base) return;
    for (std::uint32_t row = 0; row < buffer.height(); ++row) {
        std::uint8_t* p = base + row * buffer.bytesPerRow();
        for (std::uint32_t x = 0; x < buffer.width(); x += 2, p += 4) {
            p[0] = pixel.cb;
            p[1] = pixel.y;
            p[2] = pixel.cr;
            p[3] = pixel.y;
        }
    }
}

}  // namespace toolsfake
