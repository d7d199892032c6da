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
    // Unsigned values above the signed range wrap, as in a property list.
    Value(unsigned long i) : mData(std::int64_t(i)) {}
    Value(unsigned long long i) : mData(std::int64_t(i)) {}
    Value(double d) : mData(d) {}
    Value(float f) : mData(double(f)) {}
    // A null pointer makes a null Value.
    Value(const char* s) {
        if (s) mData = std::string(s);
    }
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
    // them. toBool: a number is true when non-zero; a string is true when,
    // after leading blanks, it starts with "Y", "y", "T" or "t" ("YES",
    // "true"), or with a non-zero digit after an optional sign and zeros
    // ("1", "+7", "007"). toInteger / toReal read a string's leading decimal
    // number (blanks, sign, digits; integers saturate) and truncate reals
    // towards zero (saturating; NaN gives 0). Anything else gives 0 / false.
    bool toBool() const;
    std::int64_t toInteger() const;
    double toReal() const;

    // Dictionary lookup; a null Value when this is not a dictionary or the key is absent.
    const Value& operator[](std::string_view key) const;
    // Array element; a null Value when out of range or not an array.
    const Value& at(std::size_t index) const;
    // Number of elements of an array or dictionary, bytes of data, 0 otherwise.
    std::size_t size() const;

    // The platform's description text. Inside collections strings (keys
    // too) are bare when made only of ASCII letters, digits and "_$./:",
    // otherwise quoted with \" \\ \n \t \r escapes and \Uxxxx for other
    // characters (UTF-16 units); dates are quoted likewise. Numbers use the C
    // locale: integers in decimal, bools as 1 / 0, reals like "%.17g" but
    // with only the digits needed to read back exactly ("0.1", "100", "1e+20").
    // Data as "<0a1b2c3d 4e5f>"; dates as "2013-05-01 14:03:07 +0000" (UTC);
    // arrays as "(\n    a,\n    b\n)"; dictionaries as "{\n    key = value;\n}";
    // a nested collection's lines are indented four more blanks per level,
    // and its opening line too, as the platform prints it ("a =     {").
    // A top-level string or date is bare; a top-level null is "(null)", a
    // null inside a collection "<null>".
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
