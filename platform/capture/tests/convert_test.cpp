// Camera pixel formats to 'BGRA': known colours through every format against
// the BT.601 limited-range formula (Y'CbCr) or the bytes themselves (RGB),
// padded rows on both sides, and every short or corrupt frame refused. Each
// frame ends where a page ends and a PROT_NONE page follows, so a conversion
// that reads past a frame's end crashes the test instead of passing; the
// destination ends the same way.
#include "capture/Convert.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/testing/JpegEncode.h"

namespace capture {
namespace {

// `size` bytes that end at a page boundary, followed by a page nobody may
// touch.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size) : mSize(size) {
        const auto page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t body = (size + page - 1) / page * page;
        mMapped = body + page;
        void* base = mmap(nullptr, mMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
        mBase = static_cast<std::uint8_t*>(base);
        if (mprotect(mBase + body, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        mData = mBase + body - size;
    }
    explicit GuardedBytes(const std::vector<std::uint8_t>& bytes) : GuardedBytes(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), mData);
    }
    ~GuardedBytes() { munmap(mBase, mMapped); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    std::uint8_t* data() { return mData; }
    std::span<const std::uint8_t> span() const { return {mData, mSize}; }

private:
    std::size_t mSize;
    std::size_t mMapped = 0;
    std::uint8_t* mBase = nullptr;
    std::uint8_t* mData = nullptr;
};

struct Bgra {
    int b, g, r, a;
};

struct Yuv {
    int y, u, v;
};

// BT.601, limited range: Y' 16..235, Cb and Cr 16..240 around 128.
Bgra bt601Limited(Yuv c) {
    const double y = 1.164383 * (c.y - 16);
    const double u = c.u - 128;
    const double v = c.v - 128;
    auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
    return {clamp(y + 2.017232 * u), clamp(y - 0.391762 * u - 0.812968 * v), clamp(y + 1.596027 * v), 255};
}

// A small picture of 2x2 blocks, each with its own chroma; the four pixels
// of a block have different luma, so that a swapped pair or a chroma sample
// taken from the wrong block shows.
constexpr std::uint32_t kYuvWidth = 8;
constexpr std::uint32_t kYuvHeight = 4;
const Yuv kBlocks[kYuvHeight / 2][kYuvWidth / 2] = {
    {{81, 90, 240} /*red*/, {145, 54, 34} /*green*/, {41, 240, 110} /*blue*/, {200, 128, 128} /*light grey*/},
    {{120, 160, 90}, {60, 100, 180}, {210, 16, 146} /*yellow*/, {30, 150, 120}},
};
const int kLumaOffset[2][2] = {{0, 9}, {-7, 4}};

Yuv yuvAt(std::uint32_t x, std::uint32_t y) {
    Yuv c = kBlocks[y / 2][x / 2];
    c.y += kLumaOffset[y % 2][x % 2];
    return c;
}

// The picture as one format's frame with rows `stride` bytes apart; padding
// bytes hold 0xA5.
std::vector<std::uint8_t> yuvFrame(std::uint32_t fourcc, std::size_t stride) {
    const std::size_t rows = fourcc == V4L2_PIX_FMT_NV12 ? kYuvHeight * 3 / 2 : kYuvHeight;
    std::vector<std::uint8_t> frame(stride * rows, 0xA5);
    for (std::uint32_t y = 0; y < kYuvHeight; ++y) {
        std::uint8_t* row = frame.data() + y * stride;
        for (std::uint32_t x = 0; x < kYuvWidth; x += 2) {
            const Yuv a = yuvAt(x, y), b = yuvAt(x + 1, y);
            // Within a block the chroma is the same, so a 4:2:2 pair carries it as is.
            const auto bytes = [&](std::initializer_list<int> list) {
                std::transform(list.begin(), list.end(), row + x * 2, [](int v) { return std::uint8_t(v); });
            };
            switch (fourcc) {
            case V4L2_PIX_FMT_YUYV: bytes({a.y, a.u, b.y, a.v}); break;
            case V4L2_PIX_FMT_UYVY: bytes({a.u, a.y, a.v, b.y}); break;
            case V4L2_PIX_FMT_NV12:
                row[x] = std::uint8_t(a.y);
                row[x + 1] = std::uint8_t(b.y);
                break;
            }
        }
    }
    if (fourcc == V4L2_PIX_FMT_NV12) {
        for (std::uint32_t y = 0; y < kYuvHeight; y += 2) {
            std::uint8_t* row = frame.data() + (kYuvHeight + y / 2) * stride;
            for (std::uint32_t x = 0; x < kYuvWidth; x += 2) {
                row[x] = std::uint8_t(kBlocks[y / 2][x / 2].u);
                row[x + 1] = std::uint8_t(kBlocks[y / 2][x / 2].v);
            }
        }
    }
    return frame;
}

// Channels that differ from each other and from pixel to pixel.
Bgra rgbAt(std::uint32_t x, std::uint32_t y) { return {int(10 + 3 * x), int(90 + 11 * y), int(250 - 5 * x - y), 255}; }

std::vector<std::uint8_t> rgbFrame(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                                   std::size_t stride) {
    std::vector<std::uint8_t> frame(stride * height, 0xA5);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Bgra c = rgbAt(x, y);
            if (fourcc == V4L2_PIX_FMT_RGB24) {
                std::uint8_t* p = frame.data() + y * stride + x * 3;
                p[0] = std::uint8_t(c.r), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.b);
            } else {
                // The fourth byte is undefined in these formats: never 255 here.
                std::uint8_t* p = frame.data() + y * stride + x * 4;
                p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = std::uint8_t(x);
            }
        }
    }
    return frame;
}

