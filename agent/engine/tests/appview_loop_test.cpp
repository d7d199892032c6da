// The render object on the virtual clock: the quarter-turn table, frame
// pacing, parking, the client state change and the stop road with its 15 s
// shutdown, the picker hold, size requests, capability flags and
// framebuffer failures. GL runs for real (llvmpipe); the frame server, the
// frame-sharing server and the loop's waits are fakes the test steps.
#include <cmath>
#include <limits>

#include "AppViewFixture.h"
#include "engine/Locks.h"
#include "engine/LumivoFrameSender.h"
#include "graph/PatchRegistry.h"

namespace appviewtest {
namespace {

using foundation::Value;
using Waits = std::vector<StepWaits::Wait>;

// The cast comes before the division: 1s / 30 in whole seconds would be 0.
constexpr foundation::Duration kFrame = std::chrono::duration_cast<foundation::Duration>(1s) / 30;

std::string plist(const std::string& rootEntries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + rootEntries +
           "</dict></plist>\n";
}

// Four Boolean inputs passed through to the capture patch's capability outputs.
std::string capabilityComposition() {
    // The order fixes which input drives which capability: f0 exposure lock, f1 focus, f2
    // exposure, f3 white balance. The tests below rely on it.
    const char* keys[] = {"outputDeviceSupportsExposureLock", "outputDeviceSupportsFocus",
                          "outputDeviceSupportsExposure", "outputDeviceSupportsWhiteBalance"};
    std::string inputs, outputs, nodes;
    // Each round adds one complete path: input fN feeds the Splitter node fN, whose output is
    // published under keys[N]. A value set on fN thus shows as a capability once the composition
    // has run, and not before.
    for (int i = 0; i < 4; ++i) {
        const std::string n = "f" + std::to_string(i);
        inputs += "<dict><key>key</key><string>" + n +
                  "</string><key>type</key><string>Boolean</string>"
                  "<key>connect</key><string>" +
                  n + ".input</string></dict>";
        outputs += "<dict><key>key</key><string>" + std::string(keys[i]) +
                   "</string><key>type</key><string>Boolean</string><key>from</key><string>" + n +
                   ".output</string></dict>";
        nodes += "<dict><key>id</key><string>" + n +
                 "</string><key>class</key><string>Splitter</string>"
                 "<key>settings</key><dict><key>type</key><string>Boolean</string></dict></dict>";
    }
    return plist("<key>inputs</key><array>" + inputs +
                 "<dict><key>key</key><string>Rotation</string><key>type</key><string>Number</string></dict>"
                 "</array><key>outputs</key><array>" +
                 outputs + "</array><key>nodes</key><array>" + nodes + "</array>");
}

// A patch that takes virtual time when it runs, as a slow frame does.
foundation::VirtualClock* gStallClock = nullptr;
// The stall and its clock are globals because the registry's factory builds the patch without
// arguments. A null clock switches the stall off, whatever length is left here.
foundation::Duration gStall{};

class StallPatch final : public graph::Patch {
public:
    StallPatch() : Patch(graph::ExecutionMode::Consumer) {}
    bool execute(graph::ExecutionContext&, double, const Value&) override {
        // Moving the clock in the middle of the frame makes the loop measure this frame as having
        // taken gStall.
        if (gStallClock && gStall > foundation::Duration::zero()) gStallClock->advance(gStall);
        return true;
    }
};

std::string stallComposition() {
    // A static local, so the class is registered once per process however many tests ask for this
    // composition; later calls check the remembered result.
    static const bool registered =
        graph::PatchRegistry::registerClass("AppViewTestStall", [] { return std::make_unique<StallPatch>(); }).ok();
    EXPECT_TRUE(registered);
    return plist(
        "<key>nodes</key><array><dict><key>id</key><string>stall</string><key>class</key>"
        "<string>AppViewTestStall</string></dict></array>");
}

// Records the render object's calls; clearPictures also posts, so its
// place among the stop road's notifications shows.
class FakeIntercept final : public AppView::Intercept {
public:
    explicit FakeIntercept(foundation::NotificationCenter& center) : mCenter(center) {}
    bool pickerHoldsPicture() override { return holds; }
    void interceptPass(double t) override { passes.push_back(t); }
    void clearPictures() override {
        ++clears;
        // The recorder sees this post among the real notifications, which lets a test check the
        // order as well as the number of clearings.
        mCenter.post("test.picturesCleared");
    }

