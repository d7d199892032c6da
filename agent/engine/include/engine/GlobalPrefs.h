// The "Globals" dictionary of the agent's defaults: the global choices (the
// chosen camera, the chosen frame-sharing source) kept as entries of one
// dictionary, which every writer copies, changes and writes back whole.
// Thread rules: any thread (the defaults lock themselves); a caller that
// needs a read-change-write to be one step serialises it itself.
#pragma once

#include <string_view>

#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace controller {

inline constexpr char kGlobalsKey[] = "Globals";

// The entry under the key; null when "Globals" or the entry is absent.
foundation::Value getGlobalPref(const foundation::UserDefaults& defaults, std::string_view key);
// Copies "Globals" (an empty dictionary when absent), sets the object under
// the key unless it is null, and writes the dictionary back.
void setGlobalPrefObject(foundation::UserDefaults& defaults, const foundation::Value& object, std::string_view key);
// When "Globals" exists: copies it, removes the key and writes it back.
// Without "Globals" nothing is written.
void removeGlobalPrefObjectForKey(foundation::UserDefaults& defaults, std::string_view key);

}  // namespace controller
