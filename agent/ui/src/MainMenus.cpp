/*
 * Builds the application's menus from the callbacks in MainMenuActions. The corner and status
 * menus come from one builder and differ only by the show/hide item, while the presets menu has a
 * builder of its own that adds the preset entries. Each builder returns a fresh menu by value, and
 * the camera items get a tag but no action here.
 */
#include "ui/MainMenus.h"

#include "engine/AppController.h"
#include "ui/AppControllerPresets.h"
#include "ui/SettingsWindowController.h"

namespace ui {

namespace {

controller::MenuItem actionItem(const char* title, int tag, const std::function<void()>& action) {
    controller::MenuItem item(title, tag);
    // An empty callback leaves the item without an action; a wrapper around it would throw
    // std::bad_function_call when run. The callback is copied, so actions need not outlive the
    // menu.
    if (action) item.action = [action](const controller::MenuItem&) { action(); };
    return item;
}

controller::Menu startingMenu(const MainMenuActions& actions, bool withShowHide) {
    controller::Menu menu;
    menu.addItem(actionItem("About Lumivo", PresetMenuItems::kAboutItemTag, actions.showAbout));
    if (withShowHide) menu.addItem(actionItem("Hide Lumivo", PresetMenuItems::kShowHideItemTag, actions.openButton));
    menu.addItem(controller::MenuItem::separatorItem());
    // Its submenu is the camera choice's.
    menu.addItem(controller::MenuItem("Camera", AppController::kCameraItemTag));
    menu.addItem(actionItem("Hide Automatically", kAutoHideItemTag, actions.autoHideMenu));
    menu.addItem(actionItem("Lumivo Help", 0, actions.help));
    return menu;
}

}  // namespace

controller::Menu presetsTemplateMenu(const MainMenuActions& actions) {
    controller::Menu menu;
    menu.addItem(actionItem("About Lumivo", PresetMenuItems::kAboutItemTag, actions.showAbout));
    menu.addItem(controller::MenuItem::separatorItem());
    menu.addItem(actionItem("Save Preset...", PresetsController::kSavePresetItemTag, actions.savePreset));
    menu.addItem(actionItem("Manage Presets...", PresetsController::kManagePresetsItemTag, actions.managePresets));
    controller::MenuItem marker = controller::MenuItem::separatorItem();
    // The tag tells this separator apart from the plain one above.
    marker.tag = PresetsController::kCornerMarkerTag;
    menu.addItem(std::move(marker));
    menu.addItem(controller::MenuItem("Camera", AppController::kCameraItemTag));
    menu.addItem(actionItem("Hide Automatically", kAutoHideItemTag, actions.autoHideMenu));
    menu.addItem(actionItem("Lumivo Help", 0, actions.help));
    return menu;
}

void fillMainMenus(controller::Menu& corner, controller::Menu& status, const MainMenuActions& actions) {
    // Assigning items replaces the old list, so a second call does not double the entries.
    corner.items = startingMenu(actions, false).items;
    status.items = startingMenu(actions, true).items;
}

}  // namespace ui
