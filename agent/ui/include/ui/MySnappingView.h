// The effects pane's paging strip: the content inside a clip view that holds
// the picker's cells, snaps to pages of 264 points, turns pages on the
// scroll wheel, on Left/Right keys and on its page scroller, selects the cell
// clicked and takes dropped files as media to share. This is the strip's
// logic; the toolkit shows it through StripClipView and draws what
// drawRect() lists.
//
// Coordinates are the content's (see EffectStrip.h), y down.
//
// Owner: the settings window's effects pane; the cells are the picker's and
// the clip view and run loop are borrowed and outlive the strip.
//
// Thread rules: main thread, except visibleRect and updateView (any thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RunLoop.h"
#include "ui/EffectStrip.h"
#include "ui/TQCoverFlowScroller.h"
#include "ui/WindowParts.h"

namespace ui {

// The clip view that shows the strip, as the toolkit provides it.
// Main thread only.
class StripClipView {
public:
    virtual ~StripClipView() = default;
    // The part of the content shown now (the clip's bounds).
    virtual Rect clipBounds() const = 0;
    // Scrolls so that the point is the clip's top-left corner: smoothly over
    // a short time, or at once (which ends a smooth scroll under way).
    virtual void animatedScrollToPoint(Point p) = 0;
    virtual void immediateScrollToPoint(Point p) = 0;
    // The content's size changed.
    virtual void setContentSize(double width, double height) = 0;
    // Redraws that part of the content (content coordinates).
    virtual void setNeedsDisplayInRect(Rect r) = 0;
    // Redraws the page scroller.
    virtual void setScrollerNeedsDisplay() = 0;
};

// A scroll-wheel or swipe event. The phases have the toolkit's numbers:
// momentum 0 none, 1 began, 2 stationary, 4 changed, 8 ended, 16 cancelled;
// the scroll phase is the older gesture phase (0 none, 1 began, 2 and up
// later ones). An event has either, both or neither.
struct ScrollWheelEvent {
    double deltaX = 0;
    std::optional<int> momentumPhase;
    std::optional<int> scrollPhase;
};

// A file drag over the strip.
enum class StripKey { Left, Right };

// What a redraw shows, in order: the cells, then the drop highlight.
struct StripDrawing {
    std::vector<CellDrawState> cells;
    std::optional<Rect> highlightFrame;  // stroked light grey, 2 wide
};

class MySnappingView final : public EffectStrip {
public:
    // The content's height: three rows of cells.
    static constexpr double kContentHeight = 213;
    // The smallest horizontal delta that turns a page.
    static constexpr double kScrollMinimumDeltaThreshold = 0.2;
    // The scroll wheel turns at most one page in this time.
    static constexpr foundation::Duration kScrollLockOut = std::chrono::milliseconds(300);
    // A dropped file is shared this long after the drop, on the main loop.
    static constexpr foundation::Duration kDropDelay = std::chrono::milliseconds(50);

    using MoviePathCallback = std::function<void(const std::string& path)>;

    // Makes the page scroller at scrollerFrame (the pane's coordinates),
    // with no pages yet.
    MySnappingView(StripClipView& clip, foundation::RunLoop& mainLoop, Rect scrollerFrame);
    ~MySnappingView() override;
    MySnappingView(const MySnappingView&) = delete;
    MySnappingView& operator=(const MySnappingView&) = delete;

    // ---- EffectStrip ----
    void setQCViews(std::vector<PreviewQCView*> cells) override;
    void setSnapAmount(double amount) override;
    void setContentWidth(double width) override;
    void scrollContentTo(Point point) override;
    void setSelectionIndex(int page) override;
    void setNeedsDisplay() override;
    Rect visibleRect() const override;
    void updateView(PreviewQCView& cell) override;

    // The dropped file goes there (the media sharing); until one is set the
    // path is only logged.
    void setMoviePathCallback(MoviePathCallback callback);

    int selectionIndex() const { return mSelectionIndex; }
    int numPages() const { return mNumPages; }
    double snapAmount() const { return mSnapAmount; }
    Rect frame() const { return {0, 0, mFrameWidth, kContentHeight}; }
    Point lastAnimatedTo() const { return mLastAnimatedTo; }
    bool wheelLockedOut() const { return mTimer != nullptr; }
    bool highlight() const { return mHighlight; }
    TQCoverFlowScroller& scroller() { return mScroller; }
    const TQCoverFlowScroller& scroller() const { return mScroller; }

    // The clip view moved or changed size (the toolkit calls this).
    void clipBoundsChanged();

    // Pages to x (a multiple of the snap amount) when that page fits.
    void scrollToX(double x);
    // The scroller's action.
    void scrollerChange(TQCoverFlowScroller& scroller);
    void scrollWheel(const ScrollWheelEvent& event);
    void timerEnded();
    void keyDown(StripKey key);
    // The left button went up at p (content coordinates) after a press on
    // the strip.
    void mouseUp(Point p);
    // What to draw for the dirty rectangle r.
    StripDrawing drawRect(Rect r) const;

    DragOperation draggingEntered(const FileDrag& drag);
    void draggingExited();
    bool prepareForDragOperation() { return true; }
    bool performDragOperation(const FileDrag& drag);
    void concludeDragOperation();

private:
    std::vector<PreviewQCView*> cells() const;

    StripClipView& mClip;
    foundation::RunLoop& mMainLoop;
    TQCoverFlowScroller mScroller;
    MoviePathCallback mMoviePath;

    mutable std::mutex mLock;
    std::vector<PreviewQCView*> mQCViews;  // guarded by mLock
    Rect mVisible;                         // guarded by mLock

    double mSnapAmount = 0;
    double mFrameWidth = 0;
    int mNumPages = 0;
    int mSelectionIndex = 0;
    Point mLastAnimatedTo{-1, 0};
    foundation::TimerRef mTimer;
    std::vector<foundation::TimerRef> mDropTimers;
    bool mHighlight = false;
    // Posts from other threads run only while the strip lives.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
