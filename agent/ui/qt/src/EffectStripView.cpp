/*
 * Draws the effects strip and its scroller, and turns Qt's wheel, key, mouse and drag events into
 * calls on ui::MySnappingView, which decides what is drawn and where to scroll. The strip's view
 * holds the scroll origin in content coordinates: painting translates by its negative, and mouse
 * points add it back. Scrolling, resizing and new content sizes go through setOrigin, which
 * repaints and tells the strip that its clip bounds moved. The scroller's view is a sibling under
 * the same parent, drawing a scroller that the strip owns.
 */
#include "uiqt/EffectStripView.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QUrl>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>

#include "ui/CellLabel.h"
#include "uiqt/Artwork.h"
#include "uiqt/ShellViews.h"

namespace uiqt {

namespace {

QRectF toQRectF(ui::Rect r) { return {r.x, r.y, r.width, r.height}; }

// The platform's momentum phases, for Qt's gesture phases.
constexpr int kMomentumNone = 0;
constexpr int kMomentumChanged = 4;

// A thumbnail as Qt sees it: the bitmap's rows are 8-bit BGRA, premultiplied,
// top row first, which is Qt's premultiplied ARGB on a little-endian machine.
QImage imageOf(const graph::Bitmap& bitmap) {
    // The image wraps the bitmap's bytes without copying them, so the bitmap has to outlive it.
    return QImage(bitmap.bytes.data(), bitmap.width, bitmap.height, qsizetype(bitmap.bytesPerRow),
                  QImage::Format_ARGB32_Premultiplied);
}

// The application font at a size in points of the strip (Qt's logical pixels).
QFont labelFont(const QPaintDevice* device, double size) {
    QFont font = QApplication::font();
    const double dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96.0;
    // A strip point is one logical pixel, and Qt turns points into pixels by the device's
    // resolution: size 12 at 96 dpi becomes 9 points, which draws 12 pixels high again.
    font.setPointSizeF(size * 72.0 / dpi);
    return font;
}

// A horizontal three-part picture: the caps at their own width, the fill
// stretched between them, all at the rectangle's height.
void drawThreePart(QPainter& painter, const QRectF& r, const QPixmap (&parts)[3]) {
    // A cap is scaled to the rectangle's height: a 10 x 20 picture in a rectangle 30 high is 15
    // wide. The limit of half the width keeps the two caps from overlapping in a short rectangle,
    // and a missing picture takes no room.
    const auto capWidth = [&](const QPixmap& p) {
        if (p.isNull() || p.height() == 0) return 0.0;
        return std::min(r.width() / 2, double(p.width()) / p.height() * r.height());
    };
    const double left = capWidth(parts[0]), right = capWidth(parts[2]);
    if (!parts[0].isNull()) painter.drawPixmap(QRectF(r.left(), r.top(), left, r.height()), parts[0], parts[0].rect());
    if (!parts[1].isNull() && r.width() > left + right)
        painter.drawPixmap(QRectF(r.left() + left, r.top(), r.width() - left - right, r.height()), parts[1],
                           parts[1].rect());
    if (!parts[2].isNull())
        painter.drawPixmap(QRectF(r.right() - right, r.top(), right, r.height()), parts[2], parts[2].rect());
}

}  // namespace

StripPictures StripPictures::load(double devicePixelRatio) {
    return {artwork("focusring", devicePixelRatio), artwork("sharemedia", devicePixelRatio)};
}

void drawEffectCell(QPainter& painter, const ui::CellDrawState& cell, const StripPictures& pictures) {
    // A cell with no thumbnail yet draws nothing, not even its name; the media patch needs none,
    // as it has its own picture. This return comes before save(), so no restore is owed.
    if (!cell.shouldDraw || (!cell.image && !cell.isMediaPatch)) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const ui::Rect r = ui::cellPictureRect(cell.bounds);
    const QRectF picture = toQRectF(r);
    if (cell.isMediaPatch) {
        // Source mode replaces what lies under the picture, transparency included, instead of
        // blending with it. The band and the name need blending, so the mode is set back at once.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        if (!pictures.shareMedia.isNull()) painter.drawPixmap(picture, pictures.shareMedia, pictures.shareMedia.rect());
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        const QImage image = imageOf(*cell.image);
        painter.drawImage(picture, image, image.rect());
    }

    // The name band: dark at the picture's bottom edge, clear at its top.
    const QRectF band(r.x, r.bottom() - ui::kCellNameBandHeight, r.width, ui::kCellNameBandHeight);
    QLinearGradient gradient(band.bottomLeft(), band.topLeft());
    gradient.setColorAt(0.0, QColor(0, 0, 0, 153));
    gradient.setColorAt(1.0, QColor(0, 0, 0, 0));
    painter.fillRect(band, gradient);

    const QString name = QString::fromStdString(cell.name);
    // Measured on the device drawn on: its resolution sets the font's pixels.
    QPaintDevice* device = painter.device();
    const auto widthAt = [&](const QFont& font) { return QFontMetricsF(font, device).horizontalAdvance(name); };
    // The fitting function measures trial sizes through this callback, so it sees the same font
    // and device that the name is drawn with.
    const double size = ui::fittedCellLabelFontSize(r.width, [&](double s) { return widthAt(labelFont(device, s)); });
    const QFont font = labelFont(device, size);
    const ui::CellLabelPlacement at = ui::placeCellLabel(r, widthAt(font));
    painter.setFont(font);
    painter.setPen(QColor(0, 0, 0, 77));
    // The shadows go down first, at alpha 77 of 255 (about 30%), so that the white text lies over
    // them.
    for (ui::Point origin : at.shadowOrigins) painter.drawText(QPointF(origin.x, origin.y), name);
    painter.setPen(Qt::white);
    painter.drawText(QPointF(at.textOrigin.x, at.textOrigin.y), name);

    if (cell.selected && !pictures.focusRing.isNull()) {
        // The size in logical pixels: an @2x ring 200 pixels wide counts as 100 here, matching the
        // units of the cell's rectangle.
        const QSizeF ring = pictures.focusRing.deviceIndependentSize();
        const ui::Point origin = ui::focusRingOrigin(r, ring.height());
        painter.drawPixmap(QPointF(origin.x, origin.y), pictures.focusRing);
    }
    painter.restore();
}

void drawStrip(QPainter& painter, const ui::StripDrawing& drawing, const StripPictures& pictures) {
    for (const ui::CellDrawState& cell : drawing.cells) drawEffectCell(painter, cell, pictures);
    // Drawn after the cells, so that the frame lies over their pictures.
    if (drawing.highlightFrame) {
        painter.save();
        painter.setPen(QPen(QColor(211, 211, 211), 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(toQRectF(*drawing.highlightFrame));
        painter.restore();
    }
}

// ---- The strip ----

EffectStripView::EffectStripView(QWidget* parent, foundation::RunLoop& mainLoop, QRect scrollerFrame)
    : QWidget(parent), mContentSize(0, ui::MySnappingView::kContentHeight) {
    setAcceptDrops(true);
    setFocusPolicy(Qt::ClickFocus);
    mPictures = StripPictures::load(devicePixelRatioF());
    // The strip comes before the scroller's view, which needs its scroller. That view is a child
    // of the parent, not of this widget, so scrollerFrame is in the parent's coordinates.
    mStrip = std::make_unique<ui::MySnappingView>(*this, mainLoop, fromQRect(scrollerFrame));
    mScrollerView = new CoverFlowScrollerView(parent, mStrip->scroller());
    mScrollerView->setGeometry(scrollerFrame);
}

EffectStripView::~EffectStripView() {
    // The scroller's view draws the strip's scroller: it goes first.
    delete mScrollerView.data();
    // A further tick would call setOrigin, and through it the strip that is about to go.
    if (mAnimation) mAnimation->stop();
}

// Where the strip is heading: the end of the animation while there is one, else where it stands.
QPointF EffectStripView::scrollTarget() const {
    return mAnimation ? mAnimation->endValue().toPointF() : mOrigin;
}

bool EffectStripView::isAnimating() const { return mAnimation && mAnimation->state() == QAbstractAnimation::Running; }

ui::Rect EffectStripView::clipBounds() const { return {mOrigin.x(), mOrigin.y(), double(width()), double(height())}; }

// Content 1000 wide in a view 300 wide can scroll from 0 to 700. Content smaller than the view
// gives a maximum of 0, which also keeps the upper bound from falling below the lower one, as
// std::clamp requires.
QPointF EffectStripView::clamped(QPointF p) const {
    const double maxX = std::max(0.0, mContentSize.width() - width());
    const double maxY = std::max(0.0, mContentSize.height() - height());
    return {std::clamp(p.x(), 0.0, maxX), std::clamp(p.y(), 0.0, maxY)};
}

void EffectStripView::setOrigin(QPointF p) {
    if (p == mOrigin) return;
    // Stored before the strip is told, because clipBounds() answers from mOrigin. An unchanged
    // origin returns above with neither a repaint nor a notice.
    mOrigin = p;
    update();
    mStrip->clipBoundsChanged();
}

void EffectStripView::animatedScrollToPoint(ui::Point p) {
    // Two running animations would both drive setOrigin. The new one starts from the origin
    // reached so far, so a page turn in the middle of another continues without a jump.
    if (mAnimation) mAnimation->stop();
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(kPageAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(mOrigin);
    // Only the end is clamped: the easing curve does not overshoot, so the steps stay between the
    // start and this point.
    animation->setEndValue(clamped({p.x, p.y}));
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setOrigin(v.toPointF()); });
    mAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void EffectStripView::immediateScrollToPoint(ui::Point p) {
    // Stopped first, or its next tick would pull the strip away from the new place.
    if (mAnimation) mAnimation->stop();
    setOrigin(clamped({p.x, p.y}));
}

void EffectStripView::setContentSize(double width, double height) {
    mContentSize = QSizeF(width, height);
    setOrigin(clamped(mOrigin));
    // setOrigin does nothing when the origin stays the same, but the changed content still has to
    // be painted.
    update();
}

void EffectStripView::setNeedsDisplayInRect(ui::Rect r) {
    // From content to widget coordinates, rounded outwards: with the origin at 100, a cell from
    // 130.4 to 180.4 repaints 30 to 81, so no edge pixel is left stale.
    update(toQRectF(r).translated(-mOrigin).toAlignedRect());
}

void EffectStripView::setScrollerNeedsDisplay() {
    if (mScrollerView) mScrollerView->update();
}

void EffectStripView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The exposed part in content coordinates, which drawRect expects. The painter is moved the
    // opposite way, so the strip's drawing can use content coordinates as they are.
    const QRectF dirty = QRectF(event->rect()).translated(mOrigin);
    painter.translate(-mOrigin);
    drawStrip(painter, mStrip->drawRect({dirty.x(), dirty.y(), dirty.width(), dirty.height()}), mPictures);
}

void EffectStripView::wheelEvent(QWheelEvent* event) {
    // A notch is 120 eighths of a degree; the strip reads notches. A plain
    // mouse wheel turns vertically: that turns pages too (up goes back).
    const QPoint angle = event->angleDelta();
    // The larger axis wins, and a tie goes to the horizontal one. One notch up, (0, 120), gives
    // 1.0; a touchpad's (-30, 10) gives -0.25.
    const double delta = (std::abs(angle.x()) >= std::abs(angle.y()) ? angle.x() : angle.y()) / 120.0;
    ui::ScrollWheelEvent wheel;
    wheel.deltaX = delta;
    // Qt's finger phases are the platform's "no momentum"; its momentum
    // phase is the coasting after the fingers left, which never turns pages.
    wheel.momentumPhase = event->phase() == Qt::ScrollMomentum ? kMomentumChanged : kMomentumNone;
    mStrip->scrollWheel(wheel);
    event->accept();
}

void EffectStripView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left) {
        mStrip->keyDown(ui::StripKey::Left);
    } else if (event->key() == Qt::Key_Right) {
        mStrip->keyDown(ui::StripKey::Right);
    } else {
        // The base class leaves other keys unaccepted, so up and down still travel to the parent
        // widget.
        return QWidget::keyPressEvent(event);
    }
    event->accept();
}