constexpr std::uint8_t kDstPadding = 0x5C;

// A destination of `height` rows `stride` bytes apart, ending at a guard
// page, filled with kDstPadding.
struct Destination {
    Destination(std::uint32_t height, std::size_t stride) : bytes(stride * height), stride(stride) {
        std::memset(bytes.data(), kDstPadding, stride * height);
    }
    Bgra at(std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = bytes.data() + y * stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    // Whether every byte after `width` pixels in each row kept its fill.
    bool paddingUntouched(std::uint32_t width, std::uint32_t height) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::size_t i = width * 4; i < stride; ++i)
                if (bytes.data()[y * stride + i] != kDstPadding) return false;
        return true;
    }
    GuardedBytes bytes;
    std::size_t stride;
};

void expectNear(Bgra actual, Bgra expected, int tolerance, const std::string& where) {
    EXPECT_LE(std::abs(actual.b - expected.b), tolerance) << where << " B: " << actual.b << " vs " << expected.b;
    EXPECT_LE(std::abs(actual.g - expected.g), tolerance) << where << " G: " << actual.g << " vs " << expected.g;
    EXPECT_LE(std::abs(actual.r - expected.r), tolerance) << where << " R: " << actual.r << " vs " << expected.r;
    EXPECT_EQ(actual.a, expected.a) << where << " A";
}

std::string at(std::uint32_t x, std::uint32_t y) { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }

struct RawCase {
    const char* name;
    std::uint32_t fourcc;
    std::uint32_t bytesPerPixel;  // of the first plane; 2 for 4:2:2 (a pair is 4)
};
const RawCase kYuvCases[] = {
    {"YUYV", V4L2_PIX_FMT_YUYV, 2},
    {"UYVY", V4L2_PIX_FMT_UYVY, 2},
    {"NV12", V4L2_PIX_FMT_NV12, 1},
};
const RawCase kRgbCases[] = {
    {"BGR32", V4L2_PIX_FMT_BGR32, 4},
    {"XBGR32", V4L2_PIX_FMT_XBGR32, 4},
    {"RGB24", V4L2_PIX_FMT_RGB24, 3},
};

// Within this of the formula: libyuv works in fixed point with 6-bit
// coefficients. A wrong matrix (BT.709 green on red is 24 off) or full range
// (light grey 14 off) stays far outside it.
constexpr int kYuvTolerance = 3;

