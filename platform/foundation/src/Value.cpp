// Value: access, lenient conversions, equality and the description text.
#include "foundation/Value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace foundation {

namespace {

// Returned by reference from operator[] and at() when nothing is found, so v["a"]["b"] can be
// chained without checks: if a is missing, b is looked up in this null.
const Value kNullValue;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t skipBlanks(std::string_view s, std::size_t i = 0) {
    while (i < s.size() && isBlank(s[i])) ++i;
    return i;
}

// True for text starting with Y or T in either case, or for a number whose leading integer part is
// not zero: "yes", "-1" and "007" are true; "no", "" and "0.5" are false, since the scan stops at
// the point.
bool stringToBool(std::string_view s) {
    std::size_t i = skipBlanks(s);
    if (i == s.size()) return false;
    char c = s[i];
    if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
    if (c == '+' || c == '-') ++i;
    while (i < s.size() && s[i] == '0') ++i;
    return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

// Reads the leading digits and ignores what follows: " 12abc" gives 12, "abc" gives 0. Numbers out
// of range become the nearest limit.
std::int64_t stringToInteger(std::string_view s) {
    std::size_t i = skipBlanks(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Accumulate as a negative number so that INT64_MIN fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int digit = s[i] - '0';
        // Asks whether value * 10 - digit would fall below kMin, without computing it. At value
        // -922337203685477580, digit 8 gives that same bound and is accepted, reaching kMin
        // exactly; digit 9 gives -922337203685477579 and overflows.
        if (value < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
    if (negative) return value;
    // -kMin does not fit in 64 bits, so "9223372036854775808" becomes the maximum.
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

// Ignores the locale and any text after the number: " 2.5kg" gives 2.5. The sign is taken off
// first because from_chars does not accept a plus.
double stringToReal(std::string_view s) {
    std::size_t i = skipBlanks(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Only decimal text ("1.5", ".5", "2e3"); no "inf", "nan" or hex.
    if (i == s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return 0.0;
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value,
                                     std::chars_format::general);
    // from_chars does not store a result in this case, so the text decides: "1e999" gives infinity
    // and "1e-999" gives zero.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small: the platform gives infinity or zero.
        value = 0.0;
        std::size_t j = i;
        while (j < s.size() && (s[j] == '0' || s[j] == '.')) ++j;
        bool nonZeroMantissa = j < s.size() && s[j] >= '1' && s[j] <= '9';
        std::size_t e = s.find_first_of("eE", i);
        bool negativeExponent = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        if (nonZeroMantissa && !negativeExponent) value = std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        value = 0.0;
    }
    (void)end;
    return negative ? -value : value;
}

// Drops the fraction, so -2.7 gives -2. Casting a real outside the integer range is undefined,
// hence the checks first. The limits are 2^63 and -2^63, which a double holds exactly; the first
// is one too large and the second still fits, so one test uses >= and the other <.
std::int64_t realToInteger(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(d);
}

// Exact comparison of an integer with a real: equal only when the real is
// that very integer.
bool integerEqualsReal(std::int64_t i, double d) {
    // Converting i to double instead would round, and 9007199254740993 would equal
    // 9007199254740992.0.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
    return std::int64_t(d) == i;
}

// ---- description ----------------------------------------------------------

// Like "%.17g" but with only the digits needed to read the value back:
// the shortest round-trip digits, in fixed notation when the decimal
// exponent lies in [-4, 17) and in exponent notation otherwise.
std::string realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    std::string_view scientific(buf, std::size_t(end - buf));
    // 1500 is first written as 1.5e+03, atoi reads +03 as 3, and the fixed form 1500 is used;
    // 0.00001 has exponent -5 and stays 1e-05. A whole real such as 3.0 prints as 3, like an
    // integer.
    int exponent = std::atoi(std::string(scientific.substr(scientific.find('e') + 1)).c_str());
    if (exponent < -4 || exponent >= 17) return std::string(scientific);
    auto [fixedEnd, fixedEc] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (fixedEc != std::errc()) return std::string(scientific);
    return std::string(buf, fixedEnd);
}

std::string dateText(const Date& date) {
    auto micros = date.time_since_epoch().count();
    std::int64_t seconds = micros / 1000000;
    // Division rounds toward zero: -1 microsecond gives 0 seconds with remainder -1, and the step
    // down makes it 23:59:59 of the day before.
    if (micros % 1000000 < 0) --seconds;  // floor, for dates before 1970
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "(invalid date)";
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return std::string(buf, n);
}

// Hex in groups of four bytes: the bytes 1 to 6 give <01020304 0506>, and empty data gives <>.
std::string dataText(const Data& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "<";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    out += '>';
    return out;
}

// Characters that need no quotes. The minus sign and the space are not among them, so a formatted
// date inside a collection is quoted.
bool isBareCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '.' || c == '/' || c == ':';
}

// Writes four hex digits, so unit must fit in 16 bits: 0xe9 gives \U00e9.
void appendUnit(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\U";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte decodes as itself.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    // The top bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A stray continuation
    // byte gives 0. Failed decoding consumes one byte, so the caller's loop still moves on.
    int length = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (length <= 1 || i + length > s.size()) {
        ++i;
        return b0;
    }
    // Keeps the payload bits of the first byte. E2 82 AC builds up as 0x2, 0x82, 0x20ac.
    char32_t cp = b0 & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms such as C0 80, values beyond Unicode, and surrogates, which UTF-8 may
    // not encode.
    if (cp < kMinimum[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return b0;
    }
    i += length;
    return cp;
}

// Empty text is quoted so that it stays visible. The continue statements in the switch belong to
// the for loop and skip the code after the switch.
std::string quotedIfNeeded(std::string_view s) {
    bool bare = !s.empty();
    for (unsigned char c : s) {
        if (!isBareCharacter(c)) {
            bare = false;
            break;
        }
    }
    if (bare) return std::string(s);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        default: break;
        }
        unsigned char uc = static_cast<unsigned char>(c);
        if (uc >= 0x20 && uc < 0x7f) {
            out += c;
            ++i;
            continue;
        }
        // Advances i itself. Other control characters and 0x7f also come this way, for example as
        // \U0001.
        char32_t cp = decodeUtf8(s, i);
        if (cp >= 0x10000) {
            // Splits into a UTF-16 surrogate pair: 0x1f600 less 0x10000 is 0xf600, whose upper
            // part 0x3d gives \Ud83d and whose low ten bits 0x200 give \Ude00.
            cp -= 0x10000;
            appendUnit(out, 0xd800 + unsigned(cp >> 10));
            appendUnit(out, 0xdc00 + unsigned(cp & 0x3ff));
        } else {
            appendUnit(out, unsigned(cp));
        }
    }
    out += '"';
    return out;
}

void describe(const Value& value, int level, std::string& out);

// A value as an element of a collection at `level` (the collection's own level + 1).
void describeElement(const Value& value, int level, std::string& out) {
    // Null, text and dates look different inside a collection; at the top level describe prints
    // text and dates without quotes.
    switch (value.type()) {
    case Value::Type::Null: out += "<null>"; break;
    case Value::Type::String: out += quotedIfNeeded(*value.getString()); break;
    case Value::Type::Date: out += quotedIfNeeded(dateText(*value.getDate())); break;
    default: describe(value, level, out); break;
    }
}

void describe(const Value& value, int level, std::string& out) {
    const std::string indent(std::size_t(level) * 4, ' ');
    switch (value.type()) {
    case Value::Type::Null: out += "(null)"; break;
    case Value::Type::Bool: out += *value.getBool() ? "1" : "0"; break;
    case Value::Type::Integer: out += std::to_string(*value.getInteger()); break;
    case Value::Type::Real: out += realText(*value.getReal()); break;
    case Value::Type::String: out += *value.getString(); break;
    case Value::Type::Data: out += dataText(*value.getData()); break;
    case Value::Type::Date: out += dateText(*value.getDate()); break;
    case Value::Type::Array: {
        const Array& array = *value.getArray();
        // The parent has already written its own padding, so a collection at level 1 opens after 8
        // spaces and closes after 4.
        out += indent + "(\n";
        for (std::size_t i = 0; i < array.size(); ++i) {
            out += indent + "    ";
            describeElement(array[i], level + 1, out);
            out += i + 1 < array.size() ? ",\n" : "\n";
        }
        out += indent + ")";
        break;
    }
    case Value::Type::Dictionary: {
        out += indent + "{\n";
        for (const auto& [key, element] : *value.getDictionary()) {
            out += indent + "    ";
            out += quotedIfNeeded(key);
            out += " = ";
            describeElement(element, level + 1, out);
            out += ";\n";
        }
        out += indent + "}";
        break;
    }
    }
}

}  // namespace

// The get functions are strict apart from crossing between Integer and Real, so Integer 1 gives
// nothing here. The to functions below convert leniently and fall back to false or 0.
std::optional<bool> Value::getBool() const {
    if (auto* b = std::get_if<bool>(&mData)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::getInteger() const {
    if (auto* i = std::get_if<std::int64_t>(&mData)) return *i;
    if (auto* d = std::get_if<double>(&mData)) {
        // A real out of range gives nothing, where toInteger would clamp it; 2.7 gives 2.
        if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0)
            return std::nullopt;
        return std::int64_t(*d);
    }
    return std::nullopt;
}

std::optional<double> Value::getReal() const {
    if (auto* d = std::get_if<double>(&mData)) return *d;
    // Integers beyond 2^53 may be rounded.
    if (auto* i = std::get_if<std::int64_t>(&mData)) return double(*i);
    return std::nullopt;
}

// Null when the type differs. The pointer leads into this Value, so it must not outlive it or a
// change of its contents.
const std::string* Value::getString() const { return std::get_if<std::string>(&mData); }
const Data* Value::getData() const { return std::get_if<foundation::Data>(&mData); }

std::optional<Date> Value::getDate() const {
    if (auto* d = std::get_if<foundation::Date>(&mData)) return *d;
    return std::nullopt;
}

const Array* Value::getArray() const { return std::get_if<foundation::Array>(&mData); }
const Dictionary* Value::getDictionary() const { return std::get_if<foundation::Dictionary>(&mData); }
// Lets a caller change the contents in place or move them out, as arrayForKey does with its copy.
Array* Value::getArray() { return std::get_if<foundation::Array>(&mData); }
Dictionary* Value::getDictionary() { return std::get_if<foundation::Dictionary>(&mData); }

bool Value::toBool() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(mData);
    case Type::Integer: return std::get<std::int64_t>(mData) != 0;
    case Type::Real: return std::get<double>(mData) != 0.0;
    case Type::String: return stringToBool(std::get<std::string>(mData));
    default: return false;
    }
}

