// The controller's "UpdatePatch": the effect's parameters panel, its saved
// values, the retries while the effect loads and the display hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AppControllerFixture.h"
#include "engine/AppControllerSettings.h"

namespace {

using namespace agenttest;
using foundation::Dictionary;
using foundation::Value;

// A renderer that has an effect loaded (or not) and records the display hold.
class EffectRenderer : public FakeRenderer {
public:
    using FakeRenderer::FakeRenderer;
    // The pointer is copied while the lock is held, so the caller keeps its ports alive even if
    // setPatch replaces them straight afterwards. Null stands for an effect that has not loaded
    // yet.
    std::shared_ptr<graph::PublishedPorts> effectPatch() const override {
        std::lock_guard lock(mMutex);
        return patch;
    }
    void displayIt(bool display) override {
        std::lock_guard lock(mMutex);
        displays.push_back(display);
    }
    // Returns a copy made under the lock, so a test can walk the calls while new ones are being
    // recorded.
    std::vector<bool> displayCalls() const {
        std::lock_guard lock(mMutex);
        return displays;
    }
    void setPatch(std::shared_ptr<graph::PublishedPorts> p) {
        std::lock_guard lock(mMutex);
        patch = std::move(p);
    }

private:
    mutable std::mutex mMutex;
    std::shared_ptr<graph::PublishedPorts> patch;  // guarded by mMutex
    std::vector<bool> displays;                    // guarded by mMutex
};

struct PanelLog {
    std::vector<std::string> events;
    // Panels constructed less panels destroyed. It shows that a dropped panel was really freed,
    // which the "remove" event alone does not prove.
    int alive = 0;
};

// A panel that writes its calls to a shared PanelLog. The log must outlive the panel, because the
// destructor still counts down in it.
class FakePanel : public controller::ParametersPanel {
public:
    FakePanel(PanelLog& log, std::string name, controller::Size size, Value params)
        : mLog(log), mName(std::move(name)), mSize(size), mParams(std::move(params)) {
        ++mLog.alive;
    }
    ~FakePanel() override { --mLog.alive; }
    controller::Size minimumSize() const override { return mSize; }
    const std::string& compositionID() const override { return mID; }
    void setCompositionID(const std::string& path) override { mID = path; }
    // Logs the values but does not take them over: parameters(true) goes on answering with the
    // constructor's values. A panel filled with 0.8 therefore reports 0.5, just as if the user had
    // moved the slider in between.
    void setParameters(const Value& stored) override {
        mLog.events.push_back(mName + " setParameters " + foundation::format("%@", stored));
    }
    Value parameters(bool stored) const override { return stored ? mParams : Value(); }
    void remove() override { mLog.events.push_back(mName + " remove"); }

private:
    PanelLog& mLog;
    std::string mName;
    controller::Size mSize;
    std::string mID;
    Value mParams;
};

// Builds a composition with a single Number input, "amount", and publishes its ports. Each call
// makes new ports, so two calls with one path give distinct objects that share only the path.
std::shared_ptr<graph::PublishedPorts> effectAt(const std::string& path) {
    foundation::Dictionary root{
        {"attributes", Value(Dictionary{{"name", Value("Effect")}})},
        {"inputs", Value(foundation::Array{Value(Dictionary{{"key", Value("amount")}, {"type", Value("Number")}})})}};
    auto c = graph::Composition::fromValue(Value(std::move(root)), path);
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(c.ok()) << c.message();
    return graph::PublishedPorts::create(c.value());
}

class UpdatePatchTest : public AppControllerTest {
protected:
    // Starts from the fixture's options and swaps in the fakes. The raw pointers to the renderer
    // and the window are taken before ownership moves away, so they are valid only while the new
    // owner keeps the object.
    AppController::Options panelOptions() {
        AppController::Options o = options();
        o.makeRenderer = [this](gl::GLContext&, const std::string&)
            -> foundation::Result<std::unique_ptr<controller::Renderer>> {
            auto renderer = std::make_unique<EffectRenderer>(mEvents, mSizeEvents);
            mEffectRenderer = renderer.get();
            mRenderer = renderer.get();
            return std::unique_ptr<controller::Renderer>(std::move(renderer));
        };
        // The real settings, so that saved parameters land in the defaults.
        o.settingsPersistence = nullptr;
        // nextSize and nextParams are read when a panel is made, so a test sets them before the
        // updatePatch that should use them. Names follow the number of specs so far: "panel1",
        // "panel2" and so on.
        o.makeParametersPanel = [this](controller::ParametersPanelSpec spec) {
            specs.push_back(spec);
            const std::string name = "panel" + std::to_string(specs.size());
            return std::make_unique<FakePanel>(log, name, nextSize, nextParams);
        };
        auto window = std::make_unique<SizeWindow>(mEvents);
        mWindow = window.get();
        o.settingsWindow = std::move(window);
        return o;
    }
    class SizeWindow : public RecordingWindow {
    public:
        using RecordingWindow::RecordingWindow;
        // The conditional yields the counter itself, not a copy, so the increment lands in
        // animated or in still.
        void updateWindowSize(bool animate) override { ++(animate ? animated : still); }
        int animated = 0;
        int still = 0;
    };

