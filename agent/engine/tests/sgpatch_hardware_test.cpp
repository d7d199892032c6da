// The camera patch's hardware step on a USB camera of the scripted device
// layer (focus through its property, exposure and white balance through the
// fake USB Video Class controller), opened through the fake capture backend:
// the 3.0 s start window and its queue, the order of the sub-steps, the
// 2.5 s read-back and its skip after exposure is made manual, the exposure
// tolerance, each input's path, and cameras with fewer features. The main
// loop runs on a virtual clock on the test thread.
#include "engine/SGPatchPlugIn.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "CaptureFeatureFixture.h"
#include "PatchCameras.h"
#include "capture/Registry.h"
#include "capture/testing/FakeCaptureBackend.h"
#include "engine/QTKit3CaptureFeature.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace {

using namespace std::chrono_literals;
using capture::testing::FakeCaptureBackend;
using featuretest::kUsbUniqueID;
using featuretest::TimedRequest;
namespace props = capture::properties;

constexpr std::uint32_t kFocusControl = 110;
constexpr std::uint32_t kExposureControl = 120;

constexpr std::uint32_t code(const char (&text)[5]) { return capture::fourCharCode(text); }

// A camera control as the tests name it: its row in uvc_controls.
struct ControlName {
    int row;
    const char* name;
};
constexpr ControlName kControls[] = {{0, "exposure mode"},      {1, "exposure"}, {7, "white balance"},
                                     {8, "white balance mode"}, {9, "focus"},    {10, "focus mode"}};

// A value sent to the camera: the control and the number it received.
struct Sent {
    std::string control;
    std::int64_t value;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend void PrintTo(const Sent& s, std::ostream* out) { *out << s.control << " = " << s.value; }
};

// The inputs with every control manual at these values.
SGPatchPlugIn::Inputs manualInputs(double brightness = 0.5, double focus = 0.4, double whiteBalance = 0.5) {
    SGPatchPlugIn::Inputs in;
    in.inputExposureLock = true;
    in.inputBrightness = brightness;
    in.inputFocusLock = true;
    in.inputFocus = focus;
    in.inputWhiteBalanceLock = true;
    in.inputWhiteBalance = whiteBalance;
    return in;
}

class HardwareStepTest : public featuretest::CaptureFeatureTest {
protected:
    HardwareStepTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mCameras(mMainLoop, "com.example.sgpatch-hardware-test") {}
    ~HardwareStepTest() override { mPatch.reset(); }

