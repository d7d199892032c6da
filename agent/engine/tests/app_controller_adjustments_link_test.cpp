// The controller with no picture-controls link given makes its own
// adjustments: the properties by name reach the renderer's inputs once it
// exists, a user change marks the preset, and an aspect change re-applies
// the rotation.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppControllerFixture.h"
#include "engine/AppController.h"

namespace {

using namespace agenttest;
using foundation::Value;

// The hardware rows' calls, as names, with the renderer they were given.
class RecordingRows final : public controller::PictureControls {
public:
    void cameraFeaturesChanged(const foundation::Notification& n) override { record("features " + n.name); }
    void observeRenderer(controller::Renderer& renderer) override {
        observed = &renderer;
        record("observeRenderer");
    }
    void grabLatestHardwareSettings() override { record("grab"); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    controller::Renderer* observed = nullptr;

private:
    void record(std::string call) {
        std::lock_guard lock(mMutex);
        mCalls.push_back(std::move(call));
    }
    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};

class OwnAdjustments : public AppControllerTest {
protected:
    void launchWithOwnAdjustments(bool ownSettings = false, controller::PictureControls* hardwareRows = nullptr) {
        AppController::Options o = options();
        o.pictureControls.reset();
        if (hardwareRows) o.hardwareRows = [hardwareRows] { return hardwareRows; };
        if (ownSettings) o.settingsPersistence.reset();
        mController = std::make_unique<AppController>(std::move(o));
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        drain();
    }
};

TEST_F(OwnAdjustments, PropertiesByNameReachTheRendererAndMarkThePreset) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launchWithOwnAdjustments();
    controller::PictureProperties& properties = mController->pictureProperties();
    // Before the renderer exists the value is kept, and nothing is written.
    properties.setValueForKey(Value(0.25), "exposure");
    EXPECT_FLOAT_EQ(float(properties.valueForKey("exposure").toReal()), 0.25f);
    EXPECT_EQ(mEvents.count("presetModified YES"), 1u);

    ASSERT_TRUE(firstClient());
    FakeRenderer& renderer = *mRenderer.load();
    properties.setValueForKey(Value(0.5), "contrast");
    properties.setValueForKey(Value(90), "rotation");
    properties.setValueForKey(Value(0.5), "zoom");
    EXPECT_FLOAT_EQ(float(renderer.inputValue("Contrast").toReal()), 0.5f);
    EXPECT_EQ(renderer.inputValue("Rotation").toInteger(), 90);
    EXPECT_TRUE(renderer.inputValue("RotateAspect").toBool());
    EXPECT_FLOAT_EQ(float(renderer.inputValue("Scale").toReal()), 4.0f);
    // 640x480: the vertical position scales by 3/4.
    properties.setValueForKey(Value(0.0), "tilt");
    EXPECT_FLOAT_EQ(float(renderer.inputValue("Y_Position").toReal()), 1.5f);
    EXPECT_EQ(mEvents.count("presetModified YES"), 3u) << "exposure, contrast and rotation; not the geometry";

    // The refresh from the composition is no user change.
    properties.refreshValueForKey(Value(0.1), "saturation");
    EXPECT_FLOAT_EQ(float(renderer.inputValue("Saturation").toReal()), 0.1f);
    EXPECT_EQ(mEvents.count("presetModified YES"), 3u);

    // An accepted aspect change writes the rotation again for the new shape.
    renderer.setInputValue("Rotation", Value(0));
    mController->changeAspect(17);
    drain();
    EXPECT_EQ(renderer.inputValue("Rotation").toInteger(), 90);
}

// The controller's own settings and adjustments together: restoring the
// stored settings when the first client arrives sets the inputs and brings
// the adjustments' properties into line, without marking the preset.
TEST_F(OwnAdjustments, RestoredSettingsReachThePropertiesWithoutMarkingThePreset) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    mDefaults->setObject("_CurrentSettings_",
                         Value(foundation::Dictionary{{"Saturation", Value(0.375)}, {"Rotation", Value(180)}}));
    launchWithOwnAdjustments(true);
    ASSERT_TRUE(firstClient());
    drain();
    FakeRenderer& renderer = *mRenderer.load();
    renderer.clients = true;
    mCenter.post("LumivoHaveClientsChanged");
    drain();
    EXPECT_FLOAT_EQ(float(renderer.inputValue("Saturation").toReal()), 0.375f);
    controller::PictureProperties& properties = mController->pictureProperties();
    EXPECT_FLOAT_EQ(float(properties.valueForKey("saturation").toReal()), 0.375f);
    EXPECT_EQ(properties.valueForKey("rotation").toInteger(), 180);
    EXPECT_EQ(mEvents.count("presetModified YES"), 0u);
}

// The own adjustments hand the hardware rows the renderer once it is set
// up, the camera-feature notice, and the grab 3 s after video started.
TEST_F(OwnAdjustments, TheHardwareRowsGetTheRendererTheFeatureNoticeAndTheGrab) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    RecordingRows rows;
    launchWithOwnAdjustments(false, &rows);
    EXPECT_TRUE(rows.calls().empty());
    ASSERT_TRUE(firstClient());
    drain();
    EXPECT_EQ(rows.calls(), std::vector<std::string>{"observeRenderer"});
    EXPECT_EQ(rows.observed, mRenderer.load());

    std::thread([this] { mCenter.post("LumivoCameraFeaturesChanged"); }).join();
    std::thread([this] { mCenter.post("LumivoVideoDidStart"); }).join();
    drain();
    advance(2999ms);
    EXPECT_EQ(rows.calls(), (std::vector<std::string>{"observeRenderer", "features LumivoCameraFeaturesChanged"}));
    advance(1ms);
    EXPECT_EQ(rows.calls(),
              (std::vector<std::string>{"observeRenderer", "features LumivoCameraFeaturesChanged", "grab"}));
    mController.reset();
}

}  // namespace
