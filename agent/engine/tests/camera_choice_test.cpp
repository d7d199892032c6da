// Tests for the camera and source choice: the list filter, the start-up
// rules, choosing a camera or a frame-sharing source (the renderer's inputs
// and "Globals"), the camera menus, the capture error texts, a list rebuild
// while a camera is chosen and camera names that look like formats. The
// cameras come from the fake capture backend; timers run on a virtual clock.
#include "engine/AppControllerCameraChoice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FrameServerFixture.h"
#include "PatchCameras.h"
#include "capture/Registry.h"
#include "capture/testing/FakeCaptureBackend.h"
#include "engine/AppController.h"
#include "engine/SGPatchPlugIn.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "sharing/ServerDescription.h"

namespace {

using namespace std::chrono_literals;
using capture::testing::FakeCaptureBackend;
using capture::testing::FakeCaptureCameraSpec;
using controller::CameraChoiceController;
using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;
using foundation::Dictionary;
using foundation::Value;

class RecordingRenderer : public controller::Renderer {
public:
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return false; }
    std::size_t numClients() const override { return 0; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    // Kept twice: calls shows the order among other renderer calls, inputs only the last value of
    // a key. Clearing an input is recorded too, as "sluiceServerName=" with nothing after the
    // equals sign.
    void setInputString(const std::string& key, const std::string& value) override {
        calls.push_back(key + "=" + value);
        inputs[key] = value;
    }
    void doUpdate() override { calls.push_back("doUpdate"); }

    std::vector<std::string> calls;
    std::map<std::string, std::string> inputs;
};

// Every method writes into the same vector, so a test can check order across methods, for example
// "panel", then "rerunPaneSwitch", then "showOrHide 0".
class RecordingWindow : public controller::SettingsWindow {
public:
    void setMode(int pane) override { calls.push_back("setMode " + std::to_string(pane)); }
    void rerunPaneSwitch() override { calls.push_back("rerunPaneSwitch"); }
    void showOrHideOurWindows(bool show) override { calls.push_back(show ? "showOrHide 1" : "showOrHide 0"); }
    void openButton() override { calls.push_back("openButton"); }
    void showInformationSheet(const std::string& title, const std::string& button,
                              const std::string& message) override {
        calls.push_back("sheet " + title + " / " + button + " / " + message);
    }
    // Only the word "panel" goes into calls; text and popup are kept apart, which lets every error
    // row expect the same call list.
    void setMessagePanel(const std::string& text, bool popup) override {
        panelText = text;
        panelPopup = popup;
        calls.push_back("panel");
    }

    std::vector<std::string> calls;
    std::string panelText;
    bool panelPopup = false;
};

FakeCaptureCameraSpec cam(const std::string& uniqueID, const std::string& name, bool suspended = false) {
    FakeCaptureCameraSpec spec = capture::testing::fakeCaptureCamera(uniqueID, name);
    spec.description.suspended = suspended;
    return spec;
}

// A source as the sharing side publishes it, under the server description keys. record() holds the
// same two facts under the keys the controller uses for menu items and for "SelectedSluiceSource";
// the two forms are not interchangeable in a comparison.
Value server(const std::string& name, const std::string& app) {
    return Value(Dictionary{{sharing::SluiceServerDescriptionNameKey, Value(name)},
                            {sharing::SluiceServerDescriptionAppNameKey, Value(app)}});
}

Value record(const std::string& name, const std::string& app) {
    return Value(Dictionary{{"Name", Value(name)}, {"App Name", Value(app)}});
}

class CameraChoiceTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the temporary directory before the variable that
    // points into it, the clock before the loop and log that use it, and the loop before the
    // cameras. XDG_CONFIG_HOME is therefore already redirected when mCameras, the source of the
    // defaults, comes up.
    CameraChoiceTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mLoop(mClock),
          mLog(mClock),
          mCameras(mLoop, "com.example.camera-choice-test") {
        foundation::RunLoop::setMain(&mLoop);
        // Each menu needs an item with this tag before makeChoice(): cornerCameraMenu() and
        // statusCameraMenu() find the camera submenu through the tag, not the title, which differs
        // between the two.
        mCorner.addItem(MenuItem("Camera", AppController::kCameraItemTag));
        mStatus.addItem(MenuItem("Select Camera", AppController::kCameraItemTag));
    }
    // The controller goes first, while the main loop is still registered and the menus, window and
    // renderer it points to still exist. Left to member destruction, it would go only after
    // setMain(nullptr).
    ~CameraChoiceTest() override {
        mChoice.reset();
        foundation::RunLoop::setMain(nullptr);
    }

    void makeCameras(std::vector<FakeCaptureCameraSpec> cameras) { mCameras.makeCameras(std::move(cameras)); }

