// Value: lenient conversions, equality and the platform's description text.
#include "foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestDates.h"

using namespace foundation;

namespace {

using foundation::test::utc;

// Takes ints so that a braced list of plain literals compiles without a narrowing error. Each one
// is cast to a byte, so only its low eight bits survive: 256 would be stored as 0.
Data bytes(std::initializer_list<int> list) {
    Data d;
    for (int b : list) d.push_back(std::uint8_t(b));
    return d;
}

}  // namespace

// One row of the table below. The name serves only to label a failure, and expected is the
// complete text, line breaks and indentation included.
struct DescriptionCase {
    const char* name;
    Value value;
    const char* expected;
};

// Reals print with the fewest digits that read back as the same double, so 0.1 stays short while
// 0.1 + 0.2 needs 17 digits. A whole real loses its fraction, so 100.0 reads like the integer 100.
// Fixed notation covers 0.0001 and 1e16, whereas 1e-7 and 1e20 switch to an exponent.
TEST(ValueDescription, ScalarsAndCollections) {
    // A nested collection indents its opening bracket twice, once as an element and once for its
    // own depth, but its closing bracket once. In the three-level case the brackets open at
    // columns 0, 8 and 16 and close at 8, 4 and 0. After a key, the same extra indentation appears
    // between the equals sign and the bracket. Null also depends on position: (null) at the top,
    // <null> inside a collection.
    const DescriptionCase cases[] = {
        {"top-level string is bare", Value("hello world \"x\""), "hello world \"x\""},
        {"top-level null", Value(), "(null)"},
        {"bool true", Value(true), "1"},
        {"bool false", Value(false), "0"},
        {"negative integer", Value(-42), "-42"},
        {"smallest integer", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"real 1.5", Value(1.5), "1.5"},
        {"real 0.1 uses the fewest digits", Value(0.1), "0.1"},
        {"real one third", Value(1.0 / 3.0), "0.3333333333333333"},
        {"real needing 17 digits", Value(0.1 + 0.2), "0.30000000000000004"},
        {"whole real", Value(100.0), "100"},
        {"large real in exponent form", Value(1e20), "1e+20"},
        {"small real in exponent form", Value(1e-7), "1e-07"},
        {"fixed notation below an exponent of 17", Value(1e16), "10000000000000000"},
        {"smallest fixed notation", Value(0.0001), "0.0001"},
        {"large value with many digits", Value(123456789.125), "123456789.125"},
        {"negative zero", Value(-0.0), "-0"},
        {"not a number", Value(std::nan("")), "nan"},
        {"infinity", Value(-std::numeric_limits<double>::infinity()), "-inf"},
        {"data grouped by four bytes", Value(bytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f})), "<0a1b2c3d 4e5f>"},
        {"data of exactly eight bytes", Value(bytes({0, 1, 2, 3, 4, 5, 6, 7})), "<00010203 04050607>"},
        {"empty data", Value(Data{}), "<>"},
        {"date", Value(utc(2013, 5, 1, 14, 3, 7, 999999)), "2013-05-01 14:03:07 +0000"},
        {"date before 1970 rounds down", Value(utc(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31 23:59:59 +0000"},
        {"empty array", Value(Array{}), "(\n)"},
        {"empty dictionary", Value(Dictionary{}), "{\n}"},
        {"array", Value(Array{1, 2}), "(\n    1,\n    2\n)"},
        {"dictionary in key order", Value(Dictionary{{"b", 2}, {"a", 1}}), "{\n    a = 1;\n    b = 2;\n}"},
        {"nested dictionary as the platform indents it",
         Value(Dictionary{{"a", Dictionary{{"b", 1}}}, {"c", Array{1, "x y"}}}),
         "{\n"
         "    a =     {\n"
         "        b = 1;\n"
         "    };\n"
         "    c =     (\n"
         "        1,\n"
         "        \"x y\"\n"
         "    );\n"
         "}"},
        {"nested array", Value(Array{Array{1, 2}, 3}), "(\n        (\n        1,\n        2\n    ),\n    3\n)"},
        {"three levels", Value(Array{Value(Array{Value(Array{})})}), "(\n        (\n                (\n        )\n    )\n)"},
        {"null and date inside a collection", Value(Array{Value(), utc(2001, 1, 1, 0, 0, 0)}),
         "(\n    <null>,\n    \"2001-01-01 00:00:00 +0000\"\n)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.expected) << c.name;
}

// Text stays bare only if it is non-empty and made of plain characters; letters, digits and . _ /
// : $ count as plain here, while a space or a hyphen forces quotes. Other characters become \U
// with four hex digits for each UTF-16 unit, so U+1F600 gives the surrogate pair d83d, de00. A
// byte that is not valid UTF-8 is shown by its own value, as 0xff becomes \U00ff.
TEST(ValueDescription, StringsInsideCollectionsAreQuotedUnlessPlain) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain", "plain"},
        {"com.kestrom.App_1/x:$y", "com.kestrom.App_1/x:$y"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a-b", "\"a-b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab\rret", "\"line\\nbreak\\ttab\\rret\""},
        {"\x01", "\"\\U0001\""},
        {"caf\xc3\xa9", "\"caf\\U00e9\""},
        {"\xe6\x97\xa5", "\"\\U65e5\""},
        {"\xf0\x9f\x98\x80", "\"\\Ud83d\\Ude00\""},
        {"bad \xff byte", "\"bad \\U00ff byte\""},
    };
    // Each text is tried as an array element and again as a dictionary key, because both positions
    // must follow the same quoting rule.
    for (const auto& c : cases) {
        Value array(Array{Value(c.text)});
        EXPECT_EQ(array.description(), std::string("(\n    ") + c.shown + "\n)") << c.text;
        Value dict(Dictionary{{c.text, 1}});
        EXPECT_EQ(dict.description(), std::string("{\n    ") + c.shown + " = 1;\n}") << c.text;
    }
}

// Only the start of the text decides. After leading white space, a y or t in either case means
// true; otherwise an optional sign and any zeros are passed over, and a digit from 1 to 9 must
// follow. So "007" is true, while "0.5" is false because the point comes straight after the zero.
TEST(ValueConversions, BoolFromStringsAsThePlatformReadsThem) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"YES", true},  {"yes", true},   {"true", true},   {"TRUE", true}, {"Y", true},   {"t", true},
        {"  y", true},  {"1", true},     {"+5", true},     {"-1", true},   {"007", true}, {"\t9z", true},
        {"NO", false},  {"no", false},   {"false", false}, {"", false},    {"0", false},  {"-0", false},
        {"000", false}, {"0.5", false},  {"x", false},     {" ", false},   {"+", false},  {"nope", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Value(c.text).toBool(), c.expected) << '"' << c.text << '"';
}

