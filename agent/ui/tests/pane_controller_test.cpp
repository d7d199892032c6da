/*
 * Runs one ui::PaneController against fake views, a fake renderer and a fake effect picker, and
 * checks what a pane switch does to each of them. A test sets flags and mPanes.geometry on the
 * fixture, then calls panes(), which builds the controller on first use. The controller reads
 * those flags through callbacks, so a later change is seen at the next call. Results are read back
 * from the recorded renderer calls, the applied layouts, the window frame, the log and the
 * LastModeChoice default.
 */
#include "ui/PaneController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UiFixture.h"

namespace {

using uitest::FakePanesView;
using uitest::FakePicker;
using uitest::FakeRenderer;
using uitest::FakeWindowView;
using ui::Rect;
using Calls = std::vector<std::string>;

class PaneControllerTest : public uitest::UiTest {
protected:
    // The geometry is loaded before a controller exists because layouts are worked out from it;
    // tests then change single fields of it.
    PaneControllerTest() { mPanes.geometry = uitest::loadedGeometry(); }

    // Builds the controller lazily so that a test can set the flags, or drop mController, before
    // it exists. The context holds raw pointers into the fixture, so the controller must not
    // outlive it.
    ui::PaneController& panes() {
        if (!mController) {
            ui::PaneController::Context c;
            c.defaults = mDefaults.get();
            c.mainLoop = &mLoop;
            c.panesView = &mPanes;
            c.windowView = &mWindow;
            // Asked again at each call, so clearing mHaveRenderer makes the renderer null without
            // a new controller.
            c.renderer = [this]() -> controller::Renderer* { return mHaveRenderer ? &mRenderer : nullptr; };
            c.haveClients = [this] { return mHaveRenderer && mRenderer.haveClients(); };
            c.minimised = [this] { return mMinimised; };
            c.effectPicker = &mPicker;
            c.showError = [this] { return mShowError; };
            c.hideShowErrorMessage = [this] { ++mHideErrorCalls; };
            c.openButton = [this] { ++mOpenButtonCalls; };
            c.forFenno = [this] { return mFenno; };
            mController = std::make_unique<ui::PaneController>(std::move(c));
        }
        return *mController;
    }
    // An empty result means nothing was stored, which has to stay distinct from 0, the number of
    // the effects pane.
    std::optional<std::int64_t> lastModeChoice() const {
        if (!mDefaults->hasKey("LastModeChoice")) return std::nullopt;
        return mDefaults->integerForKey("LastModeChoice");
    }

