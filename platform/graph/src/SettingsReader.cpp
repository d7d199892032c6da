// Node settings and port descriptions.
#include "SettingsReader.h"

#include "NameRules.h"
#include "foundation/Format.h"

namespace graph {

using foundation::Error;
using foundation::format;
using foundation::Result;
using foundation::Value;

// Turns the settings of a node into typed values and port descriptions, or into an error that
// names the entry at fault. The SettingsReader methods fetch entries through take, which records
// each key it finds in mRead; finish compares the settings with that record, so it must come after
// the other reads. portInfo and portList both hand their dictionaries to readPortInfo, which
// checks a single description.
std::string describeType(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: return "nothing";
        case Value::Type::Bool: return "a boolean";
        case Value::Type::Integer: return "an integer";
        case Value::Type::Real: return "a real";
        case Value::Type::String: return "a string";
        case Value::Type::Data: return "data";
        case Value::Type::Date: return "a date";
        case Value::Type::Array: return "an array";
        case Value::Type::Dictionary: return "a dictionary";
    }
    return "?";
}

Error wrongType(std::string_view where, const Value& v, std::string_view wanted) {
    return Error{format("%s is %s, not %s", where, describeType(v), wanted)};
}

Result<PortInfo> readPortInfo(const foundation::Dictionary& d, std::string_view where,
                              std::string_view defaultKey, std::optional<std::string> keyOverride,
                              std::initializer_list<std::string_view> extraKeys) {
    // Entry names are checked before anything else, so a misspelt optional entry such as "mni" is
    // an error instead of being ignored. With keyOverride, "key" itself counts as unknown unless
    // defaultKey or extraKeys names it.
    for (const auto& [key, value] : d) {
        bool known = key == "type" || key == "name" || key == "min" || key == "max" || key == defaultKey ||
                     (!keyOverride && key == "key");
        for (std::string_view e : extraKeys) known = known || key == e;
        if (!known) return Error{format("%s has an unknown entry \"%s\"", where, key)};
    }
    PortInfo info;
    if (keyOverride) {
        info.key = *keyOverride;
    } else {
        auto it = d.find("key");
        if (it == d.end()) return Error{format("%s has no \"key\"", where)};
        const std::string* s = it->second.getString();
        if (!s) return wrongType(format("\"key\" of %s", where), it->second, "a string");
        if (!isValidPortKey(*s))
            return Error{format("%s: \"%s\" is no valid port key (letters, digits and \"_\")", where, *s)};
        info.key = *s;
    }
    // Once the key is known, errors name the port by it; with an override they keep the caller's
    // wording.
    std::string portWhere = keyOverride ? std::string(where) : format("port \"%s\"", info.key);
    auto it = d.find("type");
    if (it == d.end()) return Error{format("%s has no \"type\"", portWhere)};
    const std::string* typeName = it->second.getString();
    if (!typeName) return wrongType(format("\"type\" of %s", portWhere), it->second, "a string");
    auto type = portTypeFromName(*typeName);
    if (!type)
        return Error{format("%s has the unknown type \"%s\" (Boolean, Index, Number, String, Color, "
                            "Image or Structure)",
                            portWhere, *typeName)};
    info.type = *type;
    if (auto n = d.find("name"); n != d.end()) {
        const std::string* s = n->second.getString();
        if (!s) return wrongType(format("\"name\" of %s", portWhere), n->second, "a string");
        info.name = *s;
    }
    // Stored as it was read; whether it suits the port is settled at the end, when type and bounds
    // are known too.
    if (auto v = d.find(defaultKey); v != d.end()) info.defaultValue = v->second;
    // The second letter, "i" or "a", later decides which of the two fields is filled. A missing
    // bound leaves its field unset.
    for (const char* bound : {"min", "max"}) {
        auto b = d.find(bound);
        if (b == d.end()) continue;
        // Booleans are ruled out explicitly, so that a true or false can't pass as a bound.
        if (!b->second.isNumber() || b->second.isBool())
            return wrongType(format("\"%s\" of %s", bound, portWhere), b->second, "a number");
        (bound[1] == 'i' ? info.minimum : info.maximum) = b->second.toReal();
    }
    // Equal bounds are allowed: 3 and 3 pass, 4 and 3 do not. With one bound missing there is
    // nothing to compare.
    if (info.minimum && info.maximum && *info.minimum > *info.maximum)
        return Error{format("%s has a minimum above its maximum", portWhere)};
    // Must stay last, since defaultForPort works from the whole info, and no result means that the
    // default does not fit it.
    if (!defaultForPort(info))
        return Error{format("%s: the %s %@ is no %s value", portWhere, defaultKey, info.defaultValue,
                            portTypeName(info.type))};
    return info;
}

