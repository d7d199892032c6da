// Comparing what a host received with a part of the test pattern: the
// luma plane of a 640x480 '2vuy' frame, the part of a picture that a
// zoomed box shows (scaled up to the whole frame), and how alike two
// pictures are over the pattern's still part.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace e2e {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The test pattern's bars fill the top 60 % of its picture; below them a
// square moves and a frame counter changes.
constexpr double kStillPart = 0.6;

inline std::vector<double> lumaPlane(std::string_view frame) {
    std::vector<double> y(std::size_t(kWidth) * kHeight);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(frame[i * 2 + 1]);
    return y;
}

// The part of the picture a box of zoom x the picture's size at (left, top)
// (fractions from the top left) shows, scaled up to the whole frame; still:
// whether each pixel comes from the pattern's still part.
inline std::vector<double> boxOf(const std::vector<double>& y, double left, double top, double zoom,
                                 std::vector<bool>& still) {
    std::vector<double> out(y.size());
    still.assign(y.size(), false);
    for (int oy = 0; oy < kHeight; ++oy) {
        const double v = top + zoom * (oy + 0.5) / kHeight;
        const int sy = std::clamp(int(v * kHeight), 0, kHeight - 1);
        for (int ox = 0; ox < kWidth; ++ox) {
            const double u = left + zoom * (ox + 0.5) / kWidth;
            const int sx = std::clamp(int(u * kWidth), 0, kWidth - 1);
            out[std::size_t(oy) * kWidth + ox] = y[std::size_t(sy) * kWidth + sx];
            still[std::size_t(oy) * kWidth + ox] = sy < kStillPart * kHeight;
        }
    }
    return out;
}

// Pearson correlation over the pixels `only` marks, and the mean absolute
// difference there.
struct Likeness {
    double correlation = 0;
    double meanDifference = 255;
};

inline Likeness likeness(const std::vector<double>& a, const std::vector<double>& b, const std::vector<bool>& only) {
    double ma = 0, mb = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!only[i]) continue;
        ma += a[i];
        mb += b[i];
        ++n;
    }
    if (n == 0) return {};
    ma /= double(n);
    mb /= double(n);
    double ab = 0, aa = 0, bb = 0, diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!only[i]) continue;
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
        diff += std::abs(a[i] - b[i]);
    }
    return {aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0, diff / double(n)};
}

}  // namespace e2e
