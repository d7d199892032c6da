/*
 * Builds the settings window from widgets at fixed positions and carries out the layouts, frames
 * and values it is given. User input goes outwards: tabs emit tabClicked, while the sliders and
 * the rotate, mirror and zoom controls call mAdjustments once it is set. Layout works as a round
 * trip: paneGeometry reports the current sizes, and applyPaneLayout takes a finished layout and
 * sets panes, overlays, window frame and extra panels in one pass. Frame changes can be animated,
 * and frame() then already answers with the target.
 */
#include "uiqt/LumivoSettingsWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QScreen>
#include <cmath>

#include "uiqt/Artwork.h"

namespace uiqt {

namespace {

using M = SettingsWindowMetrics;

// The controls' look on the dark translucent panes.
constexpr const char* kStyle =
    "QLabel { color: #e9ebf0; }"
    "QPushButton, QToolButton { color: #e9ebf0; background: rgba(255,255,255,24);"
    " border: 1px solid rgba(255,255,255,46); border-radius: 5px; padding: 2px 6px; }"
    "QPushButton:pressed, QToolButton:pressed { background: rgba(255,255,255,60); }"
    "QPushButton:disabled, QToolButton:disabled { color: rgba(233,235,240,90); }"
    "QPushButton::menu-indicator, QToolButton::menu-indicator { image: none; width: 0; }"
    "QPushButton[flat=\"true\"] { background: transparent; border: none; }";

struct SliderSpec {
    const char* label;
    double minimum;
    double maximum;
    double initial;  // also its double-click value
};

// Top to bottom, in the order of AdjustmentSlider.
constexpr SliderSpec kSliderSpecs[kAdjustmentSliderCount] = {
    {"Saturation", -1.0, 1.0, 0.0}, {"Exposure", -1.0, 1.0, 0.0},      {"Contrast", -1.0, 1.0, 0.0},
    {"Gamma", 0.0, 1.0, 0.5},       {"Focus", 0.0, 1.0, 0.5},          {"White balance", -1.0, 1.0, 0.0},
    {"Tint", -1.0, 1.0, 0.0},       {"Sharpness", 0.0, 1.0, 0.0},
};
constexpr int kSliderRowHeight = 36;
// Rows start 4 below the top, and 4 more are left under the last: the table's eight rows give 8 *
// 36 + 8 = 296.
constexpr int kAdjustmentsPaneHeight = kAdjustmentSliderCount * kSliderRowHeight + 8;

// Focus has no Adjustment value. The empty result makes sliderMoved send it by its key instead.
std::optional<controller::Adjustment> adjustmentOf(AdjustmentSlider slider) {
    using controller::Adjustment;
    switch (slider) {
        case AdjustmentSlider::Saturation: return Adjustment::Saturation;
        case AdjustmentSlider::Exposure: return Adjustment::Exposure;
        case AdjustmentSlider::Contrast: return Adjustment::Contrast;
        case AdjustmentSlider::Gamma: return Adjustment::Gamma;
        case AdjustmentSlider::WhiteBalance: return Adjustment::SoftwareWhiteBalance;
        case AdjustmentSlider::Tint: return Adjustment::Tint;
        case AdjustmentSlider::Sharpness: return Adjustment::Sharpness;
        case AdjustmentSlider::Focus: return std::nullopt;
    }
    return std::nullopt;
}

// The opposite direction, from the controller's sliders to this pane's. An empty result makes
// setSliderValue drop the value.
std::optional<AdjustmentSlider> sliderOf(controller::PictureSlider slider) {
    using controller::PictureSlider;
    switch (slider) {
        case PictureSlider::SoftwareWhiteBalance: return AdjustmentSlider::WhiteBalance;
        case PictureSlider::Exposure: return AdjustmentSlider::Exposure;
        case PictureSlider::Saturation: return AdjustmentSlider::Saturation;
        case PictureSlider::Contrast: return AdjustmentSlider::Contrast;
        case PictureSlider::Gamma: return AdjustmentSlider::Gamma;
        case PictureSlider::Sharpness: return AdjustmentSlider::Sharpness;
        case PictureSlider::Tint: return AdjustmentSlider::Tint;
        case PictureSlider::Focus: return AdjustmentSlider::Focus;
        case PictureSlider::HardwareExposure: return std::nullopt;  // a hardware row's, not the pane's
    }
    return std::nullopt;
}

// The tab selection indicator: a soft lit plate behind the chosen tab.
class Indicator : public QWidget {
public:
    explicit Indicator(QWidget* parent) : QWidget(parent) { makeClickThrough(this); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(255, 255, 255, 90), 1.0));
        painter.setBrush(QColor(255, 255, 255, 44));
        // A 1-pixel line is centred on its path. The half-pixel inset puts it on whole pixels and
        // keeps its outer half from being cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

// An empty, framed place another view will fill (the navigator).
class Placeholder : public QWidget {
public:
    explicit Placeholder(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(255, 255, 255, 40), 1.0));
        painter.setBrush(QColor(0, 0, 0, 60));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

QLabel* whiteLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    makeClickThrough(label);
    return label;
}

}  // namespace