    // The callbacks capture the fixture and read its fields when called, not now, so servers,
    // sleep state or edition may be changed after this and count from the next call on. Calling it
    // again replaces the controller.
    CameraChoiceController& makeChoice() {
        CameraChoiceController::Context c;
        c.defaults = &mCameras.defaults();
        c.mainLoop = &mLoop;
        c.cornerMenu = &mCorner;
        c.statusMenu = &mStatus;
        c.window = &mWindow;
        // Asked anew at each use; a null result stands for the time before the renderer exists.
        c.renderer = [this]() -> controller::Renderer* { return mHaveRenderer ? &mRenderer : nullptr; };
        // Logged among the renderer's calls, though it isn't a renderer method, so that its place
        // between the inputs and "doUpdate" can be checked.
        c.reapplyRenderSize = [this] { mRenderer.calls.push_back("setFormatSize"); };
        // The controller receives its own copy of the patch's list, and an empty one if the patch
        // has none. A rebuild on either side thus leaves the other side's list as it was.
        c.cameraList = [](bool refresh) {
            SGPatchPlugIn::DeviceListRef list = SGPatchPlugIn::globalQTCaptureDeviceList(refresh);
            return list ? *list : SGPatchPlugIn::DeviceList{};
        };
        c.sluiceServers = [this] { return mServers; };
        // The returned count matters as well as the items: with no cameras listed, a count above
        // zero keeps the "No Cameras" placeholder out of the menu.
        c.addLegacyCamerasToMenu = [this](Menu& menu) {
            for (const std::string& name : mLegacyItems) menu.addItem(MenuItem(name, 0));
            return int(mLegacyItems.size());
        };
        c.goingToSleep = [this] { return mSleeping; };
        // Doubles as a hook into the middle of a choice: the controller asks for the edition while
        // it looks for a default, and mDuringChoice, if set, runs at that moment.
        c.forZandoro = [this] {
            if (mDuringChoice) mDuringChoice();
            return mZandoro;
        };
        c.forFenno = [this] { return mFenno; };
        c.currentMode = [this] { return mMode; };
        c.showError = [this] { return mShowError; };
        c.setShowError = [this](bool on) { mShowError = on; };
        mChoice = std::make_unique<CameraChoiceController>(std::move(c));
        return *mChoice;
    }

    // Runs the loop until it reports nothing left, so work posted by other work is done too. No
    // virtual time passes, and timers set for later stay pending.
    void turn() {
        mClock.advance(0ms);
        while (mLoop.runOnce()) {
        }
    }
    void advance(foundation::Duration dt) {
        mClock.advance(dt);
        turn();
    }

    std::vector<std::string> listedIDs() {
        std::vector<std::string> ids;
        for (const auto& device : mChoice->videoDevices()) ids.push_back(device->uniqueID());
        return ids;
    }
    // Separators become "---", so a single comparison covers both the items and the place of the
    // section break.
    static std::vector<std::string> titles(const Menu& menu) {
        std::vector<std::string> out;
        for (const MenuItem& item : menu.items) out.push_back(item.separator ? "---" : item.title);
        return out;
    }
    static std::vector<std::string> checked(const Menu& menu) {
        std::vector<std::string> out;
        for (const MenuItem& item : menu.items)
            if (item.state == MenuItemState::On) out.push_back(item.title);
        return out;
    }
    const Menu& cornerCameraMenu() { return *mCorner.itemWithTag(AppController::kCameraItemTag)->submenu; }
    const Menu& statusCameraMenu() { return *mStatus.itemWithTag(AppController::kCameraItemTag)->submenu; }
    // Points into the menu's own item vector and gives the first match, or null. A rebuild of the
    // menu can leave the pointer dangling, so the tests look an item up again after each pick.
    const MenuItem* itemTitled(const Menu& menu, const std::string& title) {
        for (const MenuItem& item : menu.items)
            if (item.title == title) return &item;
        return nullptr;
    }
    // Null until something has been saved, which is how the tests tell "never stored" from
    // "stored".
    Value globals() { return mCameras.defaults().objectForKey("Globals"); }
    void saveGlobals(Dictionary globals) { mCameras.defaults().setObject("Globals", Value(std::move(globals))); }
    // Hands the code over in the notification's "Error" entry, then drains the loop, because the
    // handler leaves the panel to the main loop.
    void postError(std::int64_t code) {
        mChoice->qtCaptureError(foundation::Notification{"LumivoCaptureError", nullptr,
                                                         Value(Dictionary{{"Error", Value(code)}})});
        turn();
    }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    agenttest::PatchCameras mCameras;

