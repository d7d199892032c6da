// capture::Session and VideoOutput over the fake backend: the stream asked
// for at the output's size, frames to the delegate on the stream's thread
// with the connection's format of that frame, stops that join, and failures
// as runtime-error notices on the session's loop.
#include "capture/Session.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "capture/testing/FakeCaptureBackend.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using foundation::test::runUntil;
using foundation::test::waitUntil;
using testing::FakeCaptureCamera;
using testing::fakeCaptureCamera;

// What the delegate saw. It may be told to hold the stream thread inside
// the next call until released.
class Recorder : public VideoOutputDelegate {
public:
    // Holds copies, so recording a call does not keep the frame's backing alive; that is left to
    // mKept.
    struct Call {
        std::thread::id thread;
        ConnectionFormat format;
        std::uint32_t frameWidth;
        std::uint8_t firstByte;
    };

    void captureOutputDidOutputVideoFrame(VideoOutput&, const PixelBufferRef& frame,
                                          const Connection& connection) override {
        // Held while recording; the wait below gives it up, so the test thread can still call
        // inside() and release() during a hold.
        std::unique_lock lock(mMutex);
        mInside = true;
        mCalls.push_back({std::this_thread::get_id(), connection.format, frame->width(), frame->bytes()[0]});
        if (mKeep) mKept.push_back(frame);
        // Wakes waitInside(). The same condition variable serves release() in the other direction,
        // hence notify_all.
        mChanged.notify_all();
        // Returns at once unless hold() was called.
        mChanged.wait(lock, [&] { return !mHold; });
        if (mLinger) {
            // Gives a stop that does not wait for this call the time to
            // return while it is still running.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lock.lock();
        }
        // Cleared as the very last step, so inside() stays true through the hold and the linger.
        mInside = false;
    }

    // A copy, since the stream thread may append while the test reads.
    std::vector<Call> calls() {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    std::size_t count() {
        std::lock_guard lock(mMutex);
        return mCalls.size();
    }
    bool inside() {
        std::lock_guard lock(mMutex);
        return mInside;
    }
    // Call it before pushing the frame, or the delegate call may run through unheld. The linger
    // stays on after release(), which is what keeps the call running a little longer.
    void hold() {
        std::lock_guard lock(mMutex);
        mHold = true;
        mLinger = true;
    }
    void release() {
        {
            std::lock_guard lock(mMutex);
            mHold = false;
        }
        mChanged.notify_all();
    }
    // False when no call came in within the patience. It looks at the flag first, so a call that
    // is already inside is not missed.
    bool waitInside() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, foundation::test::kPatience, [&] { return mInside; });
    }
    // Applies to frames that arrive from now on.
    void keepFrames() {
        std::lock_guard lock(mMutex);
        mKeep = true;
    }
    // Where these are the last references, the frames' backing goes here, on the caller's thread.
    // Later frames are still kept.
    void dropFrames() {
        std::lock_guard lock(mMutex);
        mKept.clear();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Call> mCalls;
    std::vector<PixelBufferRef> mKept;
    bool mInside = false;
    bool mHold = false;
    bool mLinger = false;
    bool mKeep = false;
};

struct Notice {
    const void* object;
    std::int64_t code;
    std::string message;
    std::thread::id thread;
};

// Members are public because the fault lambdas further down reach the camera through a
// SessionTest&, which protected access would refuse.
class SessionTest : public ::testing::Test {
public:
    SessionTest() {
        observation = center.addObserver(kSessionRuntimeErrorNotification, [this](const foundation::Notification& n) {
            std::lock_guard lock(mutex);
            const std::string* message = n.userInfo["ErrorMessage"].getString();
            notices.push_back({n.object, n.userInfo["ErrorCode"].getInteger().value_or(-1),
                               message ? *message : "<none>", std::this_thread::get_id()});
        });
        // Just this first output gets the recorder; a test that replaces the output has no
        // delegate unless it sets one.
        output->setDelegate(&recorder);
    }

    // The session with the camera's device open as its input and the output.
    void assemble() {
        // Uses whatever camera, session and output the fixture holds now, so tests that replace
        // them do so first. The device is opened before addInput, which refuses a closed one.
        // These calls return an error, so ASSERT_FALSE means success.
        device = std::make_shared<Device>(camera);
        ASSERT_FALSE(device->open());
        ASSERT_FALSE(session->addInput(device));
        ASSERT_FALSE(session->addOutput(output));
    }
    std::vector<Notice> takeNotices() {
        std::lock_guard lock(mutex);
        return std::exchange(notices, {});
    }
    std::size_t noticeCount() {
        std::lock_guard lock(mutex);
        return notices.size();
    }

    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    std::mutex mutex;
    std::vector<Notice> notices;
    // Declared after the mutex and the list its callback uses, so it is destroyed before them.
    foundation::Observation observation;
    Recorder recorder;
    std::shared_ptr<FakeCaptureCamera> camera = std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("cam"));
    std::shared_ptr<Device> device;
    std::shared_ptr<VideoOutput> output = std::make_shared<VideoOutput>();
    // Last member and so destroyed first: a stream still running is stopped while the output, the
    // recorder and the camera are there.
    std::unique_ptr<Session> session = std::make_unique<Session>(loop, center);
};