// The constructor and setWindowFlags both apply exactly these flags, whatever the caller asks for.
// The window floats above others and takes no keyboard focus, so clicking it leaves typing with
// the application in front.
Qt::WindowFlags LumivoSettingsWindow::windowStyle() {
    return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
}

LumivoSettingsWindow::LumivoSettingsWindow(Config config, Qt::WindowFlags /*asked*/)
    : QWidget(nullptr, windowStyle()), mConfig(std::move(config)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    // Set once on the window, the style reaches all the children built below; a child's own style
    // sheet overrides it.
    setStyleSheet(QString::fromLatin1(kStyle));
    resize(M::kWidth, M::kHeight);

    // Children made later lie above earlier ones, so the background comes first and the overlays
    // (about view, message, spinner, sheet) come after the panes.
    mBackground = new WindowBackgroundView(backgroundImages(mConfig.ownEditionPictures), this);
    mBackground->setGeometry(rect());
    mBackground->setMode(-1);

    buildTopBar();
    buildTabs();
    mPaneArea = new QWidget(this);
    mPaneArea->setGeometry(0, M::kPaneAreaTop, M::kWidth, M::kPaneAreaHeight);
    // Effects, adjustments, geometry: the indexes match the tabs and layout.paneView, and other
    // methods use index 1 for the adjustments pane.
    mPanes = {buildEffectsPane(), buildAdjustmentsPane(), buildGeometryPane()};
    for (QWidget* pane : mPanes) pane->hide();

    mAbout = new PDAboutBoxWindow(mConfig.bundlePath, mConfig.openUrl, this);
    if (mConfig.ownEditionPictures) mAbout->productNameLabel()->setText(QString::fromUtf8("Fennora\u00ae Settings"));
    mAbout->hide();
    connect(mAbout->closeButton(), &QPushButton::clicked, this, &LumivoSettingsWindow::aboutCloseClicked);
    buildMessageView();
    mSpinner = new ZoomSpinner(this);
    mSpinner->setGeometry(M::kWidth / 2 - 12, M::kPaneAreaTop + M::kPaneAreaHeight / 2 - 12, 24, 24);
    mSheet = new AlertSheet(this);

    // The frame before any layout has changed it. paneGeometry hands it out as the base for window
    // sizes, so it has to be taken after resize() and before the first setFrame.
    mOriginalFrame = fromQRect(geometry());
}

LumivoSettingsWindow::~LumivoSettingsWindow() = default;

void LumivoSettingsWindow::setWindowFlags(Qt::WindowFlags) { QWidget::setWindowFlags(windowStyle()); }

