// Tests for the headless menu model: tag look-up, insertion bounds and
// copies that own their submenus.
#include "engine/MenuModel.h"

#include <gtest/gtest.h>

namespace {

using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;

// The separator also carries tag 0 and sits at index 0, so a search by tag alone would stop there.
// The expected index 1 shows that separators are passed over but still counted. A tag that is not
// in the menu gives null and -1.
TEST(MenuModel, TagLookUpPassesOverSeparators) {
    Menu menu;
    menu.addItem(MenuItem::separatorItem());  // tag 0 as well
    menu.addItem(MenuItem("None", 0));
    EXPECT_EQ(menu.indexOfItemWithTag(0), 1);
    ASSERT_NE(menu.itemWithTag(0), nullptr);
    EXPECT_EQ(menu.itemWithTag(0)->title, "None");
    EXPECT_EQ(menu.itemWithTag(7), nullptr);
    EXPECT_EQ(menu.indexOfItemWithTag(7), -1);
}

TEST(MenuModel, InsertionIndexIsClampedToTheMenu) {
    Menu menu;
    menu.addItem(MenuItem("b", 2));
    menu.insertItem(MenuItem("a", 1), -5);
    // The -5 became index 0 and 99 becomes the end, so b, a, c arrive in that order and end up as
    // tags 1, 2, 3.
    menu.insertItem(MenuItem("c", 3), 99);
    menu.removeItemAtIndex(99);  // out of range: nothing
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu.items[0].tag, 1);
    EXPECT_EQ(menu.items[1].tag, 2);
    EXPECT_EQ(menu.items[2].tag, 3);
}

TEST(MenuModel, ACopyOwnsItsSubmenuAndKeepsTheAction) {
    int picked = -1;
    MenuItem parent("Force Aspect Ratio", 7174);
    parent.submenu = std::make_unique<Menu>();
    MenuItem child("16:9", 2);
    child.action = [&picked](const MenuItem& item) { picked = item.tag; };
    parent.submenu->addItem(std::move(child));

    MenuItem copy = parent;
    copy.submenu->items[0].state = MenuItemState::On;
    copy.submenu->items[0].enabled = false;
    EXPECT_EQ(parent.submenu->items[0].state, MenuItemState::Off);
    EXPECT_TRUE(parent.submenu->items[0].enabled);

    // Run through the copy, the action must still reach the captured variable: picked goes from -1
    // to the tag 2 of the copied child.
    const MenuItem& copied = copy.submenu->items[0];
    copied.action(copied);
    EXPECT_EQ(picked, 2);

    parent = copy;  // assignment copies too
    // Emptying the source after the assignment shows that parent holds its own submenu, still with
    // one item in state On.
    copy.submenu->items.clear();
    ASSERT_EQ(parent.submenu->size(), 1u);
    EXPECT_EQ(parent.submenu->items[0].state, MenuItemState::On);
}

}  // namespace
