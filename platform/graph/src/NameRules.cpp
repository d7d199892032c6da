// Name rules of composition files.
#include "NameRules.h"

namespace graph {

namespace {

// Plain ASCII ranges, unlike std::isalnum, don't depend on the locale and reject the bytes of
// accented letters.
bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True if each character is alphanumeric or listed in `extra`. An empty name fails.
bool allOf(std::string_view s, std::string_view extra) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isAlnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace

bool isValidPortKey(std::string_view key) {
    return allOf(key, "_");
}

bool isValidNodeIdentifier(std::string_view id) {
    return allOf(id, "_-");
}

bool isValidClassName(std::string_view name) {
    return allOf(name, "_-.");
}

}  // namespace graph
