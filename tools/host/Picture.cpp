// The '2vuy' -> RGB inverse, picture copies and the brightness figures.
#include "Picture.h"

#include <algorithm>
#include <array>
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

// The inverse runs in fixed point with kShift fraction bits, so that a
// frame's figures cost integer adds and multiplies, not floating-point
// rounding per component. Each factor is rounded once here; at 20 bits a
// component lands where the exact formula rounds to, except within a few
// ten-thousandths of a code from a half, where either neighbour is right.
constexpr int kShift = 20;
constexpr std::int32_t fixedPoint(double v) {
    return std::int32_t(v * double(1 << kShift) + (v < 0 ? -0.5 : 0.5));
}
constexpr std::int32_t kHalf = 1 << (kShift - 1);
// Full-range code per step of Y' (219 steps) and of Cb, Cr (224 steps).
constexpr std::int32_t kLumaFactor = fixedPoint(255.0 / 219.0);
constexpr std::int32_t kCrToR = fixedPoint(255.0 / 224.0 * 2.0 * (1.0 - kKr));
constexpr std::int32_t kCbToB = fixedPoint(255.0 / 224.0 * 2.0 * (1.0 - kKb));
constexpr std::int32_t kCbToG = fixedPoint(255.0 / 224.0 * 2.0 * kKb * (1.0 - kKb) / kKg);
constexpr std::int32_t kCrToG = fixedPoint(255.0 / 224.0 * 2.0 * kKr * (1.0 - kKr) / kKg);

// The luma weights in ten-thousandths, exactly: a pixel's luma times 10000
// is an integer, and a frame's sum of them is exact in 64 bits.
constexpr std::uint32_t kLumaScale = 10000;
constexpr std::uint32_t kWeightR = 2126;
constexpr std::uint32_t kWeightG = 7152;
constexpr std::uint32_t kWeightB = 722;
static_assert(kWeightR + kWeightG + kWeightB == kLumaScale);

std::uint32_t scaledLuma(Rgb pixel) {
    return kWeightR * pixel.r + kWeightG * pixel.g + kWeightB * pixel.b;
}

// One pair's chroma, as the fixed-point amounts it adds to each component
// (the rounding half included).
struct ChromaTerms {
    std::int32_t r;
    std::int32_t g;
    std::int32_t b;
};

ChromaTerms chromaTerms(std::uint8_t cb, std::uint8_t cr) {
    const std::int32_t u = std::int32_t(cb) - 128;
    const std::int32_t v = std::int32_t(cr) - 128;
    return ChromaTerms{kCrToR * v + kHalf, -kCbToG * u - kCrToG * v + kHalf, kCbToB * u + kHalf};
}

std::int32_t lumaTerm(std::uint8_t y) {
    return kLumaFactor * (std::int32_t(y) - 16);
}

std::uint8_t clampedComponent(std::int32_t fixed) {
    return std::uint8_t(std::clamp(fixed >> kShift, 0, 255));
}

Rgb rgbOf(std::int32_t luma, const ChromaTerms& chroma) {
    return Rgb{clampedComponent(luma + chroma.r), clampedComponent(luma + chroma.g), clampedComponent(luma + chroma.b)};
}

// The brightness figures walk every pixel of a frame the host takes, so
// there the clamp and the weight of each component are one table look-up,
// indexed by the component before its clamp (offset by -kFirstCode). The
// index range follows from the extremes of the factors above.
constexpr std::int32_t kFirstCode = -320;
constexpr std::size_t kCodeCount = 896;
static_assert(((kLumaFactor * -16 - kCbToB * 128 + kHalf) >> kShift) >= kFirstCode);
static_assert(((kLumaFactor * -16 - kCrToR * 128 + kHalf) >> kShift) >= kFirstCode);
static_assert(((kLumaFactor * -16 - kCbToG * 127 - kCrToG * 127 + kHalf) >> kShift) >= kFirstCode);
static_assert(((kLumaFactor * 239 + kCbToB * 127 + kHalf) >> kShift) < kFirstCode + std::int32_t(kCodeCount));
static_assert(((kLumaFactor * 239 + kCrToR * 127 + kHalf) >> kShift) < kFirstCode + std::int32_t(kCodeCount));
static_assert(((kLumaFactor * 239 + kCbToG * 128 + kCrToG * 128 + kHalf) >> kShift) <
              kFirstCode + std::int32_t(kCodeCount));