void LumivoSettingsWindow::buildTopBar() {
    mCornerMenu = new QToolButton(this);
    mCornerMenu->setText(QString::fromUtf8("\u2261"));
    // The menu opens on the press itself. It is supplied later, through setCornerMenu.
    mCornerMenu->setPopupMode(QToolButton::InstantPopup);
    mCornerMenu->setGeometry(10, 8, 30, 24);
    // The window's buttons and sliders refuse focus, so using one does not take the arrow keys
    // away from the strip or the window.
    mCornerMenu->setFocusPolicy(Qt::NoFocus);
    // Minimises the window into the tray item.
    mCloseButton = new QToolButton(this);
    mCloseButton->setText(QString::fromUtf8("\u2212"));
    mCloseButton->setToolTip(QStringLiteral("Minimize into the tray"));
    mCloseButton->setGeometry(46, 8, 24, 24);
    mCloseButton->setFocusPolicy(Qt::NoFocus);
    connect(mCloseButton, &QToolButton::clicked, this, &LumivoSettingsWindow::closeClicked);
    mPresets = new QPushButton(QStringLiteral("Presets"), this);
    mPresets->setGeometry(M::kWidth - 112, 8, 102, 24);
    mPresets->setFocusPolicy(Qt::NoFocus);
}

void LumivoSettingsWindow::buildTabs() {
    // Made before the tabs, so that it lies behind their text. It has no size until
    // setIndicatorFrame gives it one.
    mIndicator = new Indicator(this);
    mIndicator->setGeometry(0, 0, 0, 0);
    const char* names[3] = {"Effects", "Adjust", "Geometry"};
    for (int i = 0; i < 3; ++i) {
        auto* tab = new QPushButton(QString::fromLatin1(names[i]), this);
        tab->setFlat(true);
        tab->setFocusPolicy(Qt::NoFocus);
        // Tabs 76 wide with gaps of 6: they start at x = 10, 92 and 174.
        tab->setGeometry(10 + i * 82, M::kTabRowTop, 76, 30);
        // The index is captured by value: a reference to the loop's variable would be dead by the
        // time of a click.
        connect(tab, &QPushButton::clicked, this, [this, i] { emit tabClicked(i); });
        mTabs[i] = tab;
    }
    // The partner edition has no effects tab: a centred adjustments tab
    // stands in place of the first two.
    mCenteredAdjustments = new QPushButton(QStringLiteral("Adjust"), this);
    mCenteredAdjustments->setFlat(true);
    mCenteredAdjustments->setFocusPolicy(Qt::NoFocus);
    mCenteredAdjustments->setGeometry(M::kWidth / 2 - 38, M::kTabRowTop, 76, 30);
    // Sends the same index as the ordinary adjustments tab, so listeners need not tell the two
    // apart.
    connect(mCenteredAdjustments, &QPushButton::clicked, this, [this] { emit tabClicked(1); });
    if (mConfig.ownEditionPictures) {
        mTabs[0]->hide();
        mTabs[1]->hide();
    } else {
        mCenteredAdjustments->hide();
    }
}

QWidget* LumivoSettingsWindow::buildEffectsPane() {
    auto* pane = new QWidget(mPaneArea);
    pane->setGeometry(0, 0, M::kWidth, M::kPaneAreaHeight);
    foundation::RunLoop& loop = mConfig.mainLoop ? *mConfig.mainLoop : foundation::RunLoop::main();
    // The same margin on both sides centres the scroller. The rectangle is in the pane's
    // coordinates, because the strip's view makes its scroller a child of the pane passed to it.
    const QRect scroller(M::kEffectScrollerX, M::kEffectScrollerTop, M::kWidth - 2 * M::kEffectScrollerX,
                         M::kEffectScrollerHeight);
    mEffectStrip = new EffectStripView(pane, loop, scroller);
    mEffectStrip->setGeometry(M::kEffectStripX, 0, M::kEffectStripWidth, M::kEffectStripHeight);
    // The cells' pictures and the scroller both end inside the pane.
    mEffectStrip->scrollerView()->raise();
    // The loading display over the strip while the first thumbnails are
    // made; the spinner shows only while it turns.
    mLoadingSpinner = new ZoomSpinner(pane);
    // Half the width less half the spinner's 24 centres it; the label is placed below it, not over
    // it.
    mLoadingSpinner->setGeometry(M::kWidth / 2 - 12, M::kEffectStripHeight / 2 - 24, 24, 24);
    mLoadingSpinner->hide();
    mLoadingLabel = new QLabel(QStringLiteral("Loading effects\u2026"), pane);
    mLoadingLabel->setAlignment(Qt::AlignCenter);
    mLoadingLabel->setStyleSheet(QStringLiteral("color: rgb(230, 230, 230); background: transparent;"));
    mLoadingLabel->setGeometry(0, M::kEffectStripHeight / 2 + 6, M::kWidth, 18);
    mLoadingLabel->hide();
    return pane;
}

