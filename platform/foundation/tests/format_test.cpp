// printf-style formatting: C's own output for matching arguments, the
// platform's "%@", converted output for mismatched arguments, and numbers in
// the C locale whatever the process locale.
#include "foundation/Format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>

#include "TestLocale.h"

using namespace foundation;

namespace {

// The reference side of the comparison: one directive and one value go through C's variadic call,
// so a float arrives as double and a short as int, the promotions format() has to match.
template <class T>
std::string cFormat(const char* spec, T value) {
    char buf[512];
    // snprintf returns the length of the full output even when it had to cut it, so spec and value
    // must yield fewer than 512 characters. The longest here is "%f" of 1e300: 301 digits, a point
    // and 6 decimals make 308.
    int n = std::snprintf(buf, sizeof buf, spec, value);
    return std::string(buf, std::size_t(n));
}

}  // namespace

// Our output must be exactly what C's snprintf prints for the same literal
// directive and a matching argument.
#define EXPECT_AS_C(spec, value) EXPECT_EQ(format(spec, value), cFormat(spec, value)) << spec

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST(Format, IntegersAsC) {
    EXPECT_AS_C("%d", 0);
    EXPECT_AS_C("%d", -42);
    // The lowest int has no positive counterpart, so code that negates first and prints digits
    // afterwards would overflow here.
    EXPECT_AS_C("%i", std::numeric_limits<int>::min());
    EXPECT_AS_C("%5d|", 42);
    EXPECT_AS_C("%-5d|", 42);
    // Zero padding goes between sign and digits: "-0042", not "00-42".
    EXPECT_AS_C("%05d", -42);
    EXPECT_AS_C("%+d", 7);
    EXPECT_AS_C("% d", 7);
    EXPECT_AS_C("%.3d", 7);
    // Precision sets the digits first, giving "-007", and width then pads with spaces to 8
    // characters.
    EXPECT_AS_C("%8.3d|", -7);
    // Zero with precision zero prints no digits at all, leaving just "|".
    EXPECT_AS_C("%.0d|", 0);
    EXPECT_AS_C("%u", 4000000000u);
    EXPECT_AS_C("%ld", -1234567890123L);
    EXPECT_AS_C("%lu", 18446744073709551615UL);
    EXPECT_AS_C("%lld", std::numeric_limits<long long>::min());
    EXPECT_AS_C("%llu", 18446744073709551615ULL);
    EXPECT_AS_C("%zu", std::size_t(123456));
    EXPECT_AS_C("%x", 0xbeefu);
    EXPECT_AS_C("%X", 0xbeefu);
    EXPECT_AS_C("%#x", 0xbeefu);
    EXPECT_AS_C("%#o", 8u);
    EXPECT_AS_C("%o", 511u);
    EXPECT_AS_C("%08lx", 0x1a11UL);
    EXPECT_AS_C("%x", -1);     // an int: 32 bits, as C prints it
    EXPECT_AS_C("%u", -1);
    EXPECT_AS_C("%lx", -1L);   // a long: 64 bits
    // hh keeps only the low byte, so 0x1ff prints "ff". Likewise h below turns 70000 into 70000 -
    // 65536 = 4464.
    EXPECT_AS_C("%hhx", 0x1ff);
    EXPECT_AS_C("%hd", 70000);
    EXPECT_AS_C("%c", 'A');
    EXPECT_AS_C("%3c|", 'z');
    EXPECT_AS_C("%-3c|", 'z');
}

TEST(Format, RealsAsC) {
    // Chosen for their edges: -0.0 must keep its sign, 1e300 needs hundreds of digits under "%f",
    // 1e-300 rounds to zeros there, and 0.1 shows its binary error at 17 digits.
    for (double d : {0.0, -0.0, 1.5, -2.25, 0.1, 1e300, 1e-300, 123456.789, 3.0}) {
        EXPECT_AS_C("%f", d);
        EXPECT_AS_C("%.2f", d);
        EXPECT_AS_C("%10.3f|", d);
        EXPECT_AS_C("%-10.1f|", d);
        // No decimals means rounding, with ties going to the even digit: 1.5 prints "+2". The #
        // flag on the next line keeps the point, so 3.0 prints "3.".
        EXPECT_AS_C("%+.0f", d);
        EXPECT_AS_C("%#.0f", d);
        EXPECT_AS_C("%g", d);
        EXPECT_AS_C("%.17g", d);
        EXPECT_AS_C("%G", d);
        EXPECT_AS_C("%e", d);
        EXPECT_AS_C("%.3E", d);
        EXPECT_AS_C("%a", d);
        EXPECT_AS_C("%012.4f", d);
    }
    // Infinity and NaN have no digits, and the letter's case decides the spelling: "inf" for "%f",
    // "-INF" for "%F".
    EXPECT_AS_C("%f", std::numeric_limits<double>::infinity());
    EXPECT_AS_C("%F", -std::numeric_limits<double>::infinity());
    EXPECT_AS_C("%g", std::nan(""));
    EXPECT_AS_C("%f", 2.5f);
}

