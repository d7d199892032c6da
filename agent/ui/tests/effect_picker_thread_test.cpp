// The picker's preview thread: starting and stopping it (no stop is lost,
// a stop wakes its sleeps), the renders of the visible cells, the loading
// display and the flush. The cells' renderers are fakes that deliver a
// picture at once (or wait while a test holds them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PickerFixture.h"
#include "ui/EffectPickerController.h"

namespace {

using namespace std::chrono_literals;
using pickertest::PickerTest;

class PreviewThreadTest : public PickerTest {
protected:
    void SetUp() override {
        if (!mHaveGL) GTEST_SKIP() << mNoGLReason;
    }

    // n built-ins from the maker's list, a picker laid out on them, and a
    // camera picture to run.
    ui::EffectPickerController& makePicker(std::size_t n, ui::EffectPickerController::Context c) {
        std::size_t added = 0;
        for (const std::string& key : ui::makerOrderList())
            if (key.starts_with("/") && added < n) {
                addBuiltIn(key);
                ++added;
            }
        mPicker = std::make_unique<ui::EffectPickerController>(std::move(c));
        mPicker->awakeFromNib();
        mPicker->doSetup(nullptr);
        mPicker->setCurrentInput(pickertest::cameraPicture());
        return *mPicker;
    }
    ui::EffectPickerController& makePicker(std::size_t n) { return makePicker(n, pickerContext()); }

    // Runs the main loop until pred holds (bounded, so that a broken test
    // fails instead of hanging).
    template <class Pred>
    bool runMainUntil(Pred pred) {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            if (!mLoop.runOnce()) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::unique_ptr<ui::EffectPickerController> mPicker;
};

// A stop while the thread waits, for the next cycle or between two cells,
// wakes it: the stop is acknowledged without the time-out, and nothing
// more renders.
TEST_F(PreviewThreadTest, AStopWakesTheThreadFromItsWaitForTheNextCycle) {
    auto c = pickerContext();
    c.cycle = 1h;
    c.cellPause = 0ns;
    ui::EffectPickerController& picker = makePicker(8, std::move(c));  // 9 cells, one page
    picker.startPicker();
    // All nine rendered: the thread now waits an hour for the next cycle.
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.total == 9; }));
    picker.stop(false);
    EXPECT_FALSE(picker.running());
    EXPECT_EQ(mLog.count("Waiting 5 seconds for preview thread to stop"), 0u);
    EXPECT_EQ(mLog.count("effect thread stopped"), 1u);
    EXPECT_EQ(mRenders.totalRenders(), 9);
}

TEST_F(PreviewThreadTest, AStopWakesTheThreadFromItsPauseBetweenCells) {
    auto c = pickerContext();
    c.cycle = 1h;
    c.cellPause = 1h;
    ui::EffectPickerController& picker = makePicker(8, std::move(c));
    picker.startPicker();
    // The first cell rendered: the thread now pauses an hour before the second.
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.total == 1; }));
    picker.stop(false);
    EXPECT_FALSE(picker.running());
    EXPECT_EQ(mLog.count("Waiting 5 seconds for preview thread to stop"), 0u);
    EXPECT_EQ(mLog.count("effect thread stopped"), 1u);
    EXPECT_EQ(mRenders.totalRenders(), 1);
}

// The thread has left its wait for a start but not yet begun the run when
// the stop comes: the run sees the stop and ends at once.
TEST_F(PreviewThreadTest, AStopJustBeforeTheRunStartsIsNotLost) {
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool atGate = false, open = false;
    auto c = pickerContext();
    c.willStartRun = [&] {
        std::unique_lock lock(gateLock);
        atGate = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    ui::EffectPickerController& picker = makePicker(8, std::move(c));
    picker.startPicker();
    {
        std::unique_lock lock(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(lock, 20s, [&] { return atGate; }));
    }
    // Opens the gate once the stop has been asked for (stop waits meanwhile).
    std::thread opener([&] {
        while (!picker.stopRequested()) std::this_thread::sleep_for(1ms);
        std::lock_guard lock(gateLock);
        open = true;
        gateChanged.notify_all();
    });
    picker.stop(false);
    opener.join();
    EXPECT_FALSE(picker.running());
    EXPECT_EQ(mLog.count("Waiting 5 seconds for preview thread to stop"), 0u);
    EXPECT_EQ(mLog.count("effect thread stopped"), 1u);
    EXPECT_EQ(mRenders.totalRenders(), 0);
}

// A stop that times out while a cell renders: a start before the thread
// has acknowledged it does nothing, so the thread parks when the render
// ends; a later start runs it again.
TEST_F(PreviewThreadTest, AStartBeforeTheStopIsAcknowledgedDoesNothing) {
    auto c = pickerContext();
    c.stopTimeout = 50ms;
    c.cycle = 1h;
    ui::EffectPickerController& picker = makePicker(8, std::move(c));
    {
        std::lock_guard lock(mRenders.mutex);
        mRenders.hold = true;
    }
    picker.startPicker();
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.waiting == 1; }));

    picker.stop(false);
    EXPECT_EQ(mLog.count("Waiting 5 seconds for preview thread to stop"), 1u);
    EXPECT_EQ(mLog.count("[effectpicker stop]"), 1u);
    picker.startPicker();
    mRenders.release();
    ASSERT_TRUE(runMainUntil([&] { return !picker.running(); }));
    EXPECT_EQ(mLog.count("effect thread stopped"), 1u);
    EXPECT_EQ(mRenders.totalRenders(), 1);

    picker.startPicker();
    // The first cell's render was the stopped run's; this run renders all nine.
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.total == 10; }));
    EXPECT_EQ(mLog.count("effect thread started"), 2u);
    picker.stop(false);
}

