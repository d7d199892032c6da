/*
 * Qt widgets for the shell: window background, ticked slider, about box, alert sheet, busy spinner
 * and zoom animation. The background and the slider take their layout from the functions in
 * ShellMath and add pictures, painting and mouse handling. Layout is in device-independent units
 * and is turned into picture pixels only when a part of a picture is drawn. The slider keeps its
 * position as an integer step and converts to and from a real range, while the zoom window deletes
 * itself once its animation has ended.
 */
#include "uiqt/ShellViews.h"

#include <QDropEvent>
#include <QFontMetricsF>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyleOptionSlider>
#include <cmath>

#include "foundation/Bundle.h"
#include "uiqt/Artwork.h"

namespace uiqt {

// Position and size are rounded separately, so the right edge can differ from the rounded true
// edge: x 10.4 and width 20.4 end at 30, not 31.
QRect toQRect(const ui::Rect& r) {
    return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height)));
}

ui::Rect fromQRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

namespace {

QRectF toQRectF(const ui::Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }

// Device-independent size, so a picture loaded at ratio 2 reports half its pixel width and height,
// the units the layout functions work in.
Size sizeOf(const QPixmap& pixmap) {
    if (pixmap.isNull()) return {};
    const QSizeF size = pixmap.deviceIndependentSize();
    return {size.width(), size.height()};
}

void drawPlaced(QPainter& painter, const QPixmap& pixmap, const ImagePlacement& placement) {
    if (pixmap.isNull()) return;
    const double ratio = pixmap.devicePixelRatio();
    // Qt reads the source rectangle in the pixmap's own pixels but the destination in painter
    // units, so only the source is scaled: at ratio 2, a source y of 30 becomes row 60.
    const QRectF source(placement.source.x * ratio, placement.source.y * ratio, placement.source.width * ratio,
                        placement.source.height * ratio);
    painter.drawPixmap(toQRectF(placement.destination), pixmap, source);
}

}  // namespace

// ---- WindowBackgroundView ----

WindowBackgroundView::WindowBackgroundView(const BackgroundImages& images, QWidget* parent)
    : QWidget(parent), mImages(images) {
    makeClickThrough(this);
    const double ratio = devicePixelRatioF();
    // Each name that planBackground may ask for has to be loaded here; one left out would be
    // treated as an empty picture by picture().
    for (const std::string* name : {&mImages.effects, &mImages.adjustments, &mImages.geometry, &mImages.blank,
                                    &mImages.drawer, &mImages.bottomCorners, &mImages.arrow})
        mPictures[*name] = artwork(*name, ratio);
}

void WindowBackgroundView::setMode(int mode) {
    mMode = mode;
    update();
}

// An unknown name gives a shared null pixmap, which sizeOf and drawPlaced both accept, so callers
// need no check of their own.
const QPixmap& WindowBackgroundView::picture(const std::string& name) const {
    static const QPixmap none;
    auto found = mPictures.find(name);
    return found == mPictures.end() ? none : found->second;
}

// Worked out afresh from the current size and mode on each call, so a resize leaves no stale
// layout behind.
BackgroundPlan WindowBackgroundView::plan() const {
    return planBackground(mMode, {double(width()), double(height())}, mImages,
                          [this](const std::string& name) { return sizeOf(picture(name)); });
}

void WindowBackgroundView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces pixels. Painting transparent with the usual SourceOver mode would
    // change nothing and leave old content in place.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const BackgroundPlan drawing = plan();
    if (drawing.drawer) drawPlaced(painter, picture(drawing.drawer->image), *drawing.drawer);
    if (drawing.arrow) drawPlaced(painter, picture(drawing.arrow->image), *drawing.arrow);
    if (drawing.background) drawPlaced(painter, picture(drawing.background->image), *drawing.background);
    // The window survives only where the mask is opaque: its bottom corners
    // are cut round.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // Has to come last: it multiplies what is already painted by the mask's alpha, so anything
    // drawn later would fill the cut corners again.
    drawPlaced(painter, picture(drawing.bottomCorners.image), drawing.bottomCorners);
}

void makeClickThrough(QWidget* view) { view->setAttribute(Qt::WA_TransparentForMouseEvents); }

// ---- OurTransparentSlider ----

