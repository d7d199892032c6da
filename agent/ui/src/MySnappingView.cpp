/*
 * Shows a row of preview cells that scrolls by whole pages. Wheel, arrow keys and scroller all end
 * in setSelectionIndex, which refuses pages out of range, starts the scroll and sets the scroller
 * to match. The cell list and a cached visible rectangle sit behind mLock; updateView checks the
 * list under it and posts its redraw to the main loop. A file dropped on the strip goes to the
 * movie path callback after a delay.
 */
#include "ui/MySnappingView.h"

#include <algorithm>
#include <cmath>

#include "shared/KestromLogger.h"
#include "ui/PreviewQCView.h"

namespace ui {

namespace {

// Both sides move out, so the size grows by twice the margin: x 10, width 20 grown by 3 gives x 7,
// width 26.
Rect grown(Rect r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

}  // namespace

MySnappingView::MySnappingView(StripClipView& clip, foundation::RunLoop& mainLoop, Rect scrollerFrame)
    : mClip(clip), mMainLoop(mainLoop), mScroller(scrollerFrame) {
    mScroller.setEnabled(true);
    mScroller.setKnobProportion(0.0);
    mScroller.setAction([this](TQCoverFlowScroller& scroller) { scrollerChange(scroller); });
    mScroller.setRedraw([this] { mClip.setScrollerNeedsDisplay(); });
    mScroller.setNumberOfIncrements(unsigned(mNumPages));
    std::lock_guard lock(mLock);
    mVisible = mClip.clipBounds();
}

MySnappingView::~MySnappingView() {
    // The timer callbacks capture this, so none may fire once the view is gone.
    if (mTimer) mTimer->invalidate();
    for (const auto& timer : mDropTimers) timer->invalidate();
}

void MySnappingView::setQCViews(std::vector<PreviewQCView*> views) {
    {
        std::lock_guard lock(mLock);
        mQCViews = std::move(views);
    }
    setNeedsDisplay();
}

std::vector<PreviewQCView*> MySnappingView::cells() const {
    // A copy goes out, so callers can call into the cells without holding mLock.
    std::lock_guard lock(mLock);
    return mQCViews;
}

// Counts pages from the width as it stands, and setContentWidth does not recount, so the width has
// to be set first. A width of 1200 with pages of 400 gives 1200 / 400 - 1 = 2, so pages 0 to 2; a
// width of 1000 gives 1.5, cut to 1.
void MySnappingView::setSnapAmount(double amount) {
    mSnapAmount = amount;
    // The last page's index; a strip narrower than one page has page 0 only.
    mNumPages = amount > 0 ? std::max(0, int(mFrameWidth / amount - 1.0)) : 0;
    mScroller.setNumberOfIncrements(unsigned(mNumPages));
    mLastAnimatedTo = {-1, 0};
}

void MySnappingView::setContentWidth(double width) {
    mFrameWidth = std::max(0.0, width);
    mClip.setContentSize(mFrameWidth, kContentHeight);
    clipBoundsChanged();
    setNeedsDisplay();
}

void MySnappingView::scrollContentTo(Point point) {
    mClip.immediateScrollToPoint(point);
    clipBoundsChanged();
}

void MySnappingView::setSelectionIndex(int page) {
    if (page < 0 || page > mNumPages || page == mSelectionIndex) return;
    mSelectionIndex = page;
    scrollToX(page * mSnapAmount);
    mScroller.setIntegerValue(page);
}

void MySnappingView::scrollToX(double x) {
    // The whole visible width must fit: with 1200 of content and 400 visible, x may be at most
    // 800. Other values are refused, not clamped.
    if (x < 0 || mFrameWidth < mClip.clipBounds().width + x) return;
    if (mLastAnimatedTo.x > 0) {
        // A page turn still under way ends at its page before the next starts.
        mClip.immediateScrollToPoint(mLastAnimatedTo);
        mLastAnimatedTo = {-1, 0};
    }
    mLastAnimatedTo = {x, 0};
    mClip.animatedScrollToPoint(mLastAnimatedTo);
    clipBoundsChanged();
}

void MySnappingView::scrollerChange(TQCoverFlowScroller& scroller) {
    switch (scroller.hitPart()) {
        case ScrollerPart::DecrementPage:
        case ScrollerPart::DecrementLine: setSelectionIndex(mSelectionIndex - 1); break;
        case ScrollerPart::IncrementPage:
        case ScrollerPart::IncrementLine: setSelectionIndex(mSelectionIndex + 1); break;
        case ScrollerPart::Knob: setSelectionIndex(int(scroller.integerValue())); break;
        case ScrollerPart::NoPart:
        case ScrollerPart::KnobSlot: break;
    }
}

void MySnappingView::scrollWheel(const ScrollWheelEvent& event) {
    // While the timer runs the wheel is ignored, so the many events of one swipe do not each turn
    // a page.
    if (mTimer) return;
    // A momentum phase decides alone when present; an event with neither phase is ignored.
    if (event.momentumPhase) {
        if (*event.momentumPhase > 1) return;
    } else if (event.scrollPhase) {
        if (*event.scrollPhase >= 2) return;
    } else {
        return;
    }
    if (std::abs(event.deltaX) <= kScrollMinimumDeltaThreshold) return;
    // Started before the page is tried, so the lock-out also holds when setSelectionIndex refuses
    // a page past either end.
    mTimer = mMainLoop.addTimer(kScrollLockOut, foundation::TimerRepeat::Once, [this](foundation::Timer&) { timerEnded(); });
    setSelectionIndex(event.deltaX > 0 ? mSelectionIndex - 1 : mSelectionIndex + 1);
}

void MySnappingView::timerEnded() { mTimer = nullptr; }

void MySnappingView::keyDown(StripKey key) {
    setSelectionIndex(key == StripKey::Left ? mSelectionIndex - 1 : mSelectionIndex + 1);
}

void MySnappingView::mouseUp(Point p) {
    if (!frame().contains(p)) return;
    for (PreviewQCView* cell : cells())
        if (cell->bounds().contains(p)) {
            cell->selectMe(true);
            return;
        }
}

StripDrawing MySnappingView::drawRect(Rect r) const {
    StripDrawing drawing;
    for (PreviewQCView* cell : cells())
        if (!cell->bounds().intersected(r).isEmpty()) drawing.cells.push_back(cell->drawState());
    if (mHighlight) {
        // Taken from the visible part, not the whole strip, so the frame stays in view: 400 by 120
        // gives 398 by 108.
        const Rect v = visibleRect();
        // Inset by 1, and clear of the scroller along the bottom.
        drawing.highlightFrame = Rect{v.x + 1, v.y + 1, v.width - 2, v.height - 2 - 10};
    }
    return drawing;
}

void MySnappingView::setNeedsDisplay() { mClip.setNeedsDisplayInRect(frame()); }

void MySnappingView::clipBoundsChanged() {
    const Rect bounds = mClip.clipBounds();
    std::lock_guard lock(mLock);
    mVisible = bounds;
}

Rect MySnappingView::visibleRect() const {
    std::lock_guard lock(mLock);
    return mVisible;
}

void MySnappingView::updateView(PreviewQCView& cell) {
    {
        std::lock_guard lock(mLock);
        if (std::find(mQCViews.begin(), mQCViews.end(), &cell) == mQCViews.end()) return;
    }
    const Rect region = grown(cell.bounds(), 3);
    // The view may be destroyed before the posted call runs, so the weak reference is tested
    // before any member is used.
    mMainLoop.post([alive = std::weak_ptr<int>(mAlive), this, region] {
        if (alive.lock()) mClip.setNeedsDisplayInRect(region);
    });
}

void MySnappingView::setMoviePathCallback(MoviePathCallback callback) { mMoviePath = std::move(callback); }

DragOperation MySnappingView::draggingEntered(const FileDrag& drag) {
    if (!drag.sourceAllowsCopy || drag.fileNames.empty()) return DragOperation::None;
    mHighlight = true;
    setNeedsDisplay();
    return DragOperation::Generic;
}

void MySnappingView::draggingExited() {
    mHighlight = false;
    setNeedsDisplay();
}

bool MySnappingView::performDragOperation(const FileDrag& drag) {
    // A drag from the strip itself is accepted but passes nothing on, and of several files only
    // the first is taken.
    if (!drag.fromSelf && !drag.fileNames.empty()) {
        const std::string first = drag.fileNames.front();
        // Past the drop, so the drag's own machinery is done first.
        std::erase_if(mDropTimers, [](const foundation::TimerRef& t) { return !t->isValid(); });
        // The timer is kept so that the destructor can cancel it; the name is captured by copy and
        // does not depend on the drag.
        mDropTimers.push_back(mMainLoop.addTimer(kDropDelay, foundation::TimerRepeat::Once,
                                                 [this, first](foundation::Timer&) {
                                                     if (mMoviePath)
                                                         mMoviePath(first);
                                                     else
                                                         KestromLog("setMoviePath: %@ (no media sharing to take it)", first);
                                                 }));
    }
    mHighlight = false;
    setNeedsDisplay();
    return true;
}

void MySnappingView::concludeDragOperation() {
    mHighlight = false;
    setNeedsDisplay();
}

}  // namespace ui