constexpr std::uint32_t kYuyvSubType = fourCharCode("YUYV");

TEST_F(SessionTest, StreamsAtTheOutputsSize) {
    struct Case {
        PixelBufferAttributes attributes;
        std::uint32_t width, height;
    };
    // A size of 0 x 0 asks for none in particular and gives 640 x 480; the other case has to reach
    // the camera as asked. Each case builds its own camera, device, output and session.
    for (const Case& c : {Case{{0, 0, true}, 640, 480}, Case{{1280, 720, true}, 1280, 720}}) {
        auto cam = std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("cam"));
        auto dev = std::make_shared<Device>(cam);
        ASSERT_FALSE(dev->open());
        auto out = std::make_shared<VideoOutput>();
        out->setPixelBufferAttributes(c.attributes);
        Session s(loop, center);
        ASSERT_FALSE(s.addInput(dev));
        ASSERT_FALSE(s.addOutput(out));
        // Adding the output does not connect it yet: the connection is there while the session
        // runs and gone after the stop.
        EXPECT_TRUE(out->connections().empty());
        s.startRunning();
        EXPECT_TRUE(s.isRunning());
        ASSERT_TRUE(cam->lastRequest());
        EXPECT_EQ(cam->lastRequest()->width, c.width);
        EXPECT_EQ(cam->lastRequest()->height, c.height);
        const auto connections = out->connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].format.mediaSubType, kYuyvSubType);
        EXPECT_EQ(connections[0].format.width, std::int32_t(c.width));
        // No aperture was set on this camera, so the clean aperture is the whole frame height.
        EXPECT_EQ(connections[0].format.cleanApertureHeight, double(c.height));
        s.stopRunning();
        EXPECT_FALSE(s.isRunning());
        EXPECT_TRUE(out->connections().empty());
    }
}

TEST_F(SessionTest, CallsTheDelegateOnTheStreamThreadWithEachFramesFormat) {
    assemble();
    // A crop inside the 640 x 480 frame, so the height of 360 checked below can come from nothing
    // but the aperture.
    camera->setCleanAperture(640, 360);
    session->startRunning();
    ASSERT_TRUE(camera->deliverFrame(0x10));
    EXPECT_EQ(output->connections()[0].format.cleanApertureHeight, 360);
    // The camera's format changes while streaming (a fixed-up format).
    ASSERT_TRUE(camera->setCurrentFormat({V4L2_PIX_FMT_YUYV, 1280, 720, {}}).ok());
    // 0 x 0 takes the aperture away again, so the second frame's clean height falls back to its
    // full 720.
    camera->setCleanAperture(0, 0);
    ASSERT_TRUE(camera->deliverFrame(0x20));
    ASSERT_TRUE(camera->setCurrentFormat({V4L2_PIX_FMT_MJPEG, 1920, 1080, {}}).ok());
    ASSERT_TRUE(camera->deliverFrame(0x30));

    // Read without a wait: the test counts on deliverFrame having returned after the delegate was
    // called.
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].firstByte, 0x10);
    // Still 640 although the stream has moved on to 1920, because each call recorded the format it
    // was given.
    EXPECT_EQ(calls[0].format.width, 640);
    EXPECT_EQ(calls[0].format.cleanApertureWidth, 640);
    EXPECT_EQ(calls[0].format.cleanApertureHeight, 360);
    EXPECT_EQ(calls[1].frameWidth, 1280u);
    EXPECT_EQ(calls[1].format.width, 1280);
    EXPECT_EQ(calls[1].format.height, 720);
    EXPECT_EQ(calls[1].format.cleanApertureHeight, 720) << "no aperture of its own: the whole frame";
    // The V4L2 code for MJPEG is spelled MJPG.
    EXPECT_EQ(calls[2].format.mediaSubType, fourCharCode("MJPG"));
    const auto connections = output->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].format.width, 1920) << "the connection follows the stream";
}

