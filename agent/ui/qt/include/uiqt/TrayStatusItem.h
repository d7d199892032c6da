// The menu-bar item on the desktop's system tray (QSystemTrayIcon): its
// icon, its place on screen, the left click that opens the settings window
// and the menu it pops up.
//
// Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QObject>
#include <QRect>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/MenuModel.h"
#include "ui/WindowParts.h"
#include "uiqt/MenuRenderer.h"

class QMenu;

namespace uiqt {

// The item's place on screen: the tray's own answer when it gives a
// valid one, else where the item was last seen, else a 22 x 22 square in
// the top-right corner of the primary screen (none: the square at 0, 0).
ui::Rect statusItemGeometry(std::optional<ui::Rect> trayGeometry, std::optional<ui::Rect> lastKnown,
                            std::optional<ui::Rect> primaryScreen);

// ui::StatusItemView on a QSystemTrayIcon. Owned by the agent's window
// layer; the open-button callback and the menu's model belong to its owner.
class TrayStatusItem : public QObject, public ui::StatusItemView {
    Q_OBJECT

public:
    // Where the tray says the icon is (an invalid rectangle when it does
    // not say); tests give their own.
    using TrayGeometrySource = std::function<QRect(const QSystemTrayIcon&)>;

    explicit TrayStatusItem(QObject* parent = nullptr, TrayGeometrySource trayGeometry = {});
    ~TrayStatusItem() override;

    void addToTray() override;
    void removeFromTray() override;
    bool isInTray() const override { return mInTray; }
    bool isOnScreen() const override;
    ui::Rect geometry() const override;
    void setIcon(const std::string& imageName) override;
    void setButtonHidden(bool hidden) override;

    // Called on a left click (the icon is the button that opens the window).
    void setOpenButtonCallback(std::function<void()> callback) { mOpenButton = std::move(callback); }
    // The item's menu: rebuilt from the model each time it opens, after
    // willOpen ran.
    void setMenuModel(MenuBinding::ModelSource model, std::function<void()> willOpen = {});

    QSystemTrayIcon& trayIcon() { return *mTray; }
    QMenu* contextMenu() const { return mMenu.get(); }
    // The picture name last asked for (shown unless the button is hidden).
    const std::string& iconName() const { return mIconName; }

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void showIcon();
    std::optional<ui::Rect> trayGeometry() const;

    TrayGeometrySource mTrayGeometry;
    std::unique_ptr<QMenu> mMenu;
    std::unique_ptr<MenuBinding> mMenuBinding;
    std::unique_ptr<QSystemTrayIcon> mTray;  // after the menu: goes first
    std::function<void()> mOpenButton;
    std::string mIconName = "menubar_lumivo";
    bool mInTray = false;
    bool mButtonHidden = false;
    mutable std::optional<ui::Rect> mLastKnown;
};

}  // namespace uiqt