    Menu mCorner;
    Menu mStatus;
    RecordingWindow mWindow;
    RecordingRenderer mRenderer;
    bool mHaveRenderer = true;
    std::vector<Value> mServers;
    // Menu entries only. The names a legacy search found are given separately, through
    // set32BitCameraNames().
    std::vector<std::string> mLegacyItems;
    bool mSleeping = false;
    bool mZandoro = false;
    // Runs while the start-up choice looks for a default.
    std::function<void()> mDuringChoice;
    bool mFenno = false;
    int mMode = 0;
    bool mShowError = false;
    std::unique_ptr<CameraChoiceController> mChoice;
};

// ---- The list ----

TEST_F(CameraChoiceTest, TheAgentsOwnCamerasAndSuspendedOnesAreNeverListed) {
    makeCameras({cam("Lumivo", "Lumivo"), cam("Zandoro", "Zandoro"), cam("Fennora\u00ae Settings", "Fennora"),
                 cam("com.apple.QTKit.legacydevice-Lumivo-vdig-usbv-KsLv", "Lumivo legacy"),
                 cam("com.apple.QTKit.legacydevice-Zandoro-vdig-usbv-KsLv", "Zandoro legacy"),
                 cam("com.apple.QTKit.legacydevice-Fennora Settings-vdig-usbv-KsLv", "Fennora legacy"),
                 cam("usb-b", "beta cam"), cam("usb-s", "Sleepy Cam", true), cam("usb-a", "Alpha Cam"),
                 // Named like the agent, but another identifier: listed.
                 cam("usb-l", "Lumivo")});
    makeChoice();
    // "Alpha Cam" matches a listed camera by name and "usb-b" matches one by identifier, so both
    // drop out. "Sleepy Cam" is suspended and "Old Cam" matches no camera, so both stay, in their
    // old order.
    mChoice->set32BitCameraNames({"Sleepy Cam", "Alpha Cam", "usb-b", "Old Cam"});

    mChoice->refreshDevices();

    // Ordered by name without regard to case.
    EXPECT_EQ(listedIDs(), (std::vector<std::string>{"usb-a", "usb-b", "usb-l"}));
    EXPECT_EQ(mLog.count("Sleepy Cam is suspended"), 1u);
    // A listed camera leaves the legacy names by name or identifier; a
    // suspended one stays there.
    EXPECT_EQ(mChoice->m32BitCameraNames(), (std::vector<std::string>{"Sleepy Cam", "Old Cam"}));
    // A plain byte comparison would put "Lumivo" before "beta cam", since capitals sort first; the
    // menu follows the same caseless order as the list.
    EXPECT_EQ(titles(cornerCameraMenu()), (std::vector<std::string>{"Alpha Cam", "beta cam", "Lumivo"}));
    // A refresh alone makes a choice when none stands yet, so startupCamera() is not needed here.
    EXPECT_EQ(*mChoice->selectedVideoDevice(), "usb-a") << "the first listed, never one of the agent's own";
}

TEST_F(CameraChoiceTest, WhileGoingToSleepTheListStaysAsItWas) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    makeChoice();
    mChoice->refreshDevices();
    mCameras.backend()->addCamera(cam("usb-b", "Beta Cam"));
    turn();
    // Set only after the backend has the second camera: without the early return, the refresh
    // would list "usb-b" as well.
    mSleeping = true;

    mChoice->refreshDevices();

    EXPECT_EQ(listedIDs(), (std::vector<std::string>{"usb-a"}));
    EXPECT_EQ(mLog.count("refreshDevices bailing because of mGoingToSleep"), 1u);
}

TEST_F(CameraChoiceTest, EachDeviceNoticeRefreshesHalfASecondLater) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    makeChoice();
    mChoice->refreshDevices();
    mCameras.backend()->addCamera(cam("usb-b", "Beta Cam"));
    turn();

    mChoice->devicesDidChange(foundation::Notification{"connected", nullptr, Value()});
    mChoice->deviceAttributeDidChange(foundation::Notification{"attribute", nullptr, Value()});
    // One millisecond short of the half second, so only the direct refresh above has been logged.
    // At 500 ms both timers are due, and the count goes from 1 to 3: the two notices are not
    // merged into one refresh.
    advance(499ms);
    EXPECT_EQ(listedIDs().size(), 1u);
    EXPECT_EQ(mLog.count("refreshDevices"), 1u);

    advance(1ms);
    EXPECT_EQ(listedIDs(), (std::vector<std::string>{"usb-a", "usb-b"}));
    EXPECT_EQ(mLog.count("refreshDevices"), 3u) << "a refresh of its own for each notice";
}

// ---- The start-up rules ----

struct StartupRow {
    const char* what;
    std::vector<std::pair<std::string, std::string>> cameras;  // unique identifier, name
    // With nullopt "Globals" is not written at all, as on a first start.
    std::optional<std::string> saved;
    bool zandoro;
    // With nullopt no camera may end up selected.
    std::optional<std::string> chosen;
};