TEST(ConvertYuvTest, KnownColoursAsBt601LimitedRangeWithAndWithoutPadding) {
    for (const RawCase& c : kYuvCases) {
        for (const std::size_t srcPadding : {std::size_t(0), std::size_t(13)}) {
            for (const std::size_t dstPadding : {std::size_t(0), std::size_t(20)}) {
                SCOPED_TRACE(std::string(c.name) + " source padding " + std::to_string(srcPadding) +
                             ", destination padding " + std::to_string(dstPadding));
                const std::size_t stride = kYuvWidth * c.bytesPerPixel + srcPadding;
                GuardedBytes frame(yuvFrame(c.fourcc, stride));
                Destination dst(kYuvHeight, kYuvWidth * 4 + dstPadding);
                Converter converter;
                const FrameLayout layout{c.fourcc, kYuvWidth, kYuvHeight, std::uint32_t(stride), 0};
                const auto result = converter.convertToBgra(layout, frame.span(), dst.bytes.data(), dst.stride);
                ASSERT_TRUE(result.ok()) << result.message();
                for (std::uint32_t y = 0; y < kYuvHeight; ++y)
                    for (std::uint32_t x = 0; x < kYuvWidth; ++x)
                        expectNear(dst.at(x, y), bt601Limited(yuvAt(x, y)), kYuvTolerance, at(x, y));
                EXPECT_TRUE(dst.paddingUntouched(kYuvWidth, kYuvHeight));
            }
        }
    }
}

TEST(ConvertRgbTest, ChannelsByMemoryOrderWithOpaqueAlphaWithAndWithoutPadding) {
    // An odd width, so that no row ends on a multiple of a SIMD step.
    constexpr std::uint32_t kWidth = 37, kHeight = 5;
    for (const RawCase& c : kRgbCases) {
        for (const std::size_t srcPadding : {std::size_t(0), std::size_t(7)}) {
            for (const std::size_t dstPadding : {std::size_t(0), std::size_t(12)}) {
                SCOPED_TRACE(std::string(c.name) + " source padding " + std::to_string(srcPadding) +
                             ", destination padding " + std::to_string(dstPadding));
                const std::size_t stride = kWidth * c.bytesPerPixel + srcPadding;
                GuardedBytes frame(rgbFrame(c.fourcc, kWidth, kHeight, stride));
                Destination dst(kHeight, kWidth * 4 + dstPadding);
                Converter converter;
                const FrameLayout layout{c.fourcc, kWidth, kHeight, std::uint32_t(stride), 0};
                const auto result = converter.convertToBgra(layout, frame.span(), dst.bytes.data(), dst.stride);
                ASSERT_TRUE(result.ok()) << result.message();
                for (std::uint32_t y = 0; y < kHeight; ++y)
                    for (std::uint32_t x = 0; x < kWidth; ++x) expectNear(dst.at(x, y), rgbAt(x, y), 0, at(x, y));
                EXPECT_TRUE(dst.paddingUntouched(kWidth, kHeight));
            }
        }
    }
}

TEST(ConvertTest, ShortFrameOfEveryRawFormatIsRefused) {
    struct Case {
        const char* name;
        std::uint32_t fourcc;
        std::uint32_t width, height, bytesPerLine;
        std::size_t need;
    };
    const Case cases[] = {
        {"YUYV", V4L2_PIX_FMT_YUYV, 640, 480, 1280, 614400},
        {"YUYV padded", V4L2_PIX_FMT_YUYV, 640, 480, 1344, 645120},
        {"UYVY", V4L2_PIX_FMT_UYVY, 320, 240, 640, 153600},
        {"NV12", V4L2_PIX_FMT_NV12, 640, 480, 640, 460800},
        {"NV12 odd height", V4L2_PIX_FMT_NV12, 64, 33, 64, 64 * 50},
        {"NV12 padded", V4L2_PIX_FMT_NV12, 640, 480, 704, 506880},
        {"BGR32", V4L2_PIX_FMT_BGR32, 320, 240, 1280, 307200},
        {"XBGR32", V4L2_PIX_FMT_XBGR32, 320, 240, 1280, 307200},
        {"RGB24", V4L2_PIX_FMT_RGB24, 320, 240, 960, 230400},
        {"RGB24 padded", V4L2_PIX_FMT_RGB24, 321, 240, 968, 232320},
    };
    for (const Case& c : cases) {
        for (const std::size_t have : {c.need - 1, c.need / 2, std::size_t(0)}) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(have) + " bytes");
            GuardedBytes frame(have);
            Destination dst(c.height, c.width * 4);
            Converter converter;
            const FrameLayout layout{c.fourcc, c.width, c.height, c.bytesPerLine, std::uint32_t(c.need)};
            const auto result = converter.convertToBgra(layout, frame.span(), dst.bytes.data(), dst.stride);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.message(),
                      "short frame: " + std::to_string(have) + " of " + std::to_string(c.need) + " bytes");
            EXPECT_TRUE(dst.paddingUntouched(0, c.height)) << "a refused frame wrote to the destination";
        }
    }
}