TEST_F(PreviewThreadTest, OnlyTheVisibleCellsRenderAndEachVisibleCellIsRedrawn) {
    auto c = pickerContext();
    c.cycle = 5ms;
    c.cellPause = 0ns;
    ui::EffectPickerController& picker = makePicker(12, std::move(c));  // 13 cells, two pages
    const auto& cells = picker.qcViews();
    picker.startPicker();
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.renders[cells[8].get()] >= 3; }));
    picker.stop(false);
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(mRenders.rendersOf(cells[i].get()) > 0, i < 9) << i;
    const auto updated = mStrip.updated();
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(std::count(updated.begin(), updated.end(), cells[i].get()) > 0, i < 9) << i;

    // The second page shown: its cells render, the first page's no more.
    mStrip.setVisible(ui::Rect{264, 0, 264, 213});
    const int firstPageRenders = mRenders.rendersOf(cells[0].get());
    picker.startPicker();
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.renders[cells[12].get()] >= 2; }));
    picker.stop(false);
    EXPECT_EQ(mRenders.rendersOf(cells[0].get()), firstPageRenders);
}

TEST_F(PreviewThreadTest, WithoutACameraPictureNothingRenders) {
    auto c = pickerContext();
    c.cycle = 1ms;
    ui::EffectPickerController& picker = makePicker(8, std::move(c));
    picker.setCurrentInput(nullptr);
    picker.startPicker();
    // Some cycles pass (each would have rendered all nine cells).
    std::this_thread::sleep_for(30ms);
    picker.stop(false);
    EXPECT_EQ(mRenders.totalRenders(), 0);
}

TEST_F(PreviewThreadTest, TheLoadingDisplayEndsInTheFirstCycleWithEveryVisibleCellPrimed) {
    auto c = pickerContext();
    c.cycle = 1h;
    c.cellPause = 1h;  // no pause while loading
    ui::EffectPickerController& picker = makePicker(12, std::move(c));
    int stoppedPosts = 0;
    auto observation = mCenter.addObserver("PreviewLoadingStopped", [&](const foundation::Notification&) {
        ++stoppedPosts;
    });

    picker.loadingUI(true);
    EXPECT_EQ(mLoadingView.spinnerStarts, 1);
    EXPECT_EQ(mLoadingView.labelHidden, false);
    for (const auto& cell : picker.qcViews()) EXPECT_FALSE(cell->drawState().shouldDraw);

    picker.startPicker();
    ASSERT_TRUE(runMainUntil([&] { return stoppedPosts == 1; }));
    EXPECT_EQ(mLog.count("finishedLoading"), 1u);
    EXPECT_FALSE(picker.loading());
    EXPECT_EQ(mLoadingView.labelHidden, true);
    const auto& cells = picker.qcViews();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_TRUE(cells[i]->drawState().shouldDraw) << i;
        // The first page rendered while loading, the second in the background.
        EXPECT_EQ(mRenders.rendersOf(cells[i].get()), 1) << i;
        EXPECT_TRUE(cells[i]->image()) << i;
    }
    picker.stop(false);
    EXPECT_FALSE(picker.running());
}

TEST_F(PreviewThreadTest, LoadingOutsideTheEffectsPaneShowsTheLabelWithoutTheSpinner) {
    mMode = 1;
    ui::EffectPickerController& picker = makePicker(3);
    picker.loadingUI(true);
    EXPECT_EQ(mLoadingView.spinnerStarts, 0);
    EXPECT_EQ(mLoadingView.labelHidden, false);
    EXPECT_EQ(mLog.count("loadingUI: 1"), 1u);
}

TEST_F(PreviewThreadTest, AFlushingStopDropsTheCameraPictureAndEveryThumbnail) {
    auto c = pickerContext();
    c.cycle = 1h;
    ui::EffectPickerController& picker = makePicker(8, std::move(c));
    EXPECT_TRUE(picker.holdsPicture());
    picker.startPicker();
    ASSERT_TRUE(mRenders.waitFor([&] { return mRenders.total == 9; }));
    picker.stop(false);
    EXPECT_TRUE(picker.qcViews()[0]->image());
    EXPECT_TRUE(picker.holdsPicture());

    picker.stop(true);
    EXPECT_FALSE(picker.holdsPicture());
    EXPECT_EQ(picker.ciThumbImage(), nullptr);
    for (const auto& cell : picker.qcViews()) {
        EXPECT_FALSE(cell->image());
        EXPECT_FALSE(cell->primed());
    }
    EXPECT_EQ(mLog.count("flushing effect picker"), 1u);
    EXPECT_EQ(mLog.count("[effectpicker stop]"), 2u);
}

}  // namespace
