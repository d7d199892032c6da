// The settings window's corner menu and the menu-bar item's menu as the
// agent starts with them: the items every other piece finds by tag (the
// about item, the camera item, the auto-hide item, the show/hide item) and
// the help item. The engine fills the camera item's submenu and adds or
// removes its own items (forced aspect, debug items) when a menu opens.
//
// Thread rules: main thread (the menus are the main thread's).
#pragma once

#include <functional>

#include "engine/MenuModel.h"

namespace ui {

struct MainMenuActions {
    std::function<void()> showAbout;
    std::function<void()> autoHideMenu;
    std::function<void()> help;
    // The show/hide item: opens the window, or minimises a visible one.
    std::function<void()> openButton;
    // The two preset commands (the save and the manage sheet).
    std::function<void()> savePreset;
    std::function<void()> managePresets;
};

// Replaces both menus' items with the starting ones. The status menu reads:
// about, show/hide, a separator, the camera, the auto-hide item, help; the
// corner menu the same without the show/hide item.
void fillMainMenus(controller::Menu& corner, controller::Menu& status, const MainMenuActions& actions);

// The template the presets copy into both menus each time they rebuild
// them: about, a separator, "Save Preset..." (6789), "Manage Presets..."
// (5678), the corner menu's marker (a separator tagged 8848), the camera,
// the auto-hide item, help. The status menu keeps it whole with the presets
// and "Show Lumivo" put in after its first item; the corner menu drops the
// items up to the marker.
controller::Menu presetsTemplateMenu(const MainMenuActions& actions);

}  // namespace ui
