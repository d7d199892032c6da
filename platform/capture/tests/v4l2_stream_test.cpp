// V4l2Stream against the scripted fake driver: the lifecycle, frames out of
// the driver's buffers without a copy, buffers going back only with the last
// reference, restarts in another format, and failures that end a stream
// without a crash or a hang.
#include "capture/V4l2Stream.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture/testing/FakeV4l2Driver.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using foundation::test::waitUntil;
using testing::FakeV4l2Driver;
using testing::FakeV4l2Node;
using testing::fakeV4l2Camera;

// The expected messages in this file spell this path out, so changing it means changing them too.
constexpr const char* kPath = "/dev/video0";

// What the callbacks saw, from the poll thread.
class Sink {
public:
    // Keep every frame instead of releasing it at once.
    bool hold = false;

    // The callback keeps a pointer to this sink, so the sink must outlive the stream. It copies
    // what the tests compare while the frame is still valid. Reading the last byte needs a frame
    // with bytesUsed of at least 1.
    V4l2Stream::FrameCallback frames() {
        return [this](std::shared_ptr<const V4l2Frame> frame) {
            std::lock_guard lock(mMutex);
            mSequences.push_back(frame->sequence());
            mBytesUsed.push_back(frame->bytesUsed());
            mFirstBytes.push_back(frame->data()[0]);
            mLastBytes.push_back(frame->data()[frame->bytesUsed() - 1]);
            mFormats.push_back(frame->format());
            // Without hold the reference ends when the callback returns, which lets the buffer go
            // back to the driver. Tests set hold before start(), while no callback can be running.
            if (hold) mHeld.push_back(std::move(frame));
        };
    }
    V4l2Stream::ErrorCallback errors() {
        return [this](const V4l2StreamError& error) {
            std::lock_guard lock(mMutex);
            mErrors.push_back(error);
        };
    }