TEST_F(SessionTest, FramesHeldByTheDelegateOutliveTheStream) {
    assemble();
    recorder.keepFrames();
    session->startRunning();
    ASSERT_TRUE(camera->deliverFrame());
    ASSERT_TRUE(camera->deliverFrame());
    session->stopRunning();
    // Both frames are still referenced by the recorder, so stopping the stream must not take their
    // backing away.
    EXPECT_EQ(camera->framesAlive(), 2);
    recorder.dropFrames();
    // The frames can be given back after the stream has ended.
    EXPECT_EQ(camera->framesAlive(), 0);
}

TEST_F(SessionTest, StopRunningWaitsForTheDelegateCallInProgress) {
    assemble();
    session->startRunning();
    recorder.hold();
    // Pushed and not waited for, since the delegate is about to be held and this thread has to go
    // on.
    ASSERT_TRUE(camera->pushFrame());
    ASSERT_TRUE(recorder.waitInside());
    // Starts as true, so the check fails unless the stopper really stored a false.
    std::atomic<bool> insideAtReturn{true};
    // On its own thread, because stopRunning blocks until the delegate call ends and this thread
    // has to release that call.
    std::thread stopper([&] {
        session->stopRunning();
        insideAtReturn = recorder.inside();
    });
    // May come before the stopper has entered stopRunning; the 20 ms linger is there to bridge
    // that gap.
    recorder.release();
    stopper.join();
    EXPECT_FALSE(insideAtReturn.load());
    // A stopped stream takes no more frames, so the count stays at the one held call.
    EXPECT_FALSE(camera->pushFrame());
    EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(SessionTest, NoDelegateCallAfterStopRunningReturns) {
    assemble();
    session->startRunning();
    ASSERT_TRUE(camera->deliverFrame());
    session->stopRunning();
    // A backend that calls back once more after its stream stopped.
    ASSERT_TRUE(camera->deliverStaleFrame());
    // The late callback did happen, but it must not get through to the delegate.
    EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(SessionTest, AddInputNeedsAnOpenConnectedDevice) {
    auto closed = std::make_shared<Device>(camera);
    auto error = session->addInput(closed);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("not open"), std::string::npos) << error->message;

    auto gone = std::make_shared<Device>(std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("gone")));
    ASSERT_FALSE(gone->open());
    // Disconnected after it was opened, so the refusal can be due to the lost camera alone.
    gone->markDisconnected();
    EXPECT_EQ(session->addInput(gone)->code, kDeviceGoneError);
    EXPECT_TRUE(session->addInput(nullptr));

    ASSERT_FALSE(closed->open());
    // The same device that was refused above: a failed addInput leaves the input free.
    EXPECT_FALSE(session->addInput(closed));
    auto second = std::make_shared<Device>(std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("second")));
    // Open and connected, so nothing but the input already present can be the reason for refusing
    // it.
    ASSERT_FALSE(second->open());
    EXPECT_TRUE(session->addInput(second)) << "one input";
    EXPECT_FALSE(session->addOutput(output));
    EXPECT_TRUE(session->addOutput(std::make_shared<VideoOutput>())) << "one output";
    EXPECT_TRUE(session->addOutput(nullptr));
}

TEST_F(SessionTest, StartWithoutInputOrOutputRunsNothing) {
    // Neither input nor output here; the second start has an input but still no output.
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    device = std::make_shared<Device>(camera);
    ASSERT_FALSE(device->open());
    ASSERT_FALSE(session->addInput(device));
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(camera->isStreaming());
    // Lets a posted notice arrive: starting an incomplete session is not a runtime error.
    loop.runOnce();
    EXPECT_EQ(noticeCount(), 0u);
}

TEST_F(SessionTest, ARefusedStartIsOneRuntimeErrorOnTheLoop) {
    assemble();
    camera->setStartRefused(true);
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(output->connections().empty());
    EXPECT_EQ(noticeCount(), 0u) << "posted on the loop, not from inside startRunning";
    ASSERT_TRUE(runUntil(loop, [&] { return noticeCount() == 1; }));
    // One more pass, so that a second notice for the same refusal would show up in the list.
    loop.runOnce();
    const auto seen = takeNotices();
    ASSERT_EQ(seen.size(), 1u) << "the refusal comes back twice from the camera, goes out once";
    EXPECT_EQ(seen[0].object, session.get());
    EXPECT_EQ(seen[0].code, kDeviceBusyError);
    EXPECT_NE(seen[0].message.find("busy"), std::string::npos) << seen[0].message;
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());

    // Once the camera is free, the session starts.
    camera->setStartRefused(false);
    // The failed start left the input and output in place, so nothing has to be added again.
    session->startRunning();
    EXPECT_TRUE(session->isRunning());
    ASSERT_TRUE(camera->deliverFrame());
    EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(SessionTest, AStartThatFailsOtherwiseIsARuntimeErrorToo) {
    assemble();
    // Closed after assemble(), because addInput would have refused it earlier.
    device->close();  // the stream cannot start on a closed camera
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    ASSERT_TRUE(runUntil(loop, [&] { return noticeCount() == 1; }));
    const auto seen = takeNotices();
    EXPECT_NE(seen[0].code, 0);
    EXPECT_NE(seen[0].message.find("not open"), std::string::npos) << seen[0].message;
}

