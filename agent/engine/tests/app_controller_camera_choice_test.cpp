// The controller with no camera-choice link given makes its own: the capture
// notices reach it and the message panel follows them.
#include <gtest/gtest.h>

#include <string>

#include "AppControllerFixture.h"
#include "engine/AppController.h"
#include "engine/SGPatchPlugIn.h"
#include "capture/Registry.h"

namespace {

using namespace agenttest;

class OwnCameraChoice : public AppControllerTest {
protected:
    ~OwnCameraChoice() override { SGPatchPlugIn::resetClassStateForTesting(); }

    void launchWithOwnChoice() {
        SGPatchPlugIn::setCaptureRegistry(nullptr);  // no cameras
        SGPatchPlugIn::resetClassStateForTesting();
        AppController::Options o = options();
        o.cameraChoice.reset();
        mController = std::make_unique<AppController>(std::move(o));
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        drain();
    }
};

TEST_F(OwnCameraChoice, ACaptureErrorPutsTheMessageUpAndTheStartTakesItDown) {
    launchWithOwnChoice();
    ASSERT_FALSE(mController->showError());

    mCenter.post("LumivoCaptureError", foundation::Value(foundation::Dictionary{{"Error", foundation::Value(1301)}}));
    drain();
    EXPECT_TRUE(mController->showError());
    EXPECT_EQ(mEvents.count("rerunPaneSwitch (error pending)"), 1u);
    EXPECT_EQ(mEvents.count("showOrHideOurWindows 0"), 1u);

    mCenter.post("Lumivo3QTKitStarted");
    drain();
    EXPECT_FALSE(mController->showError());
    EXPECT_EQ(mEvents.count("showOrHideOurWindows 0"), 2u);
}

TEST_F(OwnCameraChoice, EachDeviceNoticeRefreshesTheListHalfASecondLater) {
    launchWithOwnChoice();
    const std::size_t before = logCount("refreshDevices");

    mCenter.post(capture::kDeviceWasConnectedNotification);
    mCenter.post(capture::kDeviceAttributeDidChangeNotification);
    drain();
    EXPECT_EQ(logCount("devicesDidChange: CaptureDeviceWasConnectedNotification"), 1u);
    EXPECT_EQ(logCount("deviceAttributeDidChange: CaptureDeviceAttributeDidChangeNotification"), 1u);
    advance(std::chrono::milliseconds(499));
    EXPECT_EQ(logCount("refreshDevices"), before);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(logCount("refreshDevices"), before + 2);
}

}  // namespace