    // The five per-frame lists grow under one lock, so once this count reaches n the others hold n
    // entries as well. Waiting on it is therefore enough before reading any of them.
    std::size_t frameCount() const {
        std::lock_guard lock(mMutex);
        return mSequences.size();
    }
    std::size_t errorCount() const {
        std::lock_guard lock(mMutex);
        return mErrors.size();
    }
    // This getter and the ones below return copies, so a test can compare a list while the poll
    // thread goes on appending to the original.
    std::vector<std::uint32_t> sequences() const {
        std::lock_guard lock(mMutex);
        return mSequences;
    }
    std::vector<std::uint32_t> bytesUsed() const {
        std::lock_guard lock(mMutex);
        return mBytesUsed;
    }
    std::vector<std::uint8_t> firstBytes() const {
        std::lock_guard lock(mMutex);
        return mFirstBytes;
    }
    std::vector<std::uint8_t> lastBytes() const {
        std::lock_guard lock(mMutex);
        return mLastBytes;
    }
    std::vector<V4l2Format> formats() const {
        std::lock_guard lock(mMutex);
        return mFormats;
    }
    std::vector<V4l2StreamError> errorList() const {
        std::lock_guard lock(mMutex);
        return mErrors;
    }
    // Hands the held references to the test thread, which then decides when each buffer goes back.
    // With hold still set, frames that arrive later collect in the sink again.
    std::vector<std::shared_ptr<const V4l2Frame>> takeHeld() {
        std::lock_guard lock(mMutex);
        return std::move(mHeld);
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mMutex;
    std::vector<std::uint32_t> mSequences;
    std::vector<std::uint32_t> mBytesUsed;
    std::vector<std::uint8_t> mFirstBytes;
    std::vector<std::uint8_t> mLastBytes;
    std::vector<V4l2Format> mFormats;
    std::vector<V4l2StreamError> mErrors;
    std::vector<std::shared_ptr<const V4l2Frame>> mHeld;
};

// The calls' names with their argument, for the requests that shape a stream.
std::vector<std::string> streamCalls(const FakeV4l2Driver& driver) {
    std::vector<std::string> out;
    // Calls with other names are skipped, so the expected lists depend only on buffer setup,
    // format changes and stream on or off. REQBUFS keeps its buffer count and QBUF its buffer
    // index.
    for (const auto& c : driver.calls()) {
        if (c.name == "REQBUFS" || c.name == "QBUF")
            out.push_back(c.name + " " + std::to_string(c.argument));
        else if (c.name == "STREAMON" || c.name == "STREAMOFF" || c.name == "S_FMT" || c.name == "QUERYBUF")
            out.push_back(c.name);
    }
    return out;
}

std::size_t countCalls(const FakeV4l2Driver& driver, const std::string& name) {
    // Counts calls on kPath alone, by exact name.
    const auto names = driver.callNames(kPath);
    return std::size_t(std::count(names.begin(), names.end(), name));
}

// A camera, an open device and a stopped stream on it. The member order matters: destruction runs
// backwards, so the stream goes first, while the device it uses and the sink its callbacks point
// to still exist. Frames left in the sink are released next, before the driver goes.
struct Fixture {
    explicit Fixture(FakeV4l2Node node = fakeV4l2Camera(kPath)) : driver({std::move(node)}) {
        auto opened = V4l2Device::open(driver, kPath);
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        EXPECT_TRUE(opened.ok()) << opened.message();
        device.emplace(std::move(opened.value()));
        stream.emplace(*device, sink.frames(), sink.errors());
    }
    FakeV4l2Driver driver;
    Sink sink;
    // Optional, so that a test can destroy the stream and the device early with reset() and keep
    // the driver to look at what is left.
    std::optional<V4l2Device> device;
    std::optional<V4l2Stream> stream;
};

// --- lifecycle -------------------------------------------------------------

enum class Call { Start, Stop, Restart };

// One row is one call made in one state: from is the state before it, to the state after it, and
// succeeds tells whether the call is accepted.
struct LifecycleCase {
    const char* name;
    V4l2Stream::State from;
    Call call;
    bool succeeds;
    V4l2Stream::State to;
};

class V4l2StreamLifecycle : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(V4l2StreamLifecycle, GuardsEveryTransition) {
    const LifecycleCase& c = GetParam();
    FakeV4l2Node node = fakeV4l2Camera(kPath);
    // The fault has to be in the node before the fixture is built from it. With 1, the device
    // disappears after its first frame, which is how the test gets a stream into Failed.
    if (c.from == V4l2Stream::State::Failed) node.faults.unplugAfterFrames = 1;
    Fixture f(node);
    if (c.from != V4l2Stream::State::Stopped) {
        ASSERT_TRUE(f.stream->start().ok());
    }
    if (c.from == V4l2Stream::State::Failed) {
        f.driver.queueFrames(kPath, 1);
        // The failure happens on the poll thread after the frame, so the state has to be waited
        // for.
        ASSERT_TRUE(waitUntil([&] { return f.stream->state() == V4l2Stream::State::Failed; }));
    }
    // Makes sure the setup reached the row's state; otherwise the call below would test another
    // transition.
    ASSERT_EQ(f.stream->state(), c.from);

