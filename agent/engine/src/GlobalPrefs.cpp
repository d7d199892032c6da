// The "Globals" dictionary of the agent's defaults.
#include "engine/GlobalPrefs.h"

#include <optional>
#include <string>

namespace controller {

// A missing dictionary and a missing key both give a null value, so callers cannot tell them
// apart.
foundation::Value getGlobalPref(const foundation::UserDefaults& defaults, std::string_view key) {
    const std::optional<foundation::Dictionary> globals = defaults.dictionaryForKey(kGlobalsKey);
    if (!globals) return {};
    const auto found = globals->find(key);
    return found == globals->end() ? foundation::Value() : found->second;
}

// Reads the whole dictionary, changes one entry and writes it all back. A null object does not
// remove the key: the old entry stays, and the dictionary is still written, empty if there was
// none. Removal goes through removeGlobalPrefObjectForKey.
void setGlobalPrefObject(foundation::UserDefaults& defaults, const foundation::Value& object, std::string_view key) {
    foundation::Dictionary globals = defaults.dictionaryForKey(kGlobalsKey).value_or(foundation::Dictionary{});
    if (!object.isNull()) globals[std::string(key)] = object;
    defaults.setObject(kGlobalsKey, foundation::Value(std::move(globals)));
}

void removeGlobalPrefObjectForKey(foundation::UserDefaults& defaults, std::string_view key) {
    std::optional<foundation::Dictionary> globals = defaults.dictionaryForKey(kGlobalsKey);
    if (!globals) return;
    if (const auto found = globals->find(key); found != globals->end()) globals->erase(found);
    defaults.setObject(kGlobalsKey, foundation::Value(std::move(*globals)));
}

}  // namespace controller
