// The media sharing controls on Qt widgets.
#include "uiqt/MediaControls.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <cmath>
#include <cstring>
#include <utility>

#include "ui/ScrubberSliderCell.h"
#include "uiqt/Artwork.h"

namespace uiqt {

namespace {

// The thumbnail (8-bit BGRA, premultiplied, top row first) as a picture.
QImage imageOf(const MediaThumbnail& thumbnail) {
    // A missing thumbnail, an empty size, a stride shorter than one row of pixels or a buffer
    // shorter than all the rows gives a null image, which the well's paintEvent takes as nothing
    // to draw. For 3 x 2 pixels with bytesPerRow 16, row is 12 and bytes must hold at least 32.
    if (!thumbnail || thumbnail->width <= 0 || thumbnail->height <= 0) return {};
    const std::size_t row = std::size_t(thumbnail->width) * 4;
    if (thumbnail->bytesPerRow < row || thumbnail->bytes.size() < thumbnail->bytesPerRow * std::size_t(thumbnail->height))
        return {};
    QImage out(thumbnail->width, thumbnail->height, QImage::Format_ARGB32_Premultiplied);
    // Rows are copied one at a time because the source stride may include padding that the
    // QImage's own lines do not have. The result owns its pixels and does not depend on the
    // thumbnail afterwards.
    for (int y = 0; y < thumbnail->height; ++y)
        std::memcpy(out.scanLine(y), thumbnail->bytes.data() + std::size_t(y) * thumbnail->bytesPerRow, row);
    return out;
}

QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    font.setPointSizeF(9);
    button->setFont(font);
    // Return in a dialog must not press this button, and with no focus policy a click leaves the
    // keyboard focus where it was.
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// A flat button that shows only its picture.
QPushButton* pictureButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(20, 20));
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    return button;
}

// The back-to-beginning mark, drawn like the play mark: a bar and a
// triangle pointing back at it, at both densities.
QIcon backToBeginningIcon() {
    QIcon icon;
    // Both passes paint in the same 20 x 20 coordinates: the pixmap is 20 or 40 pixels a side and
    // its device pixel ratio scales the painter, so the ratio must be set before the painter
    // opens. The bar spans x 5 to 7.5 and the triangle's tip is at x 8, which leaves a gap of half
    // a unit.
    for (const qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(20, 20) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(235, 240, 250));
        painter.drawRect(QRectF(5, 5, 2.5, 10));
        QPainterPath triangle;
        triangle.moveTo(15, 5);
        triangle.lineTo(15, 15);
        triangle.lineTo(8, 10);
        triangle.closeSubpath();
        painter.drawPath(triangle);
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

// ---- The file chooser ----

void QtOpenPanel::beginSheet(const ui::OpenPanelRequest& request,
                             std::function<void(std::optional<std::string> chosen)> done) {
    // Rejecting an earlier dialog emits its finished signal, so the earlier request is answered
    // with no file before the new dialog is built.
    if (mDialog) mDialog->reject();
    auto* dialog = new QFileDialog(mWindow ? mWindow->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt wants this option settled before the other properties of the dialog are set.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // One existing file of any type; no folders, and no folder creation.
    dialog->setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
    dialog->setWindowTitle(QString::fromStdString(request.message));
    dialog->setLabelText(QFileDialog::LookIn, QString::fromStdString(request.message));
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    // The callback sits behind a shared pointer so that the handler can empty it. It is moved out
    // and cleared before it is called, so a second finished signal, or one raised from within the
    // reply, finds nothing to call.
    auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
        if (!*answer) return;
        auto reply = std::move(*answer);
        *answer = nullptr;
        const QStringList files = dialog->selectedFiles();
        // An accepted dialog without a selected file counts as a cancel.
        if (result == QDialog::Accepted && !files.isEmpty())
            reply(files.front().toStdString());
        else
            reply(std::nullopt);
    });
    mDialog = dialog;
    // open() returns at once; the answer comes later through finished, and WA_DeleteOnClose frees
    // the dialog.
    dialog->open();
}

// ---- The drop well ----