    void SetUp() override {
        if (skipWithoutGL()) GTEST_SKIP() << "no GL platform here";
        mController = std::make_unique<AppController>(panelOptions());
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        drain();
        ASSERT_TRUE(firstClient());
        // mEffectRenderer is null until the makeRenderer callback has run, so this line has to
        // stay after the start-up steps and the firstClient check.
        mEffectRenderer->clients = true;
        drain();
    }

    // "UpdatePatch" as the renderer posts it after the frame of a new effect.
    void updatePatch() {
        // The drain runs what the post queued for now. Delayed work, such as the release of the
        // hold or a retry, still waits for advance().
        mCenter.post("UpdatePatch");
        drain();
    }
    // The picker chose the effect at that path; loaded: the root
    // composition has its ports already.
    void choose(const std::string& path, bool loaded = true) {
        // The ports are built even for an effect that is not loaded, because the controller needs
        // its composition and path. Only the renderer is then told that there is no patch yet.
        auto ports = effectAt(path);
        mController->selectedComposition(ports->composition(), false);
        mEffectRenderer->setPatch(loaded ? ports : nullptr);
    }
    // Counts the displayIt(true) calls; a true adds 1 and a false, which sets the hold, adds 0.
    std::size_t releases() const {
        std::size_t n = 0;
        for (bool d : mEffectRenderer->displayCalls()) n += d;
        return n;
    }
    // Gives a null Value both when nothing was ever saved and when other paths were saved but not
    // this one.
    Value storedFor(const std::string& path) const {
        auto all = mDefaults->dictionaryForKey("CompParams");
        if (!all) return {};
        auto found = all->find(path);
        return found == all->end() ? Value() : found->second;
    }

    EffectRenderer* mEffectRenderer = nullptr;
    SizeWindow* mWindow = nullptr;
    PanelLog log;
    std::vector<controller::ParametersPanelSpec> specs;
    controller::Size nextSize{200, 60};
    Value nextParams = Value(Dictionary{{"amount", Value(0.5)}});
};

TEST_F(UpdatePatchTest, ANewEffectGetsAPanelFilledFromItsStoredParameters) {
    const Value stored(Dictionary{{"amount", Value(0.8)}});
    mDefaults->setObject("CompParams", Value(Dictionary{{"/fx/Glow.qtz", stored}}));
    choose("/fx/Glow.qtz");
    updatePatch();

    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].stored, stored);
    EXPECT_EQ(specs[0].composition->filePath(), "/fx/Glow.qtz");
    ASSERT_NE(mController->parametersPanel(), nullptr);
    EXPECT_EQ(mController->parametersPanel()->compositionID(), "/fx/Glow.qtz");
    // Comparing the whole list also proves that nothing else was called on the panel, a "remove"
    // for instance.
    EXPECT_EQ(log.events, std::vector<std::string>{"panel1 setParameters " + foundation::format("%@", stored)});
    EXPECT_EQ(mWindow->animated, 1);
    // The hold is released 0.01 s later.
    EXPECT_EQ(releases(), 0u);
    advance(10ms);
    EXPECT_EQ(releases(), 1u);

    // The panel's position inputs reach the root composition.
    specs[0].setCompInput("compInputX", Value(0.25));
    EXPECT_EQ(mEffectRenderer->inputValue("compInputX"), Value(0.25));
}

TEST_F(UpdatePatchTest, TheNextEffectSavesTheCurrentPanelFirstAndAnEffectWithoutRowsDropsIt) {
    choose("/fx/Glow.qtz");
    updatePatch();
    // Changes only the panel made next: the first one copied 0.5 at construction, and that is what
    // must be saved under Glow.
    nextParams = Value(Dictionary{{"amount", Value(0.1)}});
    choose("/fx/Twirl.qtz");
    updatePatch();
    EXPECT_EQ(storedFor("/fx/Glow.qtz"), Value(Dictionary{{"amount", Value(0.5)}}));
    EXPECT_EQ(log.alive, 1);
    EXPECT_EQ(mController->parametersPanel()->compositionID(), "/fx/Twirl.qtz");

    // An empty minimum size is how a panel says it has no rows.
    nextSize = {};
    choose("/fx/Plain.qtz");
    updatePatch();
    EXPECT_EQ(storedFor("/fx/Twirl.qtz"), Value(Dictionary{{"amount", Value(0.1)}}));
    EXPECT_EQ(mController->parametersPanel(), nullptr);
    EXPECT_EQ(log.alive, 0);
    // The rowless third panel leaves no event of its own after this one, so it was dropped without
    // being filled.
    EXPECT_EQ(log.events.back(), "panel2 remove");
    // One animated resize for each of the three updates, including the last, which left no panel.
    EXPECT_EQ(mWindow->animated, 3);
}

