// The bridge over the numbered test camera (a real plug-in through the real
// loader) and the scripted driver's loopback node: what is announced and
// written, and when the stream runs.
#include "CameraBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "NumberedPicture.h"
#include "capture/testing/FakeV4l2Driver.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace cameratool {
namespace {

namespace fs = std::filesystem;
using capture::testing::FakeV4l2Driver;
using capture::testing::FakeV4l2Loopback;
using capture::testing::FakeV4l2WrittenFrame;
using capture::testing::fakeV4l2Loopback;
using capture::testing::plugWithNodeFile;
using foundation::test::ScopedEnv;

// Y' at (x, y) of a written picture, in its own layout.
int lumaAt(const FakeV4l2WrittenFrame& f, std::uint32_t x, std::uint32_t y) {
    // Packed formats take two bytes a pixel, with luma first in YUYV and second in UYVY; I420
    // starts with a plane of luma alone. In a picture 640 wide, pixel (3, 1) is at byte 1286, 1287
    // and 643 respectively.
    switch (f.pixelFormat) {
        case V4L2_PIX_FMT_YUYV: return f.bytes[(std::size_t(y) * f.width + x) * 2];
        case V4L2_PIX_FMT_UYVY: return f.bytes[(std::size_t(y) * f.width + x) * 2 + 1];
        case V4L2_PIX_FMT_YUV420: return f.bytes[std::size_t(y) * f.width + x];
        default: return -1;
    }
}

// Hands the reader a luma lookup instead of the bytes, so one number reader serves all three
// layouts. Empty for a picture that carries no number.
std::optional<std::uint32_t> numberOf(const FakeV4l2WrittenFrame& f) {
    return camerafake::readNumber([&](std::uint32_t x, std::uint32_t y) { return lumaAt(f, x, y); }, f.width,
                                  f.height);
}

// Tests plug a node, make a bridge, then change the consumer count and look at the driver, the log
// and the camera's own notes. The loop runs only when a test turns it, so what the bridge does
// there happens at known points.
class CameraBridgeTest : public ::testing::Test {
protected:
    CameraBridgeTest() : loop(clock) {}