DropWell::DropWell(std::function<void(const std::string& path)> setMoviePath, QWidget* parent)
    : QWidget(parent), mOpenPanel(this) {
    setAcceptDrops(true);
    setFixedSize(kWidth, kHeight);
    mMessage = new QLabel(QStringLiteral("Drop a movie or picture here"), this);
    mMessage->setWordWrap(true);
    mMessage->setAlignment(Qt::AlignCenter);
    QFont font = mMessage->font();
    font.setPointSizeF(9);
    mMessage->setFont(font);
    QPalette palette = mMessage->palette();
    palette.setColor(QPalette::WindowText, QColor(190, 192, 198));
    mMessage->setPalette(palette);
    mMessage->setGeometry(8, 8, kWidth - 16, kHeight - 16);
    // The label covers the well up to an 8 unit margin, so without this it would be the target of
    // most clicks instead of the well's own mouse handlers.
    mMessage->setAttribute(Qt::WA_TransparentForMouseEvents);

    // The view works on the widget through these callbacks. They capture this, which holds because
    // the well owns the view, and the label they use must exist before the view is made.
    ui::DropImageView::Context c;
    c.setMoviePath = std::move(setMoviePath);
    c.isEnabled = [this] { return isEnabled(); };
    c.redraw = [this] { repaint(); };
    c.setMessageHidden = [this](bool hidden) { mMessage->setVisible(!hidden); };
    c.openPanel = &mOpenPanel;
    mView = std::make_unique<ui::DropImageView>(std::move(c));
}

DropWell::~DropWell() = default;

void DropWell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // The well's groove: a dark inset with a light lower edge.
    painter.setPen(QPen(QColor(255, 255, 255, 60), 1.0));
    painter.setBrush(QColor(0, 0, 0, 90));
    // The half unit inset centres the 1 unit pen on whole units, so the edge stays inside the
    // widget.
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);

    // The converted picture is kept between repaints and made again only when the view's image
    // differs from the one last converted. An image that cannot be converted is remembered too, as
    // a null picture, and is not tried again at each repaint.
    if (mPictureOf != mView->image()) {
        mPictureOf = mView->image();
        mPicture = imageOf(mPictureOf);
    }
    if (!mPicture.isNull()) {
        // The picture is scaled up or down to fit with 4 units free on the tighter sides, then
        // centred. In a 100 x 80 well a 200 x 100 picture has 92 x 72 to fill, becomes 92 x 46 and
        // is drawn at (4, 17).
        QSizeF fitted = QSizeF(mPicture.size()).scaled(bounds.size() - QSizeF(8, 8), Qt::KeepAspectRatio);
        const QRectF target(bounds.center().x() - fitted.width() / 2, bounds.center().y() - fitted.height() / 2,
                            fitted.width(), fitted.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, mPicture);
    }
    if (const std::optional<ui::DropHighlight> frame =
            mView->highlightFrame({0, 0, bounds.width(), bounds.height()})) {
        // A stroke of width w along the bounds: half of it inside.
        const double inset = frame->lineWidth / 2;
        // Scales a grey from 0 to 1 into Qt's 0 to 255; 0.5 gives 127.5 and rounds to 128.
        const int grey = int(std::lround(frame->grey * 255));
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(QColor(grey, grey, grey), frame->lineWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        // With a line width of 4 on a frame 100 wide at x 0, the rectangle starts at 2 and is 96
        // wide, so the stroke's outer edges land on 0 and 100.
        painter.drawRect(QRectF(frame->frame.x + inset, frame->frame.y + inset, frame->frame.width - frame->lineWidth,
                                frame->frame.height - frame->lineWidth));
    }
}

void DropWell::dragEnterEvent(QDragEnterEvent* event) {
    if (mView->draggingEntered(fileDragOf(*event, this)) == ui::DragOperation::None) return event->ignore();
    // The action is set to copy, whatever the source proposed, so that the source does not take
    // the drop for a move and remove its file.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropWell::dragLeaveEvent(QDragLeaveEvent* event) {
    mView->draggingExited();
    event->accept();
}

