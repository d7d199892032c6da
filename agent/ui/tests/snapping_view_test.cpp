// The effects strip's logic on a fake clip view, with the picker's real
// cells and a virtual-clock main loop: pages, page turns by scroller, wheel
// and keys, clicks, redraws from the preview thread and dropped files.
#include "ui/MySnappingView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "shared/KestromLogger.h"
#include "ui/PreviewQCView.h"

#include "../engine/tests/FrameServerFixture.h"

namespace {

using namespace std::chrono_literals;
using ui::MySnappingView;
using ui::Point;
using ui::Rect;
using ui::ScrollerPart;

// The clip view: a smooth scroll lands when finish() is called, as the
// toolkit's animation would.
class FakeClip final : public ui::StripClipView {
public:
    Rect bounds{0, 0, 264, 213};
    // Animated targets are only recorded and the bounds stay put, so a test sees the strip with
    // its scroll still pending until finish().
    std::vector<Point> animated;
    std::vector<Point> immediate;
    std::vector<Rect> redraws;
    double contentWidth = 0;
    int scrollerRedraws = 0;

    Rect clipBounds() const override { return bounds; }
    void animatedScrollToPoint(Point p) override { animated.push_back(p); }
    void immediateScrollToPoint(Point p) override {
        immediate.push_back(p);
        bounds.x = p.x;
        bounds.y = p.y;
    }
    void setContentSize(double width, double) override { contentWidth = width; }
    void setNeedsDisplayInRect(Rect r) override { redraws.push_back(r); }
    void setScrollerNeedsDisplay() override { ++scrollerRedraws; }
    // Lands on the latest target and skips earlier ones. At least one animation must be recorded,
    // since back() on an empty vector is undefined.
    void finish() {
        bounds.x = animated.back().x;
        bounds.y = animated.back().y;
    }
};

// The picker's layout: cells of 86 x 66 on an 88 x 68 pitch, nine a page.
Rect cellRect(int i) {
    // A page is filled row by row before the next one starts. Cell 15 is on page 1 at place 6, so
    // column 0 and row 2: x = 88 * 3 = 264 and y = 2 + 136 = 138.
    const int page = i / 9, place = i % 9;
    return {88.0 * (3 * page + place % 3), 2.0 + 68 * (place / 3), 86, 66};
}

class SnappingViewTest : public ::testing::Test {
protected:
    SnappingViewTest() : mLoop(mClock), mLog(mClock) {}

    // A strip of that many pages, every place holding a cell.
    void layOut(int pages) {
        // The strip is made before the cells because they take its address. Assigning it destroys
        // the old strip while the cells it was given as raw pointers still exist.
        mStrip = std::make_unique<MySnappingView>(mClip, mLoop, Rect{16, 212, 228, 16});
        mCells.clear();
        std::vector<ui::PreviewQCView*> cells;
        for (int i = 0; i < 9 * pages; ++i) {
            mCells.push_back(std::make_unique<ui::PreviewQCView>(
                cellRect(i), ui::PreviewQCView::Context{nullptr, mStrip.get(), &mCenter, {}}));
            cells.push_back(mCells.back().get());
        }
        mStrip->setQCViews(cells);
        // The width goes in before the snap amount because the last page index needs both: 264 * 7
        // with a snap of 264 gives 6, while a snap amount set without a width gives 0.
        mStrip->setContentWidth(264.0 * pages);
        mStrip->setSnapAmount(264);
        mStrip->scrollContentTo({0, 0});
        // One clip serves strip after strip, so earlier calls are dropped and a test counts its
        // own scrolls and redraws.
        mClip.animated.clear();
        mClip.immediate.clear();
        mClip.redraws.clear();
    }

    void advance(foundation::Duration d) {
        // The clock moves in one jump, then the loop runs until runOnce() returns false.
        // advance(0ms) therefore runs queued work without letting time pass.
        mClock.advance(d);
        while (mLoop.runOnce()) {
        }
    }

    // The cells that posted "CompositionChanged", with their clicked flags.
    std::vector<std::pair<const void*, bool>> selections() {
        std::vector<std::pair<const void*, bool>> seen;
        for (const auto& n : mPosted) seen.emplace_back(n.object, n.userInfo[ui::kUserClickedKey].toBool());
        return seen;
    }