    // The camera of the capture backend, and its device-layer object.
    std::uint32_t makeCamera(const std::string& uniqueID) {
        // A new camera starts with an empty list and format cache.
        SGPatchPlugIn::setCaptureRegistry(nullptr);
        SGPatchPlugIn::resetClassStateForTesting();
        mCameras.makeCameras({capture::testing::fakeCaptureCamera(uniqueID, "Desk Camera")});
        mDeviceID = mCameras.registry()->deviceWithUniqueID(uniqueID)->deviceID();
        mUniqueID = uniqueID;
        return mDeviceID;
    }
    // A USB camera with all five features: focus, exposure lock, exposure,
    // white balance and its lock. Focus and white balance start automatic
    // or manual as asked; the start makes exposure automatic.
    void makeFullCamera(bool autoFocus = true, bool autoWhiteBalance = true) {
        const std::uint32_t device = makeCamera(kUsbUniqueID);
        plugUsbCamera(true, true);
        mLayer.addCamera(device, code("usb "));
        mLayer.addControl(device, code("fcus"), kFocusControl);
        mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 0.0f);
        mLayer.setValue(kFocusControl, props::kPropertyAutoManual, 1u);
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[10], autoFocus ? 1 : 0);
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[8], autoWhiteBalance ? 1 : 0);
    }
    // Opens the camera at the current time; clears the logs of the start.
    SGPatchPlugIn& start() {
        if (!mPatch) {
            mPatch = std::make_unique<SGPatchPlugIn>();
            turn();
        }
        mPatch->setDeviceUniqueID(mUniqueID);
        EXPECT_EQ(mPatch->doSeqGrab(), 0);
        EXPECT_TRUE(mPatch->hasCaptureSession());
        mStarted = mClock.now();
        clearLogs();
        return *mPatch;
    }
    void turn() {
        mClock.advance(0ms);
        while (mMainLoop.runOnce()) {
        }
    }
    // One execution at `at` after the start, with these inputs and changes.
    void step(foundation::Duration at, const SGPatchPlugIn::Inputs& in, std::set<std::string> changed = {}) {
        const foundation::TimePoint when = mStarted + at;
        if (when > mClock.now()) mClock.advance(when - mClock.now());
        mPatch->setInputs(in, std::move(changed));
        mPatch->hardwareStep(when);
    }
    // An execution in the window, then the first after it, which applies
    // the queue.
    void settle(const SGPatchPlugIn::Inputs& in) {
        step(0s, in);
        step(3s, in);
        clearLogs();
    }
    void clearLogs() {
        clearUvcLog();
        mLayer.clearLog();
        mLog.clear();
    }

    // Every value the camera received since the logs were cleared, in order.
    std::vector<Sent> sent() {
        std::vector<Sent> found;
        for (const TimedRequest& r : uvcSets()) {
            for (const ControlName& c : kControls) {
                if (!isSetOf(r, uvc_controls[c.row])) continue;
                std::int64_t value = 0;
                for (std::size_t i = r.request.data.size(); i-- > 0;) value = value << 8 | r.request.data[i];
                found.push_back({c.name, value});
            }
        }
        for (const auto& s : mLayer.setsOf(props::kPropertyNativeValue))
            found.push_back({"native " + std::to_string(s.object), std::lround(featuretest::valueOf<float>(s.data))});
        for (const auto& s : mLayer.setsOf(props::kPropertyAutoManual))
            found.push_back({"auto " + std::to_string(s.object), featuretest::valueOf<std::uint32_t>(s.data)});
        return found;
    }
    // Reads of a current value from the camera: the read-backs.
    std::size_t currentValueReads() {
        std::size_t n = 0;
        for (const TimedRequest& r : uvcRequests()) n += r.request.setup.bRequest == capture::kUvcGetCur;
        return n;
    }
    // The camera now reports these (of 0..10000, 0..250 and 0..6500).
    void cameraReports(std::uint32_t exposure, std::uint32_t focus, std::uint32_t whiteBalance) {
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[1], exposure);
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[9], focus);
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[7], whiteBalance);
    }
    void cameraModes(bool autoExposure, bool autoFocus, bool autoWhiteBalance) {
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[0], autoExposure ? 0x02 : 0x01);
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[10], autoFocus ? 1 : 0);
        setUvcAnswer(capture::kUvcGetCur, uvc_controls[8], autoWhiteBalance ? 1 : 0);
    }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    agenttest::PatchCameras mCameras;
    std::unique_ptr<SGPatchPlugIn> mPatch;
    std::string mUniqueID;
    std::uint32_t mDeviceID = 0;
    foundation::TimePoint mStarted{};
};

// What manualInputs() sends once the queue is applied, in order.
const std::vector<Sent> kAllManual = {{"exposure mode", 0x01}, {"focus mode", 0},         {"focus", 100},
                                      {"exposure", 5000},      {"white balance mode", 0}, {"white balance", 3250}};

const std::vector<std::string> kQueuedUnchanged = {"inputExposureLock", "inputFocusLock", "inputFocus",
                                                   "inputWhiteBalanceLock", "inputWhiteBalance"};

// ---- The start window ----