void DropWell::dropEvent(QDropEvent* event) {
    // The drag is performed only when the preparation succeeds. Both ways out call
    // concludeDragOperation once, so the view can end the drag whether or not it took the file.
    if (!mView->prepareForDragOperation() || !mView->performDragOperation(fileDragOf(*event, this))) {
        mView->concludeDragOperation();
        return event->ignore();
    }
    mView->concludeDragOperation();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// Accepting the press keeps it from passing on to the parent and makes Qt send the matching
// release here, where the click is handled.
void DropWell::mousePressEvent(QMouseEvent* event) { event->accept(); }

void DropWell::mouseReleaseEvent(QMouseEvent* event) {
    // Moving off the well before letting go cancels the click, as with a push button.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    event->accept();
    mView->mouseUp();
}

// ---- The scrubber ----

ScrubberSlider::ScrubberSlider(QWidget* parent) : OurTransparentSlider(Qt::Horizontal, parent) {
    setRealRange(0.0, 1.0);
    setTickPosition(QSlider::NoTicks);
}

// The knob's area is 4 units wider than its picture and as high as the slider. Its left edge
// travels over width() - w, so values from 0 to 1 keep it inside the widget. With a width of 200
// and the 11 unit fallback, w is 15 and the value 0.5 puts the edge at 92.5, rounded to 93.
QRect ScrubberSlider::knobRect() const {
    const QPixmap knob = artwork(ui::ScrubberSliderCell::kKnobPicture, devicePixelRatioF());
    const QSizeF size = knob.isNull() ? QSizeF(11, 11) : knob.deviceIndependentSize();
    const int w = int(size.width()) + 4;
    const double t = realValue();
    return QRect(int(std::lround((width() - w) * t)), 0, w, height());
}

void ScrubberSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // For a slider 20 high, barHeight is 14 and the area handed to barInside starts at y 2 and is
    // 20 high. The minimum of 3 keeps a bar on very low sliders.
    const double barHeight = std::max(3.0, height() - 6.0);
    const ui::Rect barArea{0, (height() - barHeight) / 2 - 1, double(width()), barHeight + 6};
    const ui::ScrubberSliderCell::Bar bar = ui::ScrubberSliderCell::barInside(barArea);
    const double radius = ui::ScrubberSliderCell::kBarCornerRadius;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(bar.black.x, bar.black.y, bar.black.width, bar.black.height), radius, radius);
    const int white = int(std::lround(ui::ScrubberSliderCell::kBarWhite * 255));
    // The grey is drawn second, with its own alpha, so it lies over the black.
    painter.setBrush(QColor(white, white, white, int(std::lround(ui::ScrubberSliderCell::kBarAlpha * 255))));
    painter.drawRoundedRect(QRectF(bar.grey.x, bar.grey.y, bar.grey.width, bar.grey.height), radius, radius);

    // The knob shows only while there is a movie to scrub.
    if (!isEnabled()) return;
    // This is the same picture at the same pixel ratio that knobRect measures, so the area and the
    // size used below agree. Without a picture the bar stands alone.
    const QPixmap knob = artwork(ui::ScrubberSliderCell::kKnobPicture, devicePixelRatioF());
    if (knob.isNull()) return;
    const QRect k = knobRect();
    const QSizeF size = knob.deviceIndependentSize();
    const ui::Point origin = ui::ScrubberSliderCell::knobPictureOrigin({double(k.x()), double(k.y()), double(k.width()),
                                                                       double(k.height())},
                                                                      size.width(), size.height());
    painter.drawPixmap(QPointF(origin.x, origin.y), knob);
}

// ---- The holding view ----