QWidget* LumivoSettingsWindow::buildAdjustmentsPane() {
    auto* pane = new QWidget(mPaneArea);
    // This pane's height comes from its rows, not from kPaneAreaHeight. applyPaneLayout fits the
    // pane area to it when it is shown.
    pane->setGeometry(0, 0, M::kWidth, kAdjustmentsPaneHeight);
    for (int i = 0; i < kAdjustmentSliderCount; ++i) {
        const SliderSpec& spec = kSliderSpecs[i];
        const int rowTop = 4 + i * kSliderRowHeight;
        QLabel* label = whiteLabel(QString::fromLatin1(spec.label), pane);
        label->setGeometry(12, rowTop + 14, 94, 18);
        auto* slider = new OurTransparentSlider(Qt::Horizontal, pane);
        slider->setTickPosition(QSlider::TicksBelow);
        slider->setTickInterval(OurTransparentSlider::kSteps / 10);
        slider->setFocusPolicy(Qt::NoFocus);
        // The range comes first, because a real value only has a place on the slider relative to
        // its range.
        slider->setRealRange(spec.minimum, spec.maximum);
        slider->setRealValue(spec.initial);
        // The value it starts with is the one a double click brings back.
        slider->setDefaultValue(slider->realValue());
        slider->placeTicked(QRect(112, rowTop + 13, 134, 21));
        // The row number is cast straight to the enum, so kSliderSpecs, mSliders and
        // AdjustmentSlider must keep one common order. Adding a slider means changing them
        // together.
        const auto which = AdjustmentSlider(i);
        connect(slider, &OurTransparentSlider::action, this, [this, which](double value) { sliderMoved(which, value); });
        mSliders[i] = slider;
    }
    return pane;
}

QWidget* LumivoSettingsWindow::buildGeometryPane() {
    auto* pane = new QWidget(mPaneArea);
    pane->setGeometry(0, 0, M::kWidth, M::kPaneAreaHeight);
    mNavigator = new Placeholder(pane);
    mNavigator->setGeometry(10, 8, M::kWidth - 20, 140);
    auto makeButton = [pane](const char* image, int x) {
        auto* button = new QPushButton(pane);
        button->setIcon(artworkIcon(image));
        button->setIconSize(QSize(28, 28));
        button->setFocusPolicy(Qt::NoFocus);
        button->setGeometry(x, 158, 40, 36);
        return button;
    };
    mRotateLeft = makeButton("rotatebutton", 12);
    // Replaces the icon that makeButton set: turning left uses the same picture, mirrored by the
    // scale of -1. 28 pixels matches the button's icon size.
    mRotateLeft->setIcon(QIcon(artworkIcon("rotatebutton").pixmap(28, 28).transformed(QTransform().scale(-1, 1))));
    mRotateRight = makeButton("rotatebutton", 58);
    mMirror = makeButton("mirrorbutton", M::kWidth - 52);
    mMirror->setCheckable(true);
    connect(mRotateLeft, &QPushButton::clicked, this, [this] {
        // Until mAdjustments is set, the buttons do nothing. A step is a quarter turn, negative
        // for the left button.
        if (mAdjustments) mAdjustments->rotateByStep(-90);
    });
    connect(mRotateRight, &QPushButton::clicked, this, [this] {
        if (mAdjustments) mAdjustments->rotateByStep(90);
    });
    // The button is checkable, so clicked carries the state after the click, and that is the state
    // flip receives.
    connect(mMirror, &QPushButton::clicked, this, [this](bool on) {
        if (mAdjustments) mAdjustments->flip(on);
    });
    QLabel* zoomLabel = whiteLabel(QStringLiteral("Zoom"), pane);
    zoomLabel->setGeometry(12, 202, 50, 18);
    mZoomSlider = new OurTransparentSlider(Qt::Horizontal, pane);
    mZoomSlider->setFocusPolicy(Qt::NoFocus);
    // The slider reads how far in: zoom 1 (all of the picture) at its left.
    mZoomSlider->setRealRange(0.0, 0.9);
    mZoomSlider->setRealValue(0.0);
    mZoomSlider->setGeometry(62, 200, M::kWidth - 76, 22);
    // The slider runs against the zoom value: 0 at the left sends 1.0, 0.5 sends 0.5, and 0.9 at
    // the right sends about 0.1. The range ends at 0.9 so that the zoom does not reach 0.
    connect(mZoomSlider, &OurTransparentSlider::action, this, [this](double value) {
        if (mAdjustments) mAdjustments->setZoom(float(1.0 - value));
    });
    return pane;
}

