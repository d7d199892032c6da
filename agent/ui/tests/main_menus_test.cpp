/*
 * Fills the corner menu and the status menu through the real builder and checks the result by item
 * tags, since other code finds the items that way. Every item's action is then run in menu order,
 * each adding a word to a shared list, so one comparison shows which items act and in what order.
 */
#include "ui/MainMenus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/AppController.h"
#include "ui/AppControllerPresets.h"
#include "ui/SettingsWindowController.h"

namespace {

std::vector<int> tags(const controller::Menu& menu) {
    std::vector<int> out;
    // Separators become -1, so their places are checked along with the items. The help item is the
    // 0 at the end of both lists.
    for (const auto& item : menu.items) out.push_back(item.separator ? -1 : item.tag);
    return out;
}

TEST(MainMenus, HoldTheItemsTheOtherPiecesFindByTagAndCallTheirActions) {
    std::vector<std::string> called;
    ui::MainMenuActions actions;
    actions.showAbout = [&] { called.push_back("about"); };
    actions.autoHideMenu = [&] { called.push_back("autohide"); };
    actions.help = [&] { called.push_back("help"); };
    actions.openButton = [&] { called.push_back("open"); };
    controller::Menu corner;
    controller::Menu status;
    // Filling must first empty the menu: this item's 99 would show up in the corner list
    // otherwise.
    corner.addItem(controller::MenuItem("left over", 99));
    ui::fillMainMenus(corner, status, actions);

    using Items = ui::PresetMenuItems;
    const int camera = AppController::kCameraItemTag;
    EXPECT_EQ(tags(status), (std::vector<int>{Items::kAboutItemTag, Items::kShowHideItemTag, -1, camera,
                                              ui::kAutoHideItemTag, 0}));
    EXPECT_EQ(tags(corner), (std::vector<int>{Items::kAboutItemTag, -1, camera, ui::kAutoHideItemTag, 0}))
        << "the corner menu has no show/hide item, and nothing left from before";

    for (controller::Menu* menu : {&status, &corner})
        for (const auto& item : menu->items)
            if (item.action) item.action(item);
    // Status runs first and gives four words, then corner three. "open" comes once because only
    // status has the show/hide item.
    EXPECT_EQ(called, (std::vector<std::string>{"about", "open", "autohide", "help", "about", "autohide", "help"}));
    EXPECT_FALSE(status.itemWithTag(camera)->action) << "the camera item only carries the camera choice's submenu";
}

}  // namespace
