// UserDefaults: one program's settings domain, kept in
// <Preferences>/<domain>.plist (see Paths). Reads XML and binary property
// lists; writes key by key: synchronize() takes a file lock, re-reads the
// file, applies only this object's changed and removed keys, writes a
// temporary file and renames it over the old one, so two programs that
// change different keys of one domain both keep their change.
// A corrupt file is logged, moved aside as "<domain>.plist.corrupt-<time>"
// and treated as empty; it is never written over before it is moved.
// The lock is "<domain>.plist.lock" beside the file; the file is written
// mode 0600, in the format it had (XML for a new file).
// An argument domain (values a program was started with, "-Key value") lies
// over the stored values for reading only: it is never written to the file.
// Thread rules: any thread (internally locked).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace foundation {

class UserDefaults {
public:
    // Reads the domain's file. A domain name that is empty, longer than 200
    // characters or holds anything but [A-Za-z0-9._-] is refused with a log
    // line: the object then keeps changes in memory only and never touches
    // a file (isValid() is false, synchronize() fails).
    explicit UserDefaults(std::string domain);
    // Writes pending changes, if any.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The domain of the running program: its bundle identifier, or the
    // executable's base name outside a bundle. Synchronized at exit.
    static UserDefaults& standard();

    static bool isValidDomain(std::string_view domain);
    bool isValid() const;
    const std::string& domain() const;
    // "" for a refused domain.
    std::string filePath() const;

    // The "-Key value" pairs of a command line (arguments after the program's
    // name), each value as a string, the last pair of a key winning. An
    // argument that does not start with '-', and a "-Key" with nothing after
    // it or followed by another "-..." argument, is no pair and is skipped.
    static Dictionary argumentDomain(std::span<char* const> arguments);
    // From now on these values win over the stored ones in every getter and
    // in hasKey(); they are never written, and setting or removing such a
    // key changes only the stored value underneath. dictionaryRepresentation
    // stays what is stored.
    void setArgumentDomain(Dictionary values);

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

    // A null value removes the key; a value holding a null inside (which no
    // property list can store) is refused with a log line.
    void setObject(std::string_view key, Value value);
    void setBool(std::string_view key, bool value) { setObject(key, Value(value)); }
    void setInteger(std::string_view key, std::int64_t value) { setObject(key, Value(value)); }
    void setDouble(std::string_view key, double value) { setObject(key, Value(value)); }
    void setString(std::string_view key, std::string value) { setObject(key, Value(std::move(value))); }
    void removeObject(std::string_view key);

    // Writes this object's pending changes and re-reads everything else from
    // the file. False with a log line when the file could not be written;
    // the changes then stay pending for the next call.
    bool synchronize();

    // All keys and values as last read or set.
    Dictionary dictionaryRepresentation() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace foundation