void LumivoSettingsWindow::buildMessageView() {
    mMessage = new QWidget(this);
    mMessage->setGeometry(0, 0, M::kWidth, M::kMessageHeight);
    mMessageText = whiteLabel(QString(), mMessage);
    mMessageText->setWordWrap(true);
    mMessageText->setAlignment(Qt::AlignCenter);
    mMessageText->setGeometry(14, 38, M::kWidth - 28, 64);
    for (int i = 0; i < 2; ++i) {
        mMessageButtons[i] = new QPushButton(mMessage);
        // Both buttons are 100 wide and 14 from their side: the right one starts at kWidth - 114
        // and ends at kWidth - 14.
        mMessageButtons[i]->setGeometry(i == 0 ? 14 : M::kWidth - 114, 104, 100, 26);
        mMessageButtons[i]->setFocusPolicy(Qt::NoFocus);
        mMessageButtons[i]->hide();
    }
    mMessageCameraPopup = new QPushButton(QStringLiteral("Camera"), mMessage);
    mMessageCameraPopup->setGeometry(14, 140, M::kWidth - 28, 26);
    mMessageCameraPopup->setFocusPolicy(Qt::NoFocus);
    mMessageCameraPopup->hide();
    // Shown only when a layout asks for it through messageShown; setMessage just fills it.
    mMessage->hide();
}

// Qt's setMenu does not take ownership, here or in the two setters below, so the caller has to
// keep the menu alive while the button uses it.
void LumivoSettingsWindow::setCornerMenu(QMenu* menu) { mCornerMenu->setMenu(menu); }
void LumivoSettingsWindow::setPresetsMenu(QMenu* menu) { mPresets->setMenu(menu); }
void LumivoSettingsWindow::setMessageCameraMenu(QMenu* menu) { mMessageCameraPopup->setMenu(menu); }

void LumivoSettingsWindow::setParametersPanel(QWidget* panel) {
    // The previous panel is hidden but not deleted, and it stays a child of the window.
    if (mParametersPanel && mParametersPanel != panel) mParametersPanel->hide();
    mParametersPanel = panel;
    if (panel) {
        // The window becomes the panel's parent and deletes it if it is still a child at the end.
        // The panel stays hidden until applyPaneLayout gives it a frame; null just clears the
        // slot.
        panel->setParent(this);
        panel->hide();
    }
}

void LumivoSettingsWindow::setHardwareRows(QWidget* rows) {
    if (mHardwareRows && mHardwareRows != rows) mHardwareRows->hide();
    mHardwareRows = rows;
    if (rows) {
        rows->setParent(this);
        rows->hide();
    }
}

// ---- Window ----

ui::Rect LumivoSettingsWindow::frame() const { return fromQRect(mFrameTarget ? *mFrameTarget : geometry()); }

