/*
 * Checks the conversion of packed '2vuy' rows into the three output formats, together with blank
 * frames, format names, V4L2 codes and frame sizes. The conversion tests build a Source, pass it
 * through converted(), which sizes the output with frameBytes(), and compare the result with the
 * bytes that Source::at() reads straight from the input. The refusal and blank-frame tests call
 * convertFrom2vuy themselves, because they need their own geometry or buffers.
 */
#include "PixelConvert.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <vector>

namespace cameratool {
namespace {

// A 4x2 '2vuy' picture with every byte distinct and 3 bytes of padding
// after each row, so a conversion that reads the padding or mixes up the
// components shows.
struct Source {
    static constexpr std::uint32_t kWidth = 4, kHeight = 2;
    // 11 bytes a row: 8 of pixels and 3 of padding.
    static constexpr std::size_t kStride = kWidth * 2 + 3;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kStride * kHeight, 0xEE);
    Source() {
        // Row 0 gets 16 to 23 and row 1 gets 36 to 43, so no pixel byte equals another one or the
        // 0xEE (238) left in the padding.
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t i = 0; i < kWidth * 2; ++i) bytes[y * kStride + i] = std::uint8_t(16 + 20 * y + i);
    }
    // Row y's Cb Y0 Cr Y1 of pair p.
    std::uint8_t at(std::uint32_t y, std::uint32_t i) const { return bytes[y * kStride + i]; }
};

// A failed conversion is reported but still returns the zero-filled buffer, since a fatal
// assertion cannot be used in a function that returns a value.
std::vector<std::uint8_t> converted(const Source& source, OutputPixelFormat format) {
    std::vector<std::uint8_t> out(frameBytes(format, Source::kWidth, Source::kHeight), 0);
    auto done = convertFrom2vuy(source.bytes.data(), Source::kStride, Source::kWidth, Source::kHeight, format, out);
    EXPECT_TRUE(done) << done.message();
    return out;
}

TEST(PixelConvertTest, UyvyIsTheSourceWithoutRowPadding) {
    const Source s;
    const auto out = converted(s, OutputPixelFormat::Uyvy);
    // Fatal, because the loops below index the output without a bounds check.
    ASSERT_EQ(out.size(), 16u);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[y * 8 + i], s.at(y, i)) << y << "," << i;
}

TEST(PixelConvertTest, YuyvSwapsEachLumaWithItsChroma) {
    const Source s;
    const auto out = converted(s, OutputPixelFormat::Yuyv);
    ASSERT_EQ(out.size(), 16u);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t pair = 0; pair < 2; ++pair) {
            // Both offsets count from the row's start in steps of one 4-byte pair; o adds tight
            // 8-byte rows, while at() adds the padded stride.
            const std::uint32_t o = y * 8 + pair * 4, i = pair * 4;
            EXPECT_EQ(out[o + 0], s.at(y, i + 1));  // Y0
            EXPECT_EQ(out[o + 1], s.at(y, i + 0));  // Cb
            EXPECT_EQ(out[o + 2], s.at(y, i + 3));  // Y1
            EXPECT_EQ(out[o + 3], s.at(y, i + 2));  // Cr
        }
}

TEST(PixelConvertTest, I420KeepsEveryLumaAndAveragesChromaOverTwoRows) {
    const Source s;
    const auto out = converted(s, OutputPixelFormat::I420);
    // A full 4x2 luma plane, then a 2x1 Cb plane and a 2x1 Cr plane.
    ASSERT_EQ(out.size(), 8u + 2u + 2u);
    // The luma of column x sits at byte 1 or 3 of its pair: x = 3 gives 1 * 4 + 1 + 2 = 7, the
    // last byte of the row.
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(out[y * 4 + x], s.at(y, (x / 2) * 4 + 1 + (x % 2) * 2));
    for (std::uint32_t pair = 0; pair < 2; ++pair) {
        // Rounded mean of the two rows: for pair 0 it is (16 + 36 + 1) / 2 = 26. The tolerance of
        // 1 below leaves the rounding to the converter.
        const int cb = (s.at(0, pair * 4) + s.at(1, pair * 4) + 1) / 2;
        const int cr = (s.at(0, pair * 4 + 2) + s.at(1, pair * 4 + 2) + 1) / 2;
        EXPECT_NEAR(out[8 + pair], cb, 1) << "Cb of pair " << pair;
        EXPECT_NEAR(out[10 + pair], cr, 1) << "Cr of pair " << pair;
    }
}