    std::string node() const { return mDir.path() + "/dev/video4"; }
    std::string eventsFile() const { return mDir.path() + "/events"; }
    // What the numbered camera noted: "start WxH" and "stop" lines.
    std::vector<std::string> cameraEvents() const {
        std::vector<std::string> lines;
        std::ifstream in(eventsFile());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    void plugNode(FakeV4l2Loopback loopback = {}) {
        plugWithNodeFile(driver, fakeV4l2Loopback(node(), "Lumivo", loopback));
        driver.setWrittenFramesKept(node(), 8);
    }

    foundation::Result<std::unique_ptr<CameraBridge>> makeBridge(BridgeOptions options = {}) {
        // A test that sets its own folder keeps it; the others get the numbered camera.
        if (options.plugInFolder.empty()) options.plugInFolder = NUMBERED_PLUGIN_FOLDER;
        auto opened = LoopbackOutput::open(driver, node());
        // Passes the node's refusal on as the bridge's, so callers check one result.
        if (!opened.output) return foundation::Error{opened.message};
        return CameraBridge::create(loop, std::move(opened.output), options, log);
    }

    // Lets the loop take what the driver signalled.
    void turn() {
        // A fixed number of passes, because run() would return only after a stop().
        for (int i = 0; i < 3; ++i) loop.runOnce();
    }
    void consumers(std::uint32_t count) {
        // The count reaches the bridge through the loop, so the turn has to follow before a test
        // may ask streaming().
        driver.setConsumers(node(), count);
        turn();
    }
    // Waits without turning the loop: the pictures must reach the node by themselves, off the
    // loop's thread.
    bool waitForPictures(std::size_t count) {
        return foundation::test::waitUntil([&] { return driver.writtenFrameCount(node()) >= count; });
    }

    // The order of these members matters: the events path is built from mDir, and the loop is
    // constructed over clock. The environment is set before a test body can load the plug-in and
    // is restored after the bridge, a local of the test, has gone.
    foundation::test::TempDir mDir;
    ScopedEnv period{"CAMERA_FAKE_PERIOD_MS", "2"};
    ScopedEnv events{"CAMERA_FAKE_EVENTS", mDir.path() + "/events"};
    // Moves only when a test advances it, so timers of the loop fire at exact moments however slow
    // the machine is.
    foundation::VirtualClock clock;
    foundation::RunLoop loop;
    FakeV4l2Driver driver;
    std::ostringstream log;
};

TEST_F(CameraBridgeTest, AnnouncesTheChosenFormatAndShowsTheBlankPictureWhileNobodyReads) {
    struct Case {
        std::optional<FrameSize> size;
        OutputPixelFormat format;
        std::uint32_t v4l2, width, height;
    };
    // The first case leaves the size open and expects the bridge to settle on 640x480.
    for (const Case& c : {Case{std::nullopt, OutputPixelFormat::Yuyv, V4L2_PIX_FMT_YUYV, 640, 480},
                          Case{FrameSize{1280, 720}, OutputPixelFormat::I420, V4L2_PIX_FMT_YUV420, 1280, 720},
                          Case{FrameSize{320, 240}, OutputPixelFormat::Uyvy, V4L2_PIX_FMT_UYVY, 320, 240}}) {
        SCOPED_TRACE(std::string(formatName(c.format)));
        plugNode();
        BridgeOptions options;
        options.size = c.size;
        options.pixelFormat = c.format;
        auto bridge = makeBridge(options);
        ASSERT_TRUE(bridge) << bridge.message();
        const v4l2_pix_format pix = driver.outputFormat(node());
        EXPECT_EQ(pix.pixelformat, c.v4l2);
        EXPECT_EQ(pix.width, c.width);
        EXPECT_EQ(pix.height, c.height);
        const auto written = driver.writtenFrames(node());
        // Exactly one picture: the blank one is written when the bridge is made, before any
        // consumer appears.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].bytes, blankFrame(c.format, c.width, c.height));
        EXPECT_EQ(bridge.value()->usageSource(), UsageSource::Events);
        // Nobody reads: the camera's stream never started.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        turn();
        EXPECT_FALSE(bridge.value()->streaming());
        EXPECT_EQ(driver.writtenFrameCount(node()), 1u);
        EXPECT_TRUE(cameraEvents().empty());
        // The bridge goes before its node is unplugged, so the next round can plug a fresh node at
        // the same path without an old bridge still writing to it.
        bridge.value().reset();
        driver.unplug(node());
    }
}

TEST_F(CameraBridgeTest, TheStreamRunsFromTheFirstConsumerToTheLast) {
    plugNode();
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge) << bridge.message();
    CameraBridge& b = **bridge;

    consumers(1);
    EXPECT_TRUE(b.streaming());
    // The count includes the blank picture, so six means at least five from the camera.
    ASSERT_TRUE(waitForPictures(6));
    // The camera's pictures, numbered in order.
    const auto written = driver.writtenFrames(node());
    std::optional<std::uint32_t> last;
    for (const auto& f : written) {
        const auto n = numberOf(f);
        if (!n) continue;  // the blank picture
        if (last) {
            // Only a strict rise is asked for, as pictures may be skipped: 3, 4, 7 passes, while
            // 4, 4 or 5, 4 fails.
            EXPECT_GT(*n, *last);
        }
        last = n;
    }
    ASSERT_TRUE(last) << "no numbered picture written";

    // A second consumer joining and leaving changes nothing.
    consumers(2);
    consumers(1);
    EXPECT_TRUE(b.streaming());
    // Counted after the second consumer has left, so the three further pictures can only come from
    // a stream that survived the change.
    const std::size_t before = driver.writtenFrameCount(node());
    ASSERT_TRUE(waitForPictures(before + 3)) << "the stream stopped with a consumer left";
    // A single start line shows that the camera was not restarted when the count went to 2 and
    // back.
    EXPECT_EQ(cameraEvents(), (std::vector<std::string>{"start 640x480"}));

