// The effects pane's paging strip on Qt: the clip area that shows the
// strip's content (the picker's cells, drawn with their thumbnails, names
// and selection ring), scrolls it a page at a time with a short animation,
// and hands the wheel, Left/Right keys, clicks and file drops to the strip's
// logic (ui::MySnappingView, which it owns); and the page scroller drawn
// with the scroller pictures.
//
// Owner: the settings window (Qt parent: the effects pane).
// Thread rules: main thread (the GUI thread) only; the strip's logic takes
// the preview thread's calls itself and brings them here on the main loop.
#pragma once

#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "foundation/RunLoop.h"
#include "ui/MySnappingView.h"

class QPainter;
class QVariantAnimation;

namespace uiqt {

// The pictures a strip is drawn with.
struct StripPictures {
    QPixmap focusRing;   // "focusring": around the selected cell
    QPixmap shareMedia;  // "sharemedia": the media cell's picture
    static StripPictures load(double devicePixelRatio);
};

// Draws one cell as the strip shows it (content coordinates): the
// thumbnail in the bounds inset by 2, the dark name band along its bottom,
// the name fitted to its width with a shadow, and the ring when selected.
// A cell that may not draw, or has no picture and is not the media cell,
// draws nothing.
void drawEffectCell(QPainter& painter, const ui::CellDrawState& cell, const StripPictures& pictures);
// The cells in order, then the drop highlight.
void drawStrip(QPainter& painter, const ui::StripDrawing& drawing, const StripPictures& pictures);

class CoverFlowScrollerView;

class EffectStripView final : public QWidget, public ui::StripClipView {
public:
    // A page turn's animation.
    static constexpr int kPageAnimationMs = 250;

    // The scroller is made beside the strip (same parent) at scrollerFrame,
    // in the parent's coordinates.
    EffectStripView(QWidget* parent, foundation::RunLoop& mainLoop, QRect scrollerFrame);
    ~EffectStripView() override;

    ui::MySnappingView& strip() { return *mStrip; }
    CoverFlowScrollerView* scrollerView() const { return mScrollerView; }
    // The content point at the clip's top-left corner, and where a page turn
    // under way ends.
    QPointF scrollOrigin() const { return mOrigin; }
    QPointF scrollTarget() const;
    bool isAnimating() const;

    // ---- ui::StripClipView ----
    ui::Rect clipBounds() const override;
    void animatedScrollToPoint(ui::Point p) override;
    void immediateScrollToPoint(ui::Point p) override;
    void setContentSize(double width, double height) override;
    void setNeedsDisplayInRect(ui::Rect r) override;
    void setScrollerNeedsDisplay() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointF clamped(QPointF p) const;
    void setOrigin(QPointF p);

    QSizeF mContentSize;
    QPointF mOrigin;
    QPointer<QVariantAnimation> mAnimation;
    QPointer<CoverFlowScrollerView> mScrollerView;
    StripPictures mPictures;
    bool mPressed = false;
    std::unique_ptr<ui::MySnappingView> mStrip;  // last: it asks the clip at once
};

// The page scroller: the slot and the knob as three-part pictures
// ("scrollerslot_left", "_fill", "_right", "scrollerknob_..."), nothing at
// all for one page; the mouse goes to the scroller's logic.
class CoverFlowScrollerView final : public QWidget {
public:
    CoverFlowScrollerView(QWidget* parent, ui::TQCoverFlowScroller& scroller);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ui::TQCoverFlowScroller& mScroller;
    QPixmap mSlot[3];
    QPixmap mKnob[3];
};

}  // namespace uiqt
