// The camera patch's class side and session machinery on the fake capture
// backend: the size choice, the start statuses, the retry, the hold, sleep
// and wake, the first frame of another shape, a camera removed while
// streaming and the aspect-code cache with its bounded wait. The main loop
// runs on a virtual clock on the test thread.
#include "engine/SGPatchPlugIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <optional>
#include <thread>

#include "SGPatchFixture.h"
#include "capture/Registry.h"
#include "capture/testing/FakeCaptureBackend.h"
#include "engine/QTKit3CaptureFeature.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace {

using namespace sgpatchtest;

using foundation::Array;
using foundation::test::waitUntil;

// ---- Aspect windows and the size choice ----

TEST(SGPatchAspect, WindowsExcludeTheirBounds) {
    // The ratio is width over height; a code of 0 means that the ratio lies in neither window.
    struct Row {
        double ratio;
        std::int32_t code;
    };
    // Both windows are open intervals. A bound itself answers 0, while nextafter gives the
    // neighbouring double one step inwards, which must already answer the code. 4/3 and 16/9 lie
    // well inside their windows, and 1.5 falls in the gap between them.
    const Row rows[] = {
        {1.3193332538604736, 0},          {std::nextafter(1.3193332538604736, 2.0), 13},
        {4.0 / 3.0, 13},                  {1.3473332538604736, 0},
        {std::nextafter(1.3473332538604736, 0.0), 13},
        {1.7637776718139648, 0},          {std::nextafter(1.7637776718139648, 2.0), 17},
        {16.0 / 9.0, 17},                 {1.7917776718139649, 0},
        {std::nextafter(1.7917776718139649, 0.0), 17}, {1.5, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(SGPatchPlugIn::aspectForRatio(row.ratio), row.code) << row.ratio;
}

// The code is ten times width over height with the fraction cut off: 6400/480 = 13.3 gives 13,
// 12800/720 = 17.8 gives 17 and 7200/576 = 12.5 gives 12. A height of 0 answers 0 instead of
// dividing.
TEST(SGPatchAspect, WantedCodeIsTheTruncatedTenfoldRatio) {
    EXPECT_EQ(SGPatchPlugIn::wantedAspect(640, 480), 13);
    EXPECT_EQ(SGPatchPlugIn::wantedAspect(1280, 720), 17);
    EXPECT_EQ(SGPatchPlugIn::wantedAspect(720, 576), 12);
    EXPECT_EQ(SGPatchPlugIn::wantedAspect(640, 0), 0);
}

// One camera and one target size. The expected size is what the camera is asked for, which need
// not be a size that it lists.
struct SizeRow {
    const char* name;
    std::vector<CameraFormat> formats;
    std::int32_t width, height;           // the target
    std::uint32_t expectWidth, expectHeight;  // what the stream is asked for
    // GoogleTest finds this by argument-dependent lookup and prints a failing row by its name;
    // without it the row would be printed as raw bytes.
    friend void PrintTo(const SizeRow& row, std::ostream* out) { *out << row.name; }
};

// WithParamInterface adds the parameter alone. The fixture already brings in ::testing::Test, so
// TestWithParam would add that base a second time.
class SGPatchSizeChoice : public SGPatchTest, public ::testing::WithParamInterface<SizeRow> {};

// The target travels in the start notice rather than through the patch's inputs, and the outcome
// is read back from the last request that reached the fake camera.
TEST_P(SGPatchSizeChoice, AsksTheCameraForTheChosenSize) {
    const SizeRow& row = GetParam();
    makeCameras({cameraWith(row.formats)});
    SGPatchPlugIn& patch = makePatch();
    Dictionary info{{"device", Value(kCamera)}, {"width", Value(row.width)}, {"height", Value(row.height)}};
    foundation::NotificationCenter::defaultCenter().post(kStartCameraUpNowNotification, Value(info));
    turn();
    ASSERT_TRUE(patch.isSessionRunning());
    ASSERT_TRUE(camera()->lastRequest());
    EXPECT_EQ(camera()->lastRequest()->width, row.expectWidth);
    EXPECT_EQ(camera()->lastRequest()->height, row.expectHeight);
    // The requested size alone can't tell a chosen 640x480 from the fallback to it, so the log is
    // checked as well: the VGA line must stand there once exactly when no "decided on" line does.
    const bool vga = mLog.count("didn't find a size. using VGA") == 1;
    EXPECT_EQ(vga, mLog.countPrefix("decided on") == 0);
}

// A format must have the aspect code of the target and be no taller than it; the widest such
// format wins. For 640x480, 1280x960 and 800x600 are 4:3 but too tall, which leaves 640x480. A
// 720x576 target wants code 12, which neither window yields, so even the camera's own 720x576 is
// passed over. For 1280x720 the only format, of ratio 1.25, is in no window, and 640x480 is asked
// for although the camera doesn't list it.
INSTANTIATE_TEST_SUITE_P(
    Table, SGPatchSizeChoice,
    ::testing::Values(
        SizeRow{"TallerSizesExceedTheHeight", {format(320, 240), format(640, 480), format(1280, 960), format(800, 600)},
                640, 480, 640, 480},
        SizeRow{"WideTakesTheWidestThatFits", {format(1280, 720), format(1920, 1080), format(848, 480)}, 1280, 720,
                1280, 720},
        SizeRow{"EqualWidthsKeepTheFirst", {format(640, 480, "MJPG"), format(640, 482), format(320, 240)}, 640, 480,
                640, 480},
        SizeRow{"OtherCodeFindsNothing", {format(720, 576), format(1280, 720), format(640, 480)}, 720, 576, 640, 480},
        SizeRow{"NothingInTheWindow", {format(720, 576)}, 1280, 720, 640, 480}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the choice directly with a height limit of 482, so that both entries pass it. 640/482 =
// 1.328 is inside the window of code 13 too, which leaves the order of the list to decide.
TEST(SGPatchSizeChoiceList, EqualWidthsKeepTheEarlierEntry) {
    const Array formats{Value(Array{Value(640), Value(480), Value("YUYV"), Value(fourCharCode("YUYV"))}),
                        Value(Array{Value(640), Value(482), Value("MJPG"), Value(fourCharCode("MJPG"))})};
    const auto choice = SGPatchPlugIn::chooseCaptureSize(formats, 13, 482);
    ASSERT_TRUE(choice);
    EXPECT_EQ(*choice, (SGPatchPlugIn::Size{640, 480}));
}

// ---- Start statuses ----

TEST_F(SGPatchTest, AnEmptyCameraListStartsNothingAndIsNoFailure) {
    // The list is empty in two ways: no camera is attached, or one is attached but the user
    // default hides it. Both must end in the same state.
    for (bool noCamerasDefault : {false, true}) {
        SCOPED_TRACE(noCamerasDefault);
        // Class state outlives a patch, so it is reset, and the recorders are cleared, before each
        // pass; otherwise the exact counts below would include the pass before.
        SGPatchPlugIn::resetClassStateForTesting();
        mPosts.clear();
        mLog.clear();
        makeCameras(noCamerasDefault ? std::vector{cameraWith({format(640, 480)})} : std::vector<FakeCaptureCameraSpec>{});
        mCameras.defaults().setBool(kNoCamerasKey, noCamerasDefault);
        SGPatchPlugIn& patch = makePatch();
        patch.startGrabbing();
        turn();
        EXPECT_EQ(mLog.count("SGPatch no cams"), 1u);
        // The session is made but not run. That is what sets this case apart from a failed start,
        // which leaves no session behind.
        EXPECT_TRUE(patch.hasCaptureSession());
        EXPECT_FALSE(patch.isSessionRunning());
        EXPECT_FALSE(patch.cameraStartedTime());
        // No retry is pending, since an empty list does not count as a failure.
        EXPECT_FALSE(patch.waiting());
        EXPECT_EQ(mPosts.count(kCaptureErrorNotification), 0u);
        EXPECT_EQ(mPosts.count(kQTKitStartedNotification), 0u);
        // While the idle session is there a start does nothing.
        EXPECT_EQ(patch.doSeqGrab(), 0);
        // One line for both starts together: the repeated call returned before doing any work.
        EXPECT_EQ(mLog.countPrefix("doSeqGrab:"), 1u);
    }
}

TEST_F(SGPatchTest, FailedStartsAnswerTheirStatusCutTo16Bits) {
    // Without a device the patch has none to look for; without an openError the fake camera can be
    // opened. The first three rows thus fail at finding the device, the others at opening it.
    struct Row {
        std::optional<std::string> device;
        std::optional<int> openError;
        std::int16_t status;
    };
    // The status is the low 16 bits of the error read as a signed number. 0x2FFFE keeps 0xFFFE,
    // which is -2, while 16 and -1 fit and come through unchanged.
    const Row rows[] = {
        {std::nullopt, std::nullopt, -333},
        {std::string(""), std::nullopt, -333},
        {std::string("no-such-camera"), std::nullopt, -333},
        {std::string(kCamera), 16, 16},          // EBUSY
        {std::string(kCamera), 70000, 4464},     // 0x11170 -> 0x1170
        {std::string(kCamera), 0x18000, -32768},  // low half 0x8000, signed
        {std::string(kCamera), -1, -1},
        {std::string(kCamera), 0x2FFFE, -2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        SGPatchPlugIn::resetClassStateForTesting();
        mPosts.clear();
        mLog.clear();
        FakeCaptureCameraSpec spec = cameraWith({format(640, 480)});
        if (row.openError) spec.openError = capture::CaptureError{*row.openError, "cannot open the fake camera"};
        makeCameras({spec});
        SGPatchPlugIn& patch = makePatch(row.device);
        // doSeqGrab is called directly first to see its return value. As it leaves no session, the
        // startGrabbing below makes a real second attempt instead of returning early.
        EXPECT_EQ(patch.doSeqGrab(), row.status);
        EXPECT_FALSE(patch.hasCaptureSession());
        patch.startGrabbing();
        turn();
        EXPECT_TRUE(patch.waiting());
        EXPECT_FALSE(patch.hasCaptureSession());
        // One error is posted and one logged for the two attempts together, carrying the same cut
        // status that the direct call returned.
        EXPECT_EQ(errorsPosted(), std::vector<std::int64_t>{row.status});
        EXPECT_EQ(mLog.count("capture error: " + std::to_string(row.status)), 1u);
        EXPECT_EQ(mPosts.count(kQTKitStartedNotification), 0u);
    }
}

// The test sets no target size, so the 640x480 in use applies: code 13 is looked for and the
// camera's 1280x720 is no candidate.
TEST_F(SGPatchTest, AStartOpensTheCameraAndTellsItsFeatures) {
    makeCameras({cameraWith({format(640, 480), format(1280, 720)})});
    SGPatchPlugIn& patch = makePatch();
    EXPECT_EQ(patch.doSeqGrab(), 0);
    EXPECT_TRUE(patch.isSessionRunning());
    EXPECT_TRUE(patch.cameraStartedTime());
    EXPECT_EQ(mPosts.count(kQTKitStartedNotification), 1u);
    const auto device = mCameras.registry()->deviceWithUniqueID(kCamera);
    EXPECT_EQ(patch.outputs().outputTDevice, device->deviceID());
    // Without this check the two comparisons with the device ID could pass with every side still
    // at 0.
    EXPECT_NE(device->deviceID(), 0u);
    EXPECT_EQ(QTKit3CaptureFeature::currentDevice(), device->deviceID());
    EXPECT_EQ(mLog.count("Looking for a 13 aspect ratio to use"), 1u);
    EXPECT_EQ(mLog.countPrefix("mSupportsFocus: "), 1u);

    // There is no turn of the main loop before the checks: stopSession closes the camera and
    // clears the started time before it returns.
    patch.stopSession();
    EXPECT_FALSE(patch.hasCaptureSession());
    EXPECT_FALSE(camera()->isOpen());
    EXPECT_FALSE(patch.cameraStartedTime());
}

// ---- The retry timer ----

TEST_F(SGPatchTest, AFailedStartIsRetriedEvery2Seconds) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch(std::string("no-such-camera"));
    // The timer only ends the waiting and logs; the test itself calls startGrabbing again on each
    // pass, as the retry's caller would. 1999 ms plus 1 ms puts the end at exactly 2 s, and the
    // count shows one firing for each failed start.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        patch.startGrabbing();
        turn();
        EXPECT_TRUE(patch.waiting());
        advance(1999ms);
        EXPECT_TRUE(patch.waiting());
        advance(1ms);
        EXPECT_FALSE(patch.waiting());
        EXPECT_EQ(mLog.count("tryAgain timer"), std::size_t(attempt));
    }
    // One error for each of the three calls of startGrabbing, so a firing timer adds none of its
    // own.
    EXPECT_EQ(errorsPosted(), (std::vector<std::int64_t>{-333, -333, -333}));
}

// ---- The hold ----

TEST_F(SGPatchTest, AStopHoldsTheLastPictureFor3Seconds) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch();
    ASSERT_EQ(patch.doSeqGrab(), 0);
    // The hold needs a stored picture to keep, so a frame has to arrive before the stop.
    ASSERT_TRUE(camera()->deliverFrame());
    foundation::NotificationCenter::defaultCenter().post(kStopCameraNotification);
    EXPECT_TRUE(patch.hasCaptureSession());  // handed to the main thread
    turn();
    EXPECT_FALSE(patch.hasCaptureSession());
    EXPECT_TRUE(patch.isHolding());
    EXPECT_TRUE(patch.currentBuffer());  // the newest frame stays
    // A start within the hold runs while the hold still keeps the picture.
    Dictionary info{{"device", Value(kCamera)}, {"width", Value(640)}, {"height", Value(480)}};
    foundation::NotificationCenter::defaultCenter().post(kStartCameraUpNowNotification, Value(info));
    turn();
    EXPECT_TRUE(patch.isSessionRunning());
    EXPECT_TRUE(patch.isHolding());
    // The clock is virtual and has not moved since the stop, so 2999 ms plus 1 ms is measured from
    // the stop. The restart in between neither ends the hold nor lengthens it.
    advance(2999ms);
    EXPECT_TRUE(patch.isHolding());
    advance(1ms);
    EXPECT_FALSE(patch.isHolding());
    EXPECT_EQ(mLog.count("black now"), 1u);
}

// With the first stop at 0 s and the second at 2 s, the holds are due at 3 s and 5 s. The checks
// fall at 3.5 s, after the older timer, at 4.999 s and at 5 s. No session was started, so a stop
// begins a hold even without one.
TEST_F(SGPatchTest, AnOlderHoldTimerNeverEndsANewerHold) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch();
    patch.stopGrabbing();
    turn();
    advance(2s);
    patch.stopGrabbing();  // a second stop within the first hold
    turn();
    advance(1500ms);       // the first hold's timer has fired
    EXPECT_TRUE(patch.isHolding());
    advance(1499ms);
    EXPECT_TRUE(patch.isHolding());
    advance(1ms);          // 3.0 s after the second stop
    EXPECT_FALSE(patch.isHolding());
}

// The notice is posted from a second thread because its observer blocks the poster, while the
// teardown needs the test thread to turn the main loop.
TEST_F(SGPatchTest, AStopWithoutHoldWaitsHalfASecondOnThePostingThread) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch();
    ASSERT_EQ(patch.doSeqGrab(), 0);
    std::atomic<bool> returned{false};
    std::thread poster([&] {
        foundation::NotificationCenter::defaultCenter().post(kStopCameraNoBlackNotification);
        returned = true;
    });
    // The log line shows that the poster is inside the observer. Without this wait the checks
    // below could run before the thread had even posted.
    ASSERT_TRUE(waitUntil([&] { return mLog.count("stopGrabbingNoBlack notification") == 1; }));
    EXPECT_FALSE(returned.load());
    turn();  // the main thread tears down while the poster sleeps
    EXPECT_FALSE(patch.hasCaptureSession());
    EXPECT_TRUE(patch.waitingNoBlack());
    EXPECT_FALSE(patch.isHolding());
    EXPECT_FALSE(returned.load());
    // Moves the virtual clock on, which is what lets the sleeping poster go; no real half second
    // passes.
    mClock.advance(500ms);
    poster.join();
    EXPECT_TRUE(returned.load());

    // The next frame stored ends the wait.
    ASSERT_EQ(patch.doSeqGrab(), 0);
    ASSERT_TRUE(camera()->deliverFrame());
    EXPECT_FALSE(patch.waitingNoBlack());
}

