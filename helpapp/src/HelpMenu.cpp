// The chat-application menu table.
#include "help/HelpMenu.h"

#include <array>
#include <utility>

namespace help {
namespace {

// Builds the chat-application menu from a fixed order of keys, taking the titles from a table and
// the chat client from the system version, and maps a chosen key to the name of its picture.
struct KeyTitle {
    std::string_view key;
    std::string_view title;
};

constexpr std::array<KeyTitle, 13> kKeyTitles{{
    {"nothing", "Choose an App"},
    {"facetime", "FaceTime"},
    {"ichat", "iChat"},
    {"messages", "Messages"},
    {"imovie", "iMovie"},
    {"photobooth", "Photo Booth"},
    {"skype", "Skype"},
    {"otherapp", "Other Apps"},
    {"facebook", "Facebook Chat"},
    {"hangout", "Google+ Hangout"},
    {"flash", "Other Websites"},
    {"youtube", "YouTube"},
    {"-", ""},
}};

}  // namespace

std::optional<std::string> titleForKey(std::string_view key) {
    if (key == kSeparatorKey) return std::nullopt;
    for (const KeyTitle& entry : kKeyTitles)
        if (entry.key == key) return std::string(entry.title);
    return std::nullopt;
}

std::vector<MenuEntry> appMenuEntries(unsigned systemMinorVersion) {
    const std::string_view chat = systemMinorVersion >= kFirstMessagesSystemMinorVersion ? "messages" : "ichat";
    // The first key matters: the controller selects the first entry when it fills the menu. The
    // empty key holds the chat client's place, so the fourth entry is "messages" or "ichat" and
    // the other positions do not move.
    const std::string_view keys[] = {"nothing", "-",     "facetime", "",        "imovie", "photobooth",
                                     "skype",   "otherapp", "-",     "facebook", "hangout", "flash"};
    std::vector<MenuEntry> entries;
    for (std::string_view key : keys) {
        if (key.empty()) key = chat;
        if (key == kSeparatorKey)
            entries.push_back(MenuEntry{std::string(key), {}});
        else
            entries.push_back(MenuEntry{std::string(key), titleForKey(key).value_or(std::string())});
    }
    return entries;
}

std::optional<std::string> pictureForKey(std::string_view key) {
    // The picture is named like its key. An answer does not promise that such a picture exists;
    // the caller must still look it up.
    if (key == kNothingKey || key == kSeparatorKey || key.empty()) return std::nullopt;
    return std::string(key);
}

}  // namespace help
