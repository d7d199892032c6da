// 'BGRA' -> '2vuy': every converter against the BT.709 formula in double
// precision, the SIMD converters byte for byte against the scalar one on odd
// widths and padded strides, and PixelTransfer's checks.
#include "media/PixelTransfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"

namespace media {

// Names the kind in test output.
void PrintTo(ConverterKind kind, std::ostream* os) { *os << converterKindName(kind); }

namespace {

// Channels are ints, so the formula works on them without wraparound. Braces list red first, while
// the byte rows built by bgra() hold blue first.
struct Rgb {
    int r, g, b;
};

// The formula itself, without fixed point: Y, Cb, Cr unrounded.
struct Ycc {
    // Values are on the byte scale, with luma from 16 to 235 and chroma centred on 128, so they
    // compare directly with output bytes.
    double y, cb, cr;
};
Ycc reference(Rgb c) {
    const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return {16.0 + 219.0 * luma / 255.0, 128.0 + 224.0 * (c.b - luma) / (1.8556 * 255.0),
            128.0 + 224.0 * (c.r - luma) / (1.5748 * 255.0)};
}

// Chroma of a pair: the mean of both pixels' chroma.
Ycc pairChroma(Rgb a, Rgb b) {
    const Ycc ya = reference(a), yb = reference(b);
    // The luma slot is a filler: each pixel keeps its own Y, so callers take that from reference()
    // and read only the chroma here.
    return {0, (ya.cb + yb.cb) / 2, (ya.cr + yb.cr) / 2};
}

// "Within one step": the byte is the exact value rounded either way.
void expectWithinOneStep(int actual, double exact, const std::string& what) {
    // The bound is strict. An exact 62.56 accepts 62 and 63, while an exact 240 accepts 240 alone.
    EXPECT_LT(std::abs(actual - exact), 1.0) << what << ": got " << actual << ", exact " << exact;
}

// Packs the pixels without padding, four bytes each with an opaque alpha, so the size of the
// result is also its stride.
std::vector<std::uint8_t> bgra(const std::vector<Rgb>& pixels) {
    std::vector<std::uint8_t> bytes;
    for (const Rgb& p : pixels)
        bytes.insert(bytes.end(), {std::uint8_t(p.b), std::uint8_t(p.g), std::uint8_t(p.r), 0xFF});
    return bytes;
}

// Converts one tightly packed row, which is why the buffer sizes can serve as strides. An odd
// width still fills its last pair: 5 pixels give 12 output bytes.
std::vector<std::uint8_t> convertRow(const std::vector<Rgb>& pixels, ConverterKind kind) {
    const auto in = bgra(pixels);
    std::vector<std::uint8_t> out(*minimumBytesPerRow(kPixelFormat2vuy, std::uint32_t(pixels.size())));
    convertBGRATo2vuy(in.data(), in.size(), out.data(), out.size(), std::uint32_t(pixels.size()), 1, kind);
    return out;
}

class ConverterTest : public ::testing::TestWithParam<ConverterKind> {};

// The kinds come from what this machine supports, so no test runs instructions the processor
// lacks. The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Kinds, ConverterTest, ::testing::ValuesIn(supportedConverterKinds()),
                         [](const auto& info) { return std::string(converterKindName(info.param)); });

struct NamedColour {
    const char* name;
    Rgb rgb;
    // Only some are compared directly: the chroma of the three greys, and the luma of black and
    // white. Other colours are judged by reference().
    int y, cb, cr;  // the formula, rounded
};
// The pair test picks from this table with % 9, so adding or removing a colour means changing that
// number too.
const NamedColour kColours[] = {
    {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
    {"red", {255, 0, 0}, 63, 102, 240},        {"green", {0, 255, 0}, 173, 42, 26},
    {"blue", {0, 0, 255}, 32, 240, 118},       {"grey", {128, 128, 128}, 126, 128, 128},
    {"yellow", {255, 255, 0}, 219, 16, 138},   {"cyan", {0, 255, 255}, 188, 154, 16},
    {"magenta", {255, 0, 255}, 78, 214, 230},
};

// A run of 40 pixels of one colour, so that the SIMD bodies and the scalar
// tail both see it.
TEST_P(ConverterTest, NamedColoursGiveTheirVideoRangeValues) {
    for (const NamedColour& colour : kColours) {
        SCOPED_TRACE(colour.name);
        const auto out = convertRow(std::vector<Rgb>(40, colour.rgb), GetParam());
        const Ycc exact = reference(colour.rgb);
        for (std::size_t pair = 0; pair < out.size() / 4; ++pair) {
            const std::uint8_t* p = &out[pair * 4];
            expectWithinOneStep(p[0], exact.cb, "Cb");
            expectWithinOneStep(p[1], exact.y, "Y0");
            expectWithinOneStep(p[2], exact.cr, "Cr");
            expectWithinOneStep(p[3], exact.y, "Y1");
            // The ends of the range and the greys are exact.
            if (colour.rgb.r == colour.rgb.g && colour.rgb.g == colour.rgb.b) {
                // Equality is stricter than the check above: if the double result falls a hair
                // below 128, one step would also let 127 through.
                EXPECT_EQ(p[0], colour.cb);
                EXPECT_EQ(p[2], colour.cr);
                // Middle grey is left out because its luma is 125.93, for which the tolerance also
                // accepts 125.
                if (colour.rgb.r == 0 || colour.rgb.r == 255) {
                    EXPECT_EQ(p[1], colour.y);
                }
            }
        }
    }
}

// Chroma of a pair of different pixels is their mean, not the first pixel's.
TEST_P(ConverterTest, PairChromaIsTheMeanOfBothPixels) {
    std::vector<Rgb> row;
    for (int i = 0; i < 20; ++i) {
        row.push_back(kColours[i % 9].rgb);
        // Stepping by four mixes the partners: pair 0 is white with green, where the mean Cb is
        // about 84.8 and white alone would give 128. Every third pair, starting with pair 2, has
        // two equal colours.
        row.push_back(kColours[(i * 4 + 3) % 9].rgb);
    }
    const auto out = convertRow(row, GetParam());
    for (std::size_t pair = 0; pair < row.size() / 2; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        const Ycc chroma = pairChroma(row[2 * pair], row[2 * pair + 1]);
        expectWithinOneStep(out[pair * 4 + 0], chroma.cb, "Cb");
        expectWithinOneStep(out[pair * 4 + 1], reference(row[2 * pair]).y, "Y0");
        expectWithinOneStep(out[pair * 4 + 2], chroma.cr, "Cr");
        expectWithinOneStep(out[pair * 4 + 3], reference(row[2 * pair + 1]).y, "Y1");
    }
}

// Every pixel of random pictures, odd widths included: the last pixel of an
// odd row stands for both pixels of its pair.
TEST_P(ConverterTest, RandomPixelsStayWithinOneStepOfTheFormula) {
    // A fixed seed repeats the same pictures on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::uint32_t width : {1u, 2u, 7u, 9u, 17u, 33u, 64u, 101u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<Rgb> row(width);
        for (int round = 0; round < 50; ++round) {
            for (Rgb& p : row) p = {byte(random), byte(random), byte(random)};
            const auto out = convertRow(row, GetParam());
            for (std::uint32_t x = 0; x < width; x += 2) {
                const Rgb a = row[x];
                // At the end of an odd row the pixel is its own partner, so the mean is its own
                // chroma and both luma bytes are expected to match it.
                const Rgb b = x + 1 < width ? row[x + 1] : row[x];
                const Ycc chroma = pairChroma(a, b);
                // x is even and a pair takes four bytes, so the pair starting at pixel x begins at
                // byte 2x.
                const std::uint8_t* p = &out[x * 2];
                expectWithinOneStep(p[0], chroma.cb, "Cb");
                expectWithinOneStep(p[1], reference(a).y, "Y0");
                expectWithinOneStep(p[2], chroma.cr, "Cr");
                expectWithinOneStep(p[3], reference(b).y, "Y1");
            }
            // The checks above don't stop the test, so leaving after the first bad row keeps one
            // fault from printing thousands of messages.
            if (HasFailure()) return;
        }
    }
}

// Pictures with padded rows on both sides: the converter matches the scalar
// reference byte for byte and never writes into a row's padding.
TEST_P(ConverterTest, MatchesTheScalarConverterOnPaddedRows) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    constexpr std::uint8_t kGuard = 0xA5;
    struct Shape {
        std::uint32_t width, height;
        std::size_t sourcePadding, destinationPadding;
    };
    std::vector<Shape> shapes = {{1280, 4, 0, 0}, {1280, 3, 12, 6}};
    // Source padding stays a multiple of four, destination padding runs from 1 to 3, so most
    // output rows start at unaligned addresses. Width 7 gets source rows of 28 + 12 bytes and
    // output rows of 16 + 2.
    for (std::uint32_t width = 1; width <= 48; ++width) shapes.push_back({width, 3, width % 5 * 4 + 4, width % 3 + 1});
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("width " + std::to_string(shape.width) + " padding " + std::to_string(shape.sourcePadding) + "/" +
                     std::to_string(shape.destinationPadding));
        const std::size_t inStride = shape.width * 4 + shape.sourcePadding;
        const std::size_t rowBytes = *minimumBytesPerRow(kPixelFormat2vuy, shape.width);
        const std::size_t outStride = rowBytes + shape.destinationPadding;
        std::vector<std::uint8_t> in(inStride * shape.height);
        // Alpha and source padding are random too, so a converter that let them into its result
        // would be likely to differ from the scalar one.
        for (auto& b : in) b = std::uint8_t(byte(random));
        std::vector<std::uint8_t> expected(outStride * shape.height, kGuard);
        std::vector<std::uint8_t> actual(outStride * shape.height, kGuard);
        convertBGRATo2vuy(in.data(), inStride, expected.data(), outStride, shape.width, shape.height,
                          ConverterKind::Scalar);
        convertBGRATo2vuy(in.data(), inStride, actual.data(), outStride, shape.width, shape.height, GetParam());
        // This covers the padding as well, but would pass if both converters overwrote it alike;
        // the guard loop below rules that out. For the scalar kind, which is compared with itself
        // here, that loop is the real check.
        ASSERT_EQ(actual, expected);
        for (std::uint32_t y = 0; y < shape.height; ++y)
            for (std::size_t i = rowBytes; i < outStride; ++i)
                ASSERT_EQ(actual[y * outStride + i], kGuard) << "row " << y << " byte " << i;
    }
}

