// Pictures as lumivo-host sees them: a view of one frame's pixels ('2vuy' or
// 'BGRA'), an owned copy with tight rows, the Rec. 709 video-range inverse
// that turns '2vuy' into RGB, and the brightness figures of the summary.
// Thread rules: plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/Result.h"

namespace media {
class PixelBuffer;
}

namespace hosttool {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Y'CbCr of Rec. 709 in video range (Y' 16..235, Cb and Cr 16..240) to
// full-range RGB, rounded and clamped to 0..255. Codes outside the video
// range (the plug-in's blank frame has Y' 0) clamp like any other. Computed
// in fixed point: a component whose exact value lies within a few
// ten-thousandths of a code from a half may round to either neighbour.
Rgb rgbFromYCbCr709(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

// Rec. 709 luma of an RGB pixel, 0..255 (the weights are exact to their
// four decimals).
double luma709(Rgb pixel);

// A borrowed look at a picture's bytes. Formats: '2vuy' (Cb Y0 Cr Y1 per
// pair of pixels; an odd width ends in a whole pair) and 'BGRA'.
struct PictureView {
    const std::uint8_t* bytes = nullptr;
    std::size_t bytesPerRow = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;

    static PictureView of(const media::PixelBuffer& buffer);
    // Bytes of one row without its padding, or 0 for an unknown format.
    std::size_t tightBytesPerRow() const;
};

// A picture that owns its bytes, rows packed without padding.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;
    std::vector<std::uint8_t> bytes;

    // Refused for an unknown pixel format.
    static foundation::Result<Picture> copyOf(const PictureView& view);
    PictureView view() const;
};

struct PictureStats {
    // Mean Rec. 709 luma of the picture's RGB pixels, 0..255.
    double meanLuma = 0;
    // Every pixel's RGB luma rounds to 0.
    bool black = false;
};

// Every pixel counts, each through rgbFromYCbCr709 and luma709 (summed in
// integers, so the mean is theirs exactly). Refused for an unknown pixel
// format or a view without pixels.
foundation::Result<PictureStats> pictureStats(const PictureView& view);

// The picture as RGB triples, width * height * 3 bytes, rows top first.
foundation::Result<std::vector<std::uint8_t>> rgbPixels(const PictureView& view);

}  // namespace hosttool
