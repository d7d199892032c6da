// The '2vuy' inverse, picture copies, brightness figures and PNG output.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Picture.h"
#include "PngFile.h"
#include "PngRead.h"
#include "foundation/testing/TempDir.h"
#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"

namespace hosttool {
namespace {

struct ConversionCase {
    const char* what;
    std::uint8_t y, cb, cr;
    Rgb expected;
};

TEST(PictureTest, VideoRangeRec709InverseGivesTheEncodedColours) {
    // The encodings of full-range colours with the Rec. 709 matrix in video
    // range, rounded to whole codes; the inverse lands within one step.
    const ConversionCase cases[] = {
        {"white", 235, 128, 128, {255, 255, 255}},
        {"black", 16, 128, 128, {0, 0, 0}},
        {"mid grey", 126, 128, 128, {128, 128, 128}},
        {"red", 63, 102, 240, {255, 0, 0}},
        {"green", 173, 42, 26, {0, 255, 0}},
        {"blue", 32, 240, 118, {0, 0, 255}},
        {"below black (the blank frame) clamps", 0, 128, 128, {0, 0, 0}},
        {"above white clamps", 255, 128, 128, {255, 255, 255}},
    };
    for (const auto& c : cases) {
        const Rgb rgb = rgbFromYCbCr709(c.y, c.cb, c.cr);
        EXPECT_NEAR(rgb.r, c.expected.r, 1) << c.what;
        EXPECT_NEAR(rgb.g, c.expected.g, 1) << c.what;
        EXPECT_NEAR(rgb.b, c.expected.b, 1) << c.what;
    }
}

TEST(PictureTest, FixedPointInverseRoundsLikeTheExactFormulaForEveryCode) {
    // The formula in double precision, before its rounding: the fixed-point
    // inverse must land on the rounded value, except where the exact value
    // lies so close to a half that either neighbour is right.
    const double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
    for (int y = 0; y < 256; ++y) {
        for (int cb = 0; cb < 256; ++cb) {
            for (int cr = 0; cr < 256; ++cr) {
                const double luma = (y - 16) / 219.0;
                const double pb = (cb - 128) / 224.0;
                const double pr = (cr - 128) / 224.0;
                const double exact[] = {
                    255.0 * (luma + 2.0 * (1.0 - kr) * pr),
                    255.0 * (luma - (2.0 * kr * (1.0 - kr) / kg) * pr - (2.0 * kb * (1.0 - kb) / kg) * pb),
                    255.0 * (luma + 2.0 * (1.0 - kb) * pb),
                };
                const Rgb rgb = rgbFromYCbCr709(std::uint8_t(y), std::uint8_t(cb), std::uint8_t(cr));
                const std::uint8_t got[] = {rgb.r, rgb.g, rgb.b};
                for (int i = 0; i < 3; ++i) {
                    const double clamped = std::clamp(exact[i], 0.0, 255.0);
                    const double rounded = std::round(clamped);
                    if (got[i] == rounded) continue;
                    ASSERT_LE(std::abs(got[i] - clamped), 0.5 + 1e-3)
                        << "Y'CbCr " << y << " " << cb << " " << cr << ", component " << i << ": " << int(got[i])
                        << " for " << exact[i];
                }
            }
        }
    }
}

TEST(PictureTest, ChromaIsReadFromItsOwnBytesInEachPair) {
    // Cb Y0 Cr Y1: a swap of Cb and Cr (or of luma and chroma) turns red into
    // another colour, so one pair is enough to catch a wrong byte order.
    const std::uint8_t pair[] = {102, 63, 240, 235};
    const PictureView view{pair, sizeof pair, 2, 1, media::kPixelFormat2vuy};
    auto rgb = rgbPixels(view);
    ASSERT_TRUE(rgb) << rgb.message();
    ASSERT_EQ(rgb->size(), 6u);
    EXPECT_GE((*rgb)[0], 254);  // left pixel: red
    EXPECT_LE((*rgb)[1], 1);
    EXPECT_LE((*rgb)[2], 1);
    const Rgb right = rgbFromYCbCr709(235, 102, 240);  // right pixel: bright luma, same chroma
    EXPECT_EQ((*rgb)[3], right.r);
    EXPECT_EQ((*rgb)[4], right.g);
    EXPECT_EQ((*rgb)[5], right.b);
}

std::unique_ptr<media::PixelBuffer> filled2vuy(std::uint32_t width, std::uint32_t height, std::uint8_t y) {
    auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat2vuy);
    EXPECT_TRUE(buffer);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* p = (*buffer)->writableBaseAddress() + row * (*buffer)->bytesPerRow();
        for (std::uint32_t x = 0; x < (width + 1) / 2; ++x, p += 4) {
            p[0] = 128;
            p[1] = y;
            p[2] = 128;
            p[3] = y;
        }
    }
    return std::move(*buffer);
}

TEST(PictureTest, StatsTellBlackFromDarkAndAverageEveryPixel) {
    struct Case {
        const char* what;
        std::uint8_t y;
        bool black;
        double meanLuma;
    } cases[] = {
        {"blank frame, luma 0", 0, true, 0.0},
        {"video black", 16, true, 0.0},
        {"one step above black", 18, false, 2.0 * 255 / 219},
        {"white", 235, false, 255.0},
    };
    for (const auto& c : cases) {
        auto buffer = filled2vuy(6, 4, c.y);
        auto stats = pictureStats(PictureView::of(*buffer));
        ASSERT_TRUE(stats) << stats.message();
        EXPECT_EQ(stats->black, c.black) << c.what;
        EXPECT_NEAR(stats->meanLuma, c.meanLuma, 0.6) << c.what;
    }

    // Half white, half black: the mean is half of white, and one bright
    // pixel is enough to make a frame not black.
    auto buffer = filled2vuy(4, 2, 16);
    std::uint8_t* bytes = buffer->writableBaseAddress();
    bytes[1] = bytes[3] = bytes[5] = bytes[7] = 235;  // the whole first row
    auto stats = pictureStats(PictureView::of(*buffer));
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->black);
    EXPECT_NEAR(stats->meanLuma, 127.5, 0.6);
}