TEST_F(HardwareStepTest, InputsOfTheWindowAreAppliedTogetherAfterItInOrder) {
    makeFullCamera();
    SGPatchPlugIn& patch = start();
    ASSERT_TRUE(patch.supportsFocus() && patch.supportsExposureLock() && patch.supportsExposure() &&
                patch.supportsWhiteBalance());

    // The exposure slider moves 1.0 s after the start; everything else
    // stands as it is. Nothing reaches the camera, nothing is read.
    step(1s, manualInputs(0.3), {"inputBrightness"});
    step(2s, manualInputs(0.5), {"inputBrightness"});
    step(3s - 1ns, manualInputs(0.5));
    EXPECT_TRUE(uvcRequests().empty());
    EXPECT_TRUE(mLayer.calls().empty());
    std::vector<std::string> queue = {"inputBrightness"};
    queue.insert(queue.end(), kQueuedUnchanged.begin(), kQueuedUnchanged.end());
    queue.push_back("inputBrightness");
    EXPECT_EQ(patch.hardwareNeedsDelayedApply(), queue);
    EXPECT_FALSE(patch.lastSettingUpdate());

    // The first execution after the window applies the inputs as they now
    // stand: modes before values, exposure lock, focus, exposure, white
    // balance.
    step(3s, manualInputs(0.5));
    EXPECT_EQ(sent(), kAllManual);
    EXPECT_EQ(mLog.countPrefix("3.000000 seconds later. going to apply "), 1u);
    EXPECT_TRUE(patch.hardwareNeedsDelayedApply().empty());
    // Exposure was just made manual: no read-back in this execution.
    EXPECT_EQ(currentValueReads(), 0u);
    EXPECT_EQ(patch.lastSettingUpdate(), mStarted + 3s);
    EXPECT_TRUE(patch.outputs().outputExposureLocked);
    EXPECT_EQ(patch.outputs().outputFocus, -1.0);

    // The queue is spent: the next execution sends nothing.
    clearLogs();
    step(4s, manualInputs(0.5));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(mLog.countPrefix("3.000000 seconds later."), 0u);
}