// The observers are placed by work queued on the main loop. The first notice is posted before any
// turn and is lost, not kept for later; the second one is seen.
TEST_F(SGPatchTest, StopNoticesAreSeenOnlyOnceTheMainThreadHasPlacedItsObservers) {
    makeCameras({cameraWith({format(640, 480)})});
    // Built directly rather than through makePatch, so that nothing gives the main loop a turn
    // between construction and the first notice.
    mPatch = std::make_unique<SGPatchPlugIn>();
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.post(kStopCameraNotification);
    turn();
    EXPECT_EQ(mLog.count("stopGrabbing notification dostopGrabbing"), 0u);
    center.post(kStopCameraNotification);
    turn();
    EXPECT_EQ(mLog.count("stopGrabbing notification dostopGrabbing"), 1u);
}

// At destruction three things are pending: the timer of the first hold, a queued request for a
// retry timer and a queued second stop. Each must find the patch gone and do nothing.
TEST_F(SGPatchTest, ADestroyedPatchLeavesItsTimersAndHandOversEmpty) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch();
    ASSERT_EQ(patch.doSeqGrab(), 0);
    ASSERT_TRUE(camera()->deliverFrame());
    patch.stopGrabbing();
    turn();                    // the hold's timer is armed
    patch.setTryAgainTimer();  // a hand-over still queued
    patch.stopGrabbing();
    mPatch.reset();
    EXPECT_FALSE(camera()->isOpen());
    // Longer than both the 3 s hold and the 2 s retry, so any timer left over would have fired by
    // now.
    advance(5s);
    // The one line belongs to the first stop, which ran before the patch went; the second was
    // still queued.
    EXPECT_EQ(mLog.count("stopGrabbing notification dostopGrabbing"), 1u);
    EXPECT_EQ(mLog.count("black now"), 0u);
    EXPECT_EQ(mLog.count("tryAgain timer"), 0u);
    // The picture kept by the hold is released with the patch as well.
    EXPECT_EQ(camera()->framesAlive(), 0);
}

