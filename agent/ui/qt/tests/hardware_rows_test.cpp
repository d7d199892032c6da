// The hardware rows on Qt (offscreen): the rows view in the settings window
// for a camera with all three controls, the Qt slider and switch writing
// the root composition's inputs, a camera value from another thread reaching
// the Qt slider only once the main loop turns, and the rows view replaced and
// taken away with the camera's features. One test writes a grab of the
// adjustments pane with its rows into the build folder for a person to look
// at.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QToolButton>
#include <map>
#include <mutex>
#include <thread>

#include "QtTestApp.h"
#include "foundation/RunLoop.h"
#include "foundation/Clock.h"
#include "ui/HardwareParametersController.h"
#include "ui/PaneLayout.h"
#include "uiqt/HardwareRows.h"
#include "uiqt/LumivoSettingsWindow.h"
#include "uiqt/ShellViews.h"

namespace uiqt {
namespace {

using foundation::Value;
using M = SettingsWindowMetrics;

// Checks the hardware rows by joining a real HardwareParametersController to real Qt widgets, with
// a renderer that is no more than tables of inputs and outputs. Downwards, a click or slider move
// on a row goes through the controller and ends in the input table, where a test reads it back.
// Upwards, report() stores an output and calls the observer on the calling thread, and the widget
// changes once turn() has drained the main loop. The capability flags decide which rows exist, and
// are read again when setupHardwareParametersView() is called.
class TableRenderer final : public controller::Renderer {
public:
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    void setInputValue(const std::string& key, const Value& value) override {
        std::lock_guard lock(mMutex);
        mInputs[key] = value;
    }
    // A key that was never written gives an empty Value, so a comparison with an expected input
    // fails as a plain mismatch.
    Value inputValue(const std::string& key) const override {
        std::lock_guard lock(mMutex);
        auto it = mInputs.find(key);
        return it == mInputs.end() ? Value() : it->second;
    }
    Value outputValue(const std::string& key) const override {
        std::lock_guard lock(mMutex);
        auto it = mOutputs.find(key);
        return it == mOutputs.end() ? Value() : it->second;
    }
    bool haveExposureLock() const override { return caps.exposureLock; }
    bool haveExposure() const override { return caps.exposure; }
    bool haveWB() const override { return caps.whiteBalance; }
    bool haveFocus() const override { return caps.focus; }
    // One callback is kept per key path, so a second registration for the same path replaces the
    // first. Nothing is called at registration; callbacks run from report() alone.
    bool observeValue(const std::string& keyPath, std::function<void()> changed) override {
        mObservers[keyPath] = std::move(changed);
        return true;
    }
    // The observer is called after the lock is released, because it may read the output back
    // through outputValue(), which takes the same non-recursive mutex and would deadlock. A report
    // of "outputFocus" looks up the observer of "patch.outputFocus.value"; with none registered,
    // the value is just stored.
    void report(const std::string& key, const Value& value) {
        {
            std::lock_guard lock(mMutex);
            mOutputs[key] = value;
        }
        if (auto it = mObservers.find("patch." + key + ".value"); it != mObservers.end()) it->second();
    }

    // All four start on, which gives three rows. A test that assigns another set must call
    // setupHardwareParametersView() again before the rows follow.
    ui::HardwareCapabilities caps{true, true, true, true};

private:
    // Guards both value tables, since two tests call report() from a second thread while the
    // controller's reads and writes go through the same maps.
    mutable std::mutex mMutex;
    std::map<std::string, Value> mInputs;
    std::map<std::string, Value> mOutputs;
    std::map<std::string, std::function<void()>> mObservers;
};

class HardwareRowsTest : public testing::Test {
protected:
    // The comma expression creates the Qt application first and then hands mClock to the loop; the
    // body builds widgets, and Qt allows none before its application exists.
    HardwareRowsTest() : mLoop((test::qtApplication(), mClock)) {
        LumivoSettingsWindow::Config config;
        mWindow = std::make_unique<LumivoSettingsWindow>(config);
        mHost = std::make_unique<HardwareRowsHost>([this](QWidget* rows) {
            mWindow->setHardwareRows(rows);
            ++mPlaced;
        });
        ui::HardwareParametersController::Context c;
        c.mainLoop = &mLoop;
        c.presetModified = [this](bool) { ++mMarks; };
        c.makeRow = [this] { return mHost->makeRow(); };
        c.showRows = [this](ui::HardwareParametersView* view) { mHost->showRows(view); };
        mController = std::make_unique<ui::HardwareParametersController>(std::move(c));
        mController->observeRenderer(mRenderer);
    }
    ~HardwareRowsTest() override {
        // The rows' widgets go before the window that shows them.
        mController.reset();
        // The controller is already gone here, as its makeRow and showRows callbacks call into the
        // host.
        mHost.reset();
    }

