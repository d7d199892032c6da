// The navigator's Qt view: size, mouse and paint for ui::PositionSelector.
#include "uiqt/PositionSelectorView.h"

#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include "ui/PositionSelector.h"

namespace uiqt {

namespace {

// Qt's y runs down from the top; the model's up from the bottom.
ui::Point modelPoint(const QWidget& view, QPointF p) { return {p.x(), double(view.height()) - p.y()}; }

}  // namespace

PositionSelectorView::PositionSelectorView(ui::PositionSelector& model, QWidget* parent)
    : QWidget(parent), mModel(model) {
    // Every paint covers the whole view.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::OpenHandCursor);
    if (parent) {
        setGeometry(parent->rect());
        parent->installEventFilter(this);
    }
    mModel.setBounds({double(width()), double(height())});
    mModel.setEnabled(isEnabled());
}

bool PositionSelectorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void PositionSelectorView::resizeEvent(QResizeEvent* event) {
    mModel.setBounds({double(event->size().width()), double(event->size().height())});
    QWidget::resizeEvent(event);
}

void PositionSelectorView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    mModel.downInPoint(modelPoint(*this, event->position()));
}

void PositionSelectorView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    mModel.mouseDragged(modelPoint(*this, event->position()));
}

void PositionSelectorView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) mModel.mouseUp();
}

void PositionSelectorView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) mModel.setEnabled(isEnabled());
    QWidget::changeEvent(event);
}

void PositionSelectorView::paintEvent(QPaintEvent*) {
    const ui::PositionSelector::Drawing d = mModel.drawRect();
    if (!d.draw) return;
    QPainter painter(this);
    const QRectF target(d.target.x, double(height()) - d.target.y - d.target.height, d.target.width,
                        d.target.height);
    // Outside a letterbox nothing else paints this opaque view: those bands
    // are black at every paint, not only after the shape changed.
    if (d.clearFirst || target != QRectF(rect())) painter.fillRect(rect(), Qt::black);
    const graph::Bitmap& picture = mModel.picture();
    if (picture.width <= 0 || picture.height <= 0) return;
    // The picture is premultiplied BGRA in memory, Qt's premultiplied ARGB
    // on a little-endian machine.
    const QImage image(picture.bytes.data(), picture.width, picture.height, int(picture.bytesPerRow),
                       QImage::Format_ARGB32_Premultiplied);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(target, image, QRectF(0, 0, picture.width, picture.height));
}

}  // namespace uiqt