TEST_F(SessionTest, AnErrorWhileRunningStopsTheSessionAndIsPosted) {
    struct Case {
        const char* what;
        // Each fault returns void, which ASSERT_TRUE needs inside a lambda.
        std::function<void(SessionTest&)> fault;
        int code;
    };
    const Case cases[] = {
        {"an I/O error", [](SessionTest& t) { ASSERT_TRUE(t.camera->failStream({EIO, "cam: I/O error"})); }, EIO},
        {"the camera went away", [](SessionTest& t) { t.camera->markGone(); }, kDeviceGoneError},
    };
    for (const auto& c : cases) {
        // Fresh objects for each case, as a camera that failed or went away cannot serve the next
        // one. The old session is replaced before the output and the device, so it ends while
        // those still exist.
        camera = std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("cam"));
        session = std::make_unique<Session>(loop, center);
        output = std::make_shared<VideoOutput>();
        assemble();
        session->startRunning();
        ASSERT_TRUE(session->isRunning()) << c.what;
        c.fault(*this);
        // The failure is handled on another thread, so the session stops without the loop running;
        // the notice then needs the loop, hence runUntil below.
        ASSERT_TRUE(waitUntil([&] { return !session->isRunning(); })) << c.what;
        EXPECT_TRUE(output->connections().empty()) << c.what;
        ASSERT_TRUE(runUntil(loop, [&] { return noticeCount() == 1; })) << c.what;
        const auto seen = takeNotices();
        EXPECT_EQ(seen[0].object, session.get()) << c.what;
        EXPECT_EQ(seen[0].code, c.code) << c.what;
        // As the camera patch does on the notice: stop, then start again.
        session->stopRunning();
        EXPECT_FALSE(camera->isStreaming()) << c.what;
        // The explicit stop has to reach the camera even though the session had already stopped
        // running by itself.
        EXPECT_EQ(camera->calls().back(), "stopStream") << c.what;
    }
}

TEST_F(SessionTest, ANoticeForAGoneSessionIsDropped) {
    assemble();
    session->startRunning();
    ASSERT_TRUE(camera->failStream({EIO, "cam: I/O error"}));
    ASSERT_TRUE(waitUntil([&] { return !session->isRunning(); }));
    session.reset();  // before the loop delivers the notice
    // Two passes, so a notice that the first one merely posts again would be seen as well.
    loop.runOnce();
    loop.runOnce();
    EXPECT_EQ(noticeCount(), 0u);
}

TEST_F(SessionTest, AnObserverMayDropTheSessionFromTheNotice) {
    assemble();
    // The session is destroyed inside the delivery of its own notice, so the posting code must not
    // touch it once the observers have been called.
    auto dropper = center.addObserver(kSessionRuntimeErrorNotification, [this](const foundation::Notification&) {
        session->stopRunning();
        session.reset();
    });
    session->startRunning();
    ASSERT_TRUE(camera->failStream({EIO, "cam: I/O error"}));
    ASSERT_TRUE(runUntil(loop, [&] { return session == nullptr; }));
    // The fixture's own observer received the same notice, once.
    EXPECT_EQ(noticeCount(), 1u);
}

TEST_F(SessionTest, TheDestructorStops) {
    assemble();
    session->startRunning();
    ASSERT_TRUE(camera->deliverFrame());
    // Destroyed while streaming, with no stopRunning before it.
    session.reset();
    EXPECT_FALSE(camera->isStreaming());
    EXPECT_EQ(camera->calls().back(), "stopStream");
    // The output outlives the session, so its connection must have been cleared and not left
    // describing a dead stream.
    EXPECT_TRUE(output->connections().empty());
}

TEST_F(SessionTest, RemoveInputStopsTheStream) {
    assemble();
    session->startRunning();
    session->removeInput();
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(camera->isStreaming());
    // The output is still attached, so the missing input alone keeps this start from running.
    session->startRunning();
    EXPECT_FALSE(session->isRunning()) << "no input, nothing runs";
}

}  // namespace
}  // namespace capture