    void pickerWindowDidBecomeKey() override { calls.push_back("picker key"); }
    void pickerWindowDidResignKey() override { calls.push_back("picker resign"); }
    void zoomWindowDidBecomeKey() override { calls.push_back("zoom key"); }
    void zoomWindowDidResignKey() override { calls.push_back("zoom resign"); }
    void setFlipped(bool flipped) override { calls.push_back(flipped ? "flipped" : "not flipped"); }

    bool holds = false;
    std::vector<double> passes;
    int clears = 0;
    std::vector<std::string> calls;

private:
    foundation::NotificationCenter& mCenter;
};

// Removes every occurrence of one name and keeps the order of the rest. The tests use it to leave
// out "ClientsChanged", which they post themselves as the trigger.
std::vector<std::string> without(const std::vector<std::string>& names, const std::string& dropped) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (n != dropped) out.push_back(n);
    return out;
}

// The texture's pixels as 0xAARRGGBB, bottom row first.
std::vector<std::uint32_t> texturePixels(const AppView& view) {
    const int w = int(view.textureSize().width), h = int(view.textureSize().height);
    std::vector<std::uint32_t> out(std::size_t(w) * std::size_t(h));
    glBindTexture(GL_TEXTURE_RECTANGLE, view.textureName());
    glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    return out;
}

TEST(AppViewQuarterTurn, TableOfRotations) {
    struct Case {
        float rotation;
        int angle;
        bool scaled;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Below 45 degrees nothing turns, and each quarter starts at its lower bound: 134.9 is still
    // 90, 135 is already 180. The scaling starts a degree later than the turn, so 45.9 is turned
    // but not scaled and 46 is both. Angles are not wrapped: -270 and 450 give 0, not 90. NaN and
    // values far too large for an int must give 0 as well.
    const Case cases[] = {
        {0, 0, false},     {44.9f, 0, false},  {45, 90, false},    {45.9f, 90, false}, {46, 90, true},
        {90, 90, true},    {134.9f, 90, true}, {135, 180, false},  {180, 180, false},  {224.9f, 180, false},
        {225, 270, false}, {226, 270, true},   {270, 270, true},   {314, 270, true},   {315, 0, false},
        {359, 0, false},   {-90, 0, false},    {-0.5f, 0, false},  {-270, 0, false},   {450, 0, false},
        {nan, 0, false},   {1e20f, 0, false},  {-1e20f, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        const AppView::QuarterTurn turn = AppView::quarterTurn(c.rotation);
        EXPECT_EQ(turn.angle, c.angle);
        EXPECT_EQ(turn.scaled, c.scaled);
    }
    // Turned on its side the picture is scaled by w / h, in the first
    // partner edition by h / w.
    EXPECT_FLOAT_EQ(AppView::quarterTurnScale(640, 480, false), 4.0f / 3.0f);
    // The inverse ratio: 480 / 640 is 0.75, where the line above has 640 / 480.
    EXPECT_FLOAT_EQ(AppView::quarterTurnScale(640, 480, true), 0.75f);
    EXPECT_FLOAT_EQ(AppView::quarterTurnScale(1280, 720, false), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(AppView::quarterTurnScale(1280, 720, true), 0.5625f);
}

TEST_F(AppViewTest, InitMeSetsUpTheServerTheDefaultsAndTheFirstSize) {
    AppView& view = makeView(rootCompositionPath(), {640.9, 480.2});
    EXPECT_EQ(mSharingName, "LumivoAgent");
    EXPECT_EQ(mSharingOptions["uuid"], Value("LumivoSluiceServer"));
    EXPECT_EQ(mFrameServer.sluiceStarted, (std::vector<std::string>{"4321"}));
    EXPECT_TRUE(mDefaults->boolForKey("QCDisableCaching"));
    // The composition's inputs get whole pixels, cut off rather than rounded: 640.9 becomes 640.
    // The log lines keep the size as it was requested.
    EXPECT_EQ(view.valueForInputKey("targetWidth").value(), Value(640));
    EXPECT_EQ(view.valueForInputKey("targetHeight").value(), Value(480));
    EXPECT_EQ(mLog.count("setFormatSize: {640.9, 480.2}"), 1u);
    EXPECT_FALSE(view.haveClients());
    EXPECT_EQ(view.textureName(), 0u);  // built by the first frame

    // The first frame builds the texture and publishes it, even though there are no clients yet.
    view.update();
    EXPECT_EQ(mLog.count("created new texture/FBO with size: {640.9, 480.2}"), 1u);
    ASSERT_EQ(mPublishes->size(), 1u);
    const auto& p = mPublishes->back();
    EXPECT_EQ(p.texture, view.textureName());
    EXPECT_EQ(p.target, GLenum(0x84F5));
    EXPECT_EQ(p.region.x, 0);
    EXPECT_EQ(p.region.y, 0);
    EXPECT_EQ(p.region.width, 640);
    EXPECT_EQ(p.region.height, 480);
    EXPECT_EQ(p.dimensions.width, 640);
    EXPECT_EQ(p.dimensions.height, 480);
    EXPECT_EQ(p.flip, sharing::Flip::Vertical);
}

// Drives one frame per case with a patch that uses up virtual time, then checks both the wait the
// loop asked for and the time the whole turn took.
TEST_F(AppViewTest, EachFrameWaitsAThirtiethOfASecondLessWhatItTook) {
    AppView& view = makeView(writeFile("stall.qtz", stallComposition()));
    *mSharingClients = true;  // the composition runs
    setClients(true);
    view.startRenderLoop();
    gStallClock = &mClock;

    struct Case {
        foundation::Duration stall;
        foundation::Duration wait;
    };
    // The last wait is negative: 33.3 ms less 50 ms is about -16.7 ms. The loop hands it on as it
    // is, and the turn then takes just the 50 ms of the frame.
    const Case cases[] = {{0ms, kFrame}, {10ms, kFrame - 10ms}, {33ms, kFrame - 33ms}, {50ms, kFrame - 50ms}};
    for (const Case& c : cases) {
        gStall = c.stall;
        // Cleared for each case, so that the single wait checked below belongs to this frame.
        mWaits->clear();
        const foundation::TimePoint before = mClock.now();
        turn();
        ASSERT_EQ(mWaits->size(), 1u);
        EXPECT_FALSE(mWaits->back().park);
        EXPECT_EQ(mWaits->back().length, c.wait);
        // A slow frame is followed at once by the next one; a fast one at 1/30 s.
        EXPECT_EQ(mClock.now() - before, std::max(kFrame, c.stall));
    }
    // The global would otherwise go on pointing at this fixture's clock after the test, and
    // another test runs the same stall composition.
    gStallClock = nullptr;
}

// Follows one client from arrival to termination: the extra frames asked for on each change, the
// order of the notifications on departure, the park and the timer.
TEST_F(AppViewTest, StopRoadTwoExtraFramesThenParkStopCameraAndTerminateAt15s) {
    FakeIntercept intercept(mCenter);
    AppView& view = makeView();
    view.setIntercept(&intercept);
    *mSharingClients = true;

    // Clients arrive (the controller's first call, then the frame server's notices).
    mFrameServer.clients = true;
    // Called directly here, with the frame server's state already set; later changes in this test
    // go through setClients. The change itself is carried out on the main loop, hence the drain.
    view.clientsChanged();
    drainMain();
    EXPECT_TRUE(view.haveClients());
    EXPECT_TRUE(view.loading());
    EXPECT_TRUE(view.valueForInputKey("inputEnabled").value().toBool());
    EXPECT_EQ(view.extraUpdatesPending(), 1);
    EXPECT_EQ(mRecorder.count("LumivoHaveClientsChanged"), 1u);
    EXPECT_EQ(mLog.count("AppRenderer clientsChangedOnMain clients: 1"), 1u);

    view.startRenderLoop();
    for (int i = 0; i < 5; ++i) turn();
    // The first of the five turns used up the extra frame; the others ran because there are
    // clients.
    EXPECT_EQ(view.extraUpdatesPending(), 0);
    EXPECT_EQ(mPublishes->size(), 5u);
    for (const auto& w : *mWaits) EXPECT_FALSE(w.park);

    // The last client leaves.
    mRecorder.clear();
    mWaits->clear();
    setClients(false);
    EXPECT_FALSE(view.haveClients());
    EXPECT_FALSE(view.loading());
    EXPECT_FALSE(view.valueForInputKey("inputEnabled").value().toBool());
    EXPECT_EQ(view.extraUpdatesPending(), 2);
    EXPECT_EQ(intercept.clears, 1);
    // The order is part of the check: the stop is announced before the pictures are cleared, and
    // the movie and the camera stop only after the client change was posted.
    EXPECT_EQ(without(mRecorder.names(), "ClientsChanged"),
              (std::vector<std::string>{"LumivoVideoWillStop", "test.picturesCleared", "LumivoHaveClientsChanged",
                                        "StopPlayingMovie", "StopCamera"}));
    EXPECT_TRUE(view.shutdownTimerPending());
    EXPECT_EQ(mLog.count("startShutdownTimer: 0"), 1u);
    // Taken before the turns below, since they move the clock too and the 15 s count from the
    // departure.
    const foundation::TimePoint leftAt = mClock.now();

    // Two extra frames at the 1/30 s pace, one more frame, then the park.
    const std::size_t published = mPublishes->size();
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_EQ(mPublishes->size(), published + 3);
    // Three turns but four waits: the third turn still ends its frame with a normal wait and then
    // goes on into the park.
    ASSERT_EQ(mWaits->size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE((*mWaits)[std::size_t(i)].park) << i;
        EXPECT_EQ((*mWaits)[std::size_t(i)].length, kFrame) << i;
    }
    EXPECT_TRUE((*mWaits)[3].park);
    EXPECT_EQ((*mWaits)[3].condition, 1);
    EXPECT_EQ(view.extraUpdatesPending(), 0);
    EXPECT_EQ(mLog.count("doing mExtraUpdate"), 3u);  // the arrival's and the departure's two

    // 15 s after the departure the agent terminates, once.
    advance(15s - (mClock.now() - leftAt) - 1ms);
    EXPECT_EQ(mTerminations, 0);
    advance(1ms);
    EXPECT_EQ(mTerminations, 1);
    EXPECT_EQ(mLog.count("terminating due to inactivity"), 1u);
    EXPECT_FALSE(view.shutdownTimerPending());
    // Another minute shows that the timer fires once and does not start itself again.
    advance(60s);
    EXPECT_EQ(mTerminations, 1);
}

TEST_F(AppViewTest, ClientsReturningWithinTheTimeOutCancelTheShutdown) {
    AppView& view = makeView();
    setClients(true);
    view.startRenderLoop();
    turn();
    setClients(false);
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_TRUE(mWaits->back().park);

    // Together with the three frames since the departure this is about 14.1 s, so the timer is
    // still running when the clients return.
    advance(14s);
    setClients(true);
    EXPECT_FALSE(view.shutdownTimerPending());
    EXPECT_EQ(mLog.count("cancelShutdownTimer"), 1u);
    EXPECT_TRUE(view.valueForInputKey("inputEnabled").value().toBool());
    // Well past the old deadline, so a timer that was only hidden and not cancelled would
    // terminate here.
    advance(60s);
    EXPECT_EQ(mTerminations, 0);

    // The loop runs again at full rate.
    mWaits->clear();
    for (int i = 0; i < 3; ++i) turn();
    for (const auto& w : *mWaits) EXPECT_FALSE(w.park);
}

// Runs the same departure twice: first with the NeverTerminate default set, so that no timer
// starts, then with the default off and the notification stopping a running timer.
TEST_F(AppViewTest, NeverTerminateAndDontTerminateLumivoKeepTheAgent) {
    for (const bool byDefault : {true, false}) {
        SCOPED_TRACE(byDefault ? "NeverTerminate" : "DontTerminateLumivo");
        mTerminations = 0;
        mLog.clear();
        // Written on both passes, so the second one turns off what the first one set.
        mDefaults->setBool("NeverTerminate", byDefault);
        AppView& view = makeView();
        setClients(true);
        setClients(false);
        if (!byDefault) {
            EXPECT_TRUE(view.shutdownTimerPending());
            advance(5s);
            mCenter.post("DontTerminateLumivo");
            EXPECT_EQ(mLog.count("got stopShutdownTimer notification"), 1u);
            EXPECT_FALSE(view.shutdownTimerPending());
        }
        // Checked on both passes; with the default set this is the proof that the departure
        // started no timer at all.
        EXPECT_FALSE(view.shutdownTimerPending());
        advance(60s);
        // Clients come and go again: still no shutdown, and the log says why.
        setClients(true);
        setClients(false);
        advance(60s);
        EXPECT_EQ(mTerminations, 0);
        // The logged number is 1 when the agent must stay. With the default set that holds for
        // both departures; with the notification only for the second, as the first came before it.
        EXPECT_EQ(mLog.count("startShutdownTimer: 1"), byDefault ? 2u : 1u);
        mView.reset();
    }
}

TEST_F(AppViewTest, TheSameClientStateTwicePostsNothing) {
    AppView& view = makeView();
    setClients(true);
    // The arrival has already asked for extra frames, so the test compares with this count and not
    // with zero.
    const int extra = view.extraUpdatesPending();
    mRecorder.clear();
    mLog.clear();
    mFrameServer.clients = true;
    mCenter.post("ClientsChanged");
    drainMain();
    EXPECT_EQ(without(mRecorder.names(), "ClientsChanged"), std::vector<std::string>{});
    EXPECT_EQ(view.extraUpdatesPending(), extra);
    // The input is written again even though the state is the same; only the notifications and the
    // extra frames are left out.
    EXPECT_EQ(mLog.count("AppRenderer clientsChangedOnMain setting inputEnabled to 1"), 1u);
    EXPECT_EQ(mLog.count("setting mExtraUpdate"), 0u);
}

TEST_F(AppViewTest, WithoutFrameSharingClientsTheFrameIsTransparentBlackAndTheCompositionDoesNotRun) {
    AppView& view = makeView(writeFile("caps.qtz", capabilityComposition()));
    setClients(true);
    // f1 drives the focus output, so haveFocus() tells whether the composition ran. The value
    // stays set and takes effect in the second update, once there is a sharing client.
    view.setValueForInputKey(Value(true), "f1");
    view.update();
    for (std::uint32_t p : texturePixels(view)) ASSERT_EQ(p, 0u);
    // Not run: its outputs did not move, so no capability changed.
    EXPECT_FALSE(view.haveFocus());
    EXPECT_EQ(mRecorder.count("LumivoCameraFeaturesChanged"), 0u);
    EXPECT_EQ(mPublishes->size(), 1u);  // published all the same

    *mSharingClients = true;
    view.update();
    EXPECT_TRUE(view.haveFocus());
    // The root composition draws an opaque picture.
    AppView& root = makeView();
    root.update();
    // Only the alpha byte is checked; the colours depend on what the root composition draws.
    for (std::uint32_t p : texturePixels(root)) ASSERT_EQ(p >> 24, 0xFFu);
}

TEST_F(AppViewTest, CapabilityChangesAreAnnouncedOnePostPerFlag) {
    AppView& view = makeView(writeFile("caps.qtz", capabilityComposition()));
    *mSharingClients = true;
    // The outputs start out false, as the flags do, so the first frame has nothing to announce.
    view.update();
    EXPECT_EQ(mRecorder.count("LumivoCameraFeaturesChanged"), 0u);

    view.setValueForInputKey(Value(true), "f0");
    view.setValueForInputKey(Value(true), "f3");
    view.update();
    EXPECT_TRUE(view.haveExposureLock());
    EXPECT_FALSE(view.haveFocus());
    EXPECT_FALSE(view.haveExposure());
    EXPECT_TRUE(view.haveWB());
    // Two flags changed in one frame and each made its own post; they are not merged.
    EXPECT_EQ(mRecorder.count("LumivoCameraFeaturesChanged"), 2u);
    EXPECT_EQ(mLog.count("mHaveExposureLock: 1"), 1u);
    EXPECT_EQ(mLog.count("mHaveWB: 1"), 1u);

    view.update();  // nothing changed
    EXPECT_EQ(mRecorder.count("LumivoCameraFeaturesChanged"), 2u);
    // Losing a capability is announced like gaining one, which brings the count to 3.
    view.setValueForInputKey(Value(false), "f3");
    view.update();
    EXPECT_FALSE(view.haveWB());
    EXPECT_EQ(mLog.count("mHaveWB: 0"), 1u);
    EXPECT_EQ(mRecorder.count("LumivoCameraFeaturesChanged"), 3u);

    // The root composition without a camera supports nothing; a composition
    // without those outputs reads as NO.
    for (const std::string& path : {rootCompositionPath(), writeFile("stall.qtz", stallComposition())}) {
        mRecorder.clear();
        AppView& other = makeView(path);
        other.update();
        EXPECT_FALSE(other.haveExposureLock() || other.haveFocus() || other.haveExposure() || other.haveWB());
        EXPECT_EQ(mRecorder.count("LumivoCameraFeaturesChanged"), 0u);
    }
}

// Through the controller's link: the capabilities, an output as the last
// frame left it, and an output's notice after the frame that changed it.
TEST_F(AppViewTest, TheLinkAnswersOutputsAndObservesTheirChanges) {
    AppView& view = makeView(writeFile("caps.qtz", capabilityComposition()));
    controller::Renderer& link = view;
    *mSharingClients = true;
    int changes = 0;
    EXPECT_TRUE(link.observeValue("patch.outputDeviceSupportsWhiteBalance.value", [&changes] { ++changes; }));
    // An output the composition does not have is refused when observing starts, and reads as null
    // further down.
    EXPECT_FALSE(link.observeValue("patch.outputNothing.value", [] {}));
    view.update();
    // The first frame leaves the output at false, and that does not count as a change.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(link.outputValue("outputDeviceSupportsWhiteBalance"), Value(false));

    view.setValueForInputKey(Value(true), "f3");
    view.update();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(link.outputValue("outputDeviceSupportsWhiteBalance"), Value(true));
    EXPECT_TRUE(link.haveWB());
    EXPECT_FALSE(link.haveFocus());
    EXPECT_TRUE(link.outputValue("outputNothing").isNull());
    view.update();  // nothing changed
    EXPECT_EQ(changes, 1);
}

// The window's pane and mirror calls reach the renderer through its link;
// the intercept side acts on them (without it the pickers' pictures never
// come).
TEST_F(AppViewTest, PaneAndMirrorCallsOfTheLinkReachTheInterceptSide) {
    FakeIntercept intercept(mCenter);
    AppView& view = makeView();
    controller::Renderer& link = view;
    // Must do no harm without an intercept side. The call is not kept for later either: the list
    // at the end starts with the one made after setIntercept.
    link.pickerWindowDidBecomeKey();  // no intercept side yet: nothing to tell
    view.setIntercept(&intercept);
    link.pickerWindowDidBecomeKey();
    link.zoomWindowDidBecomeKey();
    link.setFlipped(true);
    link.zoomWindowDidResignKey();
    link.pickerWindowDidResignKey();
    link.setFlipped(false);
    EXPECT_EQ(intercept.calls, (std::vector<std::string>{"picker key", "zoom key", "flipped", "zoom resign",
                                                         "picker resign", "not flipped"}));
}

// The hold needs both things: display switched off and a picture held by the picker. Frames are
// then still published, but the extra frame stays pending and the intercept pass is skipped.
TEST_F(AppViewTest, PickerHoldKeepsExtraFramesAndTheLoopRunning) {
    FakeIntercept intercept(mCenter);
    AppView& view = makeView();
    view.setIntercept(&intercept);
    view.startRenderLoop();
    // Asks for the one extra frame that the hold keeps pending; without it and without clients the
    // loop would have no reason to run.
    view.doUpdate();
    view.displayIt(false);
    intercept.holds = true;
    for (int i = 0; i < 4; ++i) turn();
    // No clients, but the pending frame is never counted down: 30 frames a second.
    EXPECT_EQ(view.extraUpdatesPending(), 1);
    EXPECT_EQ(mWaits->size(), 4u);
    for (const auto& w : *mWaits) EXPECT_FALSE(w.park);
    EXPECT_TRUE(intercept.passes.empty());
    EXPECT_EQ(mPublishes->size(), 4u);

    // While the picker holds nothing (or display is on again) the frame goes on.
    view.displayIt(true);
    mWaits->clear();
    turn();
    EXPECT_EQ(view.extraUpdatesPending(), 0);
    ASSERT_EQ(intercept.passes.size(), 1u);
    // The pass gets the frame's time in seconds. Four held frames of 1/30 s came before this one,
    // so it is about 0.133.
    EXPECT_DOUBLE_EQ(intercept.passes[0], std::chrono::duration<double>(4 * kFrame).count());
    ASSERT_EQ(mWaits->size(), 1u);  // it was a running turn: no park after it
    turn();
    EXPECT_TRUE(mWaits->back().park);
}

TEST_F(AppViewTest, ASizeRequestRebuildsOnceBeforeTheNextFrame) {
    AppView& view = makeView();
    view.update();
    view.setFormatSize({1280, 720});
    // The inputs change with the request itself; the texture waits for the next update, which has
    // the GL work to do.
    EXPECT_EQ(view.valueForInputKey("targetWidth").value(), Value(1280));
    EXPECT_EQ(view.valueForInputKey("targetHeight").value(), Value(720));
    view.setFormatSize({1280, 720});  // the same request changes nothing
    view.update();
    view.update();
    // One build for two equal requests and two frames: neither the repeated request nor the second
    // frame builds again.
    EXPECT_EQ(mLog.count("created new texture/FBO with size: {1280, 720}"), 1u);
    EXPECT_EQ(view.textureSize().width, 1280);
    EXPECT_EQ(mPublishes->back().dimensions.width, 1280);
    EXPECT_EQ(mPublishes->back().dimensions.height, 720);
    EXPECT_EQ(mPublishes->back().region.height, 720);
}

TEST_F(AppViewTest, AnIncompleteFramebufferPublishesNothingAndIsBuiltAgain) {
    AppView& view = makeView();
    view.update();
    const std::size_t published = mPublishes->size();
    // A texture of no pixels makes an incomplete colour attachment.
    view.setFormatSize({0, 0});
    view.update();
    view.update();
    EXPECT_EQ(mPublishes->size(), published);
    EXPECT_EQ(view.textureName(), 0u);
    std::size_t errors = 0;
    // Matches the start of the error code, so any code that begins this way counts. Two frames
    // with two lines each make the 4 expected below.
    for (const std::string& line : mLog.lines()) errors += line.find("OpenGL error 0x8CD") != std::string::npos;
    EXPECT_EQ(errors, 4u) << "each frame tries again (each failure goes to the system log and the log)";

    // A usable size is all it takes to recover: the next frame builds the texture and publishes
    // again.
    view.setFormatSize({320, 240});
    view.update();
    EXPECT_EQ(mPublishes->size(), published + 1);
    EXPECT_EQ(mPublishes->back().dimensions.width, 320);
}

TEST_F(AppViewTest, SetNeedsDisplayPostsUpdatePatchAfterTheNextFrame) {
    AppView& view = makeView();
    view.setNeedsDisplay();
    drainMain();
    // Draining the main loop is not enough to send the post; a frame has to be drawn first.
    EXPECT_EQ(mRecorder.count("UpdatePatch"), 0u);
    view.update();
    EXPECT_EQ(mRecorder.count("UpdatePatch"), 0u);  // handed to the main thread
    drainMain();
    EXPECT_EQ(mRecorder.count("UpdatePatch"), 1u);
    // The request is used up by one frame, so a second frame posts nothing more.
    view.update();
    drainMain();
    EXPECT_EQ(mRecorder.count("UpdatePatch"), 1u);
}

TEST_F(AppViewTest, TheRealFrameServerDrivesArrivalAndTheStopRoad) {
    LumivoFrameSender::Options o;
    o.clock = &mClock;
    o.mainLoop = &mMainLoop;
    o.notificationCenter = &mCenter;
    // A name of its own keeps this real server apart from others that may be running on the
    // machine.
    o.serverName = frametest::uniqueServerName();
    o.port = 0;
    o.postServerStarted = [] {};
    LumivoFrameSender sender(std::move(o));

    // Put together by hand with the real sender in place of the fixture's fake one. The sender and
    // the context are set before initMe, which starts the serving.
    auto made = AppView::create(*mContext, rootCompositionPath(), options());
    ASSERT_TRUE(made.ok()) << made.message();
    mView = std::move(made.value());
    mView->setFrameSender(sender);
    mView->setContext(*mContext);
    mView->initMe({640, 480});

    // The first ping of a process registers it as a client and is answered with the server's name.
    // The view hears of it only when the main loop is drained.
    EXPECT_EQ(sender.pingFrame(100, std::string("com.example.host"), 13),
              std::optional<std::string>("LumivoSluiceServer"));
    drainMain();
    EXPECT_TRUE(mView->haveClients());
    EXPECT_EQ(mView->numClients(), 1u);

    // Carries the same process and bundle as the ping, so it is that client which leaves.
    sender.clientStoppedNotification(Value(
        foundation::Dictionary{{"PID", Value(100)}, {"BundleID", Value("com.example.host")}, {"VDIG", Value(false)}}));
    advance(200ms);
    EXPECT_FALSE(mView->haveClients());
    EXPECT_EQ(mRecorder.count("StopCamera"), 1u);
    // The shutdown timer began somewhere within the 200 ms above, so a full 15 s from here is sure
    // to reach it.
    advance(15s);
    EXPECT_EQ(mTerminations, 1);
    // The sender is a local and is destroyed when the test returns, so the view that was given it
    // has to go first.
    mView.reset();
}

}  // namespace
}  // namespace appviewtest