TEST(ConvertTest, LayoutsThatCannotHoldThePictureAreRefused) {
    struct Case {
        const char* name;
        FrameLayout layout;
        std::size_t dstStride;
        const char* message;
    };
    const Case cases[] = {
        {"rows too short for YUYV", {V4L2_PIX_FMT_YUYV, 64, 8, 127, 0}, 256,
         "'YUYV' rows of 127 bytes cannot hold 64 pixels (128 bytes)"},
        {"no row length", {V4L2_PIX_FMT_RGB24, 64, 8, 0, 0}, 256,
         "'RGB3' rows of 0 bytes cannot hold 64 pixels (192 bytes)"},
        {"unknown format", {v4l2_fourcc('Y', 'U', '1', '2'), 64, 8, 64, 0}, 256,
         "unsupported pixel format 'YU12'"},
        {"no pixels", {V4L2_PIX_FMT_YUYV, 0, 8, 128, 0}, 256,
         "cannot convert a 0x8 'YUYV' frame: size out of range"},
        {"too large", {V4L2_PIX_FMT_MJPEG, 64, 20000, 0, 0}, 256,
         "cannot convert a 64x20000 'MJPG' frame: size out of range"},
        {"destination rows too short", {V4L2_PIX_FMT_BGR32, 64, 8, 256, 0}, 255,
         "cannot convert a 'BGR4' frame into rows of 255 bytes: 64 pixels need 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBytes frame(std::size_t(64) * 4 * 8);
        std::vector<std::uint8_t> dst(256 * 8, kDstPadding);
        Converter converter;
        const auto result = converter.convertToBgra(c.layout, frame.span(), dst.data(), c.dstStride);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.message(), c.message);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::uint8_t b) { return b == kDstPadding; }));
    }
}

using testing::encodeJpeg;

// Flat 16x16 blocks of colour (whole MCUs for every subsampling), so that
// the lossy round trip stays close to the source.
constexpr int kJpegWidth = 64, kJpegHeight = 32;
const Bgra kJpegColours[2][4] = {
    {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {40, 160, 220, 255}},
    {{255, 255, 255, 255}, {0, 0, 0, 255}, {128, 128, 128, 255}, {200, 30, 90, 255}},
};
Bgra jpegColourAt(int x, int y) { return kJpegColours[y / 16][x / 16]; }

std::vector<std::uint8_t> jpegSource() {
    std::vector<std::uint8_t> bgra(std::size_t(kJpegWidth) * kJpegHeight * 4);
    for (int y = 0; y < kJpegHeight; ++y)
        for (int x = 0; x < kJpegWidth; ++x) {
            const Bgra c = jpegColourAt(x, y);
            std::uint8_t* p = bgra.data() + (std::size_t(y) * kJpegWidth + x) * 4;
            p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 255;
        }
    return bgra;
}

const FrameLayout kJpegLayout{V4L2_PIX_FMT_MJPEG, kJpegWidth, kJpegHeight, 0, 1 << 20};

// The same stream without its Huffman table segments (DHT, FF C4), as some
// cameras send it: the decoder must fall back to the standard tables.
std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg, int* removed) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
    std::size_t i = 2;
    *removed = 0;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t marker = jpeg[i + 1];
        if (marker == 0xDA) break;  // start of scan: the rest is entropy-coded data
        const std::size_t length = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker == 0xC4)
            ++*removed;
        else
            out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(i), jpeg.begin() + std::ptrdiff_t(i + 2 + length));
        i += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(i), jpeg.end());
    return out;
}