TEST(PixelConvertTest, RefusesWhatCannotBeConverted) {
    // Far larger than any case's picture, so a conversion that wrongly went ahead would still read
    // inside the source.
    std::vector<std::uint8_t> src(64 * 64 * 2), dst(64 * 64 * 2);
    struct Case {
        const char* what;
        std::uint32_t width, height;
        std::size_t stride;
        OutputPixelFormat format;
        std::size_t destination;
    };
    // Each case breaks one rule and keeps the others: 8x4 in Yuyv needs exactly 64 bytes, so 63 is
    // too short, and 8x4 in I420 needs 48, so 49 is too long.
    const Case cases[] = {
        {"odd width", 5, 4, 10, OutputPixelFormat::Yuyv, 40},
        {"odd height in I420", 4, 3, 8, OutputPixelFormat::I420, 18},
        {"rows shorter than the width", 8, 4, 15, OutputPixelFormat::Uyvy, 64},
        {"destination too short", 8, 4, 16, OutputPixelFormat::Yuyv, 63},
        {"destination too long", 8, 4, 16, OutputPixelFormat::I420, 49},
    };
    for (const Case& c : cases) {
        // The size set here is the destination size under test. The fill value shows whether a
        // refused call had already written something.
        dst.assign(c.destination, 0x5A);
        EXPECT_FALSE(convertFrom2vuy(src.data(), c.stride, c.width, c.height, c.format, dst)) << c.what;
        EXPECT_EQ(std::count(dst.begin(), dst.end(), 0x5A), std::ptrdiff_t(c.destination)) << c.what << " wrote";
    }
}

TEST(PixelConvertTest, BlankFrameIsThePlugInsBlankInEachFormat) {
    const auto uyvy = blankFrame(OutputPixelFormat::Uyvy, 4, 2);
    EXPECT_EQ(uyvy,
              (std::vector<std::uint8_t>{0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0}));
    const auto yuyv = blankFrame(OutputPixelFormat::Yuyv, 4, 2);
    EXPECT_EQ(yuyv,
              (std::vector<std::uint8_t>{0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80}));
    const auto i420 = blankFrame(OutputPixelFormat::I420, 4, 2);
    EXPECT_EQ(i420, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80}));
    // The blank '2vuy' converted is the blank of the format.
    for (OutputPixelFormat f : {OutputPixelFormat::Yuyv, OutputPixelFormat::I420}) {
        // Starts as zeros, so the 0x80 chroma bytes can only come from the conversion.
        std::vector<std::uint8_t> out(frameBytes(f, 4, 2));
        ASSERT_TRUE(convertFrom2vuy(uyvy.data(), 8, 4, 2, f, out));
        EXPECT_EQ(out, blankFrame(f, 4, 2)) << formatName(f);
    }
}

TEST(PixelConvertTest, NamesAndCodesRoundTrip) {
    EXPECT_EQ(v4l2PixelFormat(OutputPixelFormat::Yuyv), V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(v4l2PixelFormat(OutputPixelFormat::I420), V4L2_PIX_FMT_YUV420);
    EXPECT_EQ(v4l2PixelFormat(OutputPixelFormat::Uyvy), V4L2_PIX_FMT_UYVY);
    for (OutputPixelFormat f : {OutputPixelFormat::Yuyv, OutputPixelFormat::I420, OutputPixelFormat::Uyvy})
        EXPECT_EQ(parsePixelFormat(formatName(f)), f);
    // An upper-case spelling is refused, as is a format outside the three.
    EXPECT_FALSE(parsePixelFormat("YUYV"));
    EXPECT_FALSE(parsePixelFormat("nv12"));
    EXPECT_EQ(frameBytes(OutputPixelFormat::I420, 1280, 720), 1280u * 720u * 3u / 2u);
    EXPECT_EQ(frameBytes(OutputPixelFormat::Yuyv, 1280, 720), 1280u * 720u * 2u);
}

}  // namespace
}  // namespace cameratool