    // Members are destroyed in reverse order, so the cells go before the strip whose address they
    // hold, and the strip goes before the clip and loop it was built on.
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    foundation::NotificationCenter mCenter;
    std::vector<foundation::Notification> mPosted;
    foundation::Observation mObservation = mCenter.addObserver(
        ui::kCompositionChangedNotification, [this](const foundation::Notification& n) { mPosted.push_back(n); });
    FakeClip mClip;
    std::unique_ptr<MySnappingView> mStrip;
    std::vector<std::unique_ptr<ui::PreviewQCView>> mCells;
};

// numPages() is the index of the last page, not a count: seven pages give 6, which is also the
// number of steps between the scroller's ends.
TEST_F(SnappingViewTest, SnapAmountGivesTheLastPageIndexAndTheScrollersSteps) {
    const struct {
        int pages;
        int lastPage;
    } cases[] = {{1, 0}, {2, 1}, {7, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages);
        layOut(c.pages);
        EXPECT_EQ(mStrip->numPages(), c.lastPage);
        EXPECT_EQ(mStrip->scroller().numberOfIncrements(), unsigned(c.lastPage));
        EXPECT_EQ(mStrip->frame(), (Rect{0, 0, 264.0 * c.pages, 213}));
        EXPECT_EQ(mClip.contentWidth, 264.0 * c.pages);
    }
    // One page: the scroller draws nothing and no page change is taken.
    layOut(1);
    EXPECT_FALSE(mStrip->scroller().drawsKnob());
    mStrip->setSelectionIndex(1);
    mStrip->keyDown(ui::StripKey::Right);
    EXPECT_EQ(mStrip->selectionIndex(), 0);
    EXPECT_TRUE(mClip.animated.empty());

    // A snap amount before any width, or none at all, leaves page 0 alone
    // (not an index below it, which the scroller would take as huge).
    MySnappingView bare(mClip, mLoop, Rect{16, 212, 228, 16});
    bare.setSnapAmount(264);
    EXPECT_EQ(bare.numPages(), 0);
    EXPECT_EQ(bare.scroller().numberOfIncrements(), 0u);
    bare.setContentWidth(528);
    // The width is valid by now, but a snap amount of 0 cannot be divided by, so the index has to
    // stay at 0.
    bare.setSnapAmount(0);
    EXPECT_EQ(bare.numPages(), 0);
}

TEST_F(SnappingViewTest, PageSelectionAnimatesThereAndMovesTheKnob) {
    layOut(7);
    // Page 3 starts at 3 * 264 = 792. The index and the knob change at once, while the clip's
    // bounds wait for finish().
    mStrip->setSelectionIndex(3);
    EXPECT_EQ(mStrip->selectionIndex(), 3);
    EXPECT_EQ(mClip.animated, (std::vector<Point>{{792, 0}}));
    EXPECT_TRUE(mClip.immediate.empty());
    EXPECT_EQ(mStrip->scroller().integerValue(), 3);

    // Outside the pages, or the current page: nothing moves.
    for (int page : {-1, 7, 3}) mStrip->setSelectionIndex(page);
    EXPECT_EQ(mStrip->selectionIndex(), 3);
    EXPECT_EQ(mClip.animated.size(), 1u);
    EXPECT_EQ(mStrip->scroller().integerValue(), 3);
}

// The strip first jumps to the old target, 2 * 264 = 528, so the new animation to 4 * 264 = 1056
// starts from a whole page.
TEST_F(SnappingViewTest, ANewPageTurnFirstLandsThePendingOne) {
    layOut(7);
    mStrip->setSelectionIndex(2);
    mStrip->setSelectionIndex(4);  // before the first animation ended
    EXPECT_EQ(mClip.immediate, (std::vector<Point>{{528, 0}}));
    EXPECT_EQ(mClip.animated, (std::vector<Point>{{528, 0}, {1056, 0}}));
    EXPECT_EQ(mStrip->lastAnimatedTo(), (Point{1056, 0}));

    // A page that would show space past the strip's end is not scrolled to.
    mClip.finish();
    // Page 6 starts at 1584 and the strip ends at 1848, so a clip 264 wide fits exactly. At 300
    // wide the view would reach 1884, and the scroll is refused.
    mClip.bounds.width = 300;
    mStrip->scrollToX(6 * 264);
    EXPECT_EQ(mClip.animated.size(), 2u);
    mStrip->scrollToX(-264);
    EXPECT_EQ(mClip.animated.size(), 2u);
}

TEST_F(SnappingViewTest, ScrollerPressesTurnPages) {
    const struct {
        ScrollerPart part;
        int page;  // from page 3
    } cases[] = {{ScrollerPart::DecrementPage, 2}, {ScrollerPart::IncrementPage, 4}, {ScrollerPart::Knob, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.part));
        layOut(7);
        mStrip->setSelectionIndex(3);
        auto& scroller = mStrip->scroller();
        // The rectangle is read after page 3 is selected, because the knob's place depends on the
        // page.
        const Rect r = scroller.rectForPart(c.part);
        scroller.mouseDown({r.x + r.width / 2, 8});
        scroller.mouseUp({r.x + r.width / 2, 8});
        EXPECT_EQ(mStrip->selectionIndex(), c.page);
        EXPECT_EQ(scroller.integerValue(), c.page);
        // Selecting page 3 made the first animation. A press on the knob without a drag adds none.
        EXPECT_EQ(mClip.animated.size(), c.page == 3 ? 1u : 2u);
    }
}