// Lets the test framework print the row's description on failure instead of its raw bytes. It has
// to stay in the row type's namespace to be found.
std::ostream& operator<<(std::ostream& out, const StartupRow& r) { return out << r.what; }

class StartupRules : public CameraChoiceTest, public ::testing::WithParamInterface<StartupRow> {};

TEST_P(StartupRules, ChoosesTheSavedCameraThenTheEditionsThenTheFirst) {
    const StartupRow& row = GetParam();
    std::vector<FakeCaptureCameraSpec> specs;
    for (const auto& [id, name] : row.cameras) specs.push_back(cam(id, name));
    makeCameras(std::move(specs));
    if (row.saved) saveGlobals(Dictionary{{"SelectedCam", Value(*row.saved)}});
    mZandoro = row.zandoro;
    makeChoice();
    // Taken after the saved camera is stored and the controller built, so any later difference
    // comes from startupCamera().
    const Value before = globals();

    mChoice->startupCamera();

    EXPECT_EQ(mChoice->selectedVideoDevice(), row.chosen);
    // The capture patch keeps the chosen identifier in a static of its own, which has to follow
    // the controller's choice, also when that is no camera.
    EXPECT_EQ(SGPatchPlugIn::selectedCamUniqueID(), row.chosen);
    EXPECT_EQ(globals(), before) << "the start-up choice writes nothing to Globals";
    // If the flag stayed on after start-up, the user's next pick would not be stored.
    EXPECT_FALSE(mChoice->doNotSaveVideoSelection());
}

// Each rule picks a different camera here, so the result shows which one applied: "usb-1" is first
// by name, "usb-2" carries the FaceTime name and "usb-3" the Microsoft one.
const std::vector<std::pair<std::string, std::string>> kThree = {
    {"usb-1", "Aardvark Cam"}, {"usb-2", "FaceTime HD Camera"}, {"usb-3", "Microsoft LifeCam"}};

// A saved camera that is present wins in either edition. Otherwise the preferred name decides,
// wherever it stands: with Zandoro set, "usb-3" is taken though the FaceTime camera sorts earlier.
// The last resort is the first by caseless name, not by the order given: "Zebra" is passed in
// first, yet "aardvark" is chosen. A saved legacy choice may be the bare name "Old Cam" and still
// find the camera whose identifier wraps it.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartupRules,
    ::testing::Values(
        StartupRow{"saved camera by identifier", kThree, "usb-3", false, "usb-3"},
        StartupRow{"saved camera absent: preferred name", kThree, "usb-9", false, "usb-2"},
        StartupRow{"nothing saved: FaceTime over the first", kThree, std::nullopt, false, "usb-2"},
        StartupRow{"iSight too", {{"usb-1", "Aardvark"}, {"usb-2", "Built-in iSight"}}, std::nullopt, false, "usb-2"},
        StartupRow{"Zandoro: Microsoft wins wherever it stands", kThree, std::nullopt, true, "usb-3"},
        StartupRow{"Zandoro: saved still first", kThree, "usb-1", true, "usb-1"},
        StartupRow{"Microsoft is no preference elsewhere",
                   {{"usb-1", "Aardvark"}, {"usb-3", "Microsoft LifeCam"}}, std::nullopt, false, "usb-1"},
        StartupRow{"no preferred name: the first", {{"usb-2", "Zebra"}, {"usb-1", "aardvark"}}, std::nullopt, false,
                   "usb-1"},
        StartupRow{"legacy name",
                   {{"usb-1", "Aardvark"}, {"com.apple.QTKit.legacydevice-Old Cam-vdig-usbv-KsLv", "Old Cam"}},
                   "Old Cam", false, "com.apple.QTKit.legacydevice-Old Cam-vdig-usbv-KsLv"},
        StartupRow{"legacy identifier too short matches nothing",
                   {{"usb-1", "Aardvark"}, {"com.apple.QTKit.legacydevice-vdig-usbv-KsL", "Short"}}, "", false,
                   "usb-1"},
        StartupRow{"no camera", {}, "usb-1", false, std::nullopt}));

// The name is what remains between a fixed prefix and a fixed suffix. When the two meet with
// nothing between them, the result is an empty name, which is still a match; nullopt means the
// identifier isn't of this form. The last two cases each break one end: one stops at "KsL" without
// the final "v", the other begins with "usb-".
TEST_F(CameraChoiceTest, LegacyNamesNeedPrefixAndSuffix) {
    EXPECT_EQ(CameraChoiceController::legacyCameraName("com.apple.QTKit.legacydevice-Cam-vdig-usbv-KsLv"), "Cam");
    EXPECT_EQ(CameraChoiceController::legacyCameraName("com.apple.QTKit.legacydevice--vdig-usbv-KsLv"), "");
    EXPECT_EQ(CameraChoiceController::legacyCameraName("com.apple.QTKit.legacydevice-vdig-usbv-KsL"), std::nullopt);
    EXPECT_EQ(CameraChoiceController::legacyCameraName("usb-Cam-vdig-usbv-KsLv"), std::nullopt);
}