TEST_F(HardwareStepTest, UnchangedInputsAreQueuedAndSentAfterTheWindow) {
    struct Row {
        const char* what;
        SGPatchPlugIn::Inputs in;
        bool autoAtStart;  // focus and white balance
        std::vector<Sent> expect;
    };
    SGPatchPlugIn::Inputs automatic;
    automatic.inputBrightness = 0.5;
    automatic.inputFocus = 0.4;
    automatic.inputWhiteBalance = 0.5;
    const Row rows[] = {
        // The exposure value follows the lock that came from the queue.
        {"all manual", manualInputs(), true, kAllManual},
        // Exposure is already automatic after the start; no automatic
        // control takes a value.
        {"all automatic", automatic, false, {{"focus mode", 1}, {"white balance mode", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        makeFullCamera(row.autoAtStart, row.autoAtStart);
        SGPatchPlugIn& patch = start();
        step(0s, row.in);
        step(2s, row.in);
        EXPECT_EQ(patch.hardwareNeedsDelayedApply(), kQueuedUnchanged);
        EXPECT_TRUE(sent().empty());
        step(3s, row.in);
        EXPECT_EQ(sent(), row.expect);
        EXPECT_EQ(mLog.count("inputBrightness changed to: 0.500000"), row.in.inputExposureLock ? 1u : 0u);
        mPatch->stopSession();
        mPatch.reset();
    }
}

TEST_F(HardwareStepTest, WithoutACameraInputsWaitForTheNextStart) {
    makeFullCamera();
    mPatch = std::make_unique<SGPatchPlugIn>();
    turn();
    // No start time: every execution is early.
    mPatch->setInputs(manualInputs(), {"inputBrightness"});
    mPatch->hardwareStep(mClock.now());
    mClock.advance(10s);
    mPatch->setInputs(manualInputs());
    mPatch->hardwareStep(mClock.now());
    std::vector<std::string> queue = {"inputBrightness"};
    queue.insert(queue.end(), kQueuedUnchanged.begin(), kQueuedUnchanged.end());
    EXPECT_EQ(mPatch->hardwareNeedsDelayedApply(), queue);

    // A start tears nothing down before it, but the session's own start
    // time opens a new window; the queue is applied after it.
    SGPatchPlugIn& patch = start();
    step(2s, manualInputs());
    EXPECT_TRUE(sent().empty());
    step(3s, manualInputs());
    EXPECT_EQ(sent(), kAllManual);
    EXPECT_TRUE(patch.hardwareNeedsDelayedApply().empty());
}

TEST_F(HardwareStepTest, ATearDownEmptiesTheQueueButKeepsTheLastReadBack) {
    makeFullCamera();
    SGPatchPlugIn::Inputs automatic;
    SGPatchPlugIn& patch = start();
    settle(automatic);  // reads back at start + 3 s
    ASSERT_EQ(patch.lastSettingUpdate(), mStarted + 3s);
    const foundation::TimePoint readAt = mStarted + 3s;

    // Restarted 1 s later; the queue of the new window goes at the stop.
    mClock.advance(1s);
    patch.stopSession();
    start();
    step(1s, automatic, {"inputBrightness"});
    EXPECT_FALSE(patch.hardwareNeedsDelayedApply().empty());
    patch.stopSession();
    EXPECT_TRUE(patch.hardwareNeedsDelayedApply().empty());
    EXPECT_EQ(patch.lastSettingUpdate(), readAt);

    // The window is longer than the read-back period, so the first
    // execution after it reads back.
    start();
    step(3s, automatic);
    EXPECT_EQ(patch.lastSettingUpdate(), mStarted + 3s);
    EXPECT_GT(currentValueReads(), 0u);
}

// ---- Read-back ----

TEST_F(HardwareStepTest, ReadBackComesAtMostEvery2500Milliseconds) {
    makeFullCamera();
    SGPatchPlugIn::Inputs automatic;
    SGPatchPlugIn& patch = start();
    cameraReports(2500, 125, 1625);
    step(3s, automatic);  // the first read-back
    SGPatchPlugIn::Outputs out = patch.outputs();
    EXPECT_FLOAT_EQ(out.outputBrightness, 0.25);
    EXPECT_FLOAT_EQ(out.outputFocus, 0.5);
    EXPECT_FLOAT_EQ(out.outputWhiteBalance, 0.25);
    EXPECT_FALSE(out.outputExposureLocked);
    EXPECT_FALSE(out.outputFocusLocked);
    EXPECT_FALSE(out.outputWhiteBalanceLocked);
    EXPECT_EQ(mLog.count("outputBrightness: 0.250000"), 1u);

    // Until 2.5 s have passed the outputs keep their values and the camera
    // is not asked; just after, it is.
    clearLogs();
    cameraReports(7500, 250, 6500);
    cameraModes(false, false, false);
    step(4s, automatic);
    step(5500ms, automatic);
    EXPECT_EQ(currentValueReads(), 0u);
    EXPECT_EQ(patch.outputs().outputFocus, out.outputFocus);
    EXPECT_EQ(patch.lastSettingUpdate(), mStarted + 3s);
    step(5500ms + 1ns, automatic);
    out = patch.outputs();
    EXPECT_FLOAT_EQ(out.outputBrightness, 0.75);
    EXPECT_FLOAT_EQ(out.outputFocus, 1.0);
    EXPECT_FLOAT_EQ(out.outputWhiteBalance, 1.0);
    EXPECT_TRUE(out.outputExposureLocked);
    EXPECT_TRUE(out.outputFocusLocked);
    EXPECT_TRUE(out.outputWhiteBalanceLocked);
    EXPECT_EQ(patch.lastSettingUpdate(), mStarted + 5500ms + 1ns);
    // Nothing was due: reading sent nothing.
    EXPECT_TRUE(sent().empty());
}

TEST_F(HardwareStepTest, ExposureMadeManualSkipsTheReadBackOfThatExecution) {
    makeFullCamera();
    SGPatchPlugIn::Inputs in;
    SGPatchPlugIn& patch = start();
    settle(in);  // read back at 3 s

    // 3.0 s later a read-back would be due; making exposure manual (with
    // its value) sends both and reads nothing.
    in.inputExposureLock = true;
    in.inputBrightness = 0.5;
    cameraReports(9000, 250, 6500);
    step(6s, in, {"inputExposureLock", "inputBrightness"});
    EXPECT_EQ(sent(), (std::vector<Sent>{{"exposure mode", 0x01}, {"exposure", 5000}}));
    EXPECT_EQ(currentValueReads(), 0u);
    EXPECT_EQ(patch.lastSettingUpdate(), mStarted + 6s);
    EXPECT_TRUE(patch.outputs().outputExposureLocked);
    EXPECT_EQ(mLog.count("inputExposureLock changed to: 1"), 1u);

    // The next read-back is a full period later.
    clearLogs();
    step(8500ms, in);
    EXPECT_EQ(currentValueReads(), 0u);
    step(8500ms + 1ns, in);
    EXPECT_GT(currentValueReads(), 0u);

    // Made automatic again: the read-back is not skipped.
    clearLogs();
    in.inputExposureLock = false;
    step(12s, in, {"inputExposureLock"});
    EXPECT_EQ(sent(), (std::vector<Sent>{{"exposure mode", 0x02}}));
    EXPECT_GT(currentValueReads(), 0u);
    EXPECT_EQ(patch.lastSettingUpdate(), mStarted + 12s);
    EXPECT_FALSE(patch.outputs().outputExposureLocked);
}

struct ToleranceRow {
    const char* what;
    double input;
    std::uint32_t camera;  // of 0..10000
    bool showsInput;
};

TEST_F(HardwareStepTest, ManualExposureShowsTheInputWithin0_1OfTheCamera) {
    // The camera's 6000 reads back as the single-precision 0.6.
    const double c = double(0.6f);
    const ToleranceRow rows[] = {
        {"0.05 above", 0.5, 5500, true},
        {"0.15 above", 0.5, 6500, false},
        {"0.05 below", 0.5, 4500, true},
        {"0.15 below", 0.5, 3500, false},
        {"just under 0.1 in single precision", c - 0.0999999, 6000, true},
        // 0.09999999999 rounds to single 0.1, which lies above 0.1.
        {"under 0.1, rounding to single 0.1", c - 0.09999999999, 6000, false},
        {"just over 0.1 below", c + 0.1000001, 6000, false},
    };
    for (const ToleranceRow& row : rows) {
        SCOPED_TRACE(row.what);
        makeFullCamera();
        SGPatchPlugIn::Inputs in = manualInputs(row.input);
        SGPatchPlugIn& patch = start();
        settle(in);  // manual, no read-back
        ASSERT_TRUE(patch.outputs().outputExposureLocked);
        cameraReports(row.camera, 0, 0);
        step(6s, in);  // a read-back, the value not due
        ASSERT_EQ(patch.lastSettingUpdate(), mStarted + 6s);
        const double camera = double(float(row.camera) / 10000.0f);
        EXPECT_EQ(patch.outputs().outputBrightness, row.showsInput ? row.input : camera);
        EXPECT_EQ(mLog.countPrefix("outputBrightness: "), 0u);
        mPatch->stopSession();
        mPatch.reset();
    }
}

TEST_F(HardwareStepTest, AValueSentInAReadBackShowsTheInputUntilTheNextReadBack) {
    makeFullCamera();
    SGPatchPlugIn::Inputs in = manualInputs(0.5);
    SGPatchPlugIn& patch = start();
    settle(in);  // manual; read-back last at 3 s
    cameraReports(9000, 0, 0);

    // The slider moves in an execution that reads back; the camera refuses
    // the value and stays at 0.9. Before the set come the read-backs of the
    // exposure lock (1 request) and focus (4), and the exposure's range (2).
    in.inputBrightness = 0.2;
    std::vector<capture::UvcStatus> statuses(7, capture::UvcStatus::Ok);
    statuses.push_back(capture::UvcStatus::Failed);
    queueUvcStatuses(statuses);
    step(6s, in, {"inputBrightness"});
    ASSERT_EQ(sent(), (std::vector<Sent>{{"exposure", 2000}}));
    ASSERT_EQ(patch.lastSettingUpdate(), mStarted + 6s);
    EXPECT_EQ(patch.outputs().outputBrightness, 0.2);

    // The next read-back shows what the camera kept.
    step(8500ms + 1ns, in);
    EXPECT_EQ(patch.outputs().outputBrightness, double(0.9f));
}

// ---- Each input's path ----

struct PathRow {
    const char* what;
    bool manualBefore;  // the controls' mode when the input changes
    std::string input;  // the input that changes
    SGPatchPlugIn::Inputs (*change)(SGPatchPlugIn::Inputs);
    std::vector<Sent> expect;
    const char* logLine;  // or null
    friend void PrintTo(const PathRow& row, std::ostream* out) { *out << row.what; }
};

SGPatchPlugIn::Inputs withBrightness(SGPatchPlugIn::Inputs in) {
    in.inputBrightness = 0.25;
    return in;
}
SGPatchPlugIn::Inputs withFocus(SGPatchPlugIn::Inputs in) {
    in.inputFocus = 0.8;
    return in;
}
SGPatchPlugIn::Inputs withWhiteBalance(SGPatchPlugIn::Inputs in) {
    in.inputWhiteBalance = 0.2;
    return in;
}
SGPatchPlugIn::Inputs toggleExposureLock(SGPatchPlugIn::Inputs in) {
    in.inputExposureLock = !in.inputExposureLock;
    return in;
}
SGPatchPlugIn::Inputs toggleFocusLock(SGPatchPlugIn::Inputs in) {
    in.inputFocusLock = !in.inputFocusLock;
    return in;
}
SGPatchPlugIn::Inputs toggleWhiteBalanceLock(SGPatchPlugIn::Inputs in) {
    in.inputWhiteBalanceLock = !in.inputWhiteBalanceLock;
    return in;
}

const PathRow kPathRows[] = {
    {"exposure value, manual", true, "inputBrightness", withBrightness, {{"exposure", 2500}},
     "inputBrightness changed to: 0.250000"},
    {"exposure value, automatic", false, "inputBrightness", withBrightness, {},
     "inputBrightness changed to: 0.250000"},
    {"exposure to manual", false, "inputExposureLock", toggleExposureLock, {{"exposure mode", 0x01}},
     "inputExposureLock changed to: 1"},
    {"exposure to automatic", true, "inputExposureLock", toggleExposureLock, {{"exposure mode", 0x02}},
     "inputExposureLock changed to: 0"},
    {"focus value, manual", true, "inputFocus", withFocus, {{"focus", 200}}, "inputFocus changed to 0.800000"},
    {"focus value, automatic", false, "inputFocus", withFocus, {}, nullptr},
    {"focus to manual", false, "inputFocusLock", toggleFocusLock, {{"focus mode", 0}}, "inputFocusLock changed"},
    {"focus to automatic", true, "inputFocusLock", toggleFocusLock, {{"focus mode", 1}}, "inputFocusLock changed"},
    {"white balance value, manual", true, "inputWhiteBalance", withWhiteBalance, {{"white balance", 1300}},
     "inputWhiteBalance changed"},
    {"white balance value, automatic", false, "inputWhiteBalance", withWhiteBalance, {}, nullptr},
    {"white balance to manual", false, "inputWhiteBalanceLock", toggleWhiteBalanceLock,
     {{"white balance mode", 0}}, "inputWhiteBalanceLock changed 1"},
    {"white balance to automatic", true, "inputWhiteBalanceLock", toggleWhiteBalanceLock,
     {{"white balance mode", 1}}, "inputWhiteBalanceLock changed 0"},
};

class HardwareStepPath : public HardwareStepTest, public ::testing::WithParamInterface<PathRow> {};

TEST_P(HardwareStepPath, OnlyTheChangedInputReachesTheCamera) {
    const PathRow& row = GetParam();
    makeFullCamera();
    SGPatchPlugIn::Inputs in;
    if (row.manualBefore) in = manualInputs();
    start();
    settle(in);
    step(4s, in);  // between read-backs
    ASSERT_TRUE(sent().empty());

    step(5s, row.change(in), {row.input});
    EXPECT_EQ(sent(), row.expect);
    if (row.logLine) {
        EXPECT_EQ(mLog.count(row.logLine), 1u);
    }
    // Between read-backs, and nothing else changed: no other log line.
    EXPECT_EQ(mLog.lines().size(), row.logLine ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HardwareStepPath, ::testing::ValuesIn(kPathRows), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

// ---- Cameras with fewer features ----

TEST_F(HardwareStepTest, ACameraWithoutFeaturesIsNeverDriven) {
    // A USB camera without a location: no controller, no focus control.
    makeCamera("v4l2:platform:vivid-000");
    mLayer.addCamera(mDeviceID, code("usb "));
    SGPatchPlugIn& patch = start();
    ASSERT_FALSE(patch.supportsFocus() || patch.supportsExposureLock() || patch.supportsExposure() ||
                 patch.supportsWhiteBalance());
    const SGPatchPlugIn::Outputs before = patch.outputs();
    step(1s, manualInputs(), {"inputBrightness"});
    step(3s, manualInputs());
    step(10s, manualInputs(0.9, 0.9, 0.9),
         {"inputBrightness", "inputFocus", "inputFocusLock", "inputExposureLock", "inputWhiteBalance",
          "inputWhiteBalanceLock"});
    EXPECT_TRUE(mLayer.calls().empty());
    EXPECT_TRUE(uvcRequests().empty());
    EXPECT_EQ(patch.outputs().outputBrightness, before.outputBrightness);
    EXPECT_EQ(patch.outputs().outputExposureLocked, before.outputExposureLocked);
    EXPECT_TRUE(patch.hardwareNeedsDelayedApply().empty());
}

TEST_F(HardwareStepTest, ACameraWithOnlyAnExposureLockGetsOnlyTheLock) {
    // A capture card: "Exposure Lock" through its property, no "Exposure".
    makeCamera("v4l2:platform:card-000");
    mLayer.addCamera(mDeviceID, code("pci "));
    mLayer.addFeatureControl(mDeviceID, code("xpsr"), kExposureControl);
    SGPatchPlugIn& patch = start();
    ASSERT_TRUE(patch.supportsExposureLock());
    ASSERT_FALSE(patch.supportsExposure() || patch.supportsFocus() || patch.supportsWhiteBalance());

    step(1s, manualInputs(0.7));
    step(3s, manualInputs(0.7));
    // The lock goes out (0: manual); the value would need "Exposure".
    EXPECT_EQ(sent(), (std::vector<Sent>{{"auto " + std::to_string(kExposureControl), 0}}));
    EXPECT_EQ(mLog.count("inputBrightness changed to: 0.700000"), 0u);
    EXPECT_TRUE(patch.outputs().outputExposureLocked);
    EXPECT_EQ(patch.outputs().outputBrightness, -1.0);

    // Read back 2.5 s later from the lock's property.
    clearLogs();
    mLayer.setValue(kExposureControl, props::kPropertyAutoManual, 1u);
    step(5500ms + 1ns, manualInputs(0.7));
    EXPECT_FALSE(patch.outputs().outputExposureLocked);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
