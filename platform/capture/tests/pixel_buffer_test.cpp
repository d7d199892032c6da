// capture::PixelBuffer: a frame over its backend's buffer, whose backing goes
// only with the last reference (for V4L2, the buffer's re-queue), and whose
// conversion is the Converter's, bounds checks included.
#include "capture/PixelBuffer.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <thread>
#include <vector>

namespace capture {
namespace {

// A backing whose end the test sees.
struct ObservedBacking {
    std::vector<std::uint8_t> bytes;
    int* released = nullptr;
    ~ObservedBacking() { ++*released; }
};

TEST(PixelBuffer, ReleasesItsBackingWithTheLastReference) {
    int released = 0;
    auto backing = std::make_shared<ObservedBacking>();
    backing->bytes.assign(8, 0x42);
    backing->released = &released;
    const std::span<const std::uint8_t> bytes(backing->bytes);
    PixelBufferRef frame = std::make_shared<const PixelBuffer>(FrameLayout{V4L2_PIX_FMT_YUYV, 2, 2, 4, 8}, bytes,
                                                               std::shared_ptr<const void>(std::move(backing)), 7);
    PixelBufferRef kept = frame;
    PixelBufferRef other = frame;
    frame.reset();
    kept.reset();
    EXPECT_EQ(released, 0) << "a reference is left";
    EXPECT_EQ(other->bytes()[7], 0x42) << "and its bytes are still there";
    // The last reference may go on another thread.
    std::thread([last = std::move(other)]() mutable { last.reset(); }).join();
    EXPECT_EQ(released, 1);
}

TEST(PixelBuffer, DescribesItsFrame) {
    const std::vector<std::uint8_t> bytes(4 * 3 * 2);
    const PixelBuffer frame(FrameLayout{V4L2_PIX_FMT_UYVY, 4, 3, 8, 24}, bytes, nullptr, 41);
    EXPECT_EQ(frame.width(), 4u);
    EXPECT_EQ(frame.height(), 3u);
    EXPECT_EQ(frame.pixelFormat(), std::uint32_t(V4L2_PIX_FMT_UYVY));
    EXPECT_EQ(frame.layout().bytesPerLine, 8u);
    EXPECT_EQ(frame.sequence(), 41u);
    EXPECT_EQ(frame.bytes().data(), bytes.data()) << "no copy";
    EXPECT_EQ(frame.bytes().size(), bytes.size());
}

TEST(PixelBuffer, ConvertsAsTheConverterDoes) {
    // Two rows of two YUYV pixels: white-ish and a colour.
    const std::vector<std::uint8_t> yuyv = {235, 128, 235, 128, 81, 90, 81, 240};
    const FrameLayout layout{V4L2_PIX_FMT_YUYV, 2, 2, 4, 8};
    const PixelBuffer frame(layout, yuyv, nullptr);
    Converter converter;
    std::vector<std::uint8_t> viaFrame(2 * 2 * 4), direct(2 * 2 * 4);
    ASSERT_TRUE(frame.convertToBgra(converter, viaFrame.data(), 8).ok());
    ASSERT_TRUE(converter.convertToBgra(layout, yuyv, direct.data(), 8).ok());
    EXPECT_EQ(viaFrame, direct);
    EXPECT_EQ(viaFrame[3], 255) << "alpha";
    EXPECT_NE(viaFrame[8 + 2], viaFrame[8 + 0]) << "the second row is a colour";
}

TEST(PixelBuffer, RefusesAShortFrame) {
    const std::vector<std::uint8_t> yuyv(7, 128);  // one byte short of 2 x 2
    const PixelBuffer frame(FrameLayout{V4L2_PIX_FMT_YUYV, 2, 2, 4, 8}, yuyv, nullptr);
    Converter converter;
    std::vector<std::uint8_t> bgra(2 * 2 * 4);
    auto converted = frame.convertToBgra(converter, bgra.data(), 8);
    EXPECT_FALSE(converted.ok());
    EXPECT_FALSE(converted.message().empty());
}

}  // namespace
}  // namespace capture