void LumivoSettingsWindow::setFrame(ui::Rect r, bool animate) {
    const QRect target = toQRect(r);
    // Stopping an animation midway does not emit finished, so the target it left behind is cleared
    // by hand on the next line.
    if (mFrameAnimation) mFrameAnimation->stop();
    mFrameTarget.reset();
    // A hidden window has nothing to animate, so it takes the new frame at once.
    if (!animate || !QWidget::isVisible()) {
        setGeometry(target);
        return;
    }
    auto* animation = new QPropertyAnimation(this, "geometry", this);
    animation->setDuration(int(kFrameAnimationSeconds * 1000));
    // Starts from the geometry reached so far, so interrupting an earlier animation causes no
    // jump.
    animation->setStartValue(geometry());
    animation->setEndValue(target);
    connect(animation, &QPropertyAnimation::finished, this, [this] { mFrameTarget.reset(); });
    // Set before the start, so that frame() gives the target from the first step on. Once finished
    // clears it, geometry() holds the same rectangle.
    mFrameTarget = target;
    mFrameAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

std::uint32_t LumivoSettingsWindow::windowNumber() const {
    // winId() would create the native window as a side effect. Before there is one, the answer is
    // 0 and nothing is created.
    if (!testAttribute(Qt::WA_WState_Created)) return 0;
    return std::uint32_t(winId());
}

std::optional<ui::Rect> LumivoSettingsWindow::screenVisibleFrame() const {
    const QRect here = geometry();
    // The screen under the window's centre wins. If the centre is off every screen, the first
    // screen that the window touches is taken; if there is none, the result is empty.
    QScreen* screen = QGuiApplication::screenAt(here.center());
    if (!screen) {
        for (QScreen* candidate : QGuiApplication::screens())
            if (candidate->geometry().intersects(here)) {
                screen = candidate;
                break;
            }
    }
    if (!screen) return std::nullopt;
    // The available area leaves out space reserved by the desktop, such as panels and task bars.
    return fromQRect(screen->availableGeometry());
}

bool LumivoSettingsWindow::displayContainsPoint(ui::Point p) const {
    // floor rounds downwards, also left of and above the origin: -0.5 becomes -1, where a plain
    // cast would give 0 and could land on a neighbouring screen.
    return QGuiApplication::screenAt(QPoint(int(std::floor(p.x)), int(std::floor(p.y)))) != nullptr;
}

void LumivoSettingsWindow::makeKeyAndOrderFront() {
    // Shows and raises the window without activating it: WA_ShowWithoutActivating and the no-focus
    // flag leave the keyboard where it was.
    show();
    raise();
}

void LumivoSettingsWindow::orderOut() { hide(); }

void LumivoSettingsWindow::zoomOnFromRect(ui::Rect r) {
    if (QWidget::isVisible()) return;
    // The window may be destroyed before the callback runs; the guarded pointer is then null and
    // nothing is shown.
    QPointer<LumivoSettingsWindow> self(this);
    // grab() renders the window while it is still hidden. The picture zooms from the rectangle to
    // the window's place, and the callback brings up the real window.
    auto* zoom = new ZoomWindow(grab(), toQRect(r), geometry(), [self] {
        if (self) self->makeKeyAndOrderFront();
    });
    zoom->start();
}

void LumivoSettingsWindow::zoomOffToRect(ui::Rect r) {
    if (!QWidget::isVisible()) return;
    auto* zoom = new ZoomWindow(grab(), geometry(), toQRect(r), {});
    zoom->start();
    hide();
}

void LumivoSettingsWindow::showAlertSheet(const std::string& title, const std::string& button, const std::string& text) {
    mSheet->present(title, button, text);
}

namespace {

// The traditional key codes of the arrow keys (LvTestWindow's); 0: another key.
int arrowKeyCode(const QKeyEvent& event) {
    switch (event.key()) {
        case Qt::Key_Left: return ui::LvTestWindow::kLeftArrow;
        case Qt::Key_Right: return ui::LvTestWindow::kRightArrow;
        case Qt::Key_Down: return ui::LvTestWindow::kDownArrow;
        case Qt::Key_Up: return ui::LvTestWindow::kUpArrow;
        default: return 0;
    }
}

}  // namespace

void LumivoSettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Code 0 means the key is not an arrow and skips the tracker. The base class still gets the
    // event in either case.
    if (const int code = arrowKeyCode(*event)) mArrowKeys.keyDown(code);
    QWidget::keyPressEvent(event);
}