// ---- Choosing ----

TEST_F(CameraChoiceTest, PickingACameraSetsTheInputsAndStoresIt) {
    makeCameras({cam("usb-a", "Alpha Cam"), cam("usb-b", "Beta Cam")});
    makeChoice();
    mChoice->refreshDevices();
    // The refresh has already chosen "Alpha Cam" as default and recorded its inputs; only the
    // calls of the pick should remain.
    mRenderer.calls.clear();

    const MenuItem* beta = itemTitled(cornerCameraMenu(), "Beta Cam");
    ASSERT_NE(beta, nullptr);
    beta->action(*beta);
    turn();

    // All three inputs are set before the size and the update, so the update never works with a
    // new camera and an old source. The source inputs are blanked even though no source was chosen
    // before.
    EXPECT_EQ(mRenderer.calls, (std::vector<std::string>{"inputDevice=usb-b", "sluiceServerName=",
                                                         "sluiceAppName=", "setFormatSize", "doUpdate"}));
    EXPECT_EQ(globals(), Value(Dictionary{{"SelectedCam", Value("usb-b")}}));
    EXPECT_EQ(checked(cornerCameraMenu()), (std::vector<std::string>{"Beta Cam"}));
    EXPECT_EQ(checked(statusCameraMenu()), (std::vector<std::string>{"Beta Cam"}));
    // Positions count from zero in list order: Alpha Cam is 0, Beta Cam is 1.
    EXPECT_EQ(mChoice->cameraPopupSelection(), 1);
    EXPECT_EQ(SGPatchPlugIn::selectedCamUniqueID(), "usb-b");
}

TEST_F(CameraChoiceTest, WhileDoNotSaveIsOnAChoiceIsNotStored) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    makeChoice();
    // The list is there without an explicit refreshDevices().
    const auto device = mChoice->videoDevices().front();
    mChoice->setDoNotSaveVideoSelection(true);
    mChoice->setSelectedVideoDevice(device);
    EXPECT_TRUE(globals().isNull());
    EXPECT_EQ(mRenderer.inputs["inputDevice"], "usb-a");

    // Saving is allowed again, so the missing camera is now the only reason nothing is stored.
    mChoice->setDoNotSaveVideoSelection(false);
    mChoice->setSelectedVideoDevice(nullptr);
    EXPECT_TRUE(globals().isNull()) << "with no camera the stored camera stays as it was";
    EXPECT_EQ(mRenderer.inputs["inputDevice"], "");
}

TEST_F(CameraChoiceTest, PickingASourceThenACameraEndsWithTheCamera) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    // The agent's own server gets no menu item but counts towards the two servers the source
    // section needs; with "Painter" alone there would be no section.
    mServers = {server("LumivoSluiceServer", "Lumivo"), server("Out", "Painter")};
    makeChoice();
    mChoice->refreshDevices();
    mRenderer.calls.clear();

    const MenuItem* source = itemTitled(cornerCameraMenu(), "Sluice: Painter");
    ASSERT_NE(source, nullptr);
    source->action(*source);
    turn();

    EXPECT_EQ(mRenderer.inputs["inputDevice"], "");
    EXPECT_EQ(mRenderer.inputs["sluiceServerName"], "Out");
    EXPECT_EQ(mRenderer.inputs["sluiceAppName"], "Painter");
    EXPECT_EQ(mChoice->selectedSluice(), "Painter");
    EXPECT_EQ(mChoice->selectedVideoDevice(), std::nullopt);
    EXPECT_EQ(globals(), Value(Dictionary{{"SelectedSluiceSource", record("Out", "Painter")}}))
        << "the default camera was never saved, and choosing no camera saves none";
    EXPECT_EQ(checked(cornerCameraMenu()), (std::vector<std::string>{"Sluice: Painter"}));

    const MenuItem* camera = itemTitled(cornerCameraMenu(), "Alpha Cam");
    camera->action(*camera);
    turn();
    // Picking a camera removes the saved source. The reverse does not hold: picking a source
    // leaves a saved camera in place.
    EXPECT_EQ(globals(), Value(Dictionary{{"SelectedCam", Value("usb-a")}}));
    EXPECT_EQ(mChoice->selectedSluice(), std::nullopt);
    EXPECT_EQ(mRenderer.inputs["sluiceAppName"], "");
    EXPECT_EQ(checked(cornerCameraMenu()), (std::vector<std::string>{"Alpha Cam"}));
}

