// The format rule every backend's startStream() follows, and the fake
// backend that tests above Backend stand on: its stream thread, faults,
// format changes while streaming and hot-plug on the loop.
#include "capture/testing/FakeCaptureBackend.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/RunLoop.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using foundation::test::runUntil;
using foundation::test::waitUntil;
using testing::FakeCaptureBackend;
using testing::FakeCaptureCamera;
using testing::fakeCaptureCamera;

constexpr std::uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t kMjpeg = V4L2_PIX_FMT_MJPEG;
constexpr std::uint32_t kNv12 = V4L2_PIX_FMT_NV12;

struct ChoiceCase {
    const char* what;
    std::vector<CameraFormat> formats;
    // The pixel format in use before the request. It is preferred only among the formats of the
    // chosen size.
    std::uint32_t current;
    StreamRequest request;
    std::optional<CameraFormat> expected;
};

// Size is settled first and pixel format second; list order breaks what is left. Asking for
// 1280x700 with YUYV current picks 1280x720, 20 lines away, and there the YUYV entry, although
// MJPEG comes earlier and is faster: frame rates play no part. Asking for 300x200 with NV12
// current picks 320x240 in YUYV, because a nearer size outranks the current pixel format offered
// only at 640x480. In the tie, 600x400 and 680x560 are both 40 columns and 80 lines away from
// 640x480.
TEST(ChooseStreamFormat, FollowsTheRule) {
    const std::vector<CameraFormat> mixed = {
        {kMjpeg, 640, 480, {30}}, {kYuyv, 640, 480, {30}}, {kNv12, 640, 480, {15}},
        {kMjpeg, 1280, 720, {30}}, {kYuyv, 1280, 720, {10}}, {kYuyv, 320, 240, {30}},
    };
    const ChoiceCase cases[] = {
        {"the current pixel format at the size", mixed, kYuyv, {640, 480}, CameraFormat{kYuyv, 640, 480, {30}}},
        {"the current one though it is listed last", mixed, kNv12, {640, 480}, CameraFormat{kNv12, 640, 480, {15}}},
        {"the first of the size when the current is not offered there", mixed, kNv12, {1280, 720},
         CameraFormat{kMjpeg, 1280, 720, {30}}},
        {"the nearest size, in the current pixel format", mixed, kYuyv, {1280, 700},
         CameraFormat{kYuyv, 1280, 720, {10}}},
        {"the nearest size, first there", mixed, kNv12, {300, 200}, CameraFormat{kYuyv, 320, 240, {30}}},
        {"of two sizes equally near, the earlier", {{kYuyv, 600, 400, {}}, {kYuyv, 680, 560, {}}}, kYuyv,
         {640, 480}, CameraFormat{kYuyv, 600, 400, {}}},
        {"no formats", {}, kYuyv, {640, 480}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseStreamFormat(c.formats, c.current, c.request), c.expected) << c.what;
    }
}

// What a stream's callbacks saw.
struct StreamLog {
    // Guards the lists below: the callbacks fill them on the stream's thread while the test reads
    // them on its own.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<StreamFormat> formats;
    // References kept here keep their frames alive, which lets a test watch the camera's count of
    // living frames.
    std::vector<PixelBufferRef> held;
    std::vector<CaptureError> errors;
    // Set before the stream starts, as the frame callback reads it on another thread.
    bool hold = false;

    // Both lambdas capture this, so the log must stay in place and alive until the last callback
    // has run.
    StreamCallbacks callbacks() {
        return {[this](const PixelBufferRef& frame, const StreamFormat& format) {
                    std::lock_guard lock(mutex);
                    threads.push_back(std::this_thread::get_id());
                    formats.push_back(format);
                    if (hold) held.push_back(frame);
                },
                [this](const CaptureError& error) {
                    std::lock_guard lock(mutex);
                    errors.push_back(error);
                }};
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return formats.size();
    }
    // Takes the lock so that a waiting test can poll it while the stream thread may be adding an
    // error.
    std::size_t errorCount() {
        std::lock_guard lock(mutex);
        return errors.size();
    }
};

