// The agent controller's effect operations: a chosen effect reaches the
// root composition's inputs, holds the picture and marks the preset; the
// current effect by path; the loaded effect's ports; the release of the hold.
#include "engine/AppController.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AppControllerFixture.h"

namespace {

using namespace agenttest;
using namespace std::chrono_literals;
using foundation::Dictionary;
using foundation::Value;

// A picker whose cells are the effects it was given, by path.
class PathPicker : public controller::EffectPicker {
public:
    // Keyed by file path, the same string a cell posts under "Composition". It must be filled
    // before the picker is handed to the controller's options.
    std::map<std::string, std::shared_ptr<const graph::Composition>> entries;
    std::vector<std::string> selectedPaths;
    int changes = 0;

    void compositionChanged(const foundation::Notification&) override { ++changes; }
    // A notification whose "Composition" is missing or no string gives a null path and ends like
    // an unknown path: null is returned. find is used because operator[] would add an empty entry,
    // and this method is const.
    std::shared_ptr<const graph::Composition> compositionOf(const foundation::Notification& n) const override {
        const std::string* path = n.userInfo["Composition"].getString();
        auto it = path ? entries.find(*path) : entries.end();
        return it == entries.end() ? nullptr : it->second;
    }
    // Only records the request. No notification is posted, so a selection made this way does not
    // by itself change the current effect in these tests.
    void selectCompositionWithID(const std::string& path) override { selectedPaths.push_back(path); }
};

class EffectsTest : public AppControllerTest {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and keeps the test body from running, so no test meets a
        // null mSepia.
        if (skipWithoutGL()) GTEST_SKIP() << "no GL";
        const std::string path = mDir.path() + "/sepia.qtz";
        writeFile(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>attributes</key><dict><key>name</key><string>Sepia</string></dict>
</dict></plist>
)");
        auto loaded = graph::Composition::loadFile(path);
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        // The identifier differs from the file path on purpose: the tests can then tell that
        // compositionID() and the renderer's input carry the path, while the log line carries
        // both.
        mSepia = loaded.value()->withIdentifier("/sepia", true);
    }

    AppController& launchWithPicker() {
        auto o = options();
        auto picker = std::make_unique<PathPicker>();
        picker->entries[mSepia->filePath()] = mSepia;
        // The plain pointer is taken before the move empties the unique_ptr. The picker belongs to
        // the options from then on, so mPicker is only for looking at what it recorded.
        mPicker = picker.get();
        o.effectPicker = std::move(picker);
        mController = std::make_unique<AppController>(std::move(o));
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        drain();
        return *mController;
    }

    // What a cell posts when it is chosen.
    void postChoice(const std::string& path, bool clicked) {
        // The tests check the outcome straight after this call without draining, so the controller
        // has to react while the notification is being posted.
        mCenter.post("CompositionChanged", Value(Dictionary{{"Composition", path}, {"UserClicked", clicked}}));
    }

    std::shared_ptr<const graph::Composition> mSepia;
    PathPicker* mPicker = nullptr;
};

TEST_F(EffectsTest, AClickedEffectIsLoadedCentredHoldsThePictureAndMarksThePreset) {
    AppController& controller = launchWithPicker();
    ASSERT_TRUE(firstClient());
    FakeRenderer& renderer = *mRenderer.load();
    // Both values lie off centre, so finding 0.5 afterwards proves that the choice moved them and
    // that they did not merely start there.
    renderer.setInputValue("compInputX", Value(0.2));
    renderer.setInputValue("compInputY", Value(0.9));
    EXPECT_EQ(controller.compositionID(), std::nullopt);
    mEvents.clear();

    postChoice(mSepia->filePath(), true);
    EXPECT_EQ(mPicker->changes, 1);
    EXPECT_EQ(controller.currentEffectsComposition(), mSepia);
    EXPECT_EQ(controller.compositionID(), mSepia->filePath());
    EXPECT_EQ(renderer.inputValue("compositionIdentifier"), Value(mSepia->filePath()));
    EXPECT_EQ(renderer.inputValue("compInputX"), Value(0.5));
    EXPECT_EQ(renderer.inputValue("compInputY"), Value(0.5));
    // The whole list is compared, which fixes the order as well: the hold comes before the request
    // to redraw, and nothing else is asked of the display.
    EXPECT_EQ(renderer.displayEvents.all(), (std::vector<std::string>{"displayIt 0", "setNeedsDisplay"}));
    EXPECT_EQ(mEvents.count("presetModified YES"), 1u);
    EXPECT_EQ(logCount("selectedComposition:" + mSepia->filePath() + " /sepia 1"), 1u);
}

TEST_F(EffectsTest, ASelectionThatIsNoClickLeavesThePresetAndNoEntryHoldsNothing) {
    AppController& controller = launchWithPicker();
    ASSERT_TRUE(firstClient());
    FakeRenderer& renderer = *mRenderer.load();
    mEvents.clear();

    postChoice(mSepia->filePath(), false);
    EXPECT_EQ(mEvents.count("presetModified YES"), 0u);
    // The hold does not depend on the click. Only the preset mark does, as the same path with
    // UserClicked true sets it in the test above.
    EXPECT_EQ(renderer.displayEvents.count("displayIt 0"), 1u);

    // A path no cell has: no entry, no hold, the root composition unloads it.
    renderer.displayEvents.clear();
    postChoice("/elsewhere/unknown.qtz", false);
    EXPECT_EQ(controller.currentEffectsComposition(), nullptr);
    EXPECT_EQ(controller.compositionID(), std::nullopt);
    EXPECT_EQ(renderer.inputValue("compositionIdentifier"), Value(std::string()));
    EXPECT_EQ(renderer.displayEvents.all(), (std::vector<std::string>{"setNeedsDisplay"}));
}

TEST_F(EffectsTest, SettingTheCompositionIdSelectsThroughThePicker) {
    AppController& controller = launchWithPicker();
    controller.setCompositionID(mSepia->filePath());
    EXPECT_EQ(mPicker->selectedPaths, (std::vector<std::string>{mSepia->filePath()}));
}

TEST_F(EffectsTest, TheHoldIsReleasedTenMillisecondsAfterStartDisplaying) {
    AppController& controller = launchWithPicker();
    ASSERT_TRUE(firstClient());
    FakeRenderer& renderer = *mRenderer.load();
    controller.startDisplaying();
    // 9 ms have passed here and the hold must still stand; the next step makes it 10 ms, where it
    // must be released exactly once.
    advance(9ms);
    EXPECT_EQ(renderer.displayEvents.count("displayIt 1"), 0u);
    advance(1ms);
    EXPECT_EQ(renderer.displayEvents.count("displayIt 1"), 1u);
}

TEST_F(EffectsTest, TheSubPatchIsTheRenderersLoadedEffect) {
    AppController& controller = launchWithPicker();
    ASSERT_TRUE(firstClient());
    FakeRenderer& renderer = *mRenderer.load();
    EXPECT_EQ(controller.getSubPatchPatch(), nullptr);
    renderer.effect = graph::PublishedPorts::create(mSepia);
    EXPECT_EQ(controller.getSubPatchPatch(), renderer.effect);
}

}  // namespace