// ---- Sleep and wake ----

TEST_F(SGPatchTest, SleepRefusesStartsAndWakeStartsWhenEnabledAndNotPaused) {
    struct Row {
        bool enabled, paused, starts;
    };
    // A patch that is enabled and not paused starts on wake; turning either input the wrong way is
    // enough to prevent it.
    for (const Row row : {Row{true, false, true}, Row{false, false, false}, Row{true, true, false}}) {
        SCOPED_TRACE(::testing::Message() << row.enabled << row.paused);
        SGPatchPlugIn::resetClassStateForTesting();
        mLog.clear();
        makeCameras({cameraWith({format(640, 480)})});
        SGPatchPlugIn& patch = makePatch();
        SGPatchPlugIn::Inputs inputs;
        inputs.inputEnabled = row.enabled;
        inputs.inputCameraPaused = row.paused;
        patch.setInputs(inputs);
        ASSERT_EQ(patch.doSeqGrab(), 0);

        auto& center = foundation::NotificationCenter::defaultCenter();
        center.post(kGoingToSleepNotification);
        turn();
        EXPECT_TRUE(patch.stoppedForSleep());
        EXPECT_FALSE(patch.hasCaptureSession());
        // Going to sleep keeps the last picture as an ordinary stop does.
        EXPECT_TRUE(patch.isHolding());
        // The refusal comes within the call, so it is checked without a turn of the main loop.
        patch.startGrabbing();
        EXPECT_EQ(mLog.count("startGrabbing not going to start because of mStoppedForSleep"), 1u);
        EXPECT_FALSE(patch.hasCaptureSession());

        // Unlike the sleep notice, whose teardown is checked after a turn, the wake notice clears
        // the flag and starts the session before post returns.
        center.post(kGoingToWakeNotification);
        EXPECT_FALSE(patch.stoppedForSleep());
        EXPECT_EQ(patch.isSessionRunning(), row.starts);
    }
}

