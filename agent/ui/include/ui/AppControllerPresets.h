// The items the controller adds to or retitles in the corner and status
// menus: the edition's About title, "Use Remote", the debug items and the
// Show/Hide item.
//
// Thread rules: main thread only. Owner: the settings window's controller;
// it must outlive the menus it puts items into (their actions call it).
#pragma once

#include <functional>

#include "engine/AppController.h"
#include "engine/MenuModel.h"
#include "foundation/UserDefaults.h"
#include "ui/SettingsWindowController.h"

namespace ui {

class PresetMenuItems {
public:
    static constexpr int kAboutItemTag = 852;
    static constexpr int kUseRemoteItemTag = 7164;
    // The window's auto-hide item and the controller's debug-log item.
    static constexpr int kAutoHideItemTag = ui::kAutoHideItemTag;
    static constexpr int kDebugLogItemTag = AppController::kDebugLogItemTag;
    static constexpr int kShowHideItemTag = 42422;

    struct Context {
        foundation::UserDefaults* defaults = nullptr;
        std::function<bool()> forZandoro;
        std::function<bool()> forFenno;
        // The two menus "Use Remote" is kept up to date in.
        std::function<controller::Menu*()> cornerMenu;
        std::function<controller::Menu*()> statusbarPopupMenu;
        // Starts or stops the remote to follow "UseRemote".
        std::function<void()> remotePrefChanged;
        // "Enable Debug Log": toggles "LogToFile" and the logger's file output.
        std::function<void()> debugLogMenuItem;
        // "Quit Lumivo".
        std::function<void()> quit;
        // The window is minimised into the menu-bar item.
        std::function<bool()> minimised;
    };

    explicit PresetMenuItems(Context context);

    // The About item's title for the edition (Zandoro tested first); the
    // standard edition keeps its title.
    void fixAbout(controller::Menu& menu) const;
    // "Use Remote" just after the auto-hide item (at the top without one),
    // once per menu; then its check mark.
    void addRemoteItemToMenu(controller::Menu& menu);
    void updateUseRemoteMenu();
    void updateUseRemoteMenuInMenu(controller::MenuItem& item) const;
    // The "Use Remote" action: flips "UseRemote" and follows it.
    void changeUseRemoteMenu();
    // A separator, "Enable Debug Log" and "Quit Lumivo" at the end, once
    // per menu.
    void addDebugItemsToMenu(controller::Menu& menu);
    // The Show/Hide item of the status menu: "Show Lumivo" while the window
    // is minimised into the menu-bar item, else "Hide Lumivo".
    void switchShowHideMenu();

private:
    bool useRemote() const;

    Context mContext;
};

}  // namespace ui