MediaControlsWidget::MediaControlsWidget(ui::MediaSharingController& controller, std::function<void()> redrawBackground,
                                         QWidget* parent)
    : QWidget(parent), mController(controller), mRedrawBackground(std::move(redrawBackground)) {
    setFixedSize(kWidth, kHeight);
    mWell = new DropWell([this](const std::string& path) { mController.setMoviePath(path); }, this);
    mWell->move(0, 0);

    const int side = DropWell::kWidth + 6;
    mRecent = smallButton(QStringLiteral("Recent"), this);
    mRecent->setGeometry(side, 0, kWidth - side, 22);
    // The button does not take ownership of a menu given to setMenu, so the widget holds it. The
    // binding fills the menu as soon as it is made, so the controller must already be able to
    // answer recentMenu() here.
    mRecentMenu = std::make_unique<QMenu>();
    // The menu is rebuilt each time it opens, from the recent media then.
    mRecentBinding = std::make_unique<MenuBinding>(
        *mRecentMenu, [this] { return &mController.recentMenu(); }, [this] { mController.setupMediaRecentMenu(); });
    mRecent->setMenu(mRecentMenu.get());

    mRemove = smallButton(QStringLiteral("Remove"), this);
    mRemove->setGeometry(side, 28, kWidth - side, 22);
    // Stays hidden until setRemoveMediaHidden(false); an explicit hide() keeps it from appearing
    // when the parent is shown.
    mRemove->hide();
    QObject::connect(mRemove, &QPushButton::clicked, this, [this] { mController.removeMedia(); });

    const int transportTop = DropWell::kHeight + 8;
    mBack = pictureButton(this);
    mBack->setGeometry(0, transportTop, 22, 22);
    mBack->setIcon(backToBeginningIcon());
    mBack->setToolTip(QStringLiteral("Back to the beginning"));
    QObject::connect(mBack, &QPushButton::clicked, this, [this] { mController.backToBeginning(); });

    mPlayPause = pictureButton(this);
    mPlayPause->setGeometry(24, transportTop, 22, 22);
    QObject::connect(mPlayPause, &QPushButton::clicked, this, [this] { mController.playPauseMedia(); });

    mScrubber = new ScrubberSlider(this);
    mScrubber->setGeometry(52, transportTop + 1, kWidth - 52, 20);
    QObject::connect(mScrubber, &OurTransparentSlider::action, this, [this](double value) {
        mController.scrub(value);
    });

    // 50 x 50, centred on the well.
    mSpinner = new ZoomSpinner(mWell);
    // The spinner is a child of the well, so its position is relative to the well, and being
    // created after the label it is stacked above it.
    mSpinner->setGeometry((DropWell::kWidth - 50) / 2, (DropWell::kHeight - 50) / 2, 50, 50);

    // The starting state, with nothing to play. These setters use the button and the slider
    // directly, so they must come after both are created.
    setPlayPausePicture(ui::PlayPausePicture::PlayDisabled);
    setPlayPauseEnabled(false);
    setScrubberEnabled(false);
}

MediaControlsWidget::~MediaControlsWidget() = default;

// Changes only the picture. Whether the button reacts to clicks is set apart, through
// setPlayPauseEnabled, so a caller has to keep the two in step.
void MediaControlsWidget::setPlayPausePicture(ui::PlayPausePicture picture) {
    mPicture = picture;
    mPlayPause->setIcon(artworkIcon(ui::playPausePictureName(picture)));
}

void MediaControlsWidget::setPlayPauseEnabled(bool enabled) { mPlayPause->setEnabled(enabled); }

void MediaControlsWidget::setScrubberEnabled(bool enabled) {
    // This also shows or hides the knob, since the slider's paintEvent stops after the bar when
    // disabled.
    mScrubber->setEnabled(enabled);
}

void MediaControlsWidget::setScrubberValue(double value) {
    // While the user drags the knob, the reports do not pull it back.
    if (mScrubber->isSliderDown()) return;
    mScrubber->setRealValue(value);
}

void MediaControlsWidget::setRemoveMediaHidden(bool hidden) { mRemove->setVisible(!hidden); }

void MediaControlsWidget::redrawWindowBackground() {
    if (mRedrawBackground) mRedrawBackground();
}

void MediaControlsWidget::setMovieSpinnerRunning(bool running) {
    if (running)
        mSpinner->start();
    else
        mSpinner->stop();
}

void MediaControlsWidget::recentMenuChanged() {
    // The controller may report a change before the binding is stored, in which case there is
    // nothing to rebuild yet.
    if (mRecentBinding) mRecentBinding->rebuild();
}

}  // namespace uiqt