// ---- Delivered frames ----

TEST_F(SGPatchTest, AFirstFrameOfAnotherShapeFixesTheFormatAndIsDropped) {
    makeCameras({cameraWith({format(640, 480), format(640, 360)})});
    SGPatchPlugIn& patch = makePatch();
    ASSERT_EQ(patch.doSeqGrab(), 0);
    // Set after the start, so the stream was asked for 640x480 but delivers 640x360. That is 1.78,
    // code 17, where 13 was wanted.
    camera()->setCleanAperture(640, 360);
    ASSERT_TRUE(camera()->deliverFrame());
    EXPECT_TRUE(patch.fixedFormat());
    EXPECT_EQ(mLog.count("Fixing"), 1u);
    // The format is set on the main thread, never on the stream's own.
    EXPECT_EQ(mLog.count("fixFormatForGraph"), 0u);
    turn();
    EXPECT_EQ(mLog.count("fixFormatForGraph"), 1u);
    // The frame that led to the fix was not stored, and the actual size below is still the 640x480
    // asked for, not the shape of the dropped frame.
    EXPECT_FALSE(patch.currentBuffer());
    EXPECT_EQ(patch.actualWidth(), 640);
    EXPECT_EQ(patch.actualHeight(), 480);
    // Later frames are stored; their width is the target's, so no notice.
    ASSERT_TRUE(camera()->deliverFrame());
    EXPECT_TRUE(patch.currentBuffer());
    EXPECT_TRUE(aspectsPosted().empty());
}