struct WeightTables {
    std::array<std::uint32_t, kCodeCount> r{};
    std::array<std::uint32_t, kCodeCount> g{};
    std::array<std::uint32_t, kCodeCount> b{};
};

constexpr WeightTables makeWeightTables() {
    WeightTables tables;
    for (std::size_t i = 0; i < kCodeCount; ++i) {
        const std::uint32_t code = std::uint32_t(std::clamp(std::int32_t(i) + kFirstCode, 0, 255));
        tables.r[i] = kWeightR * code;
        tables.g[i] = kWeightG * code;
        tables.b[i] = kWeightB * code;
    }
    return tables;
}

constexpr WeightTables kWeightTables = makeWeightTables();

// What the table index adds back: the offset of kFirstCode, in fixed point.
constexpr std::int32_t kIndexBias = -kFirstCode * (1 << kShift);

// Luma times kLumaScale of the pixel whose components before the clamp are
// luma + chroma; the chroma terms carry kIndexBias.
std::uint32_t tableLuma(std::int32_t luma, const ChromaTerms& biased) {
    return kWeightTables.r[std::uint32_t(luma + biased.r) >> kShift] +
           kWeightTables.g[std::uint32_t(luma + biased.g) >> kShift] +
           kWeightTables.b[std::uint32_t(luma + biased.b) >> kShift];
}

// Sum and maximum of luma times kLumaScale over a picture's pixels.
struct LumaTotals {
    std::uint64_t sum = 0;
    std::uint32_t brightest = 0;
};

LumaTotals lumaTotals2vuy(const PictureView& view) {
    LumaTotals totals;
    const std::uint32_t pairs = view.width / 2;
    const bool oddWidth = view.width % 2 != 0;
    for (std::uint32_t row = 0; row < view.height; ++row) {
        const std::uint8_t* p = view.bytes + row * view.bytesPerRow;
        std::uint64_t sum = 0;
        std::uint32_t brightest = 0;
        for (std::uint32_t pair = 0; pair < pairs; ++pair, p += 4) {
            ChromaTerms chroma = chromaTerms(p[0], p[2]);
            chroma = ChromaTerms{chroma.r + kIndexBias, chroma.g + kIndexBias, chroma.b + kIndexBias};
            const std::uint32_t left = tableLuma(lumaTerm(p[1]), chroma);
            const std::uint32_t right = tableLuma(lumaTerm(p[3]), chroma);
            sum += left + right;
            brightest = std::max(brightest, std::max(left, right));
        }
        if (oddWidth) {
            // The last pair's second half lies past the width: not a pixel.
            const std::uint32_t last = scaledLuma(rgbFromYCbCr709(p[1], p[0], p[2]));
            sum += last;
            brightest = std::max(brightest, last);
        }
        totals.sum += sum;
        totals.brightest = std::max(totals.brightest, brightest);
    }
    return totals;
}

LumaTotals lumaTotalsBGRA(const PictureView& view) {
    LumaTotals totals;
    for (std::uint32_t row = 0; row < view.height; ++row) {
        const std::uint8_t* p = view.bytes + row * view.bytesPerRow;
        for (std::uint32_t x = 0; x < view.width; ++x, p += 4) {
            const std::uint32_t luma = scaledLuma(Rgb{p[2], p[1], p[0]});
            totals.sum += luma;
            totals.brightest = std::max(totals.brightest, luma);
        }
    }
    return totals;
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
    return rgbOf(lumaTerm(y), chromaTerms(cb, cr));
}

double luma709(Rgb pixel) {
    return double(scaledLuma(pixel)) / kLumaScale;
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
    LumaTotals totals;
    if (view.pixelFormat == media::kPixelFormat2vuy)
        totals = lumaTotals2vuy(view);
    else if (view.pixelFormat == media::kPixelFormatBGRA)
        totals = lumaTotalsBGRA(view);
    else
        return unknownFormat(view);
    const double pixels = double(view.width) * double(view.height);
    // Black: every pixel's luma rounds to 0, that is lies below a half.
    return PictureStats{double(totals.sum) / kLumaScale / pixels, totals.brightest < kLumaScale / 2};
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
