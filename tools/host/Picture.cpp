// The '2vuy' -> RGB inverse, picture copies and the brightness figures.
#include "Picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"

namespace hosttool {
namespace {

// Rec. 709 luma weights; the chroma factors follow from them.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;

std::uint8_t toByte(double v) {
    return std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// Calls fn(Rgb) for every pixel, rows top first.
template <class Fn>
bool forEachPixel(const PictureView& view, Fn&& fn) {
    if (view.pixelFormat == media::kPixelFormat2vuy) {
        for (std::uint32_t row = 0; row < view.height; ++row) {
            const std::uint8_t* p = view.bytes + row * view.bytesPerRow;
            for (std::uint32_t x = 0; x < view.width; x += 2, p += 4) {
                fn(rgbFromYCbCr709(p[1], p[0], p[2]));
                if (x + 1 < view.width) fn(rgbFromYCbCr709(p[3], p[0], p[2]));
            }
        }
        return true;
    }
    if (view.pixelFormat == media::kPixelFormatBGRA) {
        for (std::uint32_t row = 0; row < view.height; ++row) {
            const std::uint8_t* p = view.bytes + row * view.bytesPerRow;
            for (std::uint32_t x = 0; x < view.width; ++x, p += 4) fn(Rgb{p[2], p[1], p[0]});
        }
        return true;
    }
    return false;
}

foundation::Error unknownFormat(const PictureView& view) {
    return foundation::Error{"cannot read a picture in pixel format '" + media::fourCharCodeText(view.pixelFormat) +
                             "' (only '2vuy' and 'BGRA')"};
}

}  // namespace

Rgb rgbFromYCbCr709(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
    const double luma = (double(y) - 16.0) / 219.0;
    const double pb = (double(cb) - 128.0) / 224.0;
    const double pr = (double(cr) - 128.0) / 224.0;
    const double r = luma + 2.0 * (1.0 - kKr) * pr;
    const double b = luma + 2.0 * (1.0 - kKb) * pb;
    const double g = luma - (2.0 * kKr * (1.0 - kKr) / kKg) * pr - (2.0 * kKb * (1.0 - kKb) / kKg) * pb;
    return Rgb{toByte(r * 255.0), toByte(g * 255.0), toByte(b * 255.0)};
}

double luma709(Rgb pixel) {
    return kKr * pixel.r + kKg * pixel.g + kKb * pixel.b;
}

PictureView PictureView::of(const media::PixelBuffer& buffer) {
    return PictureView{buffer.baseAddress(), buffer.bytesPerRow(), buffer.width(), buffer.height(),
                       buffer.pixelFormat()};
}

std::size_t PictureView::tightBytesPerRow() const {
    return media::minimumBytesPerRow(pixelFormat, width).value_or(0);
}

foundation::Result<Picture> Picture::copyOf(const PictureView& view) {
    const std::size_t rowBytes = view.tightBytesPerRow();
    if (rowBytes == 0 && view.width != 0) return unknownFormat(view);
    if (view.height != 0 && (view.bytes == nullptr || view.bytesPerRow < rowBytes))
        return foundation::Error{"picture rows of " + std::to_string(view.bytesPerRow) + " bytes are shorter than " +
                                 std::to_string(rowBytes)};
    Picture picture{view.width, view.height, view.pixelFormat, {}};
    picture.bytes.resize(rowBytes * view.height);
    for (std::uint32_t row = 0; row < view.height; ++row)
        std::memcpy(picture.bytes.data() + row * rowBytes, view.bytes + row * view.bytesPerRow, rowBytes);
    return picture;
}

PictureView Picture::view() const {
    PictureView v{bytes.data(), 0, width, height, pixelFormat};
    v.bytesPerRow = v.tightBytesPerRow();
    return v;
}

foundation::Result<PictureStats> pictureStats(const PictureView& view) {
    if (view.width == 0 || view.height == 0 || view.bytes == nullptr)
        return foundation::Error{"cannot measure a picture without pixels"};
    double sum = 0;
    double brightest = 0;
    const bool known = forEachPixel(view, [&](Rgb pixel) {
        const double luma = luma709(pixel);
        sum += luma;
        brightest = std::max(brightest, luma);
    });
    if (!known) return unknownFormat(view);
    return PictureStats{sum / (double(view.width) * double(view.height)), brightest < 0.5};
}

foundation::Result<std::vector<std::uint8_t>> rgbPixels(const PictureView& view) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t(view.width) * view.height * 3);
    const bool known = forEachPixel(view, [&](Rgb pixel) {
        rgb.push_back(pixel.r);
        rgb.push_back(pixel.g);
        rgb.push_back(pixel.b);
    });
    if (!known) return unknownFormat(view);
    return rgb;
}

}  // namespace hosttool