// Here the frame differs from the target in width too, 1280 against 640, and the camera lists no
// wide format. The first frame is stored without a fix or a notice; each of the next two posts
// code 17, from 12800/720 = 17.8.
TEST_F(SGPatchTest, AWideFirstFrameIsKeptAndLaterOnesAskForTheOtherAspect) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch();
    ASSERT_EQ(patch.doSeqGrab(), 0);
    camera()->setCleanAperture(1280, 720);
    ASSERT_TRUE(camera()->deliverFrame());
    EXPECT_EQ(mLog.count("Fixing"), 0u);
    EXPECT_TRUE(patch.currentBuffer());
    EXPECT_TRUE(aspectsPosted().empty());
    ASSERT_TRUE(camera()->deliverFrame());
    ASSERT_TRUE(camera()->deliverFrame());
    EXPECT_EQ(aspectsPosted(), (std::vector<std::int64_t>{17, 17}));
    EXPECT_EQ(mLog.count("got different size!"), 2u);
    // Once the target size changes, no more notices until the next start.
    setTargetSize(1280, 720);
    // The check has to run for the patch to take over the new target size; the next frame's 1280
    // then agrees with the width in use.
    EXPECT_TRUE(patch.checkWidthAndHeight());
    EXPECT_EQ(patch.widthToUse(), 1280);
    ASSERT_TRUE(camera()->deliverFrame());
    EXPECT_EQ(aspectsPosted().size(), 2u);
}