TEST_F(SnappingViewTest, DraggingTheKnobPagesToItsPage) {
    layOut(7);
    auto& scroller = mStrip->scroller();
    const Rect knob = scroller.rectForPart(ScrollerPart::Knob);
    // The press is 2 points inside the knob and the drag keeps that offset, so the knob moves 4.2
    // steps, which settles on page 4. One step is the free travel, 228 less the knob's width,
    // divided by 6.
    scroller.mouseDown({knob.x + 2, 8});
    scroller.mouseDragged({knob.x + 2 + 4.2 * (228 - knob.width) / 6, 8});
    scroller.mouseUp({0, 0});
    EXPECT_EQ(mStrip->selectionIndex(), 4);
    EXPECT_EQ(mClip.animated.back(), (Point{4 * 264, 0}));
    EXPECT_EQ(scroller.integerValue(), 4);
    EXPECT_DOUBLE_EQ(scroller.rectForPart(ScrollerPart::Knob).x, 4 * (228 - knob.width) / 6);
}

TEST_F(SnappingViewTest, WheelEventsThatTurnAPage) {
    // An event holds the delta, the momentum phase and the scroll phase. The momentum phase
    // decides when there is one, otherwise the scroll phase does; 0 and 1 let the page turn, and
    // with neither phase nothing happens. The delta must be strictly beyond 0.2 in size.
    const struct {
        const char* what;
        ui::ScrollWheelEvent event;
        int page;  // from page 3
    } cases[] = {
        {"plain wheel, no momentum", {-1.0, 0, std::nullopt}, 4},
        {"positive delta goes back", {1.0, 0, std::nullopt}, 2},
        {"momentum began", {-1.0, 1, std::nullopt}, 4},
        {"momentum stationary", {-1.0, 2, std::nullopt}, 3},
        {"momentum changed", {-1.0, 4, std::nullopt}, 3},
        {"momentum ended", {-1.0, 8, 0}, 3},
        {"momentum none wins over a late scroll phase", {-1.0, 0, 4}, 4},
        {"scroll phase none", {-1.0, std::nullopt, 0}, 4},
        {"scroll phase began", {-1.0, std::nullopt, 1}, 4},
        {"scroll phase 2", {-1.0, std::nullopt, 2}, 3},
        {"no phases at all", {-1.0, std::nullopt, std::nullopt}, 3},
        {"delta exactly the threshold", {0.2, 0, std::nullopt}, 3},
        {"delta minus the threshold", {-0.2, 0, std::nullopt}, 3},
        {"delta just past it", {-0.2001, 0, std::nullopt}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new strip for each case also gets rid of a lock-out started by the case before.
        layOut(7);
        mStrip->setSelectionIndex(3);
        mStrip->scrollWheel(c.event);
        EXPECT_EQ(mStrip->selectionIndex(), c.page);
        EXPECT_EQ(mStrip->wheelLockedOut(), c.page != 3) << "only a page turn starts the lock-out";
    }
}

TEST_F(SnappingViewTest, WheelTurnsAtMostOnePageIn300Ms) {
    layOut(7);
    const ui::ScrollWheelEvent spin{-3.0, 0, std::nullopt};
    // No time passes between these ten events: the first turns to page 1 and starts the lock-out,
    // and the other nine are dropped, not queued.
    for (int i = 0; i < 10; ++i) mStrip->scrollWheel(spin);
    EXPECT_EQ(mStrip->selectionIndex(), 1);
    advance(299ms);
    // This refused event must not restart the lock-out, or the strip would still be locked 1 ms
    // later.
    mStrip->scrollWheel(spin);
    EXPECT_EQ(mStrip->selectionIndex(), 1);
    advance(1ms);
    EXPECT_FALSE(mStrip->wheelLockedOut());
    mStrip->scrollWheel(spin);
    mStrip->scrollWheel(spin);
    EXPECT_EQ(mStrip->selectionIndex(), 2);
}

TEST_F(SnappingViewTest, ArrowKeysTurnPagesWithinTheStrip) {
    layOut(2);
    mStrip->keyDown(ui::StripKey::Left);
    EXPECT_EQ(mStrip->selectionIndex(), 0);
    mStrip->keyDown(ui::StripKey::Right);
    mStrip->keyDown(ui::StripKey::Right);
    EXPECT_EQ(mStrip->selectionIndex(), 1);
    mStrip->keyDown(ui::StripKey::Left);
    EXPECT_EQ(mStrip->selectionIndex(), 0);
    // Four presses make two animations, since Left on page 0 and the second Right on page 1 have
    // nowhere to go.
    EXPECT_EQ(mClip.animated.size(), 2u);
}

TEST_F(SnappingViewTest, AReleaseOnACellSelectsItAsClicked) {
    layOut(2);
    // Points are in strip coordinates. x 128 falls in column 1 (88 to 174) and y 100 in row 1 (70
    // to 136), which is cell 4. The second point, 274 and 203, is just inside cell 15, whose row
    // ends at 204.
    mStrip->mouseUp({88 + 40, 2 + 68 + 30});  // page 0, row 1, column 1
    mStrip->mouseUp({264 + 10, 2 + 136 + 65});  // page 1, row 2, column 0, its last row
    EXPECT_EQ(selections(), (std::vector<std::pair<const void*, bool>>{{mCells[4].get(), true}, {mCells[15].get(), true}}));

    mPosted.clear();
    // Columns end at 86 and resume at 88, and rows end at 68 and resume at 70, so the gaps belong
    // to no cell. Two pages end at x 528.
    const Point misses[] = {
        {87, 30},    // between two columns
        {40, 1},     // above the top row
        {40, 69},    // between two rows
        {40, 210},   // below the bottom row, inside the strip
        {-1, 30},    // left of the strip
        {600, 30},   // right of it
        {40, 214},   // under it
    };
    for (Point p : misses) mStrip->mouseUp(p);
    EXPECT_TRUE(mPosted.empty());
}

TEST_F(SnappingViewTest, DrawingListsTheCellsInTheDirtyRectThenTheHighlight) {
    layOut(2);
    mCells[1]->setSelected(true);
    // Page 1 starts at 264, exactly where this rectangle ends. A shared edge is no overlap, so the
    // nine cells of page 0 are listed, in index order.
    const ui::StripDrawing page0 = mStrip->drawRect({0, 0, 264, 213});
    ASSERT_EQ(page0.cells.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(page0.cells[i].bounds, cellRect(i)) << i;
    EXPECT_TRUE(page0.cells[1].selected);
    EXPECT_FALSE(page0.cells[0].selected);
    EXPECT_FALSE(page0.highlightFrame);

    // One cell's region grown by 3 touches that cell only.
    const ui::StripDrawing one = mStrip->drawRect({88 - 1, 70 - 1, 86 + 2, 66 + 2});
    ASSERT_EQ(one.cells.size(), 1u);
    EXPECT_EQ(one.cells[0].bounds, cellRect(4));

    // While a file drag is over it, the visible rectangle inset by 1 and kept
    // clear of the bottom 10 points.
    mStrip->draggingEntered({true, false, {"/tmp/a.mov"}});
    const ui::StripDrawing lit = mStrip->drawRect({0, 0, 264, 213});
    ASSERT_TRUE(lit.highlightFrame);
    // The width is 264 - 2 = 262 and the height 213 - 2 - 10 = 201.
    EXPECT_EQ(*lit.highlightFrame, (Rect{1, 1, 262, 201}));
}

TEST_F(SnappingViewTest, RedrawRequestsFromThePreviewThreadRunOnTheMainLoop) {
    layOut(2);
    // It points at the strip but was never given to setQCViews(), so a redraw request for it has
    // to be ignored.
    ui::PreviewQCView stranger({0, 0, 86, 66}, ui::PreviewQCView::Context{nullptr, mStrip.get(), &mCenter, {}});
    std::thread preview([&] {
        mStrip->updateView(*mCells[5]);
        mStrip->updateView(stranger);
        EXPECT_EQ(mStrip->visibleRect(), (Rect{0, 0, 264, 213}));
    });
    preview.join();
    EXPECT_TRUE(mClip.redraws.empty()) << "not on the preview thread";
    advance(0ms);
    // Cell 5 is at 176, 70 and measures 86 x 66; 3 points more on each side make 92 x 72. The cell
    // unknown to the strip adds no rectangle.
    EXPECT_EQ(mClip.redraws, (std::vector<Rect>{{176 - 3, 70 - 3, 92, 72}}));

    // A request still queued when the strip goes is dropped.
    mClip.redraws.clear();
    mStrip->updateView(*mCells[0]);
    // The request is still in the loop's queue, so it must notice that the strip is gone before it
    // touches it.
    mStrip.reset();
    advance(0ms);
    EXPECT_TRUE(mClip.redraws.empty());
}

TEST_F(SnappingViewTest, VisibleRectFollowsTheClip) {
    layOut(3);
    mStrip->setSelectionIndex(2);
    mClip.finish();
    // finish() changes the fake's bounds and tells nobody, so the strip has to be told before its
    // visible rectangle is up to date.
    mStrip->clipBoundsChanged();
    EXPECT_EQ(mStrip->visibleRect(), (Rect{528, 0, 264, 213}));
    EXPECT_EQ(mCells[18]->visibleRect(), cellRect(18));
    EXPECT_TRUE(mCells[0]->visibleRect().isEmpty());
}

TEST_F(SnappingViewTest, DragsAreTakenOnlyWithCopyingAndFileNames) {
    layOut(1);
    // The values say whether copying is allowed, whether the drag began in this strip, and which
    // files it carries.
    EXPECT_EQ(mStrip->draggingEntered({false, false, {"/tmp/a.mov"}}), ui::DragOperation::None);
    EXPECT_EQ(mStrip->draggingEntered({true, false, {}}), ui::DragOperation::None);
    EXPECT_FALSE(mStrip->highlight());
    EXPECT_TRUE(mClip.redraws.empty());

    EXPECT_EQ(mStrip->draggingEntered({true, false, {"/tmp/a.mov"}}), ui::DragOperation::Generic);
    EXPECT_TRUE(mStrip->highlight());
    EXPECT_EQ(mClip.redraws.size(), 1u);
    mStrip->draggingExited();
    EXPECT_FALSE(mStrip->highlight());
    mStrip->draggingEntered({true, false, {"/tmp/a.mov"}});
    mStrip->concludeDragOperation();
    EXPECT_FALSE(mStrip->highlight());
    // Each change of the highlight asks for one redraw: entered, exited, entered again and
    // concluded make 4.
    EXPECT_EQ(mClip.redraws.size(), 4u);
}

TEST_F(SnappingViewTest, ADropSharesTheFirstFileALittleLater) {
    layOut(1);
    std::vector<std::string> shared;
    mStrip->setMoviePathCallback([&](const std::string& path) { shared.push_back(path); });
    mStrip->draggingEntered({true, false, {"/tmp/one.mov", "/tmp/two.mov"}});
    EXPECT_TRUE(mStrip->prepareForDragOperation());
    // The highlight goes at once, but the callback waits 50 ms on the main loop. Only the first of
    // the two paths is passed on.
    EXPECT_TRUE(mStrip->performDragOperation({true, false, {"/tmp/one.mov", "/tmp/two.mov"}}));
    EXPECT_FALSE(mStrip->highlight());
    advance(49ms);
    EXPECT_TRUE(shared.empty());
    advance(1ms);
    EXPECT_EQ(shared, (std::vector<std::string>{"/tmp/one.mov"}));

    // What the strip dragged itself, or a drop without files, shares nothing.
    shared.clear();
    mStrip->draggingEntered({true, true, {"/tmp/three.mov"}});
    // The result is true even for a drop that shares nothing, so it cannot be used to tell whether
    // a file was taken.
    EXPECT_TRUE(mStrip->performDragOperation({true, true, {"/tmp/three.mov"}}));
    EXPECT_TRUE(mStrip->performDragOperation({true, false, {}}));
    EXPECT_FALSE(mStrip->highlight());
    advance(1s);
    EXPECT_TRUE(shared.empty());
}

TEST_F(SnappingViewTest, WithoutMediaSharingTheDropIsLogged) {
    layOut(1);
    mStrip->performDragOperation({true, false, {"/tmp/clip one.mov"}});
    advance(50ms);
    flushKestromLog();
    EXPECT_EQ(mLog.countPrefix("setMoviePath: /tmp/clip one.mov"), 1u);

    // A drop whose delay is still running when the strip goes is dropped.
    mStrip->setMoviePathCallback([](const std::string&) { FAIL() << "shared after the strip went"; });
    mStrip->performDragOperation({true, false, {"/tmp/late.mov"}});
    // The strip goes while the 50 ms are still running, so the delayed work must not reach the
    // callback afterwards.
    mStrip.reset();
    advance(1s);
}

}  // namespace
