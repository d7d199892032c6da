// UserDefaults: one program's settings domain, kept in
// <Preferences>/<domain>.plist (see Paths). Reads XML and binary property
// lists; writes key by key: synchronize() takes a file lock, re-reads the
// file, applies only this object's changed and removed keys, writes a
// temporary file and renames it over the old one, so two programs that
// change different keys of one domain both keep their change.
// A corrupt file is logged, moved aside as "<domain>.plist.corrupt-<time>"
// and treated as empty.
// Thread rules: any thread (internally locked).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/Result.h"
#include "foundation/Value.h"

namespace foundation {

class UserDefaults {
public:
    explicit UserDefaults(std::string domain);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The domain of the running program: its bundle identifier, or the
    // executable's base name outside a bundle. Synchronized at exit.
    static UserDefaults& standard();

    const std::string& domain() const;
    std::string filePath() const;

    // A null Value when absent.
    Value objectForKey(std::string_view key) const;
    bool hasKey(std::string_view key) const;
    // Lenient getters as the platform has them: bool from a bool, a number
    // (non-zero) or a string ("YES", "true", ... see Value::toBool); numbers
    // from numbers or numeric strings; 0/false/"" when absent or unfit.
    bool boolForKey(std::string_view key) const;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    float floatForKey(std::string_view key) const { return float(doubleForKey(key)); }
    // Strict getters: nullopt when absent or of another type.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<Array> arrayForKey(std::string_view key) const;
    std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
    std::optional<Data> dataForKey(std::string_view key) const;

    void setObject(std::string_view key, Value value);  // a null value removes the key
    void setBool(std::string_view key, bool value) { setObject(key, Value(value)); }
    void setInteger(std::string_view key, std::int64_t value) { setObject(key, Value(value)); }
    void setDouble(std::string_view key, double value) { setObject(key, Value(value)); }
    void setString(std::string_view key, std::string value) { setObject(key, Value(std::move(value))); }
    void removeObject(std::string_view key);

    // Writes this object's pending changes and re-reads everything else from
    // the file. False with a log line when the file could not be written.
    bool synchronize();

    // All keys and values as last read or set.
    Dictionary dictionaryRepresentation() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace foundation