TEST_F(SGPatchTest, ATargetSizeChangeIsTakenOnlyWhenItsInputsChanged) {
    // No camera is needed: only the size bookkeeping is under test, starting from 640x480.
    makeCameras({});
    SGPatchPlugIn& patch = makePatch();
    SGPatchPlugIn::Inputs inputs;
    inputs.inputTargetWidth = 1280;
    inputs.inputTargetHeight = 720;
    patch.setInputs(inputs);  // no change flags
    EXPECT_FALSE(patch.checkWidthAndHeight());
    EXPECT_EQ(patch.widthToUse(), 640);
    EXPECT_FALSE(patch.grabRestartingForSizeChange());
    // One flag is enough to have both values read: only the height is marked as changed, yet the
    // width goes to 1280 as well.
    patch.setInputs(inputs, {"inputTargetHeight"});
    EXPECT_TRUE(patch.checkWidthAndHeight());
    EXPECT_EQ(patch.widthToUse(), 1280);
    EXPECT_EQ(patch.heightToUse(), 720);
    EXPECT_TRUE(patch.grabRestartingForSizeChange());
    EXPECT_EQ(mLog.count("width/height change to 1280x720"), 1u);
    EXPECT_FALSE(patch.checkWidthAndHeight());  // the same size again: no difference
    inputs.inputTargetWidth = 0;                 // 0 keeps the width in use
    inputs.inputTargetHeight = 480;
    patch.setInputs(inputs, {"inputTargetWidth"});
    // Width 0 leaves 1280 in place while the height becomes 480, so the size in use is now
    // 1280x480, a mix of old and new.
    EXPECT_TRUE(patch.checkWidthAndHeight());
    EXPECT_EQ(patch.widthToUse(), 1280);
    EXPECT_EQ(patch.heightToUse(), 480);
}