TEST(Format, StringsAndPointersAsC) {
    EXPECT_AS_C("%s", "text");
    EXPECT_AS_C("[%8s]", "abc");
    EXPECT_AS_C("[%-8s]", "abc");
    // Precision caps the characters taken from the string, giving "ab". With width 6, as below,
    // that result is then padded to "    ab".
    EXPECT_AS_C("[%.2s]", "abcdef");
    EXPECT_AS_C("[%6.2s]", "abcdef");
    EXPECT_AS_C("%s", "");
    int x = 0;
    EXPECT_AS_C("%p", static_cast<const void*>(&x));
    EXPECT_AS_C("%20p|", static_cast<const void*>(&x));
    // The text for a null pointer is up to the C library, which is why it is compared with
    // snprintf and not with a fixed string.
    EXPECT_AS_C("%p", static_cast<const void*>(nullptr));
}
#pragma GCC diagnostic pop

TEST(Format, StarTakesWidthAndPrecisionFromArguments) {
    EXPECT_EQ(format("[%*d]", 5, 42), "[   42]");
    EXPECT_EQ(format("[%*d]", -5, 42), "[42   ]");  // a negative width left-justifies
    EXPECT_EQ(format("[%.*f]", 2, 3.14159), "[3.14]");
    EXPECT_EQ(format("[%.*f]", -1, 1.5), "[1.500000]");  // a negative precision is none
    // Arguments are taken in the order width, precision, value: 6, 2, then the text, which is cut
    // to "ab" and padded to 6.
    EXPECT_EQ(format("[%*.*s]", 6, 2, "abcdef"), "[    ab]");
    EXPECT_EQ(format("[%-*s|%s]", 4, "a", "b"), "[a   |b]");
}

TEST(Format, ObjectConversionPrintsDescriptions) {
    // Inside a container a string is quoted when its characters call for it: the hyphen in the
    // second name does, the dots in the first do not.
    Value ids(Array{"com.apple.iChat", "com.google.Chrome-helper"});
    EXPECT_EQ(format("adding %@ mCurrentAppIds now: %@", "com.apple.iChat", ids),
              "adding com.apple.iChat mCurrentAppIds now: (\n    com.apple.iChat,\n    \"com.google.Chrome-helper\"\n)");
    EXPECT_EQ(format("%@", Value("two words")), "two words");  // a string prints bare
    EXPECT_EQ(format("%@", std::string("std string")), "std string");
    EXPECT_EQ(format("%@/%@", Value(1.5), Value(true)), "1.5/1");
    EXPECT_EQ(format("%@", Value(Dictionary{{"Error", -343}})), "{\n    Error = -343;\n}");
    // An empty Value and a null C string (last check below) both print "(null)".
    EXPECT_EQ(format("%@", Value()), "(null)");
    EXPECT_EQ(format("%@ %@", 42, 0.1), "42 0.1");
    EXPECT_EQ(format("%s", Value(Array{1})), "(\n    1\n)");
    // Width applies to "%@" as well: 10 - 3 = 7 spaces.
    EXPECT_EQ(format("[%10@]", "abc"), "[       abc]");
    EXPECT_EQ(format("%@", static_cast<const char*>(nullptr)), "(null)");
}