TEST_F(CameraChoiceTest, PickingASourceKeepsTheLastPickedCameraSaved) {
    makeCameras({cam("usb-a", "Alpha Cam"), cam("usb-b", "Beta Cam")});
    mServers = {server("LumivoSluiceServer", "Lumivo"), server("Out", "Painter")};
    makeChoice();
    mChoice->refreshDevices();
    const MenuItem* beta = itemTitled(cornerCameraMenu(), "Beta Cam");
    beta->action(*beta);
    // Looked up only after the camera pick, as that pick may have rebuilt the menu.
    const MenuItem* source = itemTitled(cornerCameraMenu(), "Sluice: Painter");
    source->action(*source);
    turn();
    // Both entries stay, so the camera is there to fall back on at a start where the source isn't
    // published.
    EXPECT_EQ(globals(), Value(Dictionary{{"SelectedCam", Value("usb-b")},
                                          {"SelectedSluiceSource", record("Out", "Painter")}}));
}

TEST_F(CameraChoiceTest, ASavedSourceIsRestoredWhenPublishedAndNeverSavedAgain) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    const Dictionary saved{{"SelectedCam", Value("usb-a")}, {"SelectedSluiceSource", record("Out", "Painter")}};
    saveGlobals(saved);
    makeChoice();

    // Not published: the camera stays.
    mChoice->startupCamera();
    EXPECT_EQ(mChoice->selectedVideoDevice(), "usb-a");
    EXPECT_EQ(mChoice->selectedSluice(), std::nullopt);

    // Published later: a refresh takes it, twice over.
    mServers = {server("Out", "Other"), server("Out", "Painter")};
    // "Out" from "Other" comes first and shares the saved server name, but is passed over: server
    // name and app name both have to match. The second pass refreshes with the source already
    // chosen and must change neither the choice nor the inputs.
    for (int start = 0; start < 2; ++start) {
        mChoice->refreshDevices();
        turn();
        EXPECT_EQ(mChoice->selectedSluice(), "Painter");
        EXPECT_EQ(mRenderer.inputs["sluiceServerName"], "Out");
        EXPECT_EQ(mRenderer.inputs["inputDevice"], "");
        // Restoring neither rewrites the source record nor drops the saved camera beside it.
        EXPECT_EQ(globals(), Value(saved));
    }
}

TEST_F(CameraChoiceTest, BeforeTheRendererExistsOnlyTheChoiceChanges) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    mHaveRenderer = false;
    makeChoice();
    mChoice->refreshDevices();
    EXPECT_EQ(mChoice->selectedVideoDevice(), "usb-a");
    EXPECT_EQ(SGPatchPlugIn::selectedCamUniqueID(), "usb-a");
    // The size callback logs here as well, so an empty list shows that it was not called either.
    EXPECT_TRUE(mRenderer.calls.empty());
}

// ---- The menus ----

TEST_F(CameraChoiceTest, TheSourceSectionNeedsTwoServersAndLeavesTheAgentsOwnOut) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    makeChoice();
    // A single server adds neither an item nor a separator.
    mServers = {server("LumivoSluiceServer", "Lumivo")};
    mChoice->updateCameraMenu(false);
    EXPECT_EQ(titles(mChoice->cameraMenu1()), (std::vector<std::string>{"Alpha Cam"}));

    mServers = {server("LumivoSluiceServer", "Lumivo"), server("Out", "Painter")};
    mChoice->updateCameraMenu(false);
    for (const Menu* menu : {&mChoice->cameraMenu1(), &mChoice->cameraMenu2(), &mChoice->cameraMenu3(),
                             &cornerCameraMenu(), &statusCameraMenu()}) {
        EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Alpha Cam", "---", "Sluice: Painter"}));
        EXPECT_EQ(menu->title, "cameras");
    }
    // A source item carries the record that gets saved, not the published description; a camera
    // item carries the unique identifier. Both are what "Globals" holds after a pick.
    EXPECT_EQ(itemTitled(cornerCameraMenu(), "Sluice: Painter")->representedObject, record("Out", "Painter"));
    EXPECT_EQ(itemTitled(cornerCameraMenu(), "Alpha Cam")->representedObject, Value("usb-a"));
}

TEST_F(CameraChoiceTest, NoCamerasGivesOneDisabledItemUnlessLegacyCamerasAreThere) {
    makeCameras({});
    makeChoice();
    mChoice->refreshDevices();
    // An assertion that stops the test, because the next lines index the first item.
    ASSERT_EQ(titles(cornerCameraMenu()), (std::vector<std::string>{"No Cameras"}));
    EXPECT_FALSE(cornerCameraMenu().items[0].enabled);
    EXPECT_FALSE(bool(cornerCameraMenu().items[0].action));

    mLegacyItems = {"Old Cam"};
    mChoice->updateCameraMenu(false);
    EXPECT_EQ(titles(cornerCameraMenu()), (std::vector<std::string>{"Old Cam"}));

    // The Fennora edition has no legacy section.
    mFenno = true;
    mChoice->updateCameraMenu(false);
    EXPECT_EQ(titles(cornerCameraMenu()), (std::vector<std::string>{"No Cameras"}));
}

