// Reading the "settings" of a node and port descriptions, with errors that
// say which entry is wrong, and a check that no unknown entry is left.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "graph/Port.h"

namespace graph {

// How a value's type reads in an error: "a string", "an array", "nothing"...
std::string describeType(const foundation::Value& v);
// "<where> is <what v is>, not <wanted>".
foundation::Error wrongType(std::string_view where, const foundation::Value& v, std::string_view wanted);

// A port description: "key" (unless keyOverride is given), "type", "name",
// the default under `defaultKey`, "min", "max". Unknown entries are refused
// unless listed in `extraKeys`.
foundation::Result<PortInfo> readPortInfo(const foundation::Dictionary& d, std::string_view where,
                                          std::string_view defaultKey = "default",
                                          std::optional<std::string> keyOverride = std::nullopt,
                                          std::initializer_list<std::string_view> extraKeys = {});

class SettingsReader {
public:
    explicit SettingsReader(const foundation::Dictionary& settings) : mSettings(settings) {}

    // A port of the given key described by the settings themselves ("type",
    // "min", "max", "name" and the default under `defaultKey`).
    foundation::Result<PortInfo> portInfo(std::string key, std::string_view defaultKey = "default");
    // An array of port descriptions under `key` (absent: none).
    foundation::Result<std::vector<PortInfo>> portList(std::string_view key);
    // One of the texts; absent gives `fallback`.
    foundation::Result<std::size_t> choice(std::string_view key, std::initializer_list<std::string_view> options,
                                           std::size_t fallback);
    foundation::Result<std::optional<std::string>> string(std::string_view key);
    foundation::Result<bool> boolean(std::string_view key, bool fallback);

    // Refuses an entry that no call above read.
    foundation::Result<void> finish() const;

private:
    const foundation::Value* take(std::string_view key);

    const foundation::Dictionary& mSettings;
    std::set<std::string, std::less<>> mRead;
};

}  // namespace graph