TEST_F(SGPatchTest, ACameraRemovedWhileStreamingHoldsRetriesAndReports) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makePatch();
    ASSERT_EQ(patch.doSeqGrab(), 0);
    ASSERT_TRUE(camera()->deliverFrame());
    mCameras.backend()->removeCamera(kCamera);
    // The loop is run until the error has been posted, since the removal is not reported within
    // the call of removeCamera. The turn after it lets any work still queued finish before the
    // state is checked.
    ASSERT_TRUE(foundation::test::runUntil(mLoop, [&] { return mPosts.count(kCaptureErrorNotification) == 1; }));
    turn();
    EXPECT_EQ(errorsPosted(), std::vector<std::int64_t>{capture::kDeviceGoneError});
    EXPECT_EQ(mLog.countPrefix("QTCaptureSessionRuntimeErrorNotification"), 1u);
    EXPECT_TRUE(patch.waiting());
    EXPECT_TRUE(patch.isHolding());
    EXPECT_FALSE(patch.hasCaptureSession());
    EXPECT_TRUE(patch.currentBuffer());
    // Retry and hold both count from the removal: the retry is due at 2 s, the hold at 3 s.
    advance(2s);
    EXPECT_FALSE(patch.waiting());
    EXPECT_TRUE(patch.isHolding());  // the retry comes while the hold runs
    // The next start finds the camera gone and reports it.
    patch.startGrabbing();
    turn();
    EXPECT_EQ(errorsPosted(), (std::vector<std::int64_t>{capture::kDeviceGoneError, capture::kDeviceGoneError}));
    EXPECT_FALSE(patch.hasCaptureSession());
    // Completes the 3 s since the removal. The failed start at 2 s did not begin a new hold.
    advance(1s);
    EXPECT_FALSE(patch.isHolding());
}

// ---- The camera list ----

TEST_F(SGPatchTest, TheCameraListIsASnapshotRebuiltOnlyOnRefresh) {
    makeCameras({cameraWith({format(640, 480)}, "a", "Fennora One"), cameraWith({format(640, 480)}, "b", "Other")});
    const auto first = SGPatchPlugIn::globalQTCaptureDeviceList(false);
    ASSERT_EQ(first->size(), 2u);
    mCameras.backend()->addCamera(cameraWith({format(640, 480)}, "c", "Qub Cam"));
    turn();
    // Compares the pointers, not the contents: without a refresh the very same list is handed out,
    // although a third camera has been attached.
    EXPECT_EQ(SGPatchPlugIn::globalQTCaptureDeviceList(false), first);
    const auto second = SGPatchPlugIn::globalQTCaptureDeviceList(true);
    EXPECT_EQ(second->size(), 3u);
    EXPECT_EQ(first->size(), 2u);  // a reader's snapshot never changes

    // With this default set, "Other" drops out of the list while the other two stay. The filter
    // takes effect when the list is rebuilt, hence the refresh below.
    mCameras.defaults().setBool("Fennora", true);
    std::vector<std::string> names;
    for (const auto& device : *SGPatchPlugIn::globalQTCaptureDeviceList(true))
        names.push_back(device->localizedDisplayName());
    EXPECT_EQ(names, (std::vector<std::string>{"Fennora One", "Qub Cam"}));
}

// ---- Aspect codes of the chosen camera ----