TEST(FakeCaptureCamera, DeliversFramesFromItsOwnThreadInTheCurrentFormat) {
    FakeCaptureCamera camera(fakeCaptureCamera("cam"));
    StreamLog log;
    // Refused because the camera is not open yet, but still entered in the call list checked at
    // the end.
    ASSERT_FALSE(camera.startStream({640, 480}, log.callbacks()).ok()) << "a closed camera streams";
    ASSERT_FALSE(camera.openWithError());
    auto started = camera.startStream({1280, 720}, log.callbacks());
    ASSERT_TRUE(started.ok()) << started.message();
    EXPECT_EQ(started->format, (CameraFormat{kYuyv, 1280, 720, {30, 15}}));
    EXPECT_EQ(camera.currentFormat()->width, 1280u) << "the stream's format becomes current";
    EXPECT_FALSE(camera.startStream({640, 480}, log.callbacks()).ok()) << "one stream at a time";

    ASSERT_TRUE(camera.deliverFrame());
    // Changes the format in the middle of the stream; the next frame has to carry the new size
    // without a restart.
    ASSERT_TRUE(camera.setCurrentFormat({kYuyv, 640, 480, {}}).ok());
    camera.setCleanAperture(640, 360);
    ASSERT_TRUE(camera.deliverFrame());
    camera.stopStream();
    EXPECT_FALSE(camera.pushFrame()) << "no frames after the stop";

    // Taken once the stream has stopped and held to the end of the test, so the lists can be read
    // directly.
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.formats.size(), 2u);
    EXPECT_NE(log.threads[0], std::this_thread::get_id());
    EXPECT_EQ(log.formats[0].format.width, 1280u);
    // With no clean aperture set, it spans the full width of the frame. The second frame shows the
    // 640x360 one set above, inside its 640x480.
    EXPECT_EQ(log.formats[0].cleanApertureWidth, 1280);
    EXPECT_EQ(log.formats[1].format.width, 640u);
    EXPECT_EQ(log.formats[1].cleanApertureHeight, 360);
    // Calls are listed in order whether they succeeded or not: the first and the second
    // "startStream 640x480" are the refused ones, before the open and during the running stream.
    // Delivering frames and setting the clean aperture leave no entry.
    EXPECT_EQ(camera.calls(), (std::vector<std::string>{"startStream 640x480", "open", "startStream 1280x720",
                                                        "startStream 640x480", "setCurrentFormat YUYV 640x480",
                                                        "stopStream"}));
}

TEST(FakeCaptureCamera, CountsFramesUntilTheirLastReferenceGoes) {
    FakeCaptureCamera camera(fakeCaptureCamera("cam"));
    StreamLog log;
    log.hold = true;
    ASSERT_FALSE(camera.openWithError());
    ASSERT_TRUE(camera.startStream({640, 480}, log.callbacks()).ok());
    // The argument fills the frame's bytes, so the two frames can be told apart by content.
    ASSERT_TRUE(camera.deliverFrame(0x11));
    ASSERT_TRUE(camera.deliverFrame(0x22));
    camera.stopStream();
    EXPECT_EQ(camera.framesAlive(), 2) << "held frames outlive the stream";
    {
        // The inner block gives the lock back before it is taken again below; a std::mutex must
        // not be locked twice by the same thread.
        std::lock_guard lock(log.mutex);
        // YUYV takes two bytes per pixel, so 640x480 makes 614400 bytes.
        EXPECT_EQ(log.held[1]->bytes().size(), 640u * 480 * 2);
        EXPECT_EQ(log.held[1]->bytes()[0], 0x22);
        // Sequence numbers start at 0 in a stream, so the second frame has 1.
        EXPECT_EQ(log.held[1]->sequence(), 1u);
        // Drops the last reference to the second frame, and the count falls from two to one.
        log.held.pop_back();
    }
    EXPECT_EQ(camera.framesAlive(), 1);
    std::lock_guard lock(log.mutex);
    log.held.clear();
    EXPECT_EQ(camera.framesAlive(), 0);
}

// One camera goes through each fault in turn, and a single log collects the errors, so the
// expected count rises from 1 to 3. Each fault is cleared, or a new stream started, before the
// next one.
TEST(FakeCaptureCamera, PlaysItsFaults) {
    auto spec = fakeCaptureCamera("cam");
    spec.openError = CaptureError{EACCES, "cannot open cam: Permission denied"};
    FakeCaptureCamera camera(spec);
    auto refused = camera.openWithError();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EACCES);
    // The plain open() meets the same fault as openWithError(), only without handing out the code.
    EXPECT_FALSE(camera.open().ok());
    EXPECT_FALSE(camera.isOpen());

    camera.setOpenError(std::nullopt);
    ASSERT_FALSE(camera.openWithError());
    camera.setStartRefused(true);
    StreamLog log;
    EXPECT_FALSE(camera.startStream({640, 480}, log.callbacks()).ok());
    // Checked without waiting: the error callback has already run by the time startStream()
    // returns.
    ASSERT_EQ(log.errorCount(), 1u) << "a busy camera is reported to the error callback too";
    EXPECT_EQ(log.errors[0].code, kDeviceBusyError);
    EXPECT_FALSE(camera.isStreaming());

    camera.setStartRefused(false);
    ASSERT_TRUE(camera.startStream({640, 480}, log.callbacks()).ok());
    ASSERT_TRUE(camera.failStream({EIO, "cam: Input/output error"}));
    // This error arrives from the stream's side some time after failStream() returns, so the test
    // has to wait for it.
    ASSERT_TRUE(waitUntil([&] { return log.errorCount() == 2; }));
    EXPECT_EQ(log.errors[1].code, EIO);
    // A handler that reacts to the error by starting again must not find the old stream still
    // running.
    EXPECT_FALSE(camera.isStreaming()) << "the stream has ended when the error is heard";
    EXPECT_FALSE(camera.pushFrame());
    // A new stream after the failed one.
    ASSERT_TRUE(camera.startStream({640, 480}, log.callbacks()).ok());
    // Pulls the camera away during a running stream, which ends it with the gone code.
    camera.markGone();
    ASSERT_TRUE(waitUntil([&] { return log.errorCount() == 3; }));
    EXPECT_EQ(log.errors[2].code, kDeviceGoneError);
    // Stopping is allowed after the stream has already ended by itself.
    camera.stopStream();
    // The open error was cleared above, so this code comes from the camera being gone, which lasts
    // beyond the stream.
    EXPECT_EQ(camera.openWithError()->code, kDeviceGoneError);
}

