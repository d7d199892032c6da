// The help app's panel and its capture preview view.
#include "helpqt/IntroWindow.h"

#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <cmath>

#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "help/LumivoAppDelegate.h"

namespace helpqt {
namespace {

// Draws the help panel, shows camera frames in it and lets the user drag it by the parts that are
// not controls. setupCaptureSession replaces the camera session; its callbacks announce a coming
// frame to viewWillDisplayImage and hand the pixels to CapturePreviewView::showFrame. The first
// announcement queues updateBounds, which narrows the preview to the picture, or sets
// mBoundsWanted so that the next frame's callback tries again. mUpdatedBounds keeps this to one
// fit per session. The pictures and the preview ignore the mouse, so presses on them reach the
// panel's own mouse handlers.
QRect toQRect(const help::Rect& r) {
    return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height)));
}

help::Rect fromQRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

}  // namespace

// ---- CapturePreviewView ----

CapturePreviewView::CapturePreviewView(QWidget* parent) : QWidget(parent) {
    // A drag on the preview moves the panel, as on its pictures.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CapturePreviewView::showFrame(const help::PreviewFrame& frame) {
    // A zero size or a buffer shorter than three bytes a pixel is refused and the last good frame
    // stays: 64 x 48 needs 9216 bytes. The cast makes the product std::size_t, not 32-bit.
    if (frame.width == 0 || frame.height == 0 || frame.rgb.size() < std::size_t(frame.width) * frame.height * 3) return;
    // A QImage built on outside bytes does not own them, so copy() is needed for mFrame to outlive
    // the frame. The explicit row length matters too, as QImage otherwise expects rows aligned to
    // four bytes.
    mFrame = QImage(frame.rgb.data(), int(frame.width), int(frame.height), int(frame.width * 3), QImage::Format_RGB888)
                 .copy();
    ++mFramesShown;
    update();
}

help::Rect CapturePreviewView::previewBounds() const {
    if (mFrame.isNull()) return {};
    return help::previewBounds({double(width()), double(height())},
                               {double(mFrame.width()), double(mFrame.height())});
}

void CapturePreviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (mFrame.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const help::Rect bounds = previewBounds();
    painter.drawImage(QRectF(bounds.x, bounds.y, bounds.width, bounds.height), mFrame);
}

// ---- IntroWindow ----

IntroWindow::IntroWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint) {
    namespace layout = help::layout;
    setAttribute(Qt::WA_TranslucentBackground);
    // The window's name is the product's, as the agent's window has it.
    setWindowTitle("Lumivo");
    resize(int(layout::kPanelWidth), int(layout::kPanelHeight));

    mBackgroundImage = new ClickThroughImageView(this);
    mBackgroundImage->setGeometry(toQRect(layout::kBackgroundPicture));
    mCaptureView = new CapturePreviewView(this);
    mCaptureView->setGeometry(toQRect(layout::kPreview));
    mInstructionsImage = new ClickThroughImageView(this);
    mInstructionsImage->setGeometry(0, int(layout::kInstructionsTop), int(layout::kPanelWidth), 0);

    mAppInstructionList = new QComboBox(this);
    mAppInstructionList->setGeometry(toQRect(layout::kAppMenu));
    mHelpButton = new QPushButton("Help", this);
    mHelpButton->setGeometry(toQRect(layout::kHelpButton));
    mReinstallButton = new QPushButton("Re-install", this);
    mReinstallButton->setGeometry(toQRect(layout::kReinstallButton));
    mOkButton = new QPushButton("OK", this);
    // Same place as Help, and created later, so it covers that button until it is hidden.
    mOkButton->setGeometry(toQRect(layout::kHelpButton));
}

IntroWindow::~IntroWindow() {
    if (mCaptureSession) mCaptureSession->stop();
}

void IntroWindow::setupCaptureSession(const std::string& plugInFolder, const std::string& uid) {
    mUpdatedBounds = false;
    if (mCaptureSession) mCaptureSession->stop();
    mCaptureSession = std::make_unique<help::CameraPreview>(foundation::RunLoop::main(), help::kHelpBundleIdentifier);
    mBoundsWanted = false;
    auto started = mCaptureSession->start(
        plugInFolder, uid, [this] { viewWillDisplayImage(); },
        [window = QPointer<IntroWindow>(this)](const help::PreviewFrame& frame) {
            // The QPointer turns null if the window is destroyed before a frame arrives.
            if (!window) return;
            window->mCaptureView->showFrame(frame);
            if (window->mBoundsWanted) window->updateBounds();
        });
    // Without the camera the preview stays empty and nothing is shown; the
    // reason goes only to the log.
    if (!started) {
        foundation::systemLog("no preview: " + started.message());
        mCaptureSession->stop();
        mCaptureSession.reset();
    }
}

void IntroWindow::viewWillDisplayImage() {
    // exchange tests and sets in one step, so of several calls in a session just the first queues
    // a fit.
    if (mUpdatedBounds.exchange(true)) return;
    // The first frame of a session: fit the view once it has been drawn.
    QMetaObject::invokeMethod(this, [this] { updateBounds(); }, Qt::QueuedConnection);
}

void IntroWindow::updateBounds() {
    const help::Rect bounds = mCaptureView->previewBounds();
    if (bounds.width <= 0) {
        // The frame is still on its way to the view: fit it once it is there.
        mBoundsWanted = true;
        return;
    }
    mBoundsWanted = false;
    // The centre is kept: a view at x 60, 400 wide, with 320 wide bounds becomes x 100, 320 wide.
    mCaptureView->setGeometry(toQRect(help::fittedPreviewFrame(fromQRect(mCaptureView->geometry()), bounds.width)));
}

void IntroWindow::orderOut() {
    if (mCaptureSession && mCaptureSession->isRunning()) mCaptureSession->stop();
    hide();
}

void IntroWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source mode replaces pixels; filling with transparent in SourceOver mode would change
    // nothing, and the corners outside the rounded shape would not be cleared.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(panel, QColor(24, 24, 28, 225));
}

void IntroWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Where the panel was grabbed: a press at (260, 160) on a panel at (200, 100) gives (60, 60),
    // and a move to (290, 180) then puts it at (230, 120).
    mDragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void IntroWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!mDragOffset || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - *mDragOffset);
    event->accept();
}

void IntroWindow::mouseReleaseEvent(QMouseEvent* event) {
    mDragOffset.reset();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace helpqt
