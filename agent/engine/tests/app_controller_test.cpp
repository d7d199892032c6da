// Tests for the agent controller: start-up order and the first log line,
// guarded patch registration, headless running, the first client (one
// render thread however many "ClientsChanged"), the set-up's mode table,
// the set-up failures, clients arriving and leaving, video start and stop,
// and sleep and wake.
#include "engine/AppController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AppControllerFixture.h"
#include "engine/Globals.h"
#include "engine/Locks.h"
#include "engine/LumivoFrameSender.h"
#include "graph/CompositionRepository.h"

namespace {

using namespace agenttest;
using namespace std::chrono_literals;

// The events from the first one equal to first on, cut to count.
std::vector<std::string> eventsFrom(const std::vector<std::string>& events, const std::string& first,
                                    std::size_t count) {
    // When first is not among the events, find returns end and the copy is empty, so the caller's
    // comparison fails instead of reading outside the vector.
    auto it = std::find(events.begin(), events.end(), first);
    std::vector<std::string> out(it, events.end());
    // Only cuts, never pads: a list shorter than count comes back short, so an event that is
    // absent shows up in the caller's equality check.
    if (out.size() > count) out.resize(count);
    return out;
}

// ---- Start-up ----

struct BuildRow {
    AgentBuild build;
    const char* firstLine;
};
// GoogleTest finds PrintTo by argument-dependent lookup and uses it to describe the row in its
// output. Without it a plain struct is printed as raw bytes.
void PrintTo(const BuildRow& row, std::ostream* out) { *out << buildModeName(row.build); }

// WithParamInterface adds GetParam() to a fixture that is already a test class, so the
// parametrised tests share the launch and log helpers with the TEST_F ones.
class FirstLogLine : public AppControllerTest, public ::testing::WithParamInterface<BuildRow> {};

TEST_P(FirstLogLine, NamesTheVersionAndTheBuild) {
    // Must be set before launch(), because the line under test is written during start-up.
    mBuild = GetParam().build;
    launch();
    const std::string path = mController->logger().logFilePath();
    ASSERT_FALSE(path.empty()) << "\"LogToFile\" is set: the log must have a file";
    // rfind with position 0 can match only at the very beginning, so this is a prefix test: 0
    // means the path starts with the log folder, and any other result means it does not.
    EXPECT_EQ(path.rfind(mDir.path() + "/state/Lumivo3/Logs/", 0), 0u) << path;

    const std::vector<std::string> lines = logLines();
    // An ASSERT, because lines[0] and lines[1] are indexed next and a shorter log would be read
    // out of bounds.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("===== ") && lines[0].ends_with(" =====")) << lines[0];
    EXPECT_EQ(lines[1], GetParam().firstLine);
}

INSTANTIATE_TEST_SUITE_P(Builds, FirstLogLine,
                         ::testing::Values(BuildRow{AgentBuild::Bit64, "Lumivo version 3.0.0 starting up (64-bit mode)"},
                                           BuildRow{AgentBuild::Bit32, "Lumivo version 3.0.0 starting up (32-bit mode)"}));

TEST_F(AppControllerTest, LaunchRunsItsStepsInOrderWithTheFrameServerLast) {
    // Stored before launch() because the start-up is what carries it over: gForcedAspect is
    // expected to be 2 as soon as launch() returns.
    mDefaults->setInteger("AspectOverride", 2);
    bool loopLockHeldByMain = false;
    mOnMakeFrameSender = [&] {
        // Another thread cannot take the render loop's timer lock.
        loopLockHeldByMain = !std::async(std::launch::async, [] {
                                  // The probe has to run on another thread, since trying a mutex
                                  // the calling thread already owns tells nothing about other
                                  // threads. The explicit async policy matters: a deferred task
                                  // would run inside get(), on the thread that called launch(). A
                                  // successful try is unlocked at once so that the probe does not
                                  // leave the lock taken.
                                  const bool taken = mLoopLock.try_lock();
                                  if (taken) mLoopLock.unlock();
                                  return taken;
                              }).get();
        // The observers are in place before anyone can reach the agent.
        mCenter.post("LumivoVideoWillStop");
    };
    launch();

    // "saveCurrentSettings" is the answer to the "LumivoVideoWillStop" posted from the hook above.
    // It appears just before "frame server", which shows that the observer was registered before
    // the frame server came up. If the observers were registered later, the post would go unheard
    // and this entry would be absent.
    const std::vector<std::string> expected = {
        "window awakeFromNib",
        "make remote",
        "remote stop",
        "make scripting",
        "setRotation 0",
        "setRotateImage",
        "setupAutoHideMenu",
        "power source",
        "register LVQuickTimePluginPlugIn",
        "register SGPatchPlugIn",
        "register SluiceClientQCPlugIn",
        "register InterceptImageQCPlugin",
        "saveCurrentSettings",
        "frame server",
    };
    // Compares the whole record, so an extra or repeated step fails as well as a step out of
    // order.
    EXPECT_EQ(mEvents.all(), expected);
    EXPECT_TRUE(loopLockHeldByMain);
    EXPECT_EQ(AppController::appController(), mController.get());
    EXPECT_TRUE(mDefaults->boolForKey("AppleScrollAnimationEnabled"));
    EXPECT_EQ(gForcedAspect.load(), 2);
    ASSERT_NE(mPower, nullptr);
    EXPECT_TRUE(mPower->started());
    // Nothing renders until a client asks.
    EXPECT_FALSE(mController->timerThreadStarted());
    EXPECT_EQ(mEvents.count("make GL context"), 0u);
    EXPECT_EQ(mController->renderer(), nullptr);
}

// The second and the fourth of the four patches fail, through two different fixture settings, and
// both must give the same kind of log line. The good patch between them shows that the loop
// carries on after a failure, and "frame server" shows that the launch carries on after a failure
// in the last one.
TEST_F(AppControllerTest, PatchRegistrationFailuresAreLoggedOneByOneAndLaunchGoesOn) {
    mThrowingPatch = "SGPatchPlugIn";
    mFailingPatch = "InterceptImageQCPlugin";
    launch();

    // Takes the four events from the first registration on, so the steps before and after the
    // registrations have no influence here.
    const std::vector<std::string> registered = eventsFrom(mEvents.all(), "register LVQuickTimePluginPlugIn", 4);
    EXPECT_EQ(registered, (std::vector<std::string>{"register LVQuickTimePluginPlugIn", "register SGPatchPlugIn",
                                                    "register SluiceClientQCPlugIn",
                                                    "register InterceptImageQCPlugin"}));
    EXPECT_EQ(logCount("Exception while registering SGPatchPlugIn"), 1u);
    EXPECT_EQ(logCount("Exception while registering InterceptImageQCPlugin"), 1u);
    EXPECT_EQ(logCount("Exception while registering LVQuickTimePluginPlugIn"), 0u);
    EXPECT_EQ(logCount("Exception while registering SluiceClientQCPlugIn"), 0u);
    EXPECT_EQ(mEvents.count("frame server"), 1u);
}

TEST_F(AppControllerTest, LaunchRegistersTheBundlesBuiltinCompositionsAndLogsTheFilesItSkips) {
    const std::string folder = mBundlePath + "/Contents/Resources/Builtin";
    // mkdir creates just the last folder of the path, so Contents/Resources must already exist. It
    // is done before launch() because the compositions are looked up during start-up.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // A pass-through filter: the image input feeds the Splitter node "p", and the image output is
    // read from the same node. The name attribute, "Launch Test", differs from the file name, so
    // the checks below can tell which of the two a value came from.
    writeFile(folder + "/launch test filter.qtz",
              "<plist version=\"1.0\"><dict><key>attributes</key><dict><key>name</key><string>Launch Test</string>"
              "<key>protocols</key><array><string>graph.protocol.imageFilter</string></array></dict>"
              "<key>inputs</key><array><dict><key>key</key><string>_protocolInput_Image</string><key>type</key>"
              "<string>Image</string><key>connect</key><string>p.input</string></dict></array>"
              "<key>outputs</key><array><dict><key>key</key><string>_protocolOutput_Image</string><key>type</key>"
              "<string>Image</string><key>from</key><string>p.output</string></dict></array>"
              "<key>nodes</key><array><dict><key>id</key><string>p</string><key>class</key><string>Splitter</string>"
              "<key>settings</key><dict><key>type</key><string>Image</string></dict></dict></array></dict></plist>");
    writeFile(folder + "/launch test broken.qtz", "not a composition");
    launch();

    // The identifier is a slash and the file name without its extension: "launch test filter.qtz"
    // becomes "/launch test filter". The name attribute plays no part in it.
    auto entry = graph::CompositionRepository::shared().compositionWithIdentifier("/launch test filter");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->filePath(), folder + "/launch test filter.qtz");
    EXPECT_EQ(entry->name(), "Launch Test");
    EXPECT_EQ(graph::CompositionRepository::shared().compositionWithIdentifier("/launch test broken"), nullptr);
    const std::vector<std::string> lines = logLines();
    // Matches the beginning of the line and the file name separately, so the test does not depend
    // on the text around the name. Exactly one match is required: the good file must not be
    // reported, nor the broken one twice.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("built-in composition skipped: ", 0) == 0 &&
                                       l.find("launch test broken.qtz") != std::string::npos;
                            }),
              1)
        << "the skipped file is named in the log";
}