TEST_F(SGPatchTest, AvailableFormatsAreWorkedOutOnceAndCached) {
    // The camera "none" has sizes of both aspects, but in H264 and GREY, which do not count; the
    // aspect depends on a usable pixel format as well as on the size.
    makeCameras({cameraWith({format(640, 480), format(1280, 720)}, "both"),
                 cameraWith({format(640, 480, "H264"), format(1280, 720, "GREY")}, "none"),
                 cameraWith({format(1280, 720, "MJPG")}, "wide")});
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), (std::vector<std::int32_t>{13, 17}));  // none chosen

    SGPatchPlugIn::setSelectedCamUniqueID("both");
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), (std::vector<std::int32_t>{13, 17}));
    SGPatchPlugIn::setSelectedCamUniqueID("wide");
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), std::vector<std::int32_t>{17});
    SGPatchPlugIn::setSelectedCamUniqueID("none");
    // An empty answer is a real result for a known camera. It must not turn into the {13, 17}
    // given when no camera is chosen or the chosen one isn't found.
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), std::vector<std::int32_t>{});
    EXPECT_EQ(mLog.count("huh?"), 0u);

    // Answered from the cache: the camera is not asked again.
    SGPatchPlugIn::setSelectedCamUniqueID("wide");
    // Clears the lines of the earlier lookups, so that the count of 0 below speaks for this call
    // alone.
    mLog.clear();
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), std::vector<std::int32_t>{17});
    EXPECT_EQ(mLog.countPrefix("availableFormats cached wide => "), 1u);
    EXPECT_EQ(mLog.count("getSupportedFormatsForGraph"), 0u);

    SGPatchPlugIn::setSelectedCamUniqueID("unknown");
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), (std::vector<std::int32_t>{13, 17}));
    EXPECT_EQ(mLog.count("availableFormats: SGPatch didn't find device we were looking for"), 1u);
    EXPECT_EQ(mLog.count("huh?"), 1u);
}

// The caller blocks until the main thread has worked out the formats, so the test thread has to
// keep running the loop while it waits.
TEST_F(SGPatchTest, AvailableFormatsFromAnotherThreadWaitForTheMainThread) {
    makeCameras({cameraWith({format(1280, 720)}, "wide")});
    SGPatchPlugIn::setSelectedCamUniqueID("wide");
    std::optional<std::vector<std::int32_t>> answer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        answer = SGPatchPlugIn::availableFormats();
        done = true;
    });
    ASSERT_TRUE(foundation::test::runUntil(mLoop, [&] { return done.load(); }));
    caller.join();
    // Read after the join, which orders the other thread's write of the answer before this read.
    EXPECT_EQ(answer, std::vector<std::int32_t>{17});
}

TEST_F(SGPatchTest, AvailableFormatsGiveUpAfter2SecondsOfAMainThreadThatNeverRuns) {
    makeCameras({cameraWith({format(1280, 720)}, "wide")});
    SGPatchPlugIn::setSelectedCamUniqueID("wide");
    std::optional<std::vector<std::int32_t>> answer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        answer = SGPatchPlugIn::availableFormats();
        done = true;
    });
    // The caller must have made its request before the clock moves; otherwise its 2 s would begin
    // after the advance and not run out.
    ASSERT_TRUE(waitUntil([&] { return mLog.count("request for availableFormats for wide") == 1; }));
    mClock.advance(1999ms);  // timers only: the main loop runs no posted work
    EXPECT_FALSE(done.load());
    mClock.advance(1ms);
    // Waits without running the main loop. Running it here would let the fill finish and hide
    // whether the time limit works.
    const bool gaveUp = waitUntil([&] { return done.load(); });
    EXPECT_TRUE(gaveUp);
    if (!gaveUp) turn();  // lets a caller that waits for ever go, so the test ends
    caller.join();
    // On giving up, the caller gets both codes, the same answer as for a camera that isn't known.
    EXPECT_EQ(answer, (std::vector<std::int32_t>{13, 17}));
    // The fill still runs when the main thread gets to it.
    turn();
    // The answer is now the camera's own, so the fallback given at the time limit was not kept in
    // the cache.
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), std::vector<std::int32_t>{17});
}

}  // namespace