    bool ok = false;
    switch (c.call) {
        case Call::Start: ok = f.stream->start().ok(); break;
        // Counted as accepted in each state, so for stop the row's real check is the state
        // afterwards.
        case Call::Stop:
            f.stream->stop();
            ok = true;
            break;
        case Call::Restart: ok = f.stream->restart(320, 240, V4L2_PIX_FMT_YUYV).ok(); break;
    }
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(f.stream->state(), c.to);
}

using S = V4l2Stream::State;
// All nine pairs of three states and three calls. A refused call leaves the state as it was,
// restart needs a running stream, and Failed is left only through stop(), after which the stream
// is Stopped and can be started again.
INSTANTIATE_TEST_SUITE_P(
    Table, V4l2StreamLifecycle,
    ::testing::Values(LifecycleCase{"StoppedStart", S::Stopped, Call::Start, true, S::Streaming},
                      LifecycleCase{"StoppedStop", S::Stopped, Call::Stop, true, S::Stopped},
                      LifecycleCase{"StoppedRestart", S::Stopped, Call::Restart, false, S::Stopped},
                      LifecycleCase{"StreamingStart", S::Streaming, Call::Start, false, S::Streaming},
                      LifecycleCase{"StreamingStop", S::Streaming, Call::Stop, true, S::Stopped},
                      LifecycleCase{"StreamingRestart", S::Streaming, Call::Restart, true, S::Streaming},
                      LifecycleCase{"FailedStart", S::Failed, Call::Start, false, S::Failed},
                      LifecycleCase{"FailedStop", S::Failed, Call::Stop, true, S::Stopped},
                      LifecycleCase{"FailedRestart", S::Failed, Call::Restart, false, S::Failed}),
    [](const auto& info) { return info.param.name; });

// The table above checks only that a call is refused; this checks the text, which names the
// device, the current state and the call.
TEST(V4l2Stream, ARefusedCallSaysInWhichStateForWhat) {
    Fixture f;
    auto restart = f.stream->restart(320, 240, V4L2_PIX_FMT_YUYV);
    ASSERT_FALSE(restart.ok());
    EXPECT_EQ(restart.message(), "V4L2 stream on /dev/video0: in Stopped, asked for restart");
}

// --- frames ----------------------------------------------------------------

TEST(V4l2Stream, StartMapsAndQueuesAtLeastFourBuffersThenStreams) {
    Fixture f;
    // Asks for 2 buffers and gets 4, the minimum the stream keeps.
    ASSERT_TRUE(f.stream->start(2).ok());
    // Every buffer is queried before the first one is queued, and all are queued before STREAMON,
    // so the driver has somewhere to write from its first frame on.
    EXPECT_EQ(streamCalls(f.driver),
              (std::vector<std::string>{"REQBUFS 4", "QUERYBUF", "QUERYBUF", "QUERYBUF", "QUERYBUF", "QBUF 0",
                                        "QBUF 1", "QBUF 2", "QBUF 3", "STREAMON"}));
    EXPECT_EQ(f.driver.liveMappings(), 4u);
    EXPECT_EQ(f.driver.queuedBuffers(kPath), 4u);
}

TEST(V4l2Stream, ThirtyFramesArriveInOrderWithoutGaps) {
    Fixture f;
    ASSERT_TRUE(f.stream->start().ok());
    // 30 frames pass through 4 buffers, which works only because the sink lets go of each frame at
    // once and its buffer is queued again.
    f.driver.queueFrames(kPath, 30);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 30; }));

    std::vector<std::uint32_t> expected(30);
    for (std::uint32_t i = 0; i < 30; ++i) expected[i] = i;
    EXPECT_EQ(f.sink.sequences(), expected);
    // The bytes are the driver's own: its pattern writes the sequence.
    const auto first = f.sink.firstBytes();
    const auto last = f.sink.lastBytes();
    // Sequences stay below 256 here, so the cast to one byte loses nothing. Checking both ends
    // shows that the whole used range belongs to the same frame.
    for (std::uint32_t i = 0; i < 30; ++i) {
        EXPECT_EQ(first[i], std::uint8_t(i));
        EXPECT_EQ(last[i], std::uint8_t(i));
    }
    const std::uint32_t frameBytes = 640 * 480 * 2;
    EXPECT_EQ(f.sink.bytesUsed(), std::vector<std::uint32_t>(30, frameBytes));
    EXPECT_EQ(f.sink.formats().front(), (V4l2Format{640, 480, V4L2_PIX_FMT_YUYV, 640 * 2, frameBytes}));
    EXPECT_EQ(f.stream->framesDelivered(), 30u);
    EXPECT_EQ(f.stream->sequenceGaps(), 0u);
    EXPECT_EQ(f.sink.errorCount(), 0u);
}

// Sequences 0 and 1 arrive, 2 to 4 are dropped, 5 arrives, 6 is dropped and 7 arrives. The gap
// counter adds up the missing numbers, 3 + 1 = 4, and not the two places where they are missing.
TEST(V4l2Stream, FramesTheDriverDroppedCountAsSequenceGaps) {
    Fixture f;
    ASSERT_TRUE(f.stream->start().ok());
    f.driver.queueFrames(kPath, 2);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 2; }));
    f.driver.dropFrames(kPath, 3);
    f.driver.queueFrames(kPath, 1);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 3; }));
    f.driver.dropFrames(kPath, 1);
    f.driver.queueFrames(kPath, 1);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 4; }));

    EXPECT_EQ(f.sink.sequences(), (std::vector<std::uint32_t>{0, 1, 5, 7}));
    EXPECT_EQ(f.stream->sequenceGaps(), 4u);
}

