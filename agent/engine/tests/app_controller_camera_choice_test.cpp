// The controller with no camera-choice link given makes its own: the capture
// notices reach it and the message panel follows them.
#include <gtest/gtest.h>

#include <string>

#include "AppControllerFixture.h"
#include "engine/AppController.h"
#include "engine/AppControllerCameraChoice.h"
#include "engine/SGPatchPlugIn.h"
#include "capture/Registry.h"

namespace {

using namespace agenttest;

class OwnCameraChoice : public AppControllerTest {
protected:
    // The plug-in keeps class-wide state that outlives a fixture, so it is reset here to keep one
    // test's cameras and choices out of the next.
    ~OwnCameraChoice() override { SGPatchPlugIn::resetClassStateForTesting(); }

    // The registry and class state are set before the controller is built, so its launch already
    // sees no cameras. Resetting the cameraChoice option is what makes the controller create its
    // own.
    void launchWithOwnChoice(AgentBuild build = AgentBuild::Bit64) {
        SGPatchPlugIn::setCaptureRegistry(nullptr);  // no cameras
        SGPatchPlugIn::resetClassStateForTesting();
        AppController::Options o = options();
        o.cameraChoice.reset();
        o.build = build;
        mController = std::make_unique<AppController>(std::move(o));
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        drain();
    }
};

TEST_F(OwnCameraChoice, ACaptureErrorPutsTheMessageUpAndTheStartTakesItDown) {
    launchWithOwnChoice();
    // Without this starting point, a message already up after launch would pass for the effect of
    // the notice.
    ASSERT_FALSE(mController->showError());

    mCenter.post("LumivoCaptureError", foundation::Value(foundation::Dictionary{{"Error", foundation::Value(1301)}}));
    drain();
    EXPECT_TRUE(mController->showError());
    EXPECT_EQ(mEvents.count("rerunPaneSwitch (error pending)"), 1u);
    EXPECT_EQ(mEvents.count("showOrHideOurWindows 0"), 1u);

    mCenter.post("Lumivo3QTKitStarted");
    drain();
    EXPECT_FALSE(mController->showError());
    // The count rises from 1 to 2: the windows are updated both when the message goes up and when
    // it comes down.
    EXPECT_EQ(mEvents.count("showOrHideOurWindows 0"), 2u);
}

TEST_F(OwnCameraChoice, EachDeviceNoticeRefreshesTheListHalfASecondLater) {
    launchWithOwnChoice();
    // The launch may have logged refreshes of its own, so the test compares with this count rather
    // than with zero.
    const std::size_t before = logCount("refreshDevices");

    mCenter.post(capture::kDeviceWasConnectedNotification);
    mCenter.post(capture::kDeviceAttributeDidChangeNotification);
    drain();
    EXPECT_EQ(logCount("devicesDidChange: CaptureDeviceWasConnectedNotification"), 1u);
    EXPECT_EQ(logCount("deviceAttributeDidChange: CaptureDeviceAttributeDidChangeNotification"), 1u);
    // 499 ms and then 1 ms pin the delay at exactly 500 ms. Two notices give two refreshes, so
    // they are not merged into one.
    advance(std::chrono::milliseconds(499));
    EXPECT_EQ(logCount("refreshDevices"), before);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(logCount("refreshDevices"), before + 2);
}

// The legacy section is the controller's own in the standard and Zandoro
// editions, and absent from the Fennora edition.
TEST_F(OwnCameraChoice, TheCameraMenuOfEachEditionAndBuild) {
    struct Case {
        const char* edition;  // the defaults key turned on, or null
        AgentBuild build;
        bool entered;
        std::vector<std::string> titles;
    };
    // Fennora shows neither the separator nor a legacy entry. A 32-bit build that has entered
    // legacy mode offers the way out in place of "Find Cameras...".
    const std::vector<Case> cases = {
        {nullptr, AgentBuild::Bit64, false, {"No Cameras", "---", "Find Cameras..."}},
        {"Zandoro", AgentBuild::Bit64, false, {"No Cameras", "---", "Find Cameras..."}},
        {"Fennora", AgentBuild::Bit64, false, {"No Cameras"}},
        {nullptr, AgentBuild::Bit32, true, {"No Cameras", "---", "Leave Legacy Camera Mode"}},
    };
    for (const Case& c : cases) {
        // The old controller goes before the defaults change. Both edition keys are then removed,
        // or the edition of the previous case would carry over; the new values must be in place
        // before the launch.
        mController.reset();
        mDefaults->removeObject("Zandoro");
        mDefaults->removeObject("Fennora");
        if (c.edition) mDefaults->setBool(c.edition, true);
        mDefaults->setBool("EnteredLegacy2", c.entered);
        launchWithOwnChoice(c.build);
        // cameraChoice() gives the link interface, and the menu belongs to the concrete class. The
        // assertion ends the test if the controller made another kind, before the pointer is used.
        auto* choice = dynamic_cast<controller::CameraChoiceController*>(&mController->cameraChoice());
        ASSERT_NE(choice, nullptr);
        choice->updateCameraMenu(false);
        std::vector<std::string> titles;
        for (const controller::MenuItem& item : choice->cameraMenu1().items)
            titles.push_back(item.separator ? "---" : item.title);
        EXPECT_EQ(titles, c.titles) << (c.edition ? c.edition : "standard");
    }
}

}  // namespace