void LumivoSettingsWindow::keyReleaseEvent(QKeyEvent* event) {
    // A held key makes Qt send repeated releases and presses. Dropping the repeated releases keeps
    // the key counted as held until it is really let go.
    if (const int code = arrowKeyCode(*event); code && !event->isAutoRepeat()) mArrowKeys.keyUp(code);
    QWidget::keyReleaseEvent(event);
}

void LumivoSettingsWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The pointer's distance from the window's corner. With the window at (100, 100), a press at
    // (130, 110) stores (30, 10), and moving the pointer to (200, 200) puts the window at (170,
    // 190).
    mDragOffset = event->globalPosition().toPoint() - pos();
    event->accept();
}

void LumivoSettingsWindow::mouseMoveEvent(QMouseEvent* event) {
    // Without a stored offset no drag began on the window itself, so the move is not its own.
    if (!mDragOffset) return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - *mDragOffset);
    event->accept();
}

void LumivoSettingsWindow::mouseReleaseEvent(QMouseEvent* event) {
    mDragOffset.reset();
    QWidget::mouseReleaseEvent(event);
}

void LumivoSettingsWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // These children follow the window's width, and only the background follows its height. The
    // constructor calls resize() before they exist; Qt holds back a hidden widget's resize event
    // until it is shown, so they are there by then.
    mBackground->setGeometry(rect());
    mAbout->setGeometry(0, 0, width(), mAbout->height());
    mMessage->setGeometry(0, 0, width(), mMessage->height());
}

// ---- Panes ----

ui::PaneGeometry LumivoSettingsWindow::paneGeometry() const {
    ui::PaneGeometry g;
    g.originalWindowFrame = mOriginalFrame;
    // The height the pane area was built with, while paneAreaHeight below is the current one,
    // which applyPaneLayout changes with the visible pane.
    g.originalTabViewHeight = M::kPaneAreaHeight;
    g.contentWidth = width();
    g.paneAreaHeight = mPaneArea->height();
    g.paneAreaTop = mPaneArea->y();
    for (int i = 0; i < 3; ++i) g.paneViewHeights[i] = mPanes[i]->height();
    g.settingsViewWidth = mPanes[1]->width();
    g.aboutHeight = mAbout->height();
    if (mParametersPanel) g.parametersPanelHeight = mParametersPanel->height();
    // The rows take the height they need at least (their minimum size).
    if (mHardwareRows)
        g.hardwareRowsHeight = mHardwareRows->minimumHeight() > 0 ? mHardwareRows->minimumHeight() : mHardwareRows->height();
    g.messageCameraPopupVisible = mMessageCameraPopupShown;
    return g;
}

// A null view is skipped, so layouts can be applied before a panel or rows are set. A shown view
// is raised over the panes.
void LumivoSettingsWindow::placeExtra(QWidget* view, bool shown, ui::Rect frame) {
    if (!view) return;
    if (!shown) {
        view->hide();
        return;
    }
    view->setGeometry(toQRect(frame));
    view->show();
    view->raise();
}