TEST(V4l2Stream, ShortFramesPassTheirBytesUsedAlong) {
    FakeV4l2Node node = fakeV4l2Camera(kPath);
    // Far below the 614400 bytes of a full 640x480 YUYV frame, so a stream that reported the
    // buffer's size instead of the driver's count would fail.
    node.faults.shortBytesUsed = 1000;
    Fixture f(node);
    ASSERT_TRUE(f.stream->start().ok());
    f.driver.queueFrames(kPath, 3);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 3; }));
    EXPECT_EQ(f.sink.bytesUsed(), (std::vector<std::uint32_t>{1000, 1000, 1000}));
}

TEST(V4l2Stream, FramesCarryTheBytesTheDriverWrote) {
    Fixture f;
    // The value depends on both position and sequence, modulo 256: byte 100 of frame 1 is 700 + 3
    // = 703, stored as 191. Shifted bytes or a buffer mixed up with another frame's therefore show
    // as mismatches.
    f.driver.setPattern([](std::span<std::uint8_t> bytes, std::uint32_t sequence) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7 + sequence * 3);
    });
    // The bytes are compared on the test thread after the callbacks have returned, so the frames
    // must be kept or their buffers could be filled again.
    f.sink.hold = true;
    ASSERT_TRUE(f.stream->start().ok());
    f.driver.queueFrames(kPath, 3);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 3; }));

    for (const auto& frame : f.sink.takeHeld()) {
        // Mismatches are counted, so a bad frame gives one failure and not one for each of its
        // bytes.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < frame->bytesUsed(); ++i)
            if (frame->data()[i] != std::uint8_t(i * 7 + frame->sequence() * 3)) ++wrong;
        EXPECT_EQ(wrong, 0u) << "frame " << frame->sequence();
    }
}

TEST(V4l2Stream, ABufferGoesBackOnlyWhenItsLastReferenceGoes) {
    Fixture f;
    f.sink.hold = true;
    ASSERT_TRUE(f.stream->start().ok());
    // Forgets the four QBUF calls made by start(), so the counts below cover returned buffers
    // only.
    f.driver.clearCalls();
    f.driver.queueFrames(kPath, 2);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 2; }));

    auto held = f.sink.takeHeld();
    ASSERT_EQ(held.size(), 2u);
    auto extra = held[0];  // a second reference to the first frame
    EXPECT_EQ(countCalls(f.driver, "QBUF"), 0u);
    // Two of the four buffers are with the test, which leaves two for the driver.
    EXPECT_EQ(f.driver.queuedBuffers(kPath), 2u);

    // Read now, because the frame may not be touched once its last reference is gone.
    const std::uint32_t firstIndex = held[0]->bufferIndex();
    held[0].reset();
    EXPECT_EQ(countCalls(f.driver, "QBUF"), 0u) << "re-queued while a reference remained";
    // The last reference goes here, and the count is checked without waiting: the buffer is queued
    // again by the thread that releases the frame, before reset() returns.
    extra.reset();
    EXPECT_EQ(countCalls(f.driver, "QBUF"), 1u);
    // The same buffer goes back, not just any buffer.
    EXPECT_EQ(f.driver.calls().back().argument, firstIndex);
    held[1].reset();
    EXPECT_EQ(countCalls(f.driver, "QBUF"), 2u);
    EXPECT_EQ(f.driver.queuedBuffers(kPath), 4u);

    // The released buffers carry frames again.
    f.driver.queueFrames(kPath, 4);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 6; }));
}

// Of the six frames due, four fill all the buffers and the other two have to wait. That wait is no
// error: the stream stays in Streaming, and once the held frames are released their buffers are
// queued again and the last two arrive.
TEST(V4l2Stream, HoldingEveryBufferStallsButDoesNotFailTheStream) {
    Fixture f;
    f.sink.hold = true;
    ASSERT_TRUE(f.stream->start().ok());
    f.driver.queueFrames(kPath, 6);  // two more than there are buffers
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 4; }));
    EXPECT_EQ(f.stream->state(), V4l2Stream::State::Streaming);
    auto held = f.sink.takeHeld();
    held.clear();
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 6; }));
    EXPECT_EQ(f.sink.errorCount(), 0u);
}