TEST_F(CameraChoiceTest, ALegacySearchAnnouncesItsResult) {
    makeCameras({});
    makeChoice();
    struct Row {
        std::vector<std::string> names;
        std::string sheet;
    };
    for (const Row& row : {Row{{}, "sheet No Additional Cameras Found / OK / "},
                           Row{{"Old"}, "sheet Additional Cameras Found / OK / Lumivo found 1 additional camera, "
                                        "which is now available in the \"Select Camera\" menu."},
                           Row{{"Old", "Older"}, "sheet Additional Cameras Found / OK / Lumivo found 2 additional "
                                                 "cameras, which are now available in the \"Select Camera\" menu."}}) {
        mWindow.calls.clear();
        // The number in the announcement comes from these names; mLegacyItems is empty throughout
        // this test.
        mChoice->set32BitCameraNames(row.names);
        // True asks for the announcement. One name gives "camera, which is", two give "cameras,
        // which are", and none gives the other title with an empty message.
        mChoice->updateCameraMenu(true);
        EXPECT_EQ(mWindow.calls, (std::vector<std::string>{"openButton", row.sheet}));
    }
    mWindow.calls.clear();
    // The two names of the last row are still set, so it is the false argument alone that keeps
    // the window quiet.
    mChoice->updateCameraMenu(false);
    EXPECT_TRUE(mWindow.calls.empty());
}

// ---- The list rebuilt while a camera is chosen ----

TEST_F(CameraChoiceTest, TheChosenCameraOutlivesARebuildWithoutIt) {
    makeCameras({cam("usb-a", "Alpha Cam"), cam("usb-b", "Beta Cam")});
    makeChoice();
    mChoice->refreshDevices();
    const MenuItem* beta = itemTitled(cornerCameraMenu(), "Beta Cam");
    beta->action(*beta);
    turn();
    // A weak reference, so the test itself doesn't keep the camera alive: it expires as soon as
    // neither the patch nor the controller holds the device.
    std::weak_ptr<capture::Device> chosen = mChoice->selectedDevice();

    // The capture patch rebuilds its list without the camera: the last
    // reference the patch held goes, the choice's own stays until the
    // choice moves on.
    mCameras.backend()->removeCamera("usb-b");
    turn();
    SGPatchPlugIn::globalQTCaptureDeviceList(true);
    ASSERT_FALSE(chosen.expired()) << "the chosen camera went with the list";
    EXPECT_EQ(mChoice->selectedDevice()->localizedDisplayName(), "Beta Cam");

    // The choice's own list is rebuilt without it too; while the new choice
    // is made, the old one is still there to read.
    std::string seen;
    // Called from inside refreshDevices() when the controller asks for its edition. It captures a
    // local by reference, so it is only good while this test body runs.
    mDuringChoice = [&] {
        const auto device = mChoice->selectedDevice();
        seen = device ? device->localizedDisplayName() : "(gone)";
    };
    mChoice->refreshDevices();
    EXPECT_EQ(seen, "Beta Cam");
    EXPECT_EQ(mChoice->selectedVideoDevice(), "usb-a") << "the saved camera is gone: the default, unsaved";
    // The saved identifier stays although another camera is in use, so the start-up rules can find
    // "usb-b" again once it is back.
    EXPECT_EQ(globals(), Value(Dictionary{{"SelectedCam", Value("usb-b")}}));
}

// ---- Capture errors ----

struct ErrorRow {
    std::int64_t code;
    // How many cameras are listed when the error arrives; the wording and the popup both depend on
    // it.
    int cameras;
    bool fenno;
    std::string text;
    bool popup;
};

std::ostream& operator<<(std::ostream& out, const ErrorRow& r) { return out << r.code << " with " << r.cameras; }

class ErrorTexts : public CameraChoiceTest, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(ErrorTexts, TheMessagePanelSaysWhatWentWrong) {
    const ErrorRow& row = GetParam();
    std::vector<FakeCaptureCameraSpec> specs;
    for (int i = 0; i < row.cameras; ++i) specs.push_back(cam("usb-" + std::to_string(i), "Cam " + std::to_string(i)));
    makeCameras(std::move(specs));
    mFenno = row.fenno;
    mMode = 2;
    makeChoice();
    // Fills the list before the error comes in, since the message depends on the cameras known by
    // then.
    mChoice->refreshDevices();

