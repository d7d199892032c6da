// The headless menu model.
#include "engine/MenuModel.h"

#include <algorithm>

namespace controller {

// The pointer refers into items, so it holds only until the vector is next changed. A tag that no
// item carries gives null.
MenuItem* Menu::itemWithTag(int tag) {
    const int index = indexOfItemWithTag(tag);
    return index < 0 ? nullptr : &items[std::size_t(index)];
}

const MenuItem* Menu::itemWithTag(int tag) const {
    const int index = indexOfItemWithTag(tag);
    return index < 0 ? nullptr : &items[std::size_t(index)];
}

int Menu::indexOfItemWithTag(int tag) const {
    // Separators are passed over even if their tag matches; of several items sharing a tag, the
    // first wins.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].separator && items[i].tag == tag) return int(i);
    return -1;
}

MenuItem& Menu::insertItem(MenuItem item, std::ptrdiff_t index) {
    // An index outside the menu is moved to the nearest end: -1 becomes 0, and 9 in a menu of
    // three becomes 3, which appends.
    index = std::clamp<std::ptrdiff_t>(index, 0, std::ptrdiff_t(items.size()));
    return *items.insert(items.begin() + index, std::move(item));
}

MenuItem& Menu::addItem(MenuItem item) { return insertItem(std::move(item), std::ptrdiff_t(items.size())); }

void Menu::removeItemAtIndex(std::size_t index) {
    if (index < items.size()) items.erase(items.begin() + std::ptrdiff_t(index));
}

std::size_t Menu::size() const { return items.size(); }

MenuItem MenuItem::separatorItem() {
    MenuItem item;
    item.separator = true;
    item.enabled = false;
    return item;
}

// A submenu has one owner, so it is copied in depth: copying the Menu copies its items through
// this constructor again.
MenuItem::MenuItem(const MenuItem& other)
    : title(other.title),
      tag(other.tag),
      representedObject(other.representedObject),
      state(other.state),
      enabled(other.enabled),
      separator(other.separator),
      submenu(other.submenu ? std::make_unique<Menu>(*other.submenu) : nullptr),
      action(other.action) {}

MenuItem& MenuItem::operator=(const MenuItem& other) {
    if (this != &other) {
        // The copy is finished before this item changes, because other may lie inside this item's
        // own submenu, which the assignment destroys.
        MenuItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

}  // namespace controller