TEST(PictureTest, StatsAreThoseOfEveryPixelsRgbLuma) {
    // Every code of each byte, an odd width (the last pair half outside
    // the picture) and padded rows whose padding must not count.
    struct Case {
        std::uint32_t pixelFormat;
        std::uint32_t width;
    } cases[] = {{media::kPixelFormat2vuy, 97}, {media::kPixelFormat2vuy, 96}, {media::kPixelFormatBGRA, 97}};
    for (const auto& c : cases) {
        const std::uint32_t height = 61;
        auto made = media::PixelBuffer::create(c.width, height, c.pixelFormat);
        ASSERT_TRUE(made) << made.message();
        media::PixelBuffer& buffer = **made;
        std::uint8_t* bytes = buffer.writableBaseAddress();
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < buffer.dataSize(); ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes[i] = std::uint8_t(seed >> 16);
        }
        const PictureView view = PictureView::of(buffer);
        auto rgb = rgbPixels(view);
        ASSERT_TRUE(rgb);
        double sum = 0;
        for (std::size_t i = 0; i < rgb->size(); i += 3) sum += luma709(Rgb{(*rgb)[i], (*rgb)[i + 1], (*rgb)[i + 2]});
        auto stats = pictureStats(view);
        ASSERT_TRUE(stats) << stats.message();
        EXPECT_NEAR(stats->meanLuma, sum / (double(c.width) * height), 1e-9) << media::fourCharCodeText(c.pixelFormat);
        EXPECT_FALSE(stats->black);
    }
}

TEST(PictureTest, CopiesDropRowPaddingAndKeepOddWidthsWhole) {
    // 3 pixels of '2vuy' take two pairs (8 bytes); the buffer's rows are
    // padded to 64 bytes at least.
    auto buffer = filled2vuy(3, 2, 200);
    ASSERT_GT(buffer->bytesPerRow(), 8u);
    buffer->writableBaseAddress()[buffer->bytesPerRow()] = 77;  // first byte of the second row
    auto copy = Picture::copyOf(PictureView::of(*buffer));
    ASSERT_TRUE(copy) << copy.message();
    EXPECT_EQ(copy->bytes.size(), 16u);
    EXPECT_EQ(copy->bytes[8], 77);
    EXPECT_EQ(copy->view().bytesPerRow, 8u);

    auto rgb = rgbPixels(copy->view());
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->size(), 3u * 2 * 3);  // the pair's second half past the width is not a pixel
}

TEST(PictureTest, BgraIsReadAsItsOwnBytes) {
    const std::uint8_t pixel[] = {10, 20, 30, 255};  // B G R A
    auto rgb = rgbPixels(PictureView{pixel, 4, 1, 1, media::kPixelFormatBGRA});
    ASSERT_TRUE(rgb);
    EXPECT_EQ(*rgb, (std::vector<std::uint8_t>{30, 20, 10}));
}

TEST(PictureTest, UnknownPixelFormatsAreRefusedByName) {
    const std::uint8_t bytes[8] = {};
    const PictureView view{bytes, 8, 2, 1, media::fourCharCode("yuvs")};
    auto stats = pictureStats(view);
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.message().find("'yuvs'"), std::string::npos) << stats.message();
    EXPECT_FALSE(rgbPixels(view));
    EXPECT_FALSE(Picture::copyOf(view));
}

TEST(PngFileTest, WritesAPictureThatLibpngReadsBackExactly) {
    foundation::test::TempDir folder;
    const std::string path = folder / "picture.png";
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 5 * 3; ++i) rgb.insert(rgb.end(), {std::uint8_t(i * 10), std::uint8_t(255 - i), 7});
    ASSERT_TRUE(writeRgbPng(path, 5, 3, rgb));

    const hosttest::RgbPng back = hosttest::readRgbPng(path);
    ASSERT_TRUE(back.error.empty()) << back.error;
    EXPECT_EQ(back.width, 5u);
    EXPECT_EQ(back.height, 3u);
    EXPECT_EQ(back.rgb, rgb);
    EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
}

TEST(PngFileTest, FailuresNameTheFileAndLeaveNothingBehind) {
    foundation::test::TempDir folder;
    const std::vector<std::uint8_t> rgb(2 * 2 * 3, 0);
    auto missingFolder = writeRgbPng(folder / "no/such/folder/p.png", 2, 2, rgb);
    ASSERT_FALSE(missingFolder);
    EXPECT_NE(missingFolder.message().find("no/such/folder"), std::string::npos) << missingFolder.message();

    auto wrongSize = writeRgbPng(folder / "short.png", 3, 2, rgb);
    ASSERT_FALSE(wrongSize);
    EXPECT_FALSE(std::filesystem::exists(folder / "short.png"));
    EXPECT_FALSE(std::filesystem::exists(folder / "short.png.partial"));
}

}  // namespace
}  // namespace hosttool
