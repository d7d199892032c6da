/*
 * Shows a borderless picture window that stays above others without taking the focus, fades it and
 * reports clicks on it. The window starts at opacity 0, so orderFront alone leaves it unseen until
 * fadeTo raises the opacity. One animation, a child of the picture widget, does every fade, and
 * hide stops it before taking the window away.
 */
#include "uiqt/PointyArrowWindow.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <cmath>

#include "uiqt/Artwork.h"

namespace uiqt {

class PointyArrowWindow::HintWidget : public QWidget {
public:
    HintWidget()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus),
          mPicture(artwork("message", devicePixelRatioF())) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle(QStringLiteral("Lumivo"));
        // Size in logical pixels: a 400x200 picture made for a pixel ratio of 2 gives a 200x100
        // window. Without a picture the default size is used and the window stays transparent.
        const QSize size = mPicture.isNull() ? QSize(kDefaultWidth, kDefaultHeight)
                                             : mPicture.deviceIndependentSize().toSize();
        setFixedSize(size);
        setWindowOpacity(0.0);
    }

    std::function<void()> clicked;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Source mode replaces what is there, alpha included; drawn over it, a transparent fill
        // would change nothing.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        if (!mPicture.isNull()) painter.drawPixmap(rect(), mPicture);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        event->accept();
        if (clicked) clicked();
    }

private:
    QPixmap mPicture;
};

PointyArrowWindow::PointyArrowWindow() : mWidget(std::make_unique<HintWidget>()) {
    mFade = new QPropertyAnimation(mWidget.get(), "windowOpacity", mWidget.get());
    mFade->setDuration(kFadeMs);
}

PointyArrowWindow::~PointyArrowWindow() {
    if (mFade) mFade->stop();
}

QWidget& PointyArrowWindow::widget() { return *mWidget; }
const QWidget& PointyArrowWindow::widget() const { return *mWidget; }

double PointyArrowWindow::width() const { return mWidget->width(); }
double PointyArrowWindow::height() const { return mWidget->height(); }

void PointyArrowWindow::setOrigin(ui::Point topLeft) {
    mWidget->move(int(std::lround(topLeft.x)), int(std::lround(topLeft.y)));
}

void PointyArrowWindow::orderFront() {
    mWidget->show();
    mWidget->raise();
}

void PointyArrowWindow::fadeTo(double alpha) {
    // A new fade takes over from wherever the last one got to.
    mFade->stop();
    // The duration stays kFadeMs whatever is left to cover: from 0.4 to 0 takes as long as from 1
    // to 0.
    mFade->setStartValue(mWidget->windowOpacity());
    mFade->setEndValue(alpha);
    mFade->start();
}

bool PointyArrowWindow::isFading() const { return mFade && mFade->state() == QAbstractAnimation::Running; }

void PointyArrowWindow::hide() {
    mFade->stop();
    mWidget->hide();
}

void PointyArrowWindow::setClickCallback(std::function<void()> callback) { mWidget->clicked = std::move(callback); }

}  // namespace uiqt