TEST(PixelTransferTest, ConvertsBetweenBuffersWithTheirOwnStrides) {
    // A 5x2 source over bytes with padded rows, into an owned buffer (rows of 64).
    const std::vector<Rgb> pixels = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    std::vector<std::uint8_t> bytes;
    for (int row = 0; row < 2; ++row) {
        const auto line = bgra(pixels);
        bytes.insert(bytes.end(), line.begin(), line.end());
        // Filler after the 20 pixel bytes makes the stride 28. Code that ignored the stride would
        // start the second row inside this filler.
        bytes.insert(bytes.end(), 8, 0x77);
    }
    auto source = PixelBuffer::createWithReadOnlyBytes(5, 2, kPixelFormatBGRA, bytes.data(), 5 * 4 + 8, {});
    ASSERT_TRUE(source) << source.message();
    auto destination = PixelBuffer::create(5, 2, kPixelFormat2vuy);
    ASSERT_TRUE(destination) << destination.message();

    PixelTransfer transfer;
    ASSERT_TRUE(transfer.transferImage(**source, **destination));

    const std::vector<std::uint8_t> expectedRow = convertRow(pixels, ConverterKind::Scalar);
    for (std::uint32_t y = 0; y < 2; ++y) {
        // The destination's own stride locates the row, and just the 12 converted bytes are
        // compared, not the rest of the stride.
        const std::uint8_t* row = (*destination)->baseAddress() + y * (*destination)->bytesPerRow();
        EXPECT_EQ(std::vector<std::uint8_t>(row, row + expectedRow.size()), expectedRow) << "row " << y;
    }
    // White then black share a pair: Y 235 and 16 around the mean chroma.
    EXPECT_EQ(expectedRow[1], 235);
    EXPECT_EQ(expectedRow[3], 16);
}

