// The test-pattern camera on a virtual clock: what it lists, 30 frames for
// each second of its clock, both sizes, a picture that moves, and format
// changes and stops while streaming.
#include "capture/TestPatternBackend.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture/Registry.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using namespace std::chrono_literals;

// One frame's time at 30 frames a second.
constexpr foundation::Duration kFrameTime = foundation::Duration(1s) / 30;

// Records what a stream delivers. callbacks() appends to the three vectors in step, so index i of
// frames, formats and threads belongs to one delivery. The mutex is needed because deliveries come
// on the camera's thread while the test reads on its own. The callback holds this object's
// address, so a Frames must stay where it is and outlive its stream.
struct Frames {
    std::mutex mutex;
    std::vector<PixelBufferRef> frames;
    std::vector<StreamFormat> formats;
    std::vector<std::thread::id> threads;

    StreamCallbacks callbacks() {
        return {[this](const PixelBufferRef& frame, const StreamFormat& format) {
                    std::lock_guard lock(mutex);
                    frames.push_back(frame);
                    formats.push_back(format);
                    threads.push_back(std::this_thread::get_id());
                },
                {}};
    }
    // Takes the mutex itself, and std::mutex is not recursive, so a test that already holds the
    // lock reads frames.size() directly instead.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

class TestPatternTest : public ::testing::Test {
protected:
    // The clock comes first because the backend is built on it and members are destroyed in
    // reverse order, so it outlives the backend and the camera.
    foundation::VirtualClock clock;
    std::unique_ptr<Backend> backend = makeTestPatternBackend(clock);
    std::shared_ptr<BackendCamera> camera = backend->cameras().at(0);
    Frames sink;

    // The sink is the last member and so the first destroyed; stopping here keeps a late frame
    // from reaching it. This also runs after tests that never started a stream or already stopped
    // it.
    void TearDown() override { camera->stopStream(); }
};

TEST_F(TestPatternTest, IsOneBuiltInCameraWithTwoFormatsAndNoControls) {
    ASSERT_EQ(backend->cameras().size(), 1u);
    const CameraDescription description = camera->description();
    EXPECT_EQ(description.uniqueID, "lumivo-test-pattern");
    EXPECT_EQ(description.localizedName, "Lumivo Test Pattern");
    EXPECT_EQ(description.modelID, "TestPattern");
    EXPECT_EQ(description.transport, kTransportBuiltIn);
    EXPECT_EQ(description.mediaType, MediaType::Video);
    EXPECT_EQ(*camera->formats(), (std::vector<CameraFormat>{{V4L2_PIX_FMT_YUYV, 640, 480, {30}},
                                                             {V4L2_PIX_FMT_YUYV, 1280, 720, {30}}}));
    EXPECT_EQ(*camera->currentFrameRate(), 30);
    EXPECT_TRUE(camera->controls()->empty());
    EXPECT_FALSE(camera->controlValue(V4L2_CID_BRIGHTNESS).ok());
    EXPECT_FALSE(camera->setControlValue(V4L2_CID_BRIGHTNESS, 1).ok());
}

TEST_F(TestPatternTest, DeliversThirtyFramesASecondOfItsClockFromItsOwnThread) {
    EXPECT_FALSE(camera->startStream({640, 480}, sink.callbacks()).ok()) << "a closed camera streams";
    ASSERT_TRUE(camera->open().ok());
    ASSERT_TRUE(camera->startStream({640, 480}, sink.callbacks()).ok());
    EXPECT_TRUE(camera->isStreaming());
    // Starting gives no frame at once: the first is due a full frame time later. The counts are
    // read straight after each advance, so they rely on advance() returning only when the due
    // frames are delivered.
    clock.advance(0s);
    EXPECT_EQ(sink.count(), 0u);
    clock.advance(1s);
    EXPECT_EQ(sink.count(), 30u);
    clock.advance(kFrameTime);
    EXPECT_EQ(sink.count(), 31u);
    // One large step must not merge frames: 1 s, one frame time and 10 s make 30 + 1 + 300 = 331.
    clock.advance(10s);
    EXPECT_EQ(sink.count(), 331u);
    std::lock_guard lock(sink.mutex);
    for (std::size_t i = 0; i < sink.frames.size(); ++i) {
        ASSERT_EQ(sink.frames[i]->sequence(), i);
        ASSERT_NE(sink.threads[i], std::this_thread::get_id());
    }
}

TEST_F(TestPatternTest, StreamsBothSizesAsValidYuyv) {
    ASSERT_TRUE(camera->open().ok());
    for (const StreamRequest request : {StreamRequest{1280, 720}, StreamRequest{640, 480}, StreamRequest{1920, 1080}}) {
        // A fresh collector for each size. It is local to the loop, so the stream has to stop
        // before the end of the pass.
        Frames frames;
        auto started = camera->startStream(request, frames.callbacks());
        ASSERT_TRUE(started.ok()) << started.message();
        const std::uint32_t width = request.width == 640 ? 640 : 1280;  // 1920 x 1080: the nearest is 1280 x 720
        const std::uint32_t height = width == 640 ? 480 : 720;
        EXPECT_EQ(started->format.width, width);
        EXPECT_EQ(started->cleanApertureHeight, height);
        clock.advance(100ms);
        camera->stopStream();
        std::lock_guard lock(frames.mutex);
        ASSERT_EQ(frames.frames.size(), 3u);
        const PixelBuffer& frame = *frames.frames[0];
        EXPECT_EQ(frame.width(), width);
        EXPECT_EQ(frame.height(), height);
        EXPECT_EQ(frame.pixelFormat(), std::uint32_t(V4L2_PIX_FMT_YUYV));
        // YUYV takes two bytes a pixel and the rows have no padding: 640 x 480 gives 614400 bytes.
        EXPECT_EQ(frame.bytes().size(), std::size_t(width) * height * 2);
        EXPECT_EQ(frames.formats[0].format.width, width);
        Converter converter;
        std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
        EXPECT_TRUE(frame.convertToBgra(converter, bgra.data(), width * 4).ok());
    }
}

TEST_F(TestPatternTest, ThePictureMovesBelowStillBars) {
    ASSERT_TRUE(camera->open().ok());
    ASSERT_TRUE(camera->startStream({640, 480}, sink.callbacks()).ok());
    clock.advance(2 * kFrameTime);
    std::lock_guard lock(sink.mutex);
    ASSERT_EQ(sink.frames.size(), 2u);
    const auto first = sink.frames[0]->bytes();
    const auto second = sink.frames[1]->bytes();
    ASSERT_EQ(first.size(), second.size());
    const std::size_t stride = 640 * 2;
    // Multiplying before dividing keeps the integer arithmetic exact: 480 * 2 / 3 is 320 rows,
    // times 1280 bytes is 409600 of the frame's 614400.
    const std::size_t barsEnd = 480 * 2 / 3 * stride;
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + barsEnd, second.begin())) << "the bars stand still";
    EXPECT_FALSE(std::equal(first.begin() + barsEnd, first.end(), second.begin() + barsEnd)) << "the rest moves";
    // The bars are eight colours across the top row.
    std::vector<std::uint8_t> lumas;
    // Samples the middle of each 80-pixel bar: pixel x + 40, at two bytes a pixel, where the even
    // byte is luma. The last bar, x = 560, reads byte 1200 of the 1280-byte row.
    for (std::size_t x = 0; x < 640; x += 80) lumas.push_back(first[x * 2 + 40 * 2]);
    // Sorted when read backwards means not rising from left to right. Equal neighbours pass too,
    // so the next check asks for a real drop.
    EXPECT_TRUE(std::is_sorted(lumas.rbegin(), lumas.rend())) << "from white down to black";
    EXPECT_GT(lumas.front(), lumas.back() + 100);
}