void EffectStripView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Accepting the press makes Qt send the release here too. The flag lets a release count as a
    // click only when its press began on the strip.
    mPressed = true;
    event->accept();
}

void EffectStripView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !mPressed) return QWidget::mouseReleaseEvent(event);
    mPressed = false;
    const QPointF p = event->position() + mOrigin;
    mStrip->mouseUp({p.x(), p.y()});
    event->accept();
}

void EffectStripView::dragEnterEvent(QDragEnterEvent* event) {
    // The strip judges the dragged files. Ignoring the enter event refuses the drag, so no drop
    // follows on this widget.
    if (mStrip->draggingEntered(fileDragOf(*event, this)) == ui::DragOperation::None) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void EffectStripView::dragLeaveEvent(QDragLeaveEvent* event) {
    mStrip->draggingExited();
    event->accept();
}

void EffectStripView::dropEvent(QDropEvent* event) {
    // The strip's drop calls run in a fixed order: prepare, perform, conclude. A refusal at the
    // first step skips the other two.
    if (!mStrip->prepareForDragOperation()) return event->ignore();
    mStrip->performDragOperation(fileDragOf(*event, this));
    mStrip->concludeDragOperation();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void EffectStripView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    setOrigin(clamped(mOrigin));
    // setOrigin reports only a moved origin, but a new size changes the clip bounds even when the
    // origin stays, so the strip is told here as well.
    mStrip->clipBoundsChanged();
}

// ---- The scroller ----

CoverFlowScrollerView::CoverFlowScrollerView(QWidget* parent, ui::TQCoverFlowScroller& scroller)
    : QWidget(parent), mScroller(scroller) {
    const double ratio = devicePixelRatioF();
    const char* parts[3] = {"left", "fill", "right"};
    // Index 0 is the left cap, 1 the fill and 2 the right cap, the order that drawThreePart
    // expects.
    for (int i = 0; i < 3; ++i) {
        mSlot[i] = artwork(std::string("scrollerslot_") + parts[i], ratio);
        mKnob[i] = artwork(std::string("scrollerknob_") + parts[i], ratio);
    }
}

void CoverFlowScrollerView::paintEvent(QPaintEvent*) {
    // One page: no slot, no knob.
    if (!mScroller.drawsKnob()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The slot goes first, since the knob lies on top of it.
    drawThreePart(painter, toQRectF(mScroller.knobSlotDrawRect()), mSlot);
    drawThreePart(painter, toQRectF(mScroller.knobDrawRect()), mKnob);
}

void CoverFlowScrollerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Points go to the scroller in this view's own coordinates, the same ones its slot and knob
    // rectangles are drawn in. Accepting the press brings the drag's moves and release here.
    mScroller.mouseDown({event->position().x(), event->position().y()});
    update();
    event->accept();
}

void CoverFlowScrollerView::mouseMoveEvent(QMouseEvent* event) {
    mScroller.mouseDragged({event->position().x(), event->position().y()});
    update();
    event->accept();
}

void CoverFlowScrollerView::mouseReleaseEvent(QMouseEvent* event) {
    mScroller.mouseUp({event->position().x(), event->position().y()});
    update();
    event->accept();
}

}  // namespace uiqt