namespace {

// The knobs, loaded once for every slider.
const QPixmap& normalKnob() {
    // Loaded on first use rather than at program start, because a QPixmap needs the Qt application
    // object to exist.
    static const QPixmap knob = artwork("TransparentSliderTriangleThumb", 2.0);
    return knob;
}
const QPixmap& pressedKnob() {
    static const QPixmap knob = artwork("TransparentSliderTriangleThumbPBig", 2.0);
    return knob;
}

// A ticked slider keeps room above its control for the raised pressed knob.
constexpr double kRaisedKnobRoom = 13.0;

}  // namespace

OurTransparentSlider::OurTransparentSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {
    setRange(0, kSteps);
    // QSlider emits valueChanged for changes made by code as well as by the user; mQuiet holds
    // back the action signal for those made through setRealValue.
    connect(this, &QAbstractSlider::valueChanged, this, [this] {
        if (!mQuiet) emit action(realValue());
    });
}

void OurTransparentSlider::setRealRange(double minimum, double maximum) {
    // Read before the bounds change, since the same step means another value in the new range. A
    // value of 0.5 moved from 0..1 to 0..2 ends up a quarter of the way along.
    const double value = realValue();
    mMinimum = minimum;
    mMaximum = maximum;
    setRealValue(value);
}

double OurTransparentSlider::realValue() const {
    return mMinimum + (mMaximum - mMinimum) * double(value() - minimum()) / double(maximum() - minimum());
}

// Stores the nearest step, so realValue() may return a slightly different number. A value outside
// the range is held at the nearer end by QSlider's setValue, and an empty range goes to the first
// step.
void OurTransparentSlider::setRealValue(double v) {
    const double t = mMaximum > mMinimum ? (v - mMinimum) / (mMaximum - mMinimum) : 0.0;
    mQuiet = true;
    setValue(minimum() + int(std::lround(t * (maximum() - minimum()))));
    mQuiet = false;
}

void OurTransparentSlider::placeTicked(QRect frame) {
    const ui::Rect control = tickedSliderFrame(fromQRect(frame), sizeOf(pressedKnob()).height);
    // The extra room is added on top only: y moves up by as much as the height grows, so the
    // bottom edge stays put.
    setGeometry(toQRect({control.x, control.y - kRaisedKnobRoom, control.width, control.height + kRaisedKnobRoom}));
}

ui::Rect OurTransparentSlider::knobRect() const {
    const Size normal = sizeOf(normalKnob());
    const double controlHeight = height() - kRaisedKnobRoom;
    // The resting knob is centred in the control part, below the raised knob's room. All of it is
    // in widget coordinates, as the painting needs.
    const ui::Rect base{0, kRaisedKnobRoom + (controlHeight - normal.height) * 0.5, normal.width, normal.height};
    return tickedKnobRect(base, realValue(), mMinimum, mMaximum, width(), sizeOf(pressedKnob()), isSliderDown());
}

std::string OurTransparentSlider::labelText() const { return sliderLabelText(realValue(), mMinimum, mMaximum); }

void OurTransparentSlider::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!mDefaultValue) {
        QSlider::mouseDoubleClickEvent(event);
        return;
    }
    setRealValue(*mDefaultValue);
    // setRealValue is silent, so the reset has to be announced here. It is sent even if the slider
    // was already at its default.
    emit action(realValue());
    event->accept();
}