TEST_F(UpdatePatchTest, AnEffectChosenAgainComesBackWithTheValuesJustSet) {
    mDefaults->setObject("CompParams", Value(Dictionary{{"/fx/Glow.qtz", Value(Dictionary{{"amount", Value(0.8)}})}}));
    choose("/fx/Glow.qtz");
    updatePatch();
    // The user moved the slider to 0.5 (the fake panel's values); the effect
    // is chosen again before any save.
    choose("/fx/Glow.qtz");
    updatePatch();
    ASSERT_EQ(specs.size(), 2u);
    // Proves the order: the old panel is saved before the stored values are read for the new one.
    // Read first, the spec would still hold 0.8.
    EXPECT_EQ(specs[1].stored, Value(Dictionary{{"amount", Value(0.5)}}));
}

TEST_F(UpdatePatchTest, TheMediaSharingEntryIsNeverWrittenByThePanel) {
    const Value shared(Dictionary{{"moviePath", Value("/movies/a.mov")}});
    // The fake panel would report amount 0.5 for this path, so a save on the switch to Twirl would
    // replace the movie path and show up below.
    mDefaults->setObject("CompParams", Value(Dictionary{{"/res/Compositions/Share Media.qtz", shared}}));
    choose("/res/Compositions/Share Media.qtz");
    updatePatch();
    choose("/fx/Twirl.qtz");
    updatePatch();
    EXPECT_EQ(storedFor("/res/Compositions/Share Media.qtz"), shared);
}

TEST_F(UpdatePatchTest, WithoutClientsOnlyTheHoldIsReleased) {
    mEffectRenderer->clients = false;
    choose("/fx/Glow.qtz");
    updatePatch();
    advance(10ms);
    EXPECT_TRUE(specs.empty());
    EXPECT_EQ(releases(), 1u);
    EXPECT_EQ(mWindow->animated, 0);
}

TEST_F(UpdatePatchTest, AnEffectStillLoadingIsRetriedEverySecondUntilItsPortsAppear) {
    choose("/fx/Glow.qtz");
    updatePatch();
    advance(10ms);
    choose("/fx/Slow.qtz", false);
    updatePatch();
    // The old panel went without being saved: its effect is gone.
    EXPECT_EQ(mController->parametersPanel(), nullptr);
    EXPECT_TRUE(storedFor("/fx/Glow.qtz").isNull());
    const std::size_t releasedBefore = releases();
    advance(3s);
    // One line from the update itself and one for each of the three seconds. The try that finds
    // the ports adds none, so the count stays at 4 to the end.
    EXPECT_EQ(logCount("retry"), 4u);
    EXPECT_EQ(releases(), releasedBefore);  // still held while it loads
    mEffectRenderer->setPatch(effectAt("/fx/Slow.qtz"));  // it has loaded
    advance(1s);
    ASSERT_NE(mController->parametersPanel(), nullptr);
    EXPECT_EQ(mController->parametersPanel()->compositionID(), "/fx/Slow.qtz");
    advance(10ms);
    EXPECT_EQ(releases(), releasedBefore + 1);
    // Nothing more is pending.
    advance(5s);
    EXPECT_EQ(logCount("retry"), 4u);
    // One panel for Glow and one for Slow; the failed tries made none.
    EXPECT_EQ(specs.size(), 2u);
}

TEST_F(UpdatePatchTest, WithoutACameraNothingIsRetriedAndTheHoldIsReleased) {
    mCamera->cameras = 0;
    choose("/fx/Slow.qtz", false);
    updatePatch();
    advance(10ms);
    EXPECT_EQ(releases(), 1u);
    advance(5s);
    // The line is logged when the effect is found not loaded, even though no further try is
    // scheduled without a camera.
    EXPECT_EQ(logCount("retry"), 1u);
    EXPECT_EQ(mWindow->animated, 1);
}

TEST_F(UpdatePatchTest, WithoutAnyEffectTheHoldIsReleased) {
    updatePatch();
    advance(10ms);
    EXPECT_EQ(releases(), 1u);
    EXPECT_EQ(logCount("retry"), 0u);
    EXPECT_EQ(logCount("no comppatch"), 1u);
}

TEST_F(UpdatePatchTest, AnEffectThatNeverLoadsIsGivenUpAfterItsRetriesAndTheHoldReleased) {
    choose("/fx/Broken.qtz", false);
    updatePatch();
    // Five seconds more than the retries need, so that a retry too many would be counted.
    for (int i = 0; i < AppController::kMaxUpdatePatchRetries + 5; ++i) advance(1s);
    EXPECT_EQ(logCount("retry"), std::size_t(AppController::kMaxUpdatePatchRetries) + 1);
    advance(10ms);
    EXPECT_EQ(releases(), 1u);
    std::size_t givingUp = 0;
    for (const std::string& line : logLines()) givingUp += line.find("giving up on the parameters of /fx/Broken.qtz") != std::string::npos;
    EXPECT_EQ(givingUp, 1u);

    // Choosing it again starts a fresh count.
    updatePatch();
    advance(1s);
    // Two more lines than before: one from the new update and one from its first retry a second
    // later. Without a fresh count the update would have given up at once.
    EXPECT_EQ(logCount("retry"), std::size_t(AppController::kMaxUpdatePatchRetries) + 3);
}

}  // namespace
