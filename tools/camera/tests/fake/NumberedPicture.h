// The numbered camera's pictures, shared by the test plug-in (which paints
// them) and whatever reads them back: the tests, the VM's ffmpeg check and
// the benchmark. Mid grey, with the frame's number in the top quarter as
// 16 cells across the width, the highest bit first: Y' 235 for a one, 16
// for a zero. Cells that wide survive any 4:2:2 or 4:2:0 conversion and a
// consumer's own decoding, so the number reads back from the luma alone.
// Thread rules: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace camerafake {

inline constexpr std::uint32_t kNumberBits = 16;
inline constexpr std::uint8_t kGrey = 126, kOne = 235, kZero = 16;

// Y' of the pixel at (x, y) of a width x height picture numbered n.
inline std::uint8_t numberedLuma(std::uint32_t n, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                 std::uint32_t height) {
    if (y >= height / 4) return kGrey;
    const std::uint32_t cell = x * kNumberBits / width;
    return (n >> (kNumberBits - 1 - cell)) & 1 ? kOne : kZero;
}

// Paints a '2vuy' picture (Cb Y0 Cr Y1 per pair) numbered n.
inline void paintNumbered2vuy(std::uint8_t* base, std::size_t bytesPerRow, std::uint32_t width, std::uint32_t height,
                              std::uint32_t n) {
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* p = base + y * bytesPerRow;
        for (std::uint32_t x = 0; x + 1 < width + 1 && x < width; x += 2, p += 4) {
            p[0] = 128;
            p[1] = numberedLuma(n, x, y, width, height);
            p[2] = 128;
            p[3] = numberedLuma(n, x + 1, y, width, height);
        }
    }
}

// The number of a picture given its luma at (x, y); none when a cell's
// middle is neither bright nor dark (not a numbered picture: the blank
// one, say) or the rest is not grey.
template <class LumaAt>
std::optional<std::uint32_t> readNumber(LumaAt lumaAt, std::uint32_t width, std::uint32_t height) {
    std::uint32_t n = 0;
    const std::uint32_t y = height / 8;
    for (std::uint32_t cell = 0; cell < kNumberBits; ++cell) {
        const std::uint32_t x = (2 * cell + 1) * width / (2 * kNumberBits);
        const int luma = lumaAt(x, y);
        n <<= 1;
        if (luma > 200)
            n |= 1;
        else if (luma > 50)
            return std::nullopt;
    }
    const int grey = lumaAt(width / 2, height * 3 / 4);
    if (grey < kGrey - 20 || grey > kGrey + 20) return std::nullopt;
    return n;
}

}  // namespace camerafake