TEST(Format, MismatchedArgumentsPrintConvertedValues) {
    EXPECT_EQ(format("%d", "42"), "42");
    EXPECT_EQ(format("%d", "not a number"), "0");
    EXPECT_EQ(format("%d", 3.9), "3");
    // A real beyond the 64-bit range is clamped to the nearest limit instead of being cast, which
    // would be undefined behaviour in C++.
    EXPECT_EQ(format("%d", -1e300), "-9223372036854775808");
    EXPECT_EQ(format("%d", Value(Array{})), "0");
    EXPECT_EQ(format("%d", Value("17")), "17");
    EXPECT_EQ(format("%d", 5000000000LL), "5000000000");  // no length modifier: the argument's own width
    EXPECT_EQ(format("%lld", 5), "5");
    // The argument's 64 bits are kept and read as signed, so all ones print as -1.
    EXPECT_EQ(format("%d", std::numeric_limits<std::uint64_t>::max()), "-1");
    EXPECT_EQ(format("%s", 5), "5");
    EXPECT_EQ(format("%s", 1.25), "1.25");
    EXPECT_EQ(format("%s", std::uint64_t(7)), "7");
    EXPECT_EQ(format("%f", 2), "2.000000");
    // The text is parsed to 2.25, which is exact in binary, so the tie rounds to the even digit:
    // 2.2.
    EXPECT_EQ(format("%.1f", "2.25"), "2.2");
    EXPECT_EQ(format("%g", Value(true)), "1");
    EXPECT_EQ(format("%c", "xyz"), "x");
    EXPECT_EQ(format("%c", 0x141), "A");  // C's %c prints the low byte
    EXPECT_EQ(format("%x", true), "1");
    enum class Code : std::int16_t { Failed = -343 };
    EXPECT_EQ(format("%d", Code::Failed), "-343");
    // The enum's underlying type has 16 bits. Sign extension to 32 gives fffffea9; without the
    // promotion it would be fea9.
    EXPECT_EQ(format("%x", Code::Failed), "fffffea9");  // promoted to int, as C does
}

TEST(Format, MissingExtraAndUnknownConversions) {
    // A directive without an argument prints nothing, while the text around it stays.
    EXPECT_EQ(format("a%db%sc"), "abc");
    EXPECT_EQ(format("%d and %d", 1), "1 and ");
    EXPECT_EQ(format("%d", 1, 2, 3), "1");
    EXPECT_EQ(format("100%%"), "100%");
    EXPECT_EQ(format("%5%|"), "%|");
    // Unknown letters are copied through as text, and so is %n, which in C would write through a
    // pointer.
    EXPECT_EQ(format("%k|%n|", 1, 2), "%k|%n|");
    EXPECT_EQ(format("ends with %"), "ends with %");
    // The text ends before any conversion letter, so flags, width, precision and length are all
    // printed back unchanged.
    EXPECT_EQ(format("ends with %-08.3l"), "ends with %-08.3l");
    EXPECT_EQ(format("no conversions"), "no conversions");
    EXPECT_EQ(format(""), "");
}

TEST(Format, OutsideTextIsOnlyEverAnArgument) {
    // A text that looks like a format prints as it is.
    std::string outside = "%s %n %d %@";
    EXPECT_EQ(format("%@", outside), outside);
    EXPECT_EQ(format("%s", outside.c_str()), outside);
    // (format(outside) does not compile: FormatString takes literals only.)
    static_assert(!std::is_constructible_v<FormatString, std::string>);
    // Together these make the build fail if FormatString ever gains a constructor that accepts
    // run-time text.
    static_assert(!std::is_constructible_v<FormatString, const char*>);
}

TEST(Format, EmbeddedNulAndLongOutput) {
    std::string withNul = format("a%cb", 0);
    // The length is passed explicitly because a plain C string would end at the NUL and compare as
    // "a".
    EXPECT_EQ(withNul, std::string("a\0b", 3));
    std::string wide = format("%300d|", 1);
    EXPECT_EQ(wide.size(), 301u);
    // Width 300 puts 299 spaces before the digit, so index 298 is the last space, 299 the digit
    // and 300 the bar.
    EXPECT_EQ(wide.substr(298), " 1|");
    std::string big(10000, 'x');
    EXPECT_EQ(format("<%s>", big), "<" + big + ">");
    // One digit, the point and 400 decimals make 402.
    EXPECT_EQ(format("%.400f", 1.0).size(), 402u);
}

TEST(Format, NumbersUseTheCLocaleWhateverTheProcessLocale) {
    testlocale::ScopedCommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why();
    EXPECT_EQ(format("%f %.2f %g %e", 1.5, 2.25, 0.5, 1.0), "1.500000 2.25 0.5 1.000000e+00");
    // The ' flag asks for the locale's digit grouping, and the C locale has none.
    EXPECT_EQ(format("%'d", 1234567), "1234567");
    EXPECT_EQ(format("%@", Value(Array{0.5})), "(\n    0.5\n)");
    // Parsing is covered too: under a comma locale strtod would stop at the point and return 2.
    EXPECT_EQ(Value(" 2.5").toReal(), 2.5);
    // The thread's own locale is left as it was.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 2.5);
    // The comma also proves that the locale really was in force during the checks above.
    EXPECT_STREQ(buf, "2,5");
}