    // The main loop's posted work, then Qt's events.
    void turn() {
        // Work that posts more work is drained too, so widgets have settled before Qt handles the
        // events that follow from it.
        while (mLoop.runOnce()) {
        }
        QCoreApplication::processEvents();
    }

    // Finds a row by its position, not by child order: index 2 is the direct child whose y is
    // twice kHeight. Gives null when there is no rows view or no row at that height, so callers
    // assert on it first.
    ToggleSliderRow* rowWidget(int index) const {
        QWidget* rows = mHost->current();
        if (!rows) return nullptr;
        const auto found = rows->findChildren<ToggleSliderRow*>(Qt::FindDirectChildrenOnly);
        for (ToggleSliderRow* row : found)
            if (row->y() == index * ToggleSliderRow::kHeight) return row;
        return nullptr;
    }

    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    TableRenderer mRenderer;
    std::unique_ptr<LumivoSettingsWindow> mWindow;
    std::unique_ptr<HardwareRowsHost> mHost;
    std::unique_ptr<ui::HardwareParametersController> mController;
    // Counts each placement in the window, including the one that passes null to take the rows
    // away.
    int mPlaced = 0;
    int mMarks = 0;
};

TEST_F(HardwareRowsTest, ThreeRowsGoIntoTheWindowAtTheirMinimumSize) {
    mController->setupHardwareParametersView();
    QWidget* rows = mHost->current();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(mWindow->hardwareRows(), rows);
    // The extra 48 is a margin of 24 on either side of a row, which is why each row is expected at
    // x 24 below; the extra 10 is height beyond the three rows.
    EXPECT_EQ(rows->size(), QSize(ToggleSliderRow::kWidth + 48, 3 * ToggleSliderRow::kHeight + 10));
    EXPECT_EQ(mWindow->paneGeometry().hardwareRowsHeight, 3 * ToggleSliderRow::kHeight + 10);
    const char* names[] = {"Exposure:", "White Balance:", "Focus:"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        ToggleSliderRow* row = rowWidget(i);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->x(), 24);
        EXPECT_EQ(row->label()->text().toStdString(), names[i]);
    }
}

TEST_F(HardwareRowsTest, TheQtControlsWriteTheInputs) {
    mController->setupHardwareParametersView();
    ToggleSliderRow* focus = rowWidget(2);
    ASSERT_NE(focus, nullptr);
    // The switch starts automatic; a click locks it and frees the slider.
    EXPECT_FALSE(focus->slider()->isEnabled());
    focus->toggleSwitch()->click();
    EXPECT_EQ(mRenderer.inputValue("inputFocusLock"), Value(true));
    EXPECT_TRUE(focus->slider()->isEnabled());
    EXPECT_EQ(focus->switchImage(), "on");
    // A quarter of the slider's whole-number range has to arrive as 0.25, so the input is a
    // fraction of the range and not the raw slider position.
    focus->slider()->setValue(focus->slider()->maximum() / 4);
    EXPECT_NEAR(mRenderer.inputValue("inputFocus").getReal().value_or(-1), 0.25, 1e-6);
    // One mark for the switch click and one for the slider move; enabling the slider adds none.
    EXPECT_EQ(mMarks, 2);
    focus->toggleSwitch()->click();
    EXPECT_EQ(mRenderer.inputValue("inputFocusLock"), Value(false));
    EXPECT_FALSE(focus->slider()->isEnabled());
}

TEST_F(HardwareRowsTest, ACameraValueFromAnotherThreadReachesTheSliderWhenTheMainLoopTurns) {
    mController->setupHardwareParametersView();
    ToggleSliderRow* balance = rowWidget(1);
    ASSERT_NE(balance, nullptr);
    const double before = balance->slider()->realValue();
    // The thread is joined at once, so both reports are complete before the next check. An
    // unchanged slider then means the update is waiting in the main loop, not that it is still on
    // its way.
    std::thread([this] {
        mRenderer.report("outputWhiteBalanceLocked", Value(true));
        mRenderer.report("outputWhiteBalance", Value(0.8));
    }).join();
    EXPECT_EQ(balance->slider()->realValue(), before);
    turn();
    // The tolerance is wider than for an input because the slider holds whole steps and can only
    // come near 0.8.
    EXPECT_NEAR(balance->slider()->realValue(), 0.8, 1e-3);
    EXPECT_TRUE(balance->slider()->isEnabled());
    // The camera's value is no user change of the slider: the input follows
    // from the locked output, not from a slider action.
    EXPECT_EQ(mRenderer.inputValue("inputWhiteBalance"), Value(0.8));
}

TEST_F(HardwareRowsTest, NewFeaturesReplaceTheRowsViewAndNoneTakesItAway) {
    mController->setupHardwareParametersView();
    // QPointer turns null when the widget is destroyed. No events are processed before the check,
    // so the old view must be deleted within the setup call; a deleteLater() would still be
    // pending.
    QPointer<QWidget> first = mHost->current();
    // With the first capability alone the exposure row stays for its switch, and its slider is
    // hidden.
    mRenderer.caps = {true, false, false, false};
    mController->setupHardwareParametersView();
    EXPECT_TRUE(first.isNull()) << "the old rows view is deleted";
    ASSERT_NE(mHost->current(), nullptr);
    EXPECT_EQ(mWindow->hardwareRows(), mHost->current());
    ToggleSliderRow* exposure = rowWidget(0);
    ASSERT_NE(exposure, nullptr);
    EXPECT_TRUE(exposure->slider()->isHidden());
    mRenderer.caps = {};
    mController->setupHardwareParametersView();
    EXPECT_EQ(mHost->current(), nullptr);
    EXPECT_EQ(mWindow->hardwareRows(), nullptr);
    EXPECT_FALSE(mWindow->paneGeometry().hardwareRowsHeight);
    // One placement for each setup call: the full view, its replacement, and null.
    EXPECT_EQ(mPlaced, 3);
}

TEST_F(HardwareRowsTest, AGrabOfTheAdjustmentsPaneWithItsRowsIsWrittenToTheBuildFolder) {
    mController->setupHardwareParametersView();
    std::thread([this] {
        mRenderer.report("outputExposureLocked", Value(true));
        mRenderer.report("outputBrightness", Value(0.35));
        mRenderer.report("outputWhiteBalance", Value(0.6));
        mRenderer.report("outputFocus", Value(0.5));
    }).join();
    turn();
    // Shows that the reports have reached the widgets, so the grab doesn't record rows in their
    // starting state.
    ASSERT_TRUE(rowWidget(0) && rowWidget(0)->slider()->isEnabled());
    mWindow->setFrame({100, 100, M::kWidth, M::kHeight}, false);
    mWindow->show();
    ui::PaneState state;
    state.mode = 1;
    // The plan is worked out from the window's current frame and rows height, so the frame has to
    // be set and the rows placed before this.
    const ui::PaneLayout layout = ui::planPaneLayout(state, mWindow->paneGeometry(), mWindow->frame());
    ASSERT_TRUE(layout.hardwareRowsShown);
    mWindow->applyPaneLayout(layout, false);
    ASSERT_TRUE(mHost->current()->isVisible());
    const QRect rows = mHost->current()->geometry();
    // QRect::bottom() is the last row of pixels inside the rectangle, hence the added one: rows at
    // y 300 with height 100 have bottom 399 in a window 400 high.
    EXPECT_EQ(rows.bottom() + 1, mWindow->height()) << "the rows fill the window's bottom";
    const QImage image = mWindow->grab().toImage();
    // The picture isn't compared with anything; the test only requires that it can be saved, and
    // prints the path so that it can be found.
    const std::string file = std::string(TEST_BINARY_DIR) + "/settings-window-hardware-rows.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file)));
    std::printf("grab: %s\n", file.c_str());
}

}  // namespace
}  // namespace uiqt
