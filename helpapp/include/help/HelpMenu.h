// The chat-application menu of the help app's panel: its entries in menu
// order, the titles of every key (the table also knows "youtube", which the
// menu leaves out) and the picture each item shows (named like its key).
// Thread rules: pure functions and constants; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace help {

// The key of a separator in the menu table.
inline constexpr std::string_view kSeparatorKey = "-";
// The first item: no application chosen, no picture.
inline constexpr std::string_view kNothingKey = "nothing";

struct MenuEntry {
    std::string key;    // kSeparatorKey for a separator
    std::string title;  // empty for a separator
    bool isSeparator() const { return key == kSeparatorKey; }
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The first system minor version whose chat application is "Messages";
// before it the fourth entry is "iChat".
inline constexpr unsigned kFirstMessagesSystemMinorVersion = 8;

// The menu in order for a system of that minor version.
std::vector<MenuEntry> appMenuEntries(unsigned systemMinorVersion);

// The title of a key of the table; none for a key the table lacks.
std::optional<std::string> titleForKey(std::string_view key);

// The picture resource an item shows: its key, none for "nothing" and for
// separators.
std::optional<std::string> pictureForKey(std::string_view key);

}  // namespace help
