// The controller with no picture-controls link given makes its own
// adjustments: the properties by name reach the renderer's inputs once it
// exists, a user change marks the preset, and an aspect change re-applies
// the rotation.
#include <gtest/gtest.h>

#include <string>

#include "AppControllerFixture.h"
#include "engine/AppController.h"

namespace {

using namespace agenttest;
using foundation::Value;

class OwnAdjustments : public AppControllerTest {
protected:
    void launchWithOwnAdjustments(bool ownSettings = false) {
        AppController::Options o = options();
        o.pictureControls.reset();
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

}  // namespace