TEST(V4l2Stream, RestartInAnotherFormatGoesThroughStreamOffAndNewBuffers) {
    Fixture f;
    ASSERT_TRUE(f.stream->start().ok());
    f.driver.queueFrames(kPath, 2);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 2; }));
    f.driver.clearCalls();

    // No frame is held at this point, so all the old buffers can be freed before the format
    // changes.
    auto chosen = f.stream->restart(320, 240, V4L2_PIX_FMT_YUYV);
    ASSERT_TRUE(chosen.ok()) << chosen.message();
    // 320 pixels at 2 bytes make rows of 640 bytes, and 240 rows make 153600.
    EXPECT_EQ(*chosen, (V4l2Format{320, 240, V4L2_PIX_FMT_YUYV, 640, 640 * 240}));
    // S_FMT sits between REQBUFS 0 and REQBUFS 4 because a V4L2 driver may refuse a new format
    // with EBUSY while buffers are allocated. STREAMOFF comes first, since streaming has to end
    // before the buffers are given up.
    EXPECT_EQ(streamCalls(f.driver),
              (std::vector<std::string>{"STREAMOFF", "REQBUFS 0", "S_FMT", "REQBUFS 4", "QUERYBUF", "QUERYBUF",
                                        "QUERYBUF", "QUERYBUF", "QBUF 0", "QBUF 1", "QBUF 2", "QBUF 3",
                                        "STREAMON"}));
    EXPECT_EQ(f.driver.liveMappings(), 4u);  // the old ones are gone

    f.driver.queueFrames(kPath, 2);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 4; }));
    // Frames after the restart carry the new format, not the one the stream first started with.
    EXPECT_EQ(f.sink.formats().back(), *chosen);
    EXPECT_EQ(f.sink.bytesUsed().back(), 640u * 240u);
    // The driver counts again from 0 after STREAMON; that is no gap.
    EXPECT_EQ(f.sink.sequences(), (std::vector<std::uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(f.stream->sequenceGaps(), 0u);
}

// --- errors ----------------------------------------------------------------

struct BusyCase {
    const char* name;
    bool atReqbufs;
    const char* message;
};

class V4l2StreamBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(V4l2StreamBusy, ABusyDeviceIsRuntimeError1301AndLeavesNothingAllocated) {
    const BusyCase& c = GetParam();
    FakeV4l2Node node = fakeV4l2Camera(kPath);
    (c.atReqbufs ? node.faults.reqbufsErrno : node.faults.streamonErrno) = EBUSY;
    Fixture f(node);

    // The two rows differ in what start() has to undo: at REQBUFS nothing is mapped yet, while at
    // STREAMON four buffers are already mapped and queued.
    auto started = f.stream->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.message(), c.message);
    // No wait is needed: the error callback has run by the time start() returns. The caller learns
    // of the failure twice, from the result and from the callback, with the same text.
    ASSERT_EQ(f.sink.errorCount(), 1u);
    const V4l2StreamError error = f.sink.errorList().front();
    EXPECT_EQ(error.kind, V4l2StreamError::Kind::DeviceBusy);
    // The number is spelled out, so renumbering the code fails here, while the restart test
    // further down follows the constant.
    EXPECT_EQ(error.code, 1301);
    EXPECT_EQ(error.errnum, EBUSY);
    EXPECT_EQ(error.message, c.message);
    // Stopped and not Failed, so start() can be tried again without a stop() in between.
    EXPECT_EQ(f.stream->state(), V4l2Stream::State::Stopped);
    EXPECT_EQ(f.driver.liveMappings(), 0u);
    // The driver's buffers were given back: the format can change again.
    EXPECT_TRUE(f.device->setFormat(320, 240, V4L2_PIX_FMT_YUYV).ok());
}