TEST(ConvertMjpegTest, KnownColoursForEachSubsamplingWithPadding) {
    // JPEG's own colour conversion and quantisation at quality 95 on flat blocks.
    constexpr int kJpegTolerance = 6;
    for (const int subsampling : {TJSAMP_444, TJSAMP_422, TJSAMP_420}) {
        for (const std::size_t dstPadding : {std::size_t(0), std::size_t(28)}) {
            SCOPED_TRACE("subsampling " + std::to_string(subsampling) + ", destination padding " +
                         std::to_string(dstPadding));
            GuardedBytes frame(encodeJpeg(jpegSource(), kJpegWidth, kJpegHeight, subsampling));
            Destination dst(kJpegHeight, kJpegWidth * 4 + dstPadding);
            Converter converter;
            const auto result = converter.convertToBgra(kJpegLayout, frame.span(), dst.bytes.data(), dst.stride);
            ASSERT_TRUE(result.ok()) << result.message();
            // Away from block edges, where chroma subsampling blurs colours together.
            for (int y = 0; y < kJpegHeight; ++y)
                for (int x = 0; x < kJpegWidth; ++x)
                    if (x % 16 >= 2 && x % 16 < 14 && y % 16 >= 2 && y % 16 < 14)
                        expectNear(dst.at(std::uint32_t(x), std::uint32_t(y)), jpegColourAt(x, y), kJpegTolerance,
                                   at(std::uint32_t(x), std::uint32_t(y)));
            EXPECT_TRUE(dst.paddingUntouched(kJpegWidth, kJpegHeight));
        }
    }
}

TEST(ConvertMjpegTest, FrameWithoutHuffmanTablesDecodesAsWithThem) {
    const auto jpeg = encodeJpeg(jpegSource(), kJpegWidth, kJpegHeight, TJSAMP_422);
    int removed = 0;
    GuardedBytes bare(withoutHuffmanTables(jpeg, &removed));
    ASSERT_GT(removed, 0) << "the encoder wrote no Huffman table to take out";
    GuardedBytes full(jpeg);
    Destination fromFull(kJpegHeight, kJpegWidth * 4), fromBare(kJpegHeight, kJpegWidth * 4);
    Converter converter;
    auto result = converter.convertToBgra(kJpegLayout, full.span(), fromFull.bytes.data(), fromFull.stride);
    ASSERT_TRUE(result.ok()) << result.message();
    result = converter.convertToBgra(kJpegLayout, bare.span(), fromBare.bytes.data(), fromBare.stride);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(0, std::memcmp(fromFull.bytes.data(), fromBare.bytes.data(), fromFull.stride * kJpegHeight));
}

// Where the first segment of `marker` starts and how long it is with its
// marker.
struct Segment {
    std::size_t offset, size;
};
Segment findSegment(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const std::size_t length = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == marker) return {i, 2 + length};
        i += 2 + length;
    }
    throw std::runtime_error("no such segment");
}