    FakeWindowView mWindow;
    // Constructed from mWindow, so mWindow has to be declared first.
    FakePanesView mPanes{mWindow};
    FakeRenderer mRenderer;
    FakePicker mPicker;
    bool mHaveRenderer = true;
    bool mMinimised = false;
    bool mShowError = false;
    bool mFenno = false;
    int mHideErrorCalls = 0;
    int mOpenButtonCalls = 0;
    // Declared last, so it is destroyed before the fakes it points to.
    std::unique_ptr<ui::PaneController> mController;
};

// Each switch first resigns both the picker and the zoom window, then gives the key to at most
// one: the picker for pane 0, the zoom window for pane 2 with a doUpdate after it, and neither for
// pane 1.
TEST_F(PaneControllerTest, EachPaneTellsTheRendererAndPickerAndIsRemembered) {
    panes().setMode(0);
    EXPECT_EQ(mRenderer.calls, (Calls{"pickerWindowDidResignKey", "zoomWindowDidResignKey", "pickerWindowDidBecomeKey"}));
    EXPECT_EQ(mPicker.starts, 1);
    EXPECT_EQ(mPicker.stops, 0) << "the picker is not stopped for the effects pane";
    EXPECT_EQ(panes().currentView(), 0);
    EXPECT_EQ(lastModeChoice(), 0);
    EXPECT_EQ(mLog.count("mode: 0 mShowError:0"), 1u);

    // Cleared so that the next comparison covers one switch only.
    mRenderer.calls.clear();
    panes().setMode(2);
    EXPECT_EQ(mRenderer.calls,
              (Calls{"pickerWindowDidResignKey", "zoomWindowDidResignKey", "zoomWindowDidBecomeKey", "doUpdate"}));
    EXPECT_EQ(mPicker.stops, 1);
    EXPECT_FALSE(mPicker.lastFlush);
    EXPECT_EQ(lastModeChoice(), 2);

    mRenderer.calls.clear();
    panes().setMode(1);
    EXPECT_EQ(mRenderer.calls, (Calls{"pickerWindowDidResignKey", "zoomWindowDidResignKey"}));
    EXPECT_EQ(mPicker.stops, 2);
    EXPECT_EQ(panes().currentView(), 1);
    EXPECT_EQ(lastModeChoice(), 1);
    // One layout for each of the three setMode calls.
    ASSERT_EQ(mPanes.applied.size(), 3u);
    EXPECT_FALSE(mPanes.applied.back().animate) << "a pane switch resizes at once";
    // The loaded 400 minus its 250-point pane area plus the 200-point adjustments view gives 350.
    EXPECT_EQ(mWindow.windowFrame, (Rect{200, 100, 300, 350})) << "top edge kept";
}

TEST_F(PaneControllerTest, TheSameTabAgainOnlyMovesTheIndicator) {
    panes().settingsTab(1);
    EXPECT_EQ(mPanes.indicator, mPanes.tabButtonFrame(1));
    const std::size_t layouts = mPanes.applied.size();
    const int stops = mPicker.stops;
    mRenderer.calls.clear();
    // Emptied so that the check below proves the second click set the indicator again.
    mPanes.indicator.reset();

    panes().settingsTab(1);
    EXPECT_EQ(mPanes.indicator, mPanes.tabButtonFrame(1));
    EXPECT_EQ(mPanes.applied.size(), layouts) << "no resize";
    EXPECT_TRUE(mRenderer.calls.empty());
    EXPECT_EQ(mPicker.stops, stops);

    panes().showPreview(2);
    EXPECT_EQ(mPanes.indicator, mPanes.tabButtonFrame(2));
    EXPECT_EQ(panes().currentMode(), 1) << "the preview tab only moves the indicator";
    // The missing sender affects only the indicator; the pane still changes to 0.
    panes().effectsTab(std::nullopt);
    EXPECT_EQ(mPanes.indicator, Rect{}) << "no sender: a zero rectangle";
    EXPECT_EQ(panes().currentMode(), 0);
}

// A pane chosen from elsewhere (a preset) switches as its tab does, and the
// indicator marks that tab.
TEST_F(PaneControllerTest, APaneChosenFromElsewhereMarksItsTab) {
    // The order makes every step a real change, starting from no pane.
    for (int pane : {2, 0, 1}) {
        SCOPED_TRACE(pane);
        panes().chooseTab(pane);
        EXPECT_EQ(panes().currentMode(), pane);
        EXPECT_EQ(panes().currentView(), pane);
        EXPECT_EQ(mPanes.indicator, mPanes.tabButtonFrame(pane));
    }
}

// The mode stays 2 while the about view is up, and that is how hideAbout knows which pane to bring
// back. The current view becomes -1 meanwhile, so the return rebuilds the pane instead of being
// taken for the same tab.
TEST_F(PaneControllerTest, AboutInTheGeometryPaneAndBack) {
    panes().geometryTab(2);
    mRenderer.calls.clear();
    const int stops = mPicker.stops;

    panes().showAbout();
    EXPECT_TRUE(panes().showingAbout());
    EXPECT_EQ(panes().currentMode(), 2);
    EXPECT_TRUE(mPanes.last().aboutShown);
    EXPECT_FALSE(mPanes.last().cornerMenuEnabled);
    EXPECT_EQ(mWindow.windowFrame.height, 330);
    EXPECT_EQ(panes().currentView(), -1);
    EXPECT_EQ(mPicker.stops, stops + 1);
    EXPECT_EQ(mRenderer.calls, (Calls{"pickerWindowDidResignKey", "zoomWindowDidResignKey"})) << "navigator off";
    EXPECT_EQ(mHideErrorCalls, 1);
    EXPECT_EQ(mOpenButtonCalls, 0) << "the window is not minimised";
    EXPECT_EQ(lastModeChoice(), 2);

    mRenderer.calls.clear();
    panes().hideAbout();
    EXPECT_FALSE(mPanes.last().aboutShown);
    EXPECT_EQ(mPanes.last().backgroundMode, 2);
    EXPECT_EQ(panes().currentView(), 2);
    // 400 - 250 + 280 for the geometry view.
    EXPECT_EQ(mWindow.windowFrame.height, 430);
    EXPECT_EQ(mRenderer.calls,
              (Calls{"pickerWindowDidResignKey", "zoomWindowDidResignKey", "zoomWindowDidBecomeKey", "doUpdate"}));
    EXPECT_EQ(lastModeChoice(), 2);
    // Still 1: hiding the about view does not hide the error message a second time.
    EXPECT_EQ(mHideErrorCalls, 1);
}

TEST_F(PaneControllerTest, AboutWhileMinimisedOpensTheWindow) {
    panes().setMode(1);
    mMinimised = true;
    panes().showAbout();
    EXPECT_EQ(mOpenButtonCalls, 1);
}

// The switch is rerun with the mode unchanged, and showError is read afresh each time. The height
// goes from 470 (350 plus 120 of rows) to the message's 140, and back to 470 once the flag is
// cleared.
TEST_F(PaneControllerTest, AMessageInTheAdjustmentsPaneHidesTheRowsUntilItGoes) {
    mPanes.geometry.hardwareRowsHeight = 120;
    panes().setMode(1);
    EXPECT_TRUE(mPanes.last().hardwareRowsShown);
    EXPECT_EQ(mWindow.windowFrame.height, 470);

    mShowError = true;
    panes().rerunPaneSwitch();
    EXPECT_EQ(mLog.count("mode: 1 mShowError:1"), 1u);
    EXPECT_TRUE(mPanes.last().messageShown);
    EXPECT_FALSE(mPanes.last().hardwareRowsShown);
    EXPECT_EQ(mWindow.windowFrame.height, 140);
    EXPECT_TRUE(mPanes.last().settingsViewFrame) << "the adjustments view stays pinned under the message";

    mPanes.geometry.messageCameraPopupVisible = true;
    // A size update alone picks up the changed geometry; no pane switch is needed for the step
    // from 140 to 179.
    panes().updateWindowSize(false);
    EXPECT_EQ(mWindow.windowFrame.height, 179);

    mShowError = false;
    panes().rerunPaneSwitch();
    EXPECT_FALSE(mPanes.last().messageShown);
    EXPECT_TRUE(mPanes.last().hardwareRowsShown);
    // The rows begin where the plain 350-point adjustments window ends.
    EXPECT_EQ(mPanes.last().hardwareRowsFrame, (Rect{0, 350, 300, 120}));
    EXPECT_EQ(mWindow.windowFrame.height, 470);
    EXPECT_EQ(mWindow.windowFrame.y, 100);
    EXPECT_EQ(lastModeChoice(), 1);
}

TEST_F(PaneControllerTest, AParametersPanelMakesTheWindowTallerByItsHeight) {
    panes().setMode(0);
    const double plain = mWindow.windowFrame.height;

    mPanes.geometry.parametersPanelHeight = 90;
    panes().updateWindowSize(true);
    EXPECT_TRUE(mPanes.applied.back().animate);
    EXPECT_EQ(mWindow.windowFrame.height, plain + 90);
    EXPECT_EQ(mPanes.last().parametersPanelFrame, (Rect{0, plain, 300, 90})) << "spans the width at the bottom";

    mPanes.geometry.parametersPanelHeight = 60;
    panes().updateWindowSize(true);
    // The height is worked out from the loaded size, not from the current window: 400 + 60 = 460,
    // not 490 + 60.
    EXPECT_EQ(mWindow.windowFrame.height, plain + 60);
    EXPECT_EQ(mWindow.windowFrame.y, 100);
}

TEST_F(PaneControllerTest, ThePickerStartsOnlyWithClientsAndAnOpenWindow) {
    struct Case {
        bool renderer, clients, minimised;
        int starts;
    };
    for (const Case c : {Case{true, true, false, 1}, Case{true, true, true, 0}, Case{true, false, false, 0},
                         Case{false, false, false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.renderer << c.clients << c.minimised);
        // A new controller starts from no pane, and the replaced picker starts with its counts at
        // zero, so no case inherits from the one before.
        mController.reset();
        mPicker = FakePicker{};
        mHaveRenderer = c.renderer;
        mRenderer.clients = c.clients;
        mMinimised = c.minimised;
        // Pane 2 comes first so that the effects tab below is a change of pane and not a repeated
        // click.
        panes().setMode(2);
        panes().effectsTab(0);
        EXPECT_EQ(panes().currentMode(), 0);
        EXPECT_EQ(mPicker.starts, c.starts);
    }
}

TEST_F(PaneControllerTest, OffTheMainThreadNothingChanges) {
    // Built on the test's own thread, so that only setMode runs on the other one. The join makes
    // its effects visible to the checks below.
    ui::PaneController& controller = panes();
    std::thread([&controller] { controller.setMode(2); }).join();
    EXPECT_EQ(mLog.count("setMode called from other thread than main thread"), 1u);
    EXPECT_EQ(panes().currentMode(), -1);
    EXPECT_TRUE(mPanes.applied.empty());
    EXPECT_TRUE(mRenderer.calls.empty());
    EXPECT_EQ(lastModeChoice(), std::nullopt);
}

// Mode -1 is accepted as a state but leaves LastModeChoice alone: it stays absent at first, and
// keeps 1 after the switch from 1 to -1.
TEST_F(PaneControllerTest, NoPaneIsNeverStored) {
    panes().rerunPaneSwitch();
    EXPECT_EQ(lastModeChoice(), std::nullopt);
    panes().setMode(1);
    panes().setMode(-1);
    EXPECT_EQ(panes().currentMode(), -1);
    EXPECT_EQ(panes().currentView(), 1) << "no pane leaves the pane view as it is";
    EXPECT_TRUE(mPanes.last().keepPaneView);
    EXPECT_EQ(lastModeChoice(), 1);
}

TEST_F(PaneControllerTest, FennoraStartsInTheAdjustmentsPaneWithAZeroIndicator) {
    panes().awakeFromNib();
    EXPECT_EQ(panes().currentMode(), -1);
    EXPECT_EQ(mPanes.indicator, std::nullopt);

    // Without the reset panes() would return the controller that has already been woken.
    mController.reset();
    mFenno = true;
    panes().awakeFromNib();
    EXPECT_EQ(panes().currentMode(), 1);
    EXPECT_EQ(mPanes.indicator, Rect{});
}

}  // namespace
