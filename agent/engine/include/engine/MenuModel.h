// A headless menu model: the agent's menus (the settings window's corner
// menu, the status item's menu and their submenus) as a plain value tree,
// built and changed by the engine and drawn by whatever window shows them.
// No toolkit: the window layer reads the tree when a menu opens and calls an
// item's action when the user picks it.
//
// Thread rules: a value type with no locking of its own; the owner says
// where its menus live (the agent's: the main thread).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace controller {

struct MenuItem;

// Check-mark state of an item.
enum class MenuItemState { Off, On, Mixed };

struct Menu {
    std::string title;
    std::vector<MenuItem> items;

    // The first item with the tag, or null.
    MenuItem* itemWithTag(int tag);
    const MenuItem* itemWithTag(int tag) const;
    // Its index, or -1.
    int indexOfItemWithTag(int tag) const;
    // index is clamped to [0, size].
    MenuItem& insertItem(MenuItem item, std::ptrdiff_t index);
    MenuItem& addItem(MenuItem item);
    void removeItemAtIndex(std::size_t index);
    std::size_t size() const;
};

struct MenuItem {
    std::string title;
    int tag = 0;
    foundation::Value representedObject;
    MenuItemState state = MenuItemState::Off;
    bool enabled = true;
    bool separator = false;
    // Null: the item has no submenu.
    std::unique_ptr<Menu> submenu;
    // Called (main thread) with the item when the user picks it; empty: the
    // item has no action.
    std::function<void(const MenuItem&)> action;

    MenuItem() = default;
    MenuItem(std::string itemTitle, int itemTag) : title(std::move(itemTitle)), tag(itemTag) {}
    static MenuItem separatorItem();

    // Copies take a copy of the submenu.
    MenuItem(const MenuItem& other);
    MenuItem& operator=(const MenuItem& other);
    MenuItem(MenuItem&&) noexcept = default;
    MenuItem& operator=(MenuItem&&) noexcept = default;
};

}  // namespace controller
