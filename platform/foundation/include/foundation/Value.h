// Value: the dynamically typed value of the platform's property-list world
// (null, bool, integer, real, string, data, date, array, dictionary).
// Thread rules: a Value is a plain value type; const access from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace foundation {

class Value;

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
// Keys are ordered; descriptions list them in key order.
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : mData(b) {}
    Value(int i) : mData(std::int64_t(i)) {}
    Value(unsigned i) : mData(std::int64_t(i)) {}
    Value(long i) : mData(std::int64_t(i)) {}
    Value(long long i) : mData(std::int64_t(i)) {}
    Value(unsigned long i) : mData(std::int64_t(i)) {}
    Value(double d) : mData(d) {}
    Value(float f) : mData(double(f)) {}
    Value(const char* s) : mData(std::string(s)) {}
    Value(std::string s) : mData(std::move(s)) {}
    Value(std::string_view s) : mData(std::string(s)) {}
    Value(foundation::Data d) : mData(std::move(d)) {}
    Value(foundation::Date d) : mData(d) {}
    Value(foundation::Array a) : mData(std::move(a)) {}
    Value(foundation::Dictionary d) : mData(std::move(d)) {}

    Type type() const { return Type(mData.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Strict access: the value only when it has that type (integers and reals
    // convert to each other in getInteger/getReal; bools do not).
    std::optional<bool> getBool() const;
    std::optional<std::int64_t> getInteger() const;
    std::optional<double> getReal() const;
    const std::string* getString() const;
    const foundation::Data* getData() const;
    std::optional<foundation::Date> getDate() const;
    const foundation::Array* getArray() const;
    const foundation::Dictionary* getDictionary() const;
    foundation::Array* getArray();
    foundation::Dictionary* getDictionary();

    // Lenient conversions as the platform's number and string classes make
    // them: a bool from a number (non-zero) or from a string ("YES", "true",
    // "y", "t" in any case, or a string starting with a non-zero digit);
    // numbers from numeric strings; 0 / false for anything else.
    bool toBool() const;
    std::int64_t toInteger() const;
    double toReal() const;

    // Dictionary lookup; a null Value when this is not a dictionary or the key is absent.
    const Value& operator[](std::string_view key) const;
    // Array element; a null Value when out of range or not an array.
    const Value& at(std::size_t index) const;
    // Number of elements of an array or dictionary, bytes of data, 0 otherwise.
    std::size_t size() const;

    // The platform's description text: strings bare when they are made only
    // of letters, digits and "_$./:" characters, quoted and escaped otherwise;
    // numbers in the C locale ("%g"-like for reals); data as "<0a1b 2c3d>";
    // dates as "2013-05-01 14:03:07 +0000"; arrays as "(\n    a,\n    b\n)";
    // dictionaries as "{\n    key = value;\n}"; nested levels indented by
    // four more blanks; null as "(null)". A top-level string is bare.
    std::string description() const;

    // Integers and reals compare by numeric value; every other pair needs the
    // same type and equal contents.
    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, foundation::Data,
                 foundation::Date, foundation::Array, foundation::Dictionary>
        mData;
};

}  // namespace foundation