// A real is true whenever it is not zero, so 0.25 is true although the string "0.5" is not. Data
// and arrays are false even when they have contents.
TEST(ValueConversions, BoolFromOtherTypes) {
    EXPECT_TRUE(Value(2).toBool());
    EXPECT_FALSE(Value(0).toBool());
    EXPECT_TRUE(Value(0.25).toBool());
    EXPECT_FALSE(Value(0.0).toBool());
    EXPECT_TRUE(Value(true).toBool());
    EXPECT_FALSE(Value().toBool());
    EXPECT_FALSE(Value(bytes({1})).toBool());
    EXPECT_FALSE(Value(Array{1}).toBool());
}

// Strings give their leading number and ignore what follows, or 0 if there is none. Values beyond
// 64 bits stop at the nearest limit, for strings and reals alike, and fractions are cut toward
// zero, so -1.9 gives -1. The 1e300 and NaN rows matter because casting such a double straight to
// an integer is undefined behaviour in C++.
TEST(ValueConversions, Integers) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        Value value;
        std::int64_t expected;
    } cases[] = {
        {Value("42"), 42},
        {Value("  -17abc"), -17},
        {Value("+8"), 8},
        {Value("abc"), 0},
        {Value(""), 0},
        {Value("9223372036854775807"), kMax},
        {Value("-9223372036854775808"), kMin},
        {Value("99999999999999999999"), kMax},
        {Value("-99999999999999999999"), kMin},
        {Value(1.9), 1},
        {Value(-1.9), -1},
        {Value(1e300), kMax},
        {Value(-1e300), kMin},
        {Value(std::nan("")), 0},
        {Value(true), 1},
        {Value(Array{5}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.toInteger(), c.expected) << c.value.description();
}

// The words "inf" and "nan" must give 0 even though the standard C and C++ parsers accept them.
// Infinity is still reachable through overflow, as "1e999" shows, and underflow gives 0. Exact
// comparison works because the finite expected values are all representable as doubles.
TEST(ValueConversions, Reals) {
    struct Case {
        Value value;
        double expected;
    } cases[] = {
        {Value(" 1.5"), 1.5},   {Value("-2e3"), -2000.0}, {Value("+.5"), 0.5},  {Value("3.25xyz"), 3.25},
        {Value("abc"), 0.0},    {Value("inf"), 0.0},      {Value("nan"), 0.0},  {Value(""), 0.0},
        {Value(3), 3.0},        {Value(false), 0.0},      {Value(Dictionary{}), 0.0},
        {Value("1e999"), std::numeric_limits<double>::infinity()},
        {Value("1e-999"), 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.toReal(), c.expected) << c.value.description();
}

// Unlike the lenient conversions, these getters report a mismatch: an empty optional for numbers
// and booleans, a null pointer for strings and collections. Booleans do not count as numbers in
// either direction.
TEST(ValueAccess, StrictGettersConvertOnlyBetweenNumbers) {
    EXPECT_EQ(Value(2.0).getInteger(), 2);
    EXPECT_EQ(Value(2.9).getInteger(), 2);
    // An unrepresentable real gives no result here, where toInteger clamps 1e300 to the largest
    // integer and turns NaN into 0.
    EXPECT_EQ(Value(1e300).getInteger(), std::nullopt);
    EXPECT_EQ(Value(std::nan("")).getInteger(), std::nullopt);
    EXPECT_EQ(Value(7).getReal(), 7.0);
    EXPECT_EQ(Value(true).getInteger(), std::nullopt);
    EXPECT_EQ(Value(1).getBool(), std::nullopt);
    EXPECT_EQ(Value("12").getInteger(), std::nullopt);
    EXPECT_EQ(Value(12).getString(), nullptr);
    EXPECT_EQ(Value(Array{}).getDictionary(), nullptr);
}

// A failed lookup gives a null Value instead of an error, so lookups can be chained without
// checking each step.
TEST(ValueAccess, LookupsGiveNullWhenAbsent) {
    Value dict(Dictionary{{"a", Array{10, 20}}});
    EXPECT_EQ(dict["a"].at(1), Value(20));
    EXPECT_TRUE(dict["missing"].isNull());
    EXPECT_TRUE(dict["a"].at(2).isNull());
    EXPECT_TRUE(Value(5)["a"].isNull());
    // Positions apply to arrays only; a dictionary with one entry still gives null for index 0.
    EXPECT_TRUE(dict.at(0).isNull());
    EXPECT_EQ(dict.size(), 1u);
    EXPECT_EQ(dict["a"].size(), 2u);
    // Size counts entries, elements or bytes, but a string reports 0 whatever its length.
    EXPECT_EQ(Value(bytes({1, 2, 3})).size(), 3u);
    EXPECT_EQ(Value("abc").size(), 0u);
    // The cast makes the argument a character pointer. Such a null pointer must become a null
    // Value, since building a std::string from it would be undefined.
    EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNull());
}

TEST(ValueEquality, NumbersCompareByValueOtherTypesByTypeAndContents) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(1.0), Value(1));
    EXPECT_NE(Value(0), Value(0.5));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(0), Value());
    EXPECT_NE(Value("1"), Value(1));
    // 2^63 - 1 is not representable as a double; the nearest double is 2^63.
    EXPECT_NE(Value(std::numeric_limits<std::int64_t>::max()), Value(9223372036854775807.0));
    // The lower limit is a power of two and so is exact as a double, which makes this pair equal.
    // Comparing by simply converting the integer to double would pass here but fail the check
    // above.
    EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()), Value(-9223372036854775808.0));
    // NaN differs from itself, as in IEEE arithmetic, so a Value holding it cannot be found by
    // equality.
    EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
    // The numeric rule also holds inside nested collections: 1 matches 1.0 and 2.0 matches 2 at
    // both levels.
    EXPECT_EQ(Value(Array{1, Dictionary{{"k", 2.0}}}), Value(Array{1.0, Dictionary{{"k", 2}}}));
    EXPECT_NE(Value(Array{1, 2}), Value(Array{1}));
    EXPECT_NE(Value(Dictionary{{"k", 1}}), Value(Dictionary{{"j", 1}}));
    EXPECT_EQ(Value(bytes({1, 2})), Value(bytes({1, 2})));
    EXPECT_NE(Value(bytes({1, 2})), Value(bytes({2, 1})));
    // Equality keeps the part of a date below one second, which the description drops, so two
    // dates can print alike and still differ.
    EXPECT_EQ(Value(utc(2020, 1, 1, 0, 0, 0, 5)), Value(utc(2020, 1, 1, 0, 0, 0, 5)));
    EXPECT_NE(Value(utc(2020, 1, 1, 0, 0, 0, 5)), Value(utc(2020, 1, 1, 0, 0, 0, 6)));
    EXPECT_EQ(Value(), Value(nullptr));
}