TEST_F(AppControllerTest, FrameSharingServerChangesRefreshTheCameraList) {
    launch();
    mEvents.clear();
    for (const char* notice : {"SluiceServerAnnounceNotification", "SluiceServerUpdateNotification",
                               "SluiceServerRetireNotification"}) {
        SCOPED_TRACE(notice);
        // join() guarantees that the post has returned before the next check. A count of 0 at that
        // point means the observer merely queued the refresh, and the drain() below, on the main
        // thread, runs it.
        std::thread([&] { mCenter.post(notice); }).join();
        EXPECT_EQ(mEvents.count("refreshDevices"), 0u) << "refreshed off the main thread";
        drain();
        EXPECT_EQ(mEvents.count("refreshDevices"), 1u);
        // Starts the next notice from zero, so its count of 1 cannot come from the notice before
        // it.
        mEvents.clear();
    }
}

// Expected results with and without a display. With one, the window wakes once and the active
// application is checked twice in the first second. Without one, both counts are 0 and a single
// log line says why.
struct DisplayRow {
    bool hasDisplay;
    std::size_t windowWakeUps;
    std::size_t unavailableLines;
    std::size_t activeAppChecksInOneSecond;
};
void PrintTo(const DisplayRow& row, std::ostream* out) { *out << (row.hasDisplay ? "display" : "headless"); }