void LumivoSettingsWindow::applyPaneLayout(const ui::PaneLayout& layout, bool animate) {
    // keepPaneView leaves the current pane on show. Otherwise just the pane at paneView is
    // visible, and an index outside 0 to 2 hides all three.
    if (!layout.keepPaneView)
        for (int i = 0; i < 3; ++i) mPanes[i]->setVisible(i == layout.paneView);
    // Before the loop below, which reads the pane's bottom edge to size the area.
    if (layout.settingsViewFrame) mPanes[1]->setGeometry(toQRect(*layout.settingsViewFrame));
    // isHidden() asks for the pane's own flag; isVisible() would be false for every pane while the
    // window or the pane area is hidden. QRect's bottom() is the last row inside, so a pane 296
    // high from 0 has bottom 295 and needs the 1 added.
    for (QWidget* pane : mPanes)
        if (!pane->isHidden()) mPaneArea->resize(mPaneArea->width(), pane->geometry().bottom() + 1);

    mBackground->setMode(layout.backgroundMode);
    mCornerMenu->setEnabled(layout.cornerMenuEnabled);
    mPresets->setVisible(layout.presetsPopupShown);
    // The about view and the message take the pane's place and the tabs'.
    const bool replaced = layout.aboutShown || layout.messageShown;
    mPaneArea->setVisible(!replaced);
    mIndicator->setVisible(!replaced);
    for (QPushButton* tab : mTabs) tab->setVisible(!replaced);

    mMessage->setGeometry(0, 0, width(), int(std::lround(layout.messageHeight)));
    mMessage->setVisible(layout.messageShown);
    mAbout->setVisible(layout.aboutShown);
    if (layout.aboutShown) mAbout->raise();
    if (layout.messageShown) mMessage->raise();

    // An empty frame means that the window keeps its present one.
    if (!layout.windowFrame.isEmpty()) setFrame(layout.windowFrame, animate);
    placeExtra(mParametersPanel, layout.parametersPanelShown, layout.parametersPanelFrame);
    placeExtra(mHardwareRows, layout.hardwareRowsShown, layout.hardwareRowsFrame);
    // Raised after the extras, which raise themselves, so the sheet and then the spinner end up on
    // top.
    mSheet->raise();
    mSpinner->raise();
}

void LumivoSettingsWindow::setIndicatorFrame(ui::Rect frame) { mIndicator->setGeometry(toQRect(frame)); }

ui::Rect LumivoSettingsWindow::tabButtonFrame(int pane) const {
    // An index with no tab gets an empty rectangle instead of reading past the array.
    if (pane < 0 || pane > 2) return {};
    return fromQRect(mTabs[pane]->geometry());
}

void LumivoSettingsWindow::setMessage(const std::string& text, bool showCameraPopup) {
    mMessageText->setText(QString::fromStdString(text));
    // Kept in a flag of its own for paneGeometry: the popup's isVisible() would be false whenever
    // the message around it is hidden, which can be the case while a layout is being prepared.
    mMessageCameraPopupShown = showCameraPopup;
    mMessageCameraPopup->setVisible(showCameraPopup);
}

// ---- Picture controls ----

void LumivoSettingsWindow::sliderMoved(AdjustmentSlider which, double value) {
    if (!mAdjustments) return;
    // Focus is the one slider without an adjustment, so it takes the else branch and is set by
    // key.
    if (const auto adjustment = adjustmentOf(which))
        mAdjustments->sliderMoved(*adjustment, float(value));
    else
        mAdjustments->setValueForKey(foundation::Value(value), "focus");
}

void LumivoSettingsWindow::setSliderValue(controller::PictureSlider slider, float value) {
    // HardwareExposure has no slider here, and its value is ignored.
    if (const auto which = sliderOf(slider)) mSliders[int(*which)]->setRealValue(value);
}

void LumivoSettingsWindow::setRotateButtonHighlighted(bool on) {
    const char* image = on ? "rotatebutton_hilite" : "rotatebutton";
    mRotateRight->setIcon(artworkIcon(image));
    // The mirroring is part of the icon and not of the button, so it has to be applied again each
    // time the picture changes.
    mRotateLeft->setIcon(QIcon(artworkIcon(image).pixmap(28, 28).transformed(QTransform().scale(-1, 1))));
}

void LumivoSettingsWindow::setMirrorButtonState(bool on) {
    // setChecked does not emit clicked, so flip is not called back; the blocker silences toggled
    // as well.
    const QSignalBlocker quiet(mMirror);
    mMirror->setChecked(on);
}

void LumivoSettingsWindow::setMirrorButtonHighlighted(bool on) {
    mMirror->setIcon(artworkIcon(on ? "mirrorbutton_hilite" : "mirrorbutton"));
}

}  // namespace uiqt