TEST(FakeCaptureCamera, KeepsControlValues) {
    FakeCaptureCamera camera(fakeCaptureCamera("cam"));
    ASSERT_EQ(camera.controls()->size(), 1u);
    EXPECT_EQ(*camera.controlValue(V4L2_CID_BRIGHTNESS), 128);
    ASSERT_TRUE(camera.setControlValue(V4L2_CID_BRIGHTNESS, 5).ok());
    EXPECT_EQ(*camera.controlValue(V4L2_CID_BRIGHTNESS), 5);
    // A refused value leaves the stored one alone, so the next read still answers 5.
    EXPECT_FALSE(camera.setControlValue(V4L2_CID_BRIGHTNESS, 256).ok()) << "out of range";
    EXPECT_EQ(*camera.controlValue(V4L2_CID_BRIGHTNESS), 5);
    // The camera lists a single control, the brightness, and asking for another one fails instead
    // of answering a default.
    EXPECT_FALSE(camera.controlValue(V4L2_CID_CONTRAST).ok());
}

TEST(FakeCaptureBackend, PostsItsChangesOnTheLoop) {
    foundation::RunLoop loop;
    FakeCaptureBackend backend(loop, {fakeCaptureCamera("a"), fakeCaptureCamera("b")});
    int handled = 0;
    std::thread::id handlerThread;
    // The handler runs on this test's own thread while runUntil() drives the loop, so the plain
    // counter needs no lock.
    backend.setChangeHandler([&] {
        ++handled;
        handlerThread = std::this_thread::get_id();
    });
    ASSERT_EQ(backend.cameras().size(), 2u);

    // Keeps the replaced camera alive, so that it can be asked to open after the backend has let
    // it go.
    auto old = backend.camera("a");
    auto fresh = backend.replaceCamera("a");
    EXPECT_EQ(handled, 0) << "the handler runs on the loop, not inside the call";
    ASSERT_TRUE(runUntil(loop, [&] { return handled == 1; }));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_NE(fresh, old);
    EXPECT_EQ(backend.cameras().front(), fresh) << "in the old one's place";
    // Whoever still holds the old camera learns that it is gone, even though a new one has taken
    // over the same id.
    EXPECT_EQ(old->openWithError()->code, kDeviceGoneError);

    // Removing, adding and changing each post a change of their own, and they are not merged: with
    // the replacement above that makes four. What remains is "a" followed by "c", hence index 1
    // below.
    backend.removeCamera("b");
    auto c = backend.addCamera(fakeCaptureCamera("c"));
    auto renamed = c->description();
    renamed.localizedName = "Renamed";
    backend.changeCamera("c", renamed);
    ASSERT_TRUE(runUntil(loop, [&] { return handled == 4; }));
    ASSERT_EQ(backend.cameras().size(), 2u);
    EXPECT_EQ(backend.cameras()[1]->description().localizedName, "Renamed");
    EXPECT_EQ(backend.camera("b"), nullptr);
    EXPECT_EQ(backend.changesHandled(), 4);
}

TEST(FakeCaptureCamera, DeliversAStaleFrameOnRequest) {
    FakeCaptureCamera camera(fakeCaptureCamera("cam"));
    StreamLog log;
    // A stale frame needs an earlier stream whose callbacks it can go to, so before any start it
    // is refused.
    EXPECT_FALSE(camera.deliverStaleFrame()) << "no stream yet";
    ASSERT_FALSE(camera.openWithError());
    ASSERT_TRUE(camera.startStream({640, 480}, log.callbacks()).ok());
    camera.stopStream();
    // Reaches the callbacks of the stream just stopped, where pushFrame() would answer false. This
    // lets tests play a frame that arrives late.
    ASSERT_TRUE(camera.deliverStaleFrame());
    std::lock_guard lock(log.mutex);
    // Read without waiting, so the frame callback must have finished when deliverStaleFrame()
    // returns, although it ran on another thread.
    ASSERT_EQ(log.threads.size(), 1u);
    EXPECT_NE(log.threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace capture