class Display : public AppControllerTest, public ::testing::WithParamInterface<DisplayRow> {};

TEST_P(Display, WithoutOneTheAgentRunsHeadless) {
    mHasDisplay = GetParam().hasDisplay;
    launch();
    EXPECT_EQ(mEvents.count("window awakeFromNib"), GetParam().windowWakeUps);
    EXPECT_EQ(logCount("settings window unavailable: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
              GetParam().unavailableLines);
    advance(1s);
    EXPECT_EQ(mEvents.count("checkActiveApp"), GetParam().activeAppChecksInOneSecond);
    // Headless or not, the frame server serves.
    EXPECT_NE(mController->frameSender(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, Display,
                         ::testing::Values(DisplayRow{true, 1, 0, 2}, DisplayRow{false, 0, 1, 0}));

// ---- The first client ----

TEST_F(AppControllerTest, ClientsChangedWithoutClientsStartsNoRenderThread) {
    launch();
    mEvents.clear();
    mCenter.post("ClientsChanged");
    drain();
    EXPECT_EQ(logCount("AppController ClientsChanged"), 1u);
    // Comparing the complete list also proves that no GL context or renderer was made: the
    // active-application check is the sole reaction when there is no client.
    EXPECT_EQ(mEvents.all(), std::vector<std::string>{"checkActiveApp null"});
    EXPECT_FALSE(mController->timerThreadStarted());
}

TEST_F(AppControllerTest, RepeatedClientsChangedStartsExactlyOneRenderThread) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    // Created before ping(), so that the notification posted by the first ping is counted too.
    PostCounter clientsChanged(mCenter, "ClientsChanged");
    ping();  // the first ping posts "ClientsChanged"
    mCenter.post("ClientsChanged");
    mCenter.post("ClientsChanged");
    std::thread([this] { mCenter.post("ClientsChanged"); }).join();
    // Waits for the render thread to finish, so the post that follows tests a different case from
    // the earlier ones: a thread that has already ended must not be started again.
    ASSERT_TRUE(runUntil([this] { return renderThreadDone(); }));
    mCenter.post("ClientsChanged");
    drain();

    EXPECT_EQ(mEvents.count("make GL context"), 1u);
    EXPECT_EQ(mEvents.count("make renderer"), 1u);
    EXPECT_EQ(mEvents.count("renderer timerThreadLoop"), 1u);
    EXPECT_EQ(logCount("setupRenderer"), 1u);
    // One from the ping, two posted here, one from the other thread and one after the render
    // thread ended make 5. It is a lower bound, because the agent may post more itself. The log
    // count is therefore compared with the counter and not with 5.
    EXPECT_GE(clientsChanged.count(), 5u);
    EXPECT_EQ(logCount("AppController ClientsChanged"), clientsChanged.count());

    // The set-up, in order, from the context to the render loop.
    const std::vector<std::string> expected = {
        "make GL context",      "make renderer",        "startupCamera",         "renderer setFrameSender",
        "renderer setContext",  "renderer initMe 640x480", "observeRenderer",    "setMode 0",
        "setMode 1",            "hideShowErrorMessage", "restoreWindowPosition", "renderer clientsChanged",
        "renderer timerThreadLoop"};
    // Keeps the events named in expected, in their recorded order and with repeats. Unrelated
    // events are ignored, but a step that is repeated, absent or out of place still breaks the
    // equality.
    std::vector<std::string> setup;
    for (const std::string& e : mEvents.all())
        if (std::find(expected.begin(), expected.end(), e) != expected.end()) setup.push_back(e);
    EXPECT_EQ(setup, expected);
}

// One choice of camera and whether the set-up must ask for it to start. An empty optional means
// nothing is selected. In the row with both values set, the frame sharing source wins and nothing
// is posted.
struct CameraRow {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> sluice;
    bool posted;
};
void PrintTo(const CameraRow& row, std::ostream* out) { *out << row.name; }

class StartCamera : public AppControllerTest, public ::testing::WithParamInterface<CameraRow> {};

TEST_P(StartCamera, PostedForASelectedDeviceWithoutAFrameSharingSource) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    // Changed after launch() and before the first client, because the choice is read in the
    // renderer set-up that the first client triggers.
    mCamera->device = GetParam().device;
    mCamera->sluice = GetParam().sluice;
    PostCounter startCamera(mCenter, "StartCameraUpNow");
    ASSERT_TRUE(firstClient());
    // An ASSERT, because infos()[0] below needs an entry. Dereferencing device is valid for the
    // same reason: the row that expects a post has a device.
    ASSERT_EQ(startCamera.count(), GetParam().posted ? 1u : 0u);
    if (GetParam().posted) {
        const foundation::Value info = startCamera.infos()[0];
        EXPECT_EQ(info["device"], foundation::Value(*GetParam().device));
        EXPECT_EQ(info["width"].toInteger(), 640);
        EXPECT_EQ(info["height"].toInteger(), 480);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, StartCamera,
    ::testing::Values(CameraRow{"Device", "cam-1", std::nullopt, true},
                      CameraRow{"NoDevice", std::nullopt, std::nullopt, false},
                      CameraRow{"FrameSharingSource", "cam-1", std::string("Other App"), false}),
    [](const ::testing::TestParamInfo<CameraRow>& info) { return std::string(info.param.name); });

// One case of the stored pane. An empty lastModeChoice leaves the key unset, which differs from a
// stored 0: unset gives "setMode 0" and "setMode 1", while 0 gives "setMode 0" alone.
struct ModeRow {
    const char* name;
    std::optional<int> lastModeChoice;
    bool errorPending;
    std::vector<std::string> modes;
    bool errorShown;
};
void PrintTo(const ModeRow& row, std::ostream* out) { *out << row.name; }

class FinishSetup : public AppControllerTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(FinishSetup, SetsThePanesFromLastModeChoice) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    const ModeRow& row = GetParam();
    if (row.lastModeChoice) mDefaults->setInteger("LastModeChoice", *row.lastModeChoice);
    launch();
    // The flag has to be set before the first client, since the set-up looks at it when it chooses
    // the pane and schedules the message.
    mController->setShowError(row.errorPending);
    ASSERT_TRUE(firstClient());

    std::vector<std::string> modes;
    for (const std::string& e : mEvents.all())
        if (e.starts_with("setMode")) modes.push_back(e);
    EXPECT_EQ(modes, row.modes);
    EXPECT_EQ(mEvents.count("hideShowErrorMessage"), 1u);
    // The set-up reads the flag but leaves it as it was.
    EXPECT_EQ(mController->showError(), row.errorPending);

    // A pending error shows 0.1 s later, and only with a stored pane.
    advance(99ms);
    EXPECT_EQ(mEvents.count("showErrorMessage"), 0u);
    advance(1ms);
    EXPECT_EQ(mEvents.count("showErrorMessage"), row.errorShown ? 1u : 0u);
    // Another full second shows that the message is shown once and does not repeat.
    advance(1s);
    EXPECT_EQ(mEvents.count("showErrorMessage"), row.errorShown ? 1u : 0u);
}

// With 2 stored and an error pending, the set-up calls "setMode 0", then "setMode 2" with the
// error noted, and the message appears at 99 + 1 = 100 ms. With nothing stored, the second call
// still notes the error but no message follows. A stored 0 has no second call, yet its message is
// shown.
INSTANTIATE_TEST_SUITE_P(
    Table, FinishSetup,
    ::testing::Values(ModeRow{"Absent", std::nullopt, false, {"setMode 0", "setMode 1"}, false},
                      ModeRow{"AbsentWithError", std::nullopt, true, {"setMode 0", "setMode 1 (error pending)"}, false},
                      ModeRow{"Zero", 0, false, {"setMode 0"}, false},
                      ModeRow{"ZeroWithError", 0, true, {"setMode 0"}, true},
                      ModeRow{"Two", 2, false, {"setMode 0", "setMode 2"}, false},
                      ModeRow{"TwoWithError", 2, true, {"setMode 0", "setMode 2 (error pending)"}, true}),
    [](const ::testing::TestParamInfo<ModeRow>& info) { return std::string(info.param.name); });

// A way for the renderer set-up to fail and the log line it must leave.
struct FailureRow {
    const char* name;
    RendererSetup setup;
    const char* line;
};
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class SetupFailure : public AppControllerTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SetupFailure, EndsTheAgentOneSecondLaterWithAFailureStatus) {
    mSetup = GetParam().setup;
    // The order of the two conditions matters: the row without a GL context does not reach the GL
    // check, so it also runs on machines that have no OpenGL.
    if (mSetup != RendererSetup::NoGLContext && skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    // firstClient() must succeed here too: it reports that the set-up attempt has ended, not that
    // a renderer came out of it.
    ASSERT_TRUE(firstClient());
    EXPECT_EQ(logCount(GetParam().line), 1u);
    EXPECT_EQ(mEvents.count("renderer timerThreadLoop"), 0u);

    // The exit is recorded as an event, so the test outlives it. 999 ms must not be enough and 999
    // + 1 = 1000 ms must be.
    advance(999ms);
    EXPECT_EQ(mEvents.count("exit 1"), 0u);
    advance(1ms);
    EXPECT_EQ(mEvents.count("exit 1"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SetupFailure,
    ::testing::Values(FailureRow{"NoGLContext", RendererSetup::NoGLContext, "Cannot create OpenGL context"},
                      FailureRow{"RendererFails", RendererSetup::RendererFails, "Cannot create QCRenderer"}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

TEST_F(AppControllerTest, WithoutARendererInTheBuildTheAgentStaysUpAndAnswers) {
    mSetup = RendererSetup::NotAvailable;
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    ASSERT_TRUE(firstClient());
    EXPECT_EQ(logCount(kNotAvailable), 1u);
    // Ten times the delay after which the other set-up failures end the agent, so a late exit
    // would be seen.
    advance(10s);
    for (const std::string& e : mEvents.all()) EXPECT_FALSE(e.starts_with("exit")) << e;
    // A further notification must not try the set-up again, so the context count stays at 1.
    mCenter.post("ClientsChanged");
    drain();
    EXPECT_EQ(mEvents.count("make GL context"), 1u);
    EXPECT_FALSE(mController->frameSender()->getAvailableFormats(std::string("com.example.Other")).empty());
}

// ---- Clients arrive and leave ----

TEST_F(AppControllerTest, ClientsArrivingAndLeavingReachTheLinksNowAndQueued) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    ASSERT_TRUE(firstClient());
    // Runs what the first client left queued, so that it does not show up among the events of step
    // 0.
    drain();
    FakeRenderer& renderer = *mRenderer.load();

    // One change of the client state. The events in now must be recorded by the time post()
    // returns, and those in queued after the main loop has been drained.
    struct Step {
        bool clients;
        std::vector<std::string> now;
        std::vector<std::string> queued;
    };
    const std::vector<Step> steps = {
        {true,
         {"currentSettings", "doSetup", "navigatorNeedsDisplay", "startZoomSpinner", "restoreSettings _CurrentSettings_"},
         {"setupPresetMenu", "restoreSettings _CurrentSettings_", "showOrHideOurWindows 1", "saveWindowPosition"}},
        {false, {"doUnsetup"}, {"showOrHideOurWindows 1", "saveWindowPosition"}},
        // The settings as they were at the first client are kept: no second read.
        {true,
         {"doSetup", "navigatorNeedsDisplay", "startZoomSpinner", "restoreSettings _CurrentSettings_"},
         {"restoreSettings _CurrentSettings_", "showOrHideOurWindows 1", "saveWindowPosition"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        mEvents.clear();
        // Set before the post, because the notification is posted without the state and the
        // controller has to ask the renderer for it.
        renderer.clients = steps[i].clients;
        mCenter.post("LumivoHaveClientsChanged");
        EXPECT_EQ(mEvents.all(), steps[i].now);
        // Separates the two phases: what is recorded after this comes from the queued work alone.
        mEvents.clear();
        drain();
        EXPECT_EQ(mEvents.all(), steps[i].queued);
    }
    // One for each of the two steps in which clients arrive. The set-up for the first client adds
    // none, and neither does the step in which they leave.
    EXPECT_EQ(logCount("videoWillStart:Starting zoom spinner"), 2u);
}

// ---- Video start and stop ----

struct RemoteRow {
    const char* name;
    // An empty value leaves "UseRemote" unset, which must behave like false: the remote is not
    // started.
    std::optional<bool> useRemote;
    std::size_t remoteStarts;
};
void PrintTo(const RemoteRow& row, std::ostream* out) { *out << row.name; }

class VideoStartStop : public AppControllerTest, public ::testing::WithParamInterface<RemoteRow> {};

TEST_P(VideoStartStop, FollowsTheRendersNotifications) {
    if (GetParam().useRemote) mDefaults->setBool("UseRemote", *GetParam().useRemote);
    launch();
    mEvents.clear();

    // Posted on the render thread.
    std::thread([this] { mCenter.post("LumivoVideoDidStart"); }).join();
    // True before the main loop is drained, so the running flag is set on the posting thread,
    // while the spinner and the remote wait for the main thread.
    EXPECT_TRUE(mController->isRunning());
    EXPECT_EQ(logCount("videoDidStart"), 1u);
    EXPECT_EQ(logCount("setIsRunning: 1"), 1u);
    EXPECT_TRUE(mEvents.all().empty()) << "the visible steps wait for the main thread";
    drain();
    EXPECT_EQ(mEvents.count("stopZoomSpinner"), 1u);
    EXPECT_EQ(mEvents.count("remote start"), GetParam().remoteStarts);
    EXPECT_EQ(logCount("startRunningMainThread: stopping zoom spinner"), 1u);
    // The hardware settings are read 3 s after the queued start: not at 2999 ms, but at 2999 + 1 =
    // 3000 ms.
    advance(2999ms);
    EXPECT_EQ(mEvents.count("grabLatestHardwareSettings"), 0u);
    advance(1ms);
    EXPECT_EQ(mEvents.count("grabLatestHardwareSettings"), 1u);

    mEvents.clear();
    mCenter.post("LumivoVideoWillStop");
    // Checked without a drain(): stopping saves the settings before post() returns, unlike the
    // visible steps of a start.
    EXPECT_EQ(mEvents.all(), std::vector<std::string>{"saveCurrentSettings"});
    EXPECT_FALSE(mController->isRunning());
    EXPECT_EQ(logCount("setIsRunning: 0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Remote, VideoStartStop,
                         ::testing::Values(RemoteRow{"UseRemote", true, 1}, RemoteRow{"RemoteOff", false, 0},
                                           RemoteRow{"RemoteAbsent", std::nullopt, 0}),
                         [](const ::testing::TestParamInfo<RemoteRow>& info) { return std::string(info.param.name); });

// ---- Sleep and wake ----

struct PowerRow {
    const char* name;
    sys::PowerMessage message;
    const char* logLine;      // null: none
    const char* posted;       // null: none
    // The state after the message. "Other" expects true because the test puts the agent to sleep
    // first and an unrelated message must leave that unchanged.
    bool goingToSleep;
    std::size_t refreshes;    // camera list refreshes 0.5 s later
};
void PrintTo(const PowerRow& row, std::ostream* out) { *out << row.name; }

class PowerMessages : public AppControllerTest, public ::testing::WithParamInterface<PowerRow> {};

TEST_P(PowerMessages, EachIsHandledAndAcknowledged) {
    const PowerRow& row = GetParam();
    launch();
    ASSERT_NE(mPower, nullptr);
    PostCounter sleeps(mCenter, "LumivoGoingToSleep");
    PostCounter wakes(mCenter, "LumivoGoingToWake");
    mPower->send(sys::PowerMessage::WillSleep);  // asleep first, so a wake has something to undo
    mEvents.clear();
    // The preparatory WillSleep has already been counted, so it is subtracted below and the check
    // covers the row's own message alone.
    const std::size_t sleepsBefore = sleeps.count();

    mPower->send(row.message);
    // Both messages must be acknowledged in the order sent, including the one that the controller
    // otherwise ignores.
    EXPECT_EQ(mPower->acknowledged(), (std::vector<sys::PowerMessage>{sys::PowerMessage::WillSleep, row.message}));
    EXPECT_EQ(mController->goingToSleepNow(), row.goingToSleep);
    // The null check is required, as building a std::string from a null pointer is undefined. A
    // row that posts nothing then expects 0 for both notifications.
    const std::string posted = row.posted ? row.posted : "";
    EXPECT_EQ(sleeps.count() - sleepsBefore, posted == "LumivoGoingToSleep" ? 1u : 0u);
    EXPECT_EQ(wakes.count(), posted == "LumivoGoingToWake" ? 1u : 0u);
    if (row.logLine) {
        // The log also holds the line from the preparatory WillSleep, so the sleep row finds 1 + 1
        // = 2 lines and the wake row finds 1.
        EXPECT_EQ(logCount(row.logLine), row.message == sys::PowerMessage::WillSleep ? 2u : 1u);
    }

    // The camera list is refreshed 500 ms after a wake and not earlier. The other two rows expect
    // no refresh at that time either.
    advance(499ms);
    EXPECT_EQ(mEvents.count("refreshDevices"), 0u);
    advance(1ms);
    EXPECT_EQ(mEvents.count("refreshDevices"), row.refreshes);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PowerMessages,
    ::testing::Values(PowerRow{"Sleep", sys::PowerMessage::WillSleep, "goingToSleep", "LumivoGoingToSleep", true, 0},
                      PowerRow{"Wake", sys::PowerMessage::HasPoweredOn, "goingToWake", "LumivoGoingToWake", false, 1},
                      PowerRow{"Other", sys::PowerMessage::Other, nullptr, nullptr, true, 0}),
    [](const ::testing::TestParamInfo<PowerRow>& info) { return std::string(info.param.name); });

// ---- Distributed notifications, on a session bus of the test's own ----

// The bus comes first: it must be running before the fixture points the
// environment at it.
struct BusHolder {
    // Must stay above bus, whose initialiser uses its path. Members are built in this order and
    // destroyed in reverse, so the directory object also outlives the bus.
    TempDir busDir;
    PrivateBus bus{busDir.path()};
};

// Bases are constructed in the order listed, so BusHolder has to come first: the constructor
// passes bus.address() to AppControllerTest. Destruction is in reverse, so the bus outlives the
// fixture that uses it.
class AppControllerDbus : private BusHolder, public AppControllerTest {
protected:
    AppControllerDbus() : AppControllerTest(bus.address()) {}
    void SetUp() override {
        // Skipping in SetUp() keeps the test body from running, and so does a failed ASSERT below,
        // so no test waits for notifications that cannot arrive.
        if (!bus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        ASSERT_TRUE(distributedCenter().postsAreDelivered());
    }
};

TEST_F(AppControllerDbus, VideoStartPostsLumivoActuallyVideoStarted) {
    launch();
    // Declared before the observation, and so destroyed after it, because the callback holds a
    // reference to this counter.
    std::atomic<int> seen{0};
    ipc::DistributedObservation observation = distributedCenter().addObserver(
        "LumivoActuallyVideoStarted", [&](const ipc::DistributedNotification&) { ++seen; }, mMainLoop);
    mCenter.post("LumivoVideoDidStart");
    // The notification travels over the bus, so it has to be waited for while the main loop runs
    // and cannot be checked straight after the post.
    ASSERT_TRUE(runUntil([&] { return seen.load() == 1; }));
}

TEST_F(AppControllerDbus, PopWindowOpensTheWindowOnlyWhenMinimisedToTheMenuBar) {
    for (bool minimised : {false, true}) {
        SCOPED_TRACE(minimised ? "minimised" : "not minimised");
        mDefaults->setBool("MainWindowMinimizedDemo", minimised);
        // Destroys the controller of the previous pass before launch() makes the next one, which
        // then starts with the new setting.
        mController.reset();
        launch();
        mEvents.clear();
        // Counted just before the post, so that a line from the first pass cannot satisfy the wait
        // in the second.
        const std::size_t before = logCount("externalPopWindow:");
        distributedCenter().post("LumivoPopWindow");
        // The log line is expected in both passes. It proves that the request arrived, which gives
        // the count of 0 for "openButton" a meaning when the window is not minimised.
        ASSERT_TRUE(runUntil([&] { return logCount("externalPopWindow:") == before + 1; }));
        EXPECT_EQ(mEvents.count("openButton"), minimised ? 1u : 0u);
    }
}

TEST_F(AppControllerDbus, SaveAndRefreshRequestsReachSettingsPersistence) {
    launch();
    mEvents.clear();
    distributedCenter().post("LumivoSaveThePrefs");
    distributedCenter().post("LumivoRefreshFromPrefs");
    ASSERT_TRUE(runUntil([&] { return mEvents.all().size() == 2; }));
    // Also checks that the two requests are handled in the order in which they were posted.
    EXPECT_EQ(mEvents.all(), (std::vector<std::string>{"saveThePrefs", "refreshFromPrefs"}));
}

}  // namespace
