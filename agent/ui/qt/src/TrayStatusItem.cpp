#include "uiqt/TrayStatusItem.h"

#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>

#include "uiqt/Artwork.h"

namespace uiqt {

namespace {

constexpr double kFallbackSide = 22.0;

ui::Rect fromQRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

// A hidden button keeps its slot in the tray (the visibility test asks
// whether the slot is on screen), so it shows a clear picture rather than no
// icon at all, which some trays answer by dropping the item.
QIcon clearIcon() {
    static const QIcon icon = [] {
        QPixmap pixmap{int(kFallbackSide), int(kFallbackSide)};
        pixmap.fill(Qt::transparent);
        return QIcon(pixmap);
    }();
    return icon;
}

}  // namespace

ui::Rect statusItemGeometry(std::optional<ui::Rect> trayGeometry, std::optional<ui::Rect> lastKnown,
                            std::optional<ui::Rect> primaryScreen) {
    if (trayGeometry && !trayGeometry->isEmpty()) return *trayGeometry;
    if (lastKnown && !lastKnown->isEmpty()) return *lastKnown;
    if (primaryScreen && !primaryScreen->isEmpty())
        return {primaryScreen->right() - kFallbackSide, primaryScreen->y, kFallbackSide, kFallbackSide};
    return {0, 0, kFallbackSide, kFallbackSide};
}

TrayStatusItem::TrayStatusItem(QObject* parent, TrayGeometrySource trayGeometry)
    : QObject(parent),
      mTrayGeometry(trayGeometry ? std::move(trayGeometry)
                                 : TrayGeometrySource([](const QSystemTrayIcon& tray) { return tray.geometry(); })),
      mMenu(std::make_unique<QMenu>()),
      mTray(std::make_unique<QSystemTrayIcon>()) {
    mTray->setContextMenu(mMenu.get());
    connect(mTray.get(), &QSystemTrayIcon::activated, this, &TrayStatusItem::onActivated);
    showIcon();
}

TrayStatusItem::~TrayStatusItem() {
    // The binding borrows the menu; the tray points at it.
    mMenuBinding.reset();
    mTray.reset();
}

void TrayStatusItem::addToTray() {
    if (mInTray) return;
    mInTray = true;
    showIcon();
    mTray->show();
}

void TrayStatusItem::removeFromTray() {
    if (!mInTray) return;
    // Remembered for the zoom into the item once it is gone.
    if (const auto place = trayGeometry()) mLastKnown = place;
    mTray->hide();
    mInTray = false;
}

bool TrayStatusItem::isOnScreen() const {
    return mInTray && QSystemTrayIcon::isSystemTrayAvailable() && mTray->isVisible();
}

std::optional<ui::Rect> TrayStatusItem::trayGeometry() const {
    if (!mInTray) return std::nullopt;
    const QRect place = mTrayGeometry(*mTray);
    if (!place.isValid() || place.isEmpty()) return std::nullopt;
    return fromQRect(place);
}

ui::Rect TrayStatusItem::geometry() const {
    const std::optional<ui::Rect> place = trayGeometry();
    if (place) mLastKnown = place;
    std::optional<ui::Rect> screen;
    if (const QScreen* primary = QGuiApplication::primaryScreen()) screen = fromQRect(primary->geometry());
    return statusItemGeometry(place, mLastKnown, screen);
}

void TrayStatusItem::setIcon(const std::string& imageName) {
    mIconName = imageName;
    showIcon();
}

void TrayStatusItem::setButtonHidden(bool hidden) {
    mButtonHidden = hidden;
    showIcon();
}

void TrayStatusItem::showIcon() {
    // A blink tick while the button is hidden is remembered, not shown.
    mTray->setIcon(mButtonHidden ? clearIcon() : artworkIcon(mIconName));
}

void TrayStatusItem::setMenuModel(MenuBinding::ModelSource model, std::function<void()> willOpen) {
    mMenuBinding.reset();
    mMenuBinding = std::make_unique<MenuBinding>(*mMenu, std::move(model), std::move(willOpen));
}

void TrayStatusItem::onActivated(QSystemTrayIcon::ActivationReason reason) {
    // The context menu (right click) is Qt's to show; a left click is the
    // button.
    if (reason == QSystemTrayIcon::Trigger && !mButtonHidden && mOpenButton) mOpenButton();
}

}  // namespace uiqt