TEST_F(TestPatternTest, ChangesSizeWhileStreamingAndStopsForGood) {
    ASSERT_TRUE(camera->open().ok());
    ASSERT_TRUE(camera->startStream({640, 480}, sink.callbacks()).ok());
    clock.advance(kFrameTime);
    ASSERT_TRUE(camera->setCurrentFormat({V4L2_PIX_FMT_YUYV, 1280, 720, {}}).ok());
    // A refused format must leave the stream and the size just set alone: the second frame below
    // is still 1280 wide.
    EXPECT_FALSE(camera->setCurrentFormat({V4L2_PIX_FMT_MJPEG, 1280, 720, {}}).ok());
    clock.advance(kFrameTime);
    camera->stopStream();
    EXPECT_FALSE(camera->isStreaming());
    // Time for 30 more frames, so a stream that had survived the stop would show in the count.
    clock.advance(1s);
    std::lock_guard lock(sink.mutex);
    ASSERT_EQ(sink.frames.size(), 2u) << "none after the stop";
    EXPECT_EQ(sink.frames[0]->width(), 640u);
    EXPECT_EQ(sink.frames[1]->width(), 1280u);
    EXPECT_EQ(sink.formats[1].format.height, 720u);
    EXPECT_EQ(camera->currentFormat()->width, 1280u);
}

TEST(TestPatternRealClock, StreamsOnTheSystemClock) {
    auto backend = makeTestPatternBackend();
    auto camera = backend->cameras().at(0);
    Frames sink;
    ASSERT_TRUE(camera->open().ok());
    ASSERT_TRUE(camera->startStream({640, 480}, sink.callbacks()).ok());
    // No virtual clock here, so the test waits for at least three frames instead of counting
    // exactly.
    EXPECT_TRUE(foundation::test::waitUntil([&] { return sink.count() >= 3; }));
    camera->close();
    EXPECT_FALSE(camera->isStreaming()) << "closing ends the stream";
}

TEST(TestPatternRegistry, IsListedWhenItsBackendIsAdded) {
    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(makeTestPatternBackend());
    Registry registry(std::move(backends), loop, center);
    const auto devices = registry.inputDevices(MediaType::Video);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->uniqueID(), kTestPatternUniqueID);
    EXPECT_EQ(devices[0]->localizedDisplayName(), kTestPatternName);
    EXPECT_NE(devices[0]->deviceID(), 0u);
    EXPECT_FALSE(devices[0]->open());
}

}  // namespace
}  // namespace capture