    consumers(0);
    EXPECT_FALSE(b.streaming());
    EXPECT_EQ(cameraEvents(), (std::vector<std::string>{"start 640x480", "stop"}));
    // The blank picture again, and nothing after it.
    const std::size_t atStop = driver.writtenFrameCount(node());
    EXPECT_EQ(driver.writtenFrames(node()).back().bytes, blankFrame(OutputPixelFormat::Yuyv, 640, 480));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(driver.writtenFrameCount(node()), atStop);

    consumers(1);
    EXPECT_TRUE(b.streaming());
    EXPECT_EQ(cameraEvents(), (std::vector<std::string>{"start 640x480", "stop", "start 640x480"}));
    EXPECT_NE(log.str().find("streaming 640x480 yuyv to " + node()), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("stopped: " + node() + " has no consumer"), std::string::npos) << log.str();
}

TEST_F(CameraBridgeTest, WrittenPicturesAreTheCamerasInTheAnnouncedLayout) {
    struct Case {
        FrameSize size;
        OutputPixelFormat format;
        std::uint32_t v4l2;
    };
    for (const Case& c : {Case{{640, 480}, OutputPixelFormat::Yuyv, V4L2_PIX_FMT_YUYV},
                          Case{{320, 240}, OutputPixelFormat::I420, V4L2_PIX_FMT_YUV420},
                          Case{{1280, 720}, OutputPixelFormat::Uyvy, V4L2_PIX_FMT_UYVY}}) {
        SCOPED_TRACE(std::string(formatName(c.format)));
        // Each round must begin without the notes of the one before, or front() below would return
        // the first round's start line.
        fs::remove(eventsFile());
        plugNode();
        BridgeOptions options;
        options.size = c.size;
        options.pixelFormat = c.format;
        auto bridge = makeBridge(options);
        ASSERT_TRUE(bridge) << bridge.message();
        consumers(1);
        ASSERT_TRUE(waitForPictures(4));
        const auto f = driver.writtenFrames(node()).back();
        EXPECT_EQ(f.pixelFormat, c.v4l2);
        EXPECT_EQ(f.bytes.size(), frameBytes(c.format, std::uint32_t(c.size.width), std::uint32_t(c.size.height)));
        EXPECT_TRUE(numberOf(f)) << "not the camera's picture";
        // Chroma stays neutral: the grey camera picture has no colour.
        const std::size_t chroma = c.v4l2 == V4L2_PIX_FMT_YUV420 ? f.width * f.height : 1;
        EXPECT_EQ(f.bytes[c.v4l2 == V4L2_PIX_FMT_UYVY ? 0 : chroma], 128);
        EXPECT_EQ(cameraEvents().front(),
                  "start " + std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        bridge.value().reset();
        driver.unplug(node());
    }
}

TEST_F(CameraBridgeTest, WithoutUsageEventsTheOpenFilesAreLookedAtOnTheLoopsClock) {
    // A driver without usage events makes the bridge fall back to polling the process table.
    plugNode(FakeV4l2Loopback{.usageEvents = false});
    const fs::path proc = fs::path(mDir.path()) / "proc";
    fs::create_directories(proc / "1" / "fd");
    fs::create_symlink(node(), proc / "1" / "fd" / "3");  // this process's own: not a consumer
    BridgeOptions options;
    // A made-up process table in place of /proc. With ownPid 1 the entry above passes for the
    // bridge's own open file, whatever the real process id is.
    options.procRoot = proc.string();
    options.ownPid = 1;
    options.pollInterval = std::chrono::milliseconds(500);
    auto bridge = makeBridge(options);
    ASSERT_TRUE(bridge) << bridge.message();
    CameraBridge& b = **bridge;
    EXPECT_EQ(b.usageSource(), UsageSource::Polling);

    // One full interval passes with only the bridge's own file open. If that file were counted,
    // the bridge would keep its own stream running for ever.
    clock.advance(std::chrono::milliseconds(500));
    turn();
    EXPECT_FALSE(b.streaming());

    fs::create_directories(proc / "77" / "fd");
    fs::create_symlink(node(), proc / "77" / "fd" / "5");
    // 499 ms and then 1 ms bracket the 500 ms interval: the new reader is not seen before the look
    // is due, and is seen exactly when it is.
    clock.advance(std::chrono::milliseconds(499));
    turn();
    EXPECT_FALSE(b.streaming()) << "looked before the interval passed";
    clock.advance(std::chrono::milliseconds(1));
    turn();
    EXPECT_TRUE(b.streaming());
    EXPECT_EQ(b.consumers(), 1u);

    // With its fd entry gone, process 77 no longer counts, and the next look finds no consumer and
    // stops the stream.
    fs::remove_all(proc / "77");
    clock.advance(std::chrono::milliseconds(500));
    turn();
    EXPECT_FALSE(b.streaming());
    EXPECT_EQ(cameraEvents(), (std::vector<std::string>{"start 640x480", "stop"}));
}

TEST_F(CameraBridgeTest, RefusesWhatItCannotShowAndWritesNothing) {
    plugNode();
    BridgeOptions otherSize;
    // A size the camera does not offer; the refusal has to list those it does.
    otherSize.size = FrameSize{800, 600};
    auto refused = makeBridge(otherSize);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find("no 800x600 format (it offers 640x480, 320x240, 1280x720)"), std::string::npos)
        << refused.message();

    BridgeOptions noPlugIn;
    noPlugIn.plugInFolder = mDir.path() + "/empty";
    // The folder exists but is empty, so the refusal is about the missing camera and not about a
    // missing folder.
    fs::create_directories(noPlugIn.plugInFolder);
    auto none = makeBridge(noPlugIn);
    ASSERT_FALSE(none);
    EXPECT_NE(none.message().find("no camera named \"Lumivo\""), std::string::npos) << none.message();
    // Both refusals come before the blank picture would be written. The node was already open by
    // then, so the open count shows that a failed create() also gives it up.
    EXPECT_EQ(driver.writtenFrameCount(node()), 0u);
    EXPECT_EQ(driver.openFds(), 0u) << "a refused bridge keeps the node open";
}

TEST_F(CameraBridgeTest, PicturesOfAnotherSizeAreDroppedAndSaidOnce) {
    // The camera still offers 640x480 but delivers smaller pictures. Declared before the bridge,
    // so the setting lasts until the bridge is destroyed.
    ScopedEnv frameSize("CAMERA_FAKE_FRAME_SIZE", "320x240");
    plugNode();
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge) << bridge.message();
    consumers(1);
    // Waits for several drops, because after a single one a message repeated for each picture
    // could not be told from one said once.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return bridge.value()->framesDropped() >= 5; }));
    // Stops the stream and turns the loop, so the counters and the log have settled before they
    // are read.
    consumers(0);
    // The blank pictures are not counted here, which is why this is 0 while the driver saw two
    // writes.
    EXPECT_EQ(bridge.value()->framesWritten(), 0u);
    // Only the blank picture, at the start and at the stop.
    EXPECT_EQ(driver.writtenFrameCount(node()), 2u);
    const std::string text = log.str();
    const std::string said = "dropped a 320x240 '2vuy' picture: the node shows 640x480 '2vuy'";
    ASSERT_NE(text.find(said), std::string::npos) << text;
    // Searches again from one character past the first match; finding nothing proves the line is
    // there once.
    EXPECT_EQ(text.find(said, text.find(said) + 1), std::string::npos) << "said more than once:\n" << text;
}

TEST_F(CameraBridgeTest, AWriteThatFailsWhileStreamingIsSaidOnceAtOnce) {
    plugNode();
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge) << bridge.message();
    consumers(1);
    // Makes sure pictures are flowing, so the unplug hits a running stream and not its start.
    ASSERT_TRUE(waitForPictures(3));
    driver.unplug(node());
    const std::string said = "cannot write to " + node() + ": No such device";
    // Said without waiting for the next change of consumers.
    ASSERT_TRUE(foundation::test::runUntil(loop, [&] { return log.str().find(said) != std::string::npos; }))
        << log.str();
    // More writes fail after the message. The turn that follows gives a second message its chance
    // to appear before the log is searched.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return bridge.value()->framesDropped() >= 5; }));
    turn();
    const std::string text = log.str();
    EXPECT_EQ(text.find(said, text.find(said) + 1), std::string::npos) << "said more than once:\n" << text;
}

}  // namespace
}  // namespace cameratool