// The pointer leads into mSettings and is good only as long as that dictionary. A key counts as
// read once found, even if the caller then rejects its type; an absent key gives null and is not
// recorded.
const Value* SettingsReader::take(std::string_view key) {
    auto it = mSettings.find(key);
    if (it == mSettings.end()) return nullptr;
    mRead.insert(std::string(key));
    return &it->second;
}

Result<PortInfo> SettingsReader::portInfo(std::string key, std::string_view defaultKey) {
    // The port's entries are copied into a dictionary of their own, because readPortInfo would
    // refuse the node's other settings. Those stay unread, for other calls or for finish to
    // report.
    foundation::Dictionary d;
    for (std::string_view k : {std::string_view("type"), std::string_view("name"), std::string_view("min"),
                               std::string_view("max"), defaultKey}) {
        if (const Value* v = take(k)) d.emplace(std::string(k), *v);
    }
    return readPortInfo(d, "the settings", defaultKey, std::move(key));
}

Result<std::vector<PortInfo>> SettingsReader::portList(std::string_view key) {
    std::vector<PortInfo> list;
    const Value* v = take(key);
    if (!v) return list;
    const foundation::Array* a = v->getArray();
    if (!a) return wrongType(format("the setting \"%s\"", key), *v, "an array");
    for (std::size_t i = 0; i < a->size(); ++i) {
        std::string where = format("entry %zu of the setting \"%s\"", i, key);
        const foundation::Dictionary* d = (*a)[i].getDictionary();
        if (!d) return wrongType(where, (*a)[i], "a dictionary");
        auto info = readPortInfo(*d, where);
        // The inner error may name only the port, so the setting is put in front: the setting
        // "inputs": port "a" has no "type". The first bad entry ends the reading and no partial
        // list is returned.
        if (!info) return Error{format("the setting \"%s\": %s", key, info.message())};
        list.push_back(std::move(*info));
    }
    return list;
}

Result<std::size_t> SettingsReader::choice(std::string_view key, std::initializer_list<std::string_view> options,
                                           std::size_t fallback) {
    const Value* v = take(key);
    // The fallback is returned as it is, without a check against the number of options.
    if (!v) return fallback;
    const std::string* s = v->getString();
    if (!s) return wrongType(format("the setting \"%s\"", key), *v, "a string");
    std::size_t i = 0;
    std::string list;
    // The result is the position in options: with "add" and "multiply", the text "multiply" gives
    // 1. The names passed on the way are gathered for the error, which therefore lists them all
    // when none matches.
    for (std::string_view o : options) {
        if (o == *s) return i;
        list += (i ? ", " : "") + std::string(o);
        ++i;
    }
    return Error{format("the setting \"%s\" is \"%s\", not one of %s", key, *s, list)};
}

Result<std::optional<std::string>> SettingsReader::string(std::string_view key) {
    const Value* v = take(key);
    // An empty optional lets the caller tell an absent setting from an empty string.
    if (!v) return std::optional<std::string>();
    const std::string* s = v->getString();
    if (!s) return wrongType(format("the setting \"%s\"", key), *v, "a string");
    return std::optional<std::string>(*s);
}

Result<bool> SettingsReader::boolean(std::string_view key, bool fallback) {
    const Value* v = take(key);
    if (!v) return fallback;
    if (!v->isBool()) return wrongType(format("the setting \"%s\"", key), *v, "a boolean");
    return *v->getBool();
}

Result<void> SettingsReader::finish() const {
    // Looks at the top level only; entries inside the port descriptions of a list were already
    // checked by readPortInfo.
    for (const auto& [key, value] : mSettings)
        if (!mRead.contains(key)) return Error{format("the settings have an unknown entry \"%s\"", key)};
    return {};
}

}  // namespace graph