void OurTransparentSlider::paintEvent(QPaintEvent* event) {
    if (!hasTickMarks() || orientation() != Qt::Horizontal) {
        QSlider::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ui::Rect control{0, kRaisedKnobRoom, double(width()), height() - kRaisedKnobRoom};
    const ui::Rect bar = tickedSliderBar(control);
    const double barY = bar.y + 4.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 70));
    painter.drawRoundedRect(QRectF(bar.x, barY, bar.width, 3.0), 1.5, 1.5);
    // Tick marks across the bar's width, under it.
    const int ticks = std::max(2, tickInterval() > 0 ? (maximum() - minimum()) / tickInterval() + 1 : 11);
    painter.setPen(QPen(QColor(255, 255, 255, 110), 1.0));
    for (int i = 0; i < ticks; ++i) {
        // Whole number plus a half puts the one unit wide line on the middle of a pixel column
        // rather than across two.
        const double x = std::floor(bar.x + bar.width * i / (ticks - 1)) + 0.5;
        painter.drawLine(QPointF(x, barY + 6.0), QPointF(x, barY + 9.0));
    }
    const ui::Rect knob = knobRect();
    const QPixmap& image = isSliderDown() ? pressedKnob() : normalKnob();
    const ui::Point origin = knobImageOrigin(knob, sizeOf(image));
    if (!image.isNull()) painter.drawPixmap(QPointF(origin.x, origin.y), image);
    if (isSliderDown()) {
        const QString text = QString::fromStdString(labelText());
        QFont font = this->font();
        // The width passed is the one sliderLabelRect centres in, so fitting and placing agree.
        // The callback changes the font as it measures.
        const LabelFit fit = fitLabelFont(knob.width - 1.0, [&](double size) {
            font.setPointSizeF(size);
            return QFontMetricsF(font).boundingRect(text).width();
        });
        font.setPointSizeF(fit.pointSize);
        painter.setFont(font);
        painter.setPen(Qt::white);
        const ui::Rect label = sliderLabelRect(knob, fit.textWidth);
        // drawText clips to its rectangle, so the 2 extra units leave slack beyond the measured
        // width.
        painter.drawText(QRectF(label.x, label.y, fit.textWidth + 2.0, label.height), Qt::AlignLeft | Qt::AlignTop, text);
    }
}

// ---- PDAboutBoxWindow ----

std::string PDAboutBoxWindow::versionText(const std::string& bundlePath) {
    const foundation::Bundle bundle = foundation::Bundle::forPath(bundlePath);
    if (!bundle.isBundle()) return "?";
    const foundation::Value& version = bundle.objectForInfoKey("CFBundleVersion");
    // A string such as "2.1" becomes "v2.1". A missing value shows "?", and other types go through
    // their description.
    if (const std::string* text = version.getString()) return "v" + *text;
    if (version.isNull()) return "?";
    return "v" + version.description();
}

PDAboutBoxWindow::PDAboutBoxWindow(const std::string& bundlePath, std::function<void(const std::string&)> openUrl,
                                   QWidget* parent)
    : QWidget(parent), mOpenUrl(std::move(openUrl)) {
    resize(260, 200);
    mProductName = new QLabel(QStringLiteral("Lumivo"), this);
    QFont big = mProductName->font();
    big.setPointSizeF(18);
    big.setBold(true);
    mProductName->setFont(big);
    mProductName->setAlignment(Qt::AlignCenter);
    mProductName->setGeometry(0, 44, 260, 30);
    mVersion = new QLabel(QString::fromStdString(versionText(bundlePath)), this);
    mVersion->setAlignment(Qt::AlignCenter);
    mVersion->setGeometry(0, 78, 260, 18);
    mWebsite = new QLabel(QString::fromLatin1(kMakerWebAddress), this);
    QFont link = mWebsite->font();
    link.setUnderline(true);
    mWebsite->setFont(link);
    mWebsite->setAlignment(Qt::AlignCenter);
    mWebsite->setGeometry(30, 108, 200, 20);
    mWebsite->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so eventFilter watches its mouse events instead.
    mWebsite->installEventFilter(this);
    mClose = new QPushButton(QStringLiteral("OK"), this);
    mClose->setGeometry(95, 150, 70, 26);
    for (QLabel* label : {mProductName, mVersion, mWebsite}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(235, 237, 242));
        label->setPalette(palette);
    }
}

void PDAboutBoxWindow::paintEvent(QPaintEvent*) {}

bool PDAboutBoxWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mWebsite) {
        // Qt sends the release to the widget that took the press, even with the pointer outside
        // it, which is why the release below tests its position.
        if (event->type() == QEvent::MouseButtonPress) return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* release = static_cast<QMouseEvent*>(event);
            // Only a release inside the link opens it: dragging off cancels.
            if (mWebsite->rect().contains(release->position().toPoint()) && mOpenUrl) mOpenUrl(kMakerWebAddress);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- AlertSheet ----

AlertSheet::AlertSheet(QWidget* parent) : QWidget(parent) {
    // Hidden explicitly, or Qt would show the sheet together with its parent; present() brings it
    // up.
    hide();
    mTitle = new QLabel(this);
    QFont bold = mTitle->font();
    bold.setBold(true);
    mTitle->setFont(bold);
    mText = new QLabel(this);
    mText->setWordWrap(true);
    mText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (QLabel* label : {mTitle, mText}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(235, 237, 242));
        label->setPalette(palette);
    }
    mButton = new QPushButton(this);
    connect(mButton, &QPushButton::clicked, this, [this] { end(kFirstButtonReturn); });
}

