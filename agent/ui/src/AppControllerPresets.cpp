// The corner and status menus' own items.
#include "ui/AppControllerPresets.h"

#include <cassert>
#include <utility>

#include "engine/AppController.h"

namespace ui {

PresetMenuItems::PresetMenuItems(Context context) : mContext(std::move(context)) { assert(mContext.defaults); }

bool PresetMenuItems::useRemote() const { return AppController::useRemote(*mContext.defaults); }

void PresetMenuItems::fixAbout(controller::Menu& menu) const {
    controller::MenuItem* item = menu.itemWithTag(kAboutItemTag);
    if (!item) return;
    if (mContext.forZandoro && mContext.forZandoro())
        item->title = "About Zandoro Studio...";
    else if (mContext.forFenno && mContext.forFenno())
        item->title = "About Fennora\u00ae...";
}

void PresetMenuItems::addRemoteItemToMenu(controller::Menu& menu) {
    if (!menu.itemWithTag(kUseRemoteItemTag)) {
        controller::MenuItem item("Use Remote", kUseRemoteItemTag);
        item.action = [this](const controller::MenuItem&) { changeUseRemoteMenu(); };
        // Index -1 + 1: the top when there is no auto-hide item.
        menu.insertItem(std::move(item), menu.indexOfItemWithTag(kAutoHideItemTag) + 1);
    }
    updateUseRemoteMenu();
}

void PresetMenuItems::updateUseRemoteMenu() {
    for (const auto& menuOf : {mContext.cornerMenu, mContext.statusbarPopupMenu}) {
        controller::Menu* menu = menuOf ? menuOf() : nullptr;
        if (!menu) continue;
        if (controller::MenuItem* item = menu->itemWithTag(kUseRemoteItemTag)) updateUseRemoteMenuInMenu(*item);
    }
}

void PresetMenuItems::updateUseRemoteMenuInMenu(controller::MenuItem& item) const {
    item.state = useRemote() ? controller::MenuItemState::On : controller::MenuItemState::Off;
}

void PresetMenuItems::changeUseRemoteMenu() {
    mContext.defaults->setBool("UseRemote", !useRemote());
    if (mContext.remotePrefChanged) mContext.remotePrefChanged();
    updateUseRemoteMenu();
}

void PresetMenuItems::addDebugItemsToMenu(controller::Menu& menu) {
    if (menu.itemWithTag(kDebugLogItemTag)) return;
    menu.addItem(controller::MenuItem::separatorItem());
    controller::MenuItem debugLog("Enable Debug Log", kDebugLogItemTag);
    debugLog.state = AppController::shouldDebugLog(*mContext.defaults) ? controller::MenuItemState::On
                                                                       : controller::MenuItemState::Off;
    debugLog.action = [this](const controller::MenuItem&) {
        if (mContext.debugLogMenuItem) mContext.debugLogMenuItem();
    };
    menu.addItem(std::move(debugLog));
    controller::MenuItem quit("Quit Lumivo", 0);
    quit.action = [this](const controller::MenuItem&) {
        if (mContext.quit) mContext.quit();
    };
    menu.addItem(std::move(quit));
}

void PresetMenuItems::switchShowHideMenu() {
    controller::Menu* menu = mContext.statusbarPopupMenu ? mContext.statusbarPopupMenu() : nullptr;
    if (!menu) return;
    if (controller::MenuItem* item = menu->itemWithTag(kShowHideItemTag))
        item->title = mContext.minimised && mContext.minimised() ? "Show Lumivo" : "Hide Lumivo";
}

}  // namespace ui