// Equal formats need no conversion, but the strides differ, so the copy has to go row by row. Row
// values start at 0, 16 and 32, which makes a shifted or swapped row visible.
TEST(PixelTransferTest, CopiesBGRARowsAsTheyAre) {
    auto source = PixelBuffer::create(3, 3, kPixelFormatBGRA);
    ASSERT_TRUE(source);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::size_t i = 0; i < 12; ++i)
            (*source)->writableBaseAddress()[y * (*source)->bytesPerRow() + i] = std::uint8_t(y * 16 + i);
    // Destination rows 13 bytes apart, the last byte of each row a guard.
    std::vector<std::uint8_t> bytes(13 * 3, 0xEE);
    // With 12 pixel bytes in a stride of 13, copying even one byte too many per row would destroy
    // a guard.
    auto destination = PixelBuffer::createWithBytes(3, 3, kPixelFormatBGRA, bytes.data(), 13, {});
    ASSERT_TRUE(destination);

    ASSERT_TRUE(PixelTransfer().transferImage(**source, **destination));
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(bytes[y * 13 + i], y * 16 + i);
        EXPECT_EQ(bytes[y * 13 + 12], 0xEE);
    }
}

TEST(PixelTransferTest, RefusesWhatItCannotDo) {
    auto bgra4x2 = PixelBuffer::create(4, 2, kPixelFormatBGRA);
    auto yuv4x4 = PixelBuffer::create(4, 4, kPixelFormat2vuy);
    auto yuv4x2 = PixelBuffer::create(4, 2, kPixelFormat2vuy);
    std::vector<std::uint8_t> bytes(16 * 2);
    auto readOnly = PixelBuffer::createWithReadOnlyBytes(4, 2, kPixelFormat2vuy, bytes.data(), 8, {});
    // All four results are checked before the table below dereferences them.
    ASSERT_TRUE(bgra4x2 && yuv4x4 && yuv4x2 && readOnly);
    PixelTransfer transfer;

    // The buffers are held by reference, so they must outlive the table. A read-only buffer has
    // the same type as a writable one, which leaves its refusal to run time.
    struct Case {
        const char* name;
        const PixelBuffer& source;
        PixelBuffer& destination;
        const char* because;
    };
    const Case cases[] = {
        {"size", **bgra4x2, **yuv4x4, "cannot transfer 'BGRA' 4x2 into '2vuy' 4x4: the sizes differ"},
        {"read-only", **bgra4x2, **readOnly, "the destination is read-only"},
        {"direction", **yuv4x2, **bgra4x2, "no conversion between these formats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = transfer.transferImage(c.source, c.destination);
        ASSERT_FALSE(result);
        // A substring is enough, so the message may carry more context around the reason.
        EXPECT_NE(result.message().find(c.because), std::string::npos) << result.message();
    }
}

TEST(PixelTransferTest, FallsBackToScalarForAKindTheProcessorLacks) {
    for (ConverterKind kind : {ConverterKind::Scalar, ConverterKind::Sse2, ConverterKind::Avx2}) {
        const PixelTransfer transfer(kind);
        // The fallback goes straight to scalar: asking for Avx2 where it is missing must not yield
        // Sse2.
        EXPECT_EQ(transfer.kind(), converterKindSupported(kind) ? kind : ConverterKind::Scalar);
    }
    EXPECT_TRUE(converterKindSupported(PixelTransfer().kind()));
}

}  // namespace
}  // namespace media