TEST(ConvertMjpegTest, CorruptFramesAreRefusedWithAReasonAndLeaveTheDecoderWorking) {
    const auto good = encodeJpeg(jpegSource(), kJpegWidth, kJpegHeight, TJSAMP_422);
    std::vector<std::uint8_t> garbage(4000);
    std::mt19937 random(7);
    for (auto& b : garbage) b = std::uint8_t(random());
    // Every header intact and the picture's data cut short: the decoder
    // would fill the rest with grey and only warn.
    const Segment sos = findSegment(good, 0xDA);
    const std::size_t scan = sos.offset + sos.size;
    ASSERT_LT(scan + 8, good.size());
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + std::ptrdiff_t((scan + good.size()) / 2));
    // Cut within a Huffman table: the header reader fails half-way through
    // the tables, which leaves libjpeg-turbo's handle refusing every frame
    // after it.
    const Segment dht = findSegment(good, 0xC4);
    const std::vector<std::uint8_t> cutInTable(good.begin(), good.begin() + std::ptrdiff_t(dht.offset + dht.size / 2));
    const std::vector<std::uint8_t> startOnly(good.begin(), good.begin() + 2);
    const std::vector<std::uint8_t> tablesOnly(good.begin(), good.begin() + std::ptrdiff_t(scan));
    const std::vector<std::uint8_t> otherSize =
        encodeJpeg(std::vector<std::uint8_t>(32 * 16 * 4, 0x80), 32, 16, TJSAMP_422);
    const std::vector<std::uint8_t> empty;

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        std::uint32_t sizeImage;
        std::string message;
        bool reasonFollows;  // the decoder's own reason follows the message
    };
    const Case cases[] = {
        {"empty", empty, 1 << 20, "empty MJPEG frame", false},
        {"garbage", garbage, 1 << 20, "corrupt MJPEG frame of 4000 bytes: ", true},
        {"only the start marker", startOnly, 1 << 20, "corrupt MJPEG frame of 2 bytes: no picture in it", false},
        {"headers without data", tablesOnly, 1 << 20,
         "corrupt MJPEG frame of " + std::to_string(tablesOnly.size()) + " bytes: ", true},
        {"cut within a Huffman table", cutInTable, 1 << 20,
         "corrupt MJPEG frame of " + std::to_string(cutInTable.size()) + " bytes: ", true},
        {"truncated", truncated, 1 << 20,
         "corrupt MJPEG frame of " + std::to_string(truncated.size()) + " bytes: ", true},
        {"another size", otherSize, 1 << 20, "MJPEG frame is 32x16, the format is 64x32", false},
        {"larger than the format allows", good, std::uint32_t(good.size() - 1),
         "MJPEG frame of " + std::to_string(good.size()) + " bytes is larger than the format's " +
             std::to_string(good.size() - 1),
         false},
    };
    // One converter for all, as a stream has: each refusal in turn, then
    // garbage followed by each, and after every one a good frame.
    Converter converter;
    for (const bool afterGarbage : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (afterGarbage ? " after garbage" : ""));
            Destination dst(kJpegHeight, kJpegWidth * 4);
            if (afterGarbage) {
                GuardedBytes frame(garbage);
                ASSERT_FALSE(converter.convertToBgra(kJpegLayout, frame.span(), dst.bytes.data(), dst.stride).ok());
            }
            {
                GuardedBytes frame(c.bytes);
                FrameLayout layout = kJpegLayout;
                layout.sizeImage = c.sizeImage;
                const auto result = converter.convertToBgra(layout, frame.span(), dst.bytes.data(), dst.stride);
                ASSERT_FALSE(result.ok());
                if (c.reasonFollows) {
                    EXPECT_EQ(result.message().substr(0, c.message.size()), c.message) << result.message();
                    EXPECT_GT(result.message().size(), c.message.size()) << "no reason given: " << result.message();
                } else {
                    EXPECT_EQ(result.message(), c.message);
                }
            }
            GuardedBytes frame(good);
            const auto result = converter.convertToBgra(kJpegLayout, frame.span(), dst.bytes.data(), dst.stride);
            ASSERT_TRUE(result.ok()) << "a good frame after the refused one: " << result.message();
            expectNear(dst.at(40, 20), jpegColourAt(40, 20), 6, at(40, 20));
        }
    }
}

TEST(ConvertMjpegTest, AMovedConverterKeepsDecoding) {
    GuardedBytes frame(encodeJpeg(jpegSource(), kJpegWidth, kJpegHeight, TJSAMP_422));
    Destination dst(kJpegHeight, kJpegWidth * 4);
    Converter first;
    ASSERT_TRUE(first.convertToBgra(kJpegLayout, frame.span(), dst.bytes.data(), dst.stride).ok());
    Converter second(std::move(first));
    const auto result = second.convertToBgra(kJpegLayout, frame.span(), dst.bytes.data(), dst.stride);
    ASSERT_TRUE(result.ok()) << result.message();
    Converter third;
    third = std::move(second);
    EXPECT_TRUE(third.convertToBgra(kJpegLayout, frame.span(), dst.bytes.data(), dst.stride).ok());
    expectNear(dst.at(4, 4), jpegColourAt(4, 4), 6, at(4, 4));
}

}  // namespace
}  // namespace capture