// The message names the step that failed. The 4 is the buffer count that start() uses without an
// argument.
INSTANTIATE_TEST_SUITE_P(
    Faults, V4l2StreamBusy,
    ::testing::Values(
        BusyCase{"AtReqbufs", true, "cannot get 4 buffers on /dev/video0: Device or resource busy"},
        BusyCase{"AtStreamon", false, "cannot start streaming on /dev/video0: Device or resource busy"}),
    [](const auto& info) { return info.param.name; });

TEST(V4l2Stream, ABusyDeviceAtRestartIsReportedAndLeavesTheStreamStopped) {
    Fixture f;
    ASSERT_TRUE(f.stream->start().ok());
    testing::FakeV4l2Faults busy;
    busy.streamonErrno = EBUSY;
    // Set only now, so the first STREAMON succeeds and the one inside restart() fails, after the
    // old buffers are gone and the new format is set.
    f.driver.setFaults(kPath, busy);

    auto restarted = f.stream->restart(320, 240, V4L2_PIX_FMT_YUYV);
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.message(), "cannot start streaming on /dev/video0: Device or resource busy");
    ASSERT_EQ(f.sink.errorCount(), 1u);
    EXPECT_EQ(f.sink.errorList().front().code, kV4l2DeviceBusyError);
    EXPECT_EQ(f.stream->state(), V4l2Stream::State::Stopped);
    EXPECT_EQ(f.driver.liveMappings(), 0u);

    // Once the device is free again the stream starts in the new format.
    f.driver.setFaults(kPath, {});
    ASSERT_TRUE(f.stream->start().ok());
    // start() takes no format of its own. The width of 320 shows that the format set by the failed
    // restart is still in force.
    EXPECT_EQ(f.stream->format().width, 320u);
}

enum class Loss { AfterFrames, WhileWaiting, IoError };

// errnum and message are what the error callback must report for that kind of loss.
struct LossCase {
    const char* name;
    Loss loss;
    int errnum;
    const char* message;
};

class V4l2StreamLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(V4l2StreamLoss, AFailingDeviceEndsTheStreamOnceAndStopStillReturns) {
    const LossCase& c = GetParam();
    FakeV4l2Node node = fakeV4l2Camera(kPath);
    // After three frames the device is gone, or its dequeue fails with EIO, depending on the row.
    if (c.loss == Loss::AfterFrames) node.faults.unplugAfterFrames = 3;
    if (c.loss == Loss::IoError) node.faults.ioErrorAfterFrames = 3;
    Fixture f(node);
    f.sink.hold = true;  // frames outlive the device
    ASSERT_TRUE(f.stream->start().ok());

    if (c.loss != Loss::WhileWaiting) {
        // More frames than the fault lets through, so the failure is what ends delivery and not a
        // lack of frames.
        f.driver.queueFrames(kPath, 10);
    } else {
        f.driver.queueFrames(kPath, 1);
        // The first frame has to be out before the unplug, so that the loss meets a stream waiting
        // for its second.
        ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 1; }));
        f.driver.unplug(kPath);  // the poll thread is waiting for the next frame
    }
    ASSERT_TRUE(waitUntil([&] { return f.sink.errorCount() > 0; }));
    // Waited for separately from the error, so the test does not rely on which of the two the poll
    // thread publishes first.
    ASSERT_TRUE(waitUntil([&] { return f.stream->state() == V4l2Stream::State::Failed; }));
    const V4l2StreamError error = f.sink.errorList().front();
    EXPECT_EQ(error.kind, V4l2StreamError::Kind::StreamEnded);
    EXPECT_EQ(error.errnum, c.errnum);
    EXPECT_EQ(error.message, c.message);

    // Frames released after the stream ended go back to no driver.
    auto held = f.sink.takeHeld();
    ASSERT_EQ(held.size(), c.loss == Loss::WhileWaiting ? 1u : 3u);
    f.driver.clearCalls();
    // Keeps the first frame and releases the rest: two in the rows that delivered three, none in
    // the other.
    held.resize(1);
    EXPECT_EQ(countCalls(f.driver, "QBUF"), 0u);

    f.stream->stop();
    EXPECT_EQ(f.stream->state(), V4l2Stream::State::Stopped);
    // stop() after a failure cleans up without reporting a second error, and no further frame was
    // delivered.
    EXPECT_EQ(f.sink.errorCount(), 1u);
    EXPECT_EQ(f.sink.frameCount(), c.loss == Loss::WhileWaiting ? 1u : 3u);

    // The held frame still reads its bytes, and releasing it is harmless.
    EXPECT_EQ(held.front()->data()[0], std::uint8_t(0));
    // The stream and the device go before the last frame, whose mapping has to last until
    // held.clear().
    f.stream.reset();
    f.device.reset();
    held.clear();
    EXPECT_EQ(f.driver.liveMappings(), 0u);
    EXPECT_EQ(f.driver.openFds(), 0u);
}