    postError(row.code);

    EXPECT_EQ(mWindow.panelText, row.text);
    // Also in the log, where a headless agent's panel text can be read.
    EXPECT_EQ(mLog.count("showErrorMessage: " + row.text), 1u);
    EXPECT_EQ(mWindow.panelPopup, row.popup);
    EXPECT_TRUE(mShowError);
    EXPECT_EQ(mWindow.calls, (std::vector<std::string>{"panel", "rerunPaneSwitch", "showOrHide 0"}));
}

// Having no camera outweighs the code: 1301 and 7 give the same sentence with an empty list. With
// cameras, 1301 has its own text and other codes are printed as signed numbers. The popup is
// offered only where there is another camera to switch to: true with two, false with one or none.
// Fennora changes only the product name.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorTexts,
    ::testing::Values(ErrorRow{1301, 2, false, "Lumivo could not start your camera.", true},
                      ErrorRow{1301, 1, false, "Lumivo could not start your camera.", false},
                      ErrorRow{-333, 2, false, "Lumivo had an error (-333).", true},
                      ErrorRow{-12345678, 1, false, "Lumivo had an error (-12345678).", false},
                      ErrorRow{1301, 0, false, "Lumivo could not find a camera.", false},
                      ErrorRow{1301, 2, true, "Fennora\u00ae Setting could not start your camera.", true},
                      ErrorRow{7, 0, true, "Fennora\u00ae Setting could not find a camera.", false}));

TEST_F(CameraChoiceTest, TheCameraStartingEndsTheMessage) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    makeChoice();
    mChoice->refreshDevices();
    postError(-343);
    ASSERT_TRUE(mShowError);
    // Drops the calls made by the error itself, leaving those made by the camera's start.
    mWindow.calls.clear();

    mChoice->qtkitStarted(foundation::Notification{"Lumivo3QTKitStarted", nullptr, Value()});
    turn();
    EXPECT_EQ(mChoice->captureError(), 0);
    EXPECT_FALSE(mShowError);
    EXPECT_EQ(mWindow.calls, (std::vector<std::string>{"rerunPaneSwitch", "showOrHide 0"}));

    // Started again with no error set: nothing to hide, no window change.
    mWindow.calls.clear();
    mChoice->qtkitStarted(foundation::Notification{"Lumivo3QTKitStarted", nullptr, Value()});
    turn();
    EXPECT_TRUE(mWindow.calls.empty());
}

TEST_F(CameraChoiceTest, AnErrorFromAnotherThreadIsShownOnTheMainThread) {
    makeCameras({cam("usb-a", "Alpha Cam")});
    makeChoice();
    mChoice->refreshDevices();
    std::thread capture([this] {
        mChoice->qtCaptureError(
            foundation::Notification{"LumivoCaptureError", nullptr, Value(Dictionary{{"Error", Value(5)}})});
    });
    // Joined before anything is read, so the two checks below see the handler's finished work
    // without a data race.
    capture.join();
    // The code is stored at once on the calling thread; the panel waits until turn() runs the main
    // loop.
    EXPECT_EQ(mChoice->captureError(), 5);
    EXPECT_TRUE(mWindow.calls.empty()) << "the panel changed off the main thread";
    turn();
    EXPECT_EQ(mWindow.panelText, "Lumivo had an error (5).");
}

// ---- Names that look like formats ----

TEST_F(CameraChoiceTest, ACameraNameIsNeverAFormat) {
    // If the name were used as a format anywhere on its way to a menu or the log, the % sequences
    // would be replaced and the exact comparisons below would fail.
    const std::string name = "Cam %@ %s %d %n";
    makeCameras({cam("usb-a", name), cam("usb-b", "%s%s%s%s")});
    // The server called "Out" is left out of the menu because its app is "Lumivo", so the app name
    // is enough to mark a source as the agent's own.
    mServers = {server("Out", "Lumivo"), server("Out %@", "App %s %n")};
    makeChoice();
    mChoice->refreshDevices();

    EXPECT_EQ(titles(cornerCameraMenu()), (std::vector<std::string>{"%s%s%s%s", name, "---", "Sluice: App %s %n"}));
    // "%" sorts before "C", which makes this camera the first listed and so the default.
    EXPECT_EQ(mLog.count("defaulting to %s%s%s%s"), 1u);
    const MenuItem* camera = itemTitled(cornerCameraMenu(), name);
    camera->action(*camera);
    turn();
    EXPECT_EQ(mLog.count("saving camera choice of " + name), 1u);
    EXPECT_EQ(mLog.count("setSelectedVideoDevice " + name), 1u);
    EXPECT_EQ(checked(cornerCameraMenu()), (std::vector<std::string>{name}));
}

}  // namespace
