// The panel's click-through pictures.
#include "helpqt/ClickThroughImageView.h"

#include <QPainter>

namespace helpqt {

// Paints one pixmap at its own size from the top left corner, and lets mouse events through to the
// parent, which can take them as a drag.
ClickThroughImageView::ClickThroughImageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ClickThroughImageView::setImage(const QPixmap& image) {
    mImage = image;
    update();
}

void ClickThroughImageView::paintEvent(QPaintEvent*) {
    if (mImage.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(QPoint(0, 0), mImage);
}

}  // namespace helpqt
