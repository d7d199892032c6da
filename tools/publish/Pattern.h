// The moving pattern lumivo-publish publishes: eight vertical colour bars
// (white, yellow, cyan, green, magenta, red, blue, black), each an eighth of
// the width, scrolling to the right by kStep pixels a frame. Tests that see
// the picture recognise it by its colours: every pixel is one of the bars'.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace publish {

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 480;
inline constexpr int kFramesPerSecond = 30;
inline constexpr int kStep = 4;

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr std::array<Rgb, 8> kBars = {{
    {255, 255, 255},
    {255, 255, 0},
    {0, 255, 255},
    {0, 255, 0},
    {255, 0, 255},
    {255, 0, 0},
    {0, 0, 255},
    {0, 0, 0},
}};

// The bar at column x of frame n.
inline const Rgb& barAt(int x, std::uint64_t frame, int width = kWidth) {
    const std::uint64_t shifted = (std::uint64_t(x) + std::uint64_t(width) * 8 - (frame * kStep) % std::uint64_t(width)) %
                                  std::uint64_t(width);
    return kBars[std::size_t(shifted * 8 / std::uint64_t(width))];
}

// Frame n as opaque BGRA bytes, the top row first, rows width * 4 apart.
inline void drawFrame(std::vector<std::uint8_t>& bgra, std::uint64_t frame, int width = kWidth,
                      int height = kHeight) {
    const std::size_t row = std::size_t(width) * 4;
    bgra.resize(row * std::size_t(height));
    for (int x = 0; x < width; ++x) {
        const Rgb& c = barAt(x, frame, width);
        std::uint8_t* p = bgra.data() + std::size_t(x) * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 255;
    }
    for (int y = 1; y < height; ++y)
        std::copy(bgra.begin(), bgra.begin() + std::ptrdiff_t(row), bgra.begin() + std::ptrdiff_t(row * std::size_t(y)));
}

}  // namespace publish