void AlertSheet::present(const std::string& title, const std::string& button, const std::string& text) {
    // In a parent 264 wide the sheet is 244 wide, with its button at x 150.
    const int w = parentWidget() ? parentWidget()->width() - 20 : 240;
    // Sheets hang a little below the window's top edge.
    setGeometry(10, 22, w, 150);
    mTitle->setGeometry(14, 12, w - 28, 20);
    mText->setGeometry(14, 38, w - 28, 70);
    mButton->setGeometry(w - 94, 114, 80, 26);
    mTitle->setText(QString::fromStdString(title));
    mText->setText(QString::fromStdString(text));
    mButton->setText(QString::fromStdString(button));
    // Clears the answer to an earlier alert, so that it cannot be taken for the answer to this
    // one.
    mReturnCode.reset();
    show();
    raise();
}

void AlertSheet::end(int returnCode) {
    // The first answer stands: once hidden, later calls leave the return code alone. isVisible()
    // is also false while a parent window is hidden.
    if (!isVisible()) return;
    mReturnCode = returnCode;
    hide();
}

void AlertSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 60), 1.0));
    painter.setBrush(QColor(24, 26, 31, 240));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---- ZoomSpinner ----

ZoomSpinner::ZoomSpinner(QWidget* parent) : QWidget(parent) {
    hide();
    makeClickThrough(this);
    mTimer.setInterval(80);
    connect(&mTimer, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in just under a second.
        mStep = (mStep + 1) % 12;
        update();
    });
}

void ZoomSpinner::start() {
    show();
    raise();
    mTimer.start();
}

void ZoomSpinner::stop() {
    // Stopped, it neither shows nor wakes the loop.
    mTimer.stop();
    hide();
}

void ZoomSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double outer = std::min(width(), height()) * 0.5 - 1.0;
    for (int i = 0; i < 12; ++i) {
        // Steps since this spoke was the leading one; adding 12 keeps it from going negative. With
        // mStep 2, spoke 5 has age 9 and alpha 93; the oldest, at age 11, still has 57.
        const int age = (mStep - i + 12) % 12;
        painter.setPen(QPen(QColor(255, 255, 255, 255 - age * 18), 2.0, Qt::SolidLine, Qt::RoundCap));
        const double angle = i * M_PI / 6.0;
        // Clockwise from the top, as y grows downward: spoke 3 points right.
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.drawLine(centre + direction * outer * 0.5, centre + direction * outer);
    }
}

// ---- ZoomWindow ----

ZoomWindow::ZoomWindow(const QPixmap& picture, QRect from, QRect to, std::function<void()> done)
    : QLabel(nullptr,
             Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                 Qt::WindowTransparentForInput),
      mFrom(from),
      mTo(to),
      mDone(std::move(done)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The window has no parent and is deleted on closing, so it must be created with new, and its
    // pointer must not be used after the animation ends.
    setAttribute(Qt::WA_DeleteOnClose);
    setScaledContents(true);
    setPixmap(picture);
    // Animates the widget's own geometry; the scaled contents make the picture stretch along with
    // it.
    mAnimation = new QPropertyAnimation(this, "geometry", this);
    mAnimation->setDuration(int(kZoomSeconds * 1000));
    mAnimation->setStartValue(mFrom);
    mAnimation->setEndValue(mTo);
    connect(mAnimation, &QPropertyAnimation::finished, this, [this] {
        // Runs before close(), so the picture is still on screen while the callback does its work.
        if (mDone) mDone();
        close();
    });
}

void ZoomWindow::start() {
    // Placed before it is shown, so it does not first appear somewhere else.
    setGeometry(mFrom);
    show();
    mAnimation->start();
}

ui::FileDrag fileDragOf(const QDropEvent& event, const QObject* target) {
    ui::FileDrag drag;
    drag.sourceAllowsCopy = event.possibleActions().testFlag(Qt::CopyAction);
    drag.fromSelf = event.source() == target;
    if (const QMimeData* data = event.mimeData(); data && data->hasUrls())
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) drag.fileNames.push_back(url.toLocalFile().toStdString());
    return drag;
}

}  // namespace uiqt