// Both unplugged rows expect the same error, so a caller cannot tell from it whether the loss came
// between frames or during a wait.
INSTANTIATE_TEST_SUITE_P(Ways, V4l2StreamLoss,
                         ::testing::Values(LossCase{"UnpluggedAfterFrames", Loss::AfterFrames, ENODEV,
                                                    "cannot dequeue a frame on /dev/video0: No such device"},
                                           LossCase{"UnpluggedWhileWaiting", Loss::WhileWaiting, ENODEV,
                                                    "cannot dequeue a frame on /dev/video0: No such device"},
                                           LossCase{"IoErrorAfterFrames", Loss::IoError, EIO,
                                                    "cannot dequeue a frame on /dev/video0: Input/output error"}),
                         [](const auto& info) { return info.param.name; });

TEST(V4l2Stream, FramesReleasedAfterTheStreamAndDeviceAreGoneOnlyUnmap) {
    Fixture f;
    f.sink.hold = true;
    ASSERT_TRUE(f.stream->start().ok());
    f.driver.queueFrames(kPath, 2);
    ASSERT_TRUE(waitUntil([&] { return f.sink.frameCount() == 2; }));
    auto held = f.sink.takeHeld();

    // stop() does not wait for held frames. It unmaps the two buffers nobody holds and leaves the
    // other two to their frames.
    f.stream->stop();
    EXPECT_EQ(f.driver.liveMappings(), 2u);  // the two held frames' buffers only
    f.driver.clearCalls();

    // Stopped, the node still open: the buffer is not queued again.
    EXPECT_EQ(held[0]->data()[0], std::uint8_t(0));
    // After stop() a release only unmaps: the mapping count falls from 2 to 1 while the list of
    // driver calls stays empty.
    held[0].reset();
    EXPECT_TRUE(f.driver.calls().empty()) << "a frame released after stop reached the driver";
    EXPECT_EQ(f.driver.liveMappings(), 1u);

    // The device closed and its fd number taken by another open node: the
    // last frame must not reach that one either.
    f.stream.reset();
    f.device.reset();
    EXPECT_EQ(f.driver.openFds(), 0u);
    // Opening the same path again puts a live node where the old descriptor used to be, so a stray
    // QBUF from the old frame would have a target and show up in the calls.
    auto other = V4l2Device::open(f.driver, kPath);
    ASSERT_TRUE(other.ok());
    f.driver.clearCalls();
    // This is the second frame, sequence 1, and the default pattern writes that number. Its bytes
    // and its format are still readable with the stream and the device gone.
    EXPECT_EQ(held[1]->data()[0], std::uint8_t(1));
    EXPECT_EQ(held[1]->format().width, 640u);
    held[1].reset();
    EXPECT_TRUE(f.driver.calls().empty()) << "a frame released after its device went reached another";
    EXPECT_EQ(f.driver.liveMappings(), 0u);
}

TEST(V4l2Stream, StopWhileThePollThreadWaitsReturns) {
    Fixture f;
    ASSERT_TRUE(f.stream->start().ok());
    // Leaves just the calls made by stop() for the comparison below.
    f.driver.clearCalls();
    f.stream->stop();  // no frame was ever due: the thread sat in poll
    // Stopping has to wake the waiting thread by itself, since no frame is coming to do it. The
    // stream is turned off before its buffers are given back.
    EXPECT_EQ(streamCalls(f.driver), (std::vector<std::string>{"STREAMOFF", "REQBUFS 0"}));
    EXPECT_EQ(f.driver.liveMappings(), 0u);
    EXPECT_EQ(f.sink.errorCount(), 0u);
}

}  // namespace
}  // namespace capture