std::int64_t Value::toInteger() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(mData) ? 1 : 0;
    case Type::Integer: return std::get<std::int64_t>(mData);
    case Type::Real: return realToInteger(std::get<double>(mData));
    case Type::String: return stringToInteger(std::get<std::string>(mData));
    default: return 0;
    }
}

double Value::toReal() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(mData) ? 1.0 : 0.0;
    case Type::Integer: return double(std::get<std::int64_t>(mData));
    case Type::Real: return std::get<double>(mData);
    case Type::String: return stringToReal(std::get<std::string>(mData));
    default: return 0.0;
    }
}

// A missing key, a value that is not a dictionary and a stored null give the same result.
const Value& Value::operator[](std::string_view key) const {
    if (auto* dict = getDictionary()) {
        auto it = dict->find(key);
        if (it != dict->end()) return it->second;
    }
    return kNullValue;
}

const Value& Value::at(std::size_t index) const {
    if (auto* array = getArray()) {
        if (index < array->size()) return (*array)[index];
    }
    return kNullValue;
}

// Bytes for Data and entries for collections; text counts as 0, whatever its length.
std::size_t Value::size() const {
    switch (type()) {
    case Type::Array: return std::get<foundation::Array>(mData).size();
    case Type::Dictionary: return std::get<foundation::Dictionary>(mData).size();
    case Type::Data: return std::get<foundation::Data>(mData).size();
    default: return 0;
    }
}

std::string Value::description() const {
    std::string out;
    describe(*this, 0, out);
    return out;
}

bool operator==(const Value& a, const Value& b) {
    using Type = Value::Type;
    // Integer 1 equals Real 1.0, but Bool true does not equal Integer 1, since other differing
    // types compare unequal. A NaN real is not equal even to itself.
    if (a.type() == Type::Integer && b.type() == Type::Real)
        return integerEqualsReal(*a.getInteger(), *b.getReal());
    if (a.type() == Type::Real && b.type() == Type::Integer)
        return integerEqualsReal(*b.getInteger(), *a.getReal());
    return a.mData == b.mData;
}

}  // namespace foundation
