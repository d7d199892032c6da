// Property-list codecs: round trips of every type in both formats, and
// malformed, truncated, hostile and deeply nested input giving errors.
#include "foundation/Plist.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

#include "TestLocale.h"

#include "TestDates.h"

using namespace foundation;

namespace {

using foundation::test::utc;

// Holds each byte value once, in rising order, so a codec that mistreats NUL, markup characters or
// bytes with the high bit set changes the result. The length matters too: 256 is 85 * 3 + 1, so
// the base64 text of the XML form has to end in "==" padding.
Data allBytes() {
    Data d;
    // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i) d.push_back(std::uint8_t(i));
    return d;
}

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// Encodes and decodes again, recording a failure at whichever step breaks. The checks are EXPECT
// because ASSERT returns without a value and so cannot be used in a function that returns one.
// After a failure the result is a null Value, which differs from the values the tests pass in, so
// the caller's comparison fails as well.
Value roundTrip(const Value& v, plist::Format format) {
    Result<Data> encoded = plist::encode(v, format);
    EXPECT_TRUE(encoded.ok()) << (encoded.ok() ? "" : encoded.message());
    if (!encoded) return Value();
    Result<Value> decoded = plist::decode(std::span<const std::uint8_t>(*encoded));
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.message());
    return decoded ? *decoded : Value();
}

// A binary property list built by hand from object bytes, for inputs that
// no writer would produce.
Data binaryList(const std::vector<Data>& objects, unsigned refSize = 1, std::uint64_t top = 0,
                unsigned offsetSize = 4) {
    // The layout is the 8-byte magic, the object bytes, the offset table and a 32-byte trailer.
    // The refSize argument is only declared in the trailer; the objects arrive already encoded, so
    // references inside them must have been written with the same width, as arrayOf(refs, 4) goes
    // with binaryList(objects, 4).
    Data out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Data& o : objects) {
        // Offsets count from the start of the list, magic included, so the first object is at 8.
        // The position has to be taken before the object's bytes are appended.
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    // Taken before the table is written, because put() makes out longer and the trailer must hold
    // the table's start.
    std::uint64_t table = out.size();
    // Writes the low size bytes of v with the highest first: put(0x0102, 2) appends 01 02. The
    // counter is signed so that it can fall below zero and end the loop.
    auto put = [&](std::uint64_t v, unsigned size) {
        for (int i = int(size) - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    for (std::uint64_t o : offsets) put(o, offsetSize);
    // The trailer begins here. After six zero bytes the offset width is at index 6 and the
    // reference width at index 7, then three 8-byte numbers follow: 6 + 1 + 1 + 24 = 32 bytes.
    // Tests that damage the trailer count on these positions.
    for (int i = 0; i < 6; ++i) out.push_back(0);
    out.push_back(std::uint8_t(offsetSize));
    out.push_back(std::uint8_t(refSize));
    put(objects.size(), 8);
    put(top, 8);
    put(table, 8);
    (void)refSize;
    return out;
}

// Encodes one object reference, highest byte first: ref(5, 1) is 05 and ref(5, 4) is 00 00 00 05.
Data ref(std::uint64_t index, unsigned size) {
    Data out;
    for (int i = int(size) - 1; i >= 0; --i) out.push_back(std::uint8_t(index >> (8 * i)));
    return out;
}

Data arrayOf(std::initializer_list<std::uint64_t> refs, unsigned refSize = 1) {
    // The marker keeps the count in its low four bits, so arrayOf({5}) gives a1 05. This works for
    // up to 14 references, since a low half of 0xf announces a separate length object, which this
    // helper does not write.
    Data out = {std::uint8_t(0xa0 | refs.size())};
    for (auto r : refs) {
        Data b = ref(r, refSize);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The valid document that several tests start from. It combines nested dictionaries, mixed
// numbers, the smallest 64-bit integer, empty containers, markup characters and text with a
// four-byte UTF-8 character, which takes two units in UTF-16. It must hold no null, because
// encode() refuses one.
Value richValue() {
    return Value(Dictionary{
        {"Globals", Dictionary{{"SelectedCam", "0x1a11000005ac8510"},
                               {"SelectedSluiceSource", Dictionary{{"Name", "LumivoAgent"}, {"App Name", "Lumivo"}}}}},
        {"numbers", Array{0, 1, -1, 42.5, true, false, std::numeric_limits<std::int64_t>::min()}},
        {"text", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 <&>"},
        {"blob", Data{0, 1, 2, 0xfe, 0xff}},
        {"when", utc(2013, 5, 1, 14, 3, 7)},
        {"empty", Array{}},
        {"none", Dictionary{}},
    });
}

}  // namespace

// The parameter is the format, so each TEST_P body below runs once for XML and once for binary and
// has to hold for both.
class PlistRoundTrip : public ::testing::TestWithParam<plist::Format> {};

TEST_P(PlistRoundTrip, EveryScalarType) {
    // Many cases sit just past a limit: 255 does not fit a signed byte, -129 is one below the
    // smallest, and -(2^31) - 1 is one below the 32-bit range. 4.9e-324 is the smallest positive
    // double, and 1.0 / 3.0 needs all its digits in text. The "\r\n" string matters for XML, where
    // a reader that normalises line ends would lose a bare carriage return. The dates lie on both
    // sides of 1970 and 2001.
    const Value cases[] = {
        Value(true),
        Value(false),
        Value(0),
        Value(1),
        Value(-1),
        Value(255),
        Value(-129),
        Value(std::int64_t(1) << 32),
        Value(-(std::int64_t(1) << 31) - 1),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(0.1),
        Value(-1.5e300),
        Value(4.9e-324),
        Value(1.0 / 3.0),
        Value(std::numeric_limits<double>::infinity()),
        Value(-std::numeric_limits<double>::infinity()),
        Value(""),
        Value("plain"),
        Value("markup <key>&amp;</key> \"quoted\" 'single' ]]>"),
        Value("  leading and trailing blanks  "),
        Value("line\nbreaks\r\nand\ttabs"),
        Value("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"),
        Value(Data{}),
        Value(allBytes()),
        Value(utc(2013, 5, 1, 14, 3, 7)),
        Value(utc(1999, 12, 31, 23, 59, 58)),
        Value(utc(1950, 6, 1, 12, 0, 0)),
        Value(utc(2068, 1, 1, 0, 0, 0)),
    };
    for (const Value& v : cases) {
        // In a collection and at the top level.
        EXPECT_EQ(roundTrip(Value(Array{v}), GetParam()), Value(Array{v})) << v.description();
        EXPECT_EQ(roundTrip(v, GetParam()), v) << v.description();
    }
}

TEST_P(PlistRoundTrip, NotANumberStaysNotANumber) {
    // NaN is unequal to itself as a double, so it is kept out of the scalar table, which compares
    // with EXPECT_EQ, and checked by type and isnan() instead.
    Value back = roundTrip(Value(Array{std::nan("")}), GetParam());
    // Fatal, because the next line dereferences the real and needs it to be there.
    ASSERT_TRUE(back.at(0).isReal());
    EXPECT_TRUE(std::isnan(*back.at(0).getReal()));
}

TEST_P(PlistRoundTrip, NestedCollections) {
    Value v = richValue();
    EXPECT_EQ(roundTrip(v, GetParam()), v);
    Value deep = Value(1);
    // Even steps wrap the value in a dictionary and odd ones in an array: {"k": 1}, then [{"k":
    // 1}, 1], and so on. The hundred levels stay well below the limit of 512. Both branches are
    // made a Value so that the conditional has one type.
    for (int i = 0; i < 100; ++i) deep = Value(i % 2 ? Value(Array{deep, i}) : Value(Dictionary{{"k", deep}}));
    EXPECT_EQ(roundTrip(deep, GetParam()), deep);
}

TEST_P(PlistRoundTrip, NegativeIntegersKeepTheirSign) {
    // Guards against narrowing a negative number to fewer bytes than are read back as signed: a -1
    // stored as the single byte 0xff and read as unsigned would return as 255.
    Value back = roundTrip(Value(Array{-1, -2, std::numeric_limits<std::int64_t>::min()}), GetParam());
    EXPECT_EQ(back.at(0).getInteger(), -1);
    EXPECT_EQ(back.at(1).getInteger(), -2);
    EXPECT_EQ(back.at(2).getInteger(), std::numeric_limits<std::int64_t>::min());
}

// Lists of 64 KiB to 16 MiB get 3-byte offsets in the binary form.
TEST_P(PlistRoundTrip, ListsOfEverySizeClassRoundTrip) {
    // The number is the length of the blob; the items come on top, one for each ten bytes. With
    // 70000 the blob alone passes 65536, so two-byte offsets no longer reach the whole list, and
    // its 7000 items are more objects than one-byte references can number.
    for (std::size_t bytes : {std::size_t(100), std::size_t(70000), std::size_t(300000)}) {
        Array items;
        for (std::size_t i = 0; i < bytes / 10; ++i) items.emplace_back("item" + std::to_string(i));
        Value v = Value(Dictionary{{"items", Value(items)}, {"blob", Value(Data(bytes, 0x5a))}});
        EXPECT_EQ(roundTrip(v, GetParam()), v) << bytes << " bytes";
    }
}

// The lambda supplies the suffix of each test's name. Names must be unique and made of letters,
// digits or underscores, so another format needs its own word here.
INSTANTIATE_TEST_SUITE_P(BothFormats, PlistRoundTrip, ::testing::Values(plist::Format::Xml, plist::Format::Binary),
                         [](const auto& info) { return info.param == plist::Format::Xml ? "Xml" : "Binary"; });

TEST(PlistDates, BinaryKeepsMicrosecondsXmlKeepsWholeSeconds) {
    // The fractions .25, .5 and .75 are exact in binary floating point, so the binary dates can be
    // compared for equality without a tolerance.
    const Date dates[] = {
        utc(2013, 5, 1, 14, 3, 7, 250000),
        utc(2000, 12, 31, 23, 59, 55, 750000),  // before the epoch of the format
        utc(1969, 12, 31, 23, 59, 59, 500000),  // before 1970
    };
    for (const Date& d : dates) {
        Value binary = roundTrip(Value(Array{d}), plist::Format::Binary);
        EXPECT_EQ(binary.at(0), Value(d)) << Value(d).description();
        // Whole seconds, rounded down (not towards the epoch).
        Date floored = std::chrono::floor<std::chrono::seconds>(d);
        // Rounding down differs from cutting off the fraction for dates before the epoch.
        // 23:59:55.75 on the last day of 2000 is -4.25 s from 2001, which floors to -5 s, or
        // 23:59:55; cutting would give -4 s, or 23:59:56.
        Value xml = roundTrip(Value(Array{d}), plist::Format::Xml);
        EXPECT_EQ(xml.at(0), Value(floored)) << Value(d).description();
    }
}

TEST(PlistXml, WritesTheStandardForm) {
    Result<Data> xml = plist::encode(Value(Dictionary{{"n", -1}, {"s", "a<b"}}), plist::Format::Xml);
    ASSERT_TRUE(xml.ok()) << xml.message();
    std::string s = text(*xml);
    // rfind with position 0 can match only at the very start, so this is a prefix test: nothing
    // may come before the XML declaration. The checks after it search anywhere, which leaves
    // indentation and line breaks free to change.
    EXPECT_EQ(s.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << s;
    EXPECT_NE(s.find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""), std::string::npos) << s;
    EXPECT_NE(s.find("<integer>-1</integer>"), std::string::npos) << s;
    EXPECT_NE(s.find("<string>a&lt;b</string>"), std::string::npos) << s;
}

TEST(PlistXml, ReadsHandWrittenLists) {
    // Input that encode() need not produce: no XML declaration, no version attribute, a byte-order
    // mark and blanks in front, line breaks behind. AAEC/w== is base64 for 00 01 02 ff. The
    // character references are decimal 233, which is c3 a9 in UTF-8, and hexadecimal 65E5, which
    // is e6 97 a5.
    struct Case {
        const char* text;
        Value expected;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>a</key><integer>-5</integer>"
         "<key>b</key><true/><key>c</key><real>2.5</real></dict></plist>",
         Value(Dictionary{{"a", -5}, {"b", true}, {"c", 2.5}})},
        {"\xef\xbb\xbf  \n<plist version=\"1.0\"><string>after a byte-order mark</string></plist>\n\n",
         Value("after a byte-order mark")},
        {"<plist><data>AAEC/w==</data></plist>", Value(Data{0, 1, 2, 0xff})},
        {"<plist><date>2013-05-01T14:03:07Z</date></plist>", Value(utc(2013, 5, 1, 14, 3, 7))},
        {"<plist><string>&#233;&#x65E5;&lt;</string></plist>", Value("\xc3\xa9\xe6\x97\xa5<")},
        {"<plist><integer>9223372036854775807</integer></plist>", Value(std::numeric_limits<std::int64_t>::max())},
        {"<plist><array><dict/><array/></array></plist>", Value(Array{Dictionary{}, Array{}})},
    };
    for (const auto& c : cases) {
        Result<Value> v = plist::decode(std::string_view(c.text));
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.message();
        EXPECT_EQ(*v, c.expected) << c.text;
    }
}

TEST(PlistDecode, UidsBecomeTheirDictionaryForm) {
    // 0x80 marks a UID of one byte and 0x07 is its value. The list is a temporary that lives until
    // the end of this statement, long enough for decode() to read it through the span.
    Result<Value> v = plist::decode(std::span<const std::uint8_t>(binaryList({{0x80, 0x07}})));
    ASSERT_TRUE(v.ok()) << v.message();
    EXPECT_EQ(*v, Value(Dictionary{{"CF$UID", 7}}));
}

TEST(PlistDecode, MalformedInputIsAnErrorWithAMessage) {
    // Marker 0x14 announces an integer of 2^4 = 16 bytes. The upper eight are zero and the lower
    // eight all ones, which is 2^64 - 1 and so too large for a signed 64-bit value. The XML case
    // further down writes the same number in decimal.
    Data sixteenByteInteger = {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // inMessage is only a part of the expected text, so wording around it may change. In the
    // binary cases the lengths go beyond the data: 0x5f 0x10 0xff claims 255 characters and 0xaf
    // 0x11 0xff 0xff claims 65535 elements. arrayOf({0}) is object 0 referring to itself, which
    // has to end at the depth limit.
    struct Case {
        const char* name;
        Data bytes;
        const char* inMessage;
    } cases[] = {
        {"empty", {}, "empty"},
        {"text", Data{'h', 'e', 'l', 'l', 'o'}, "not a property list"},
        {"only blanks", Data{' ', '\n', '\t'}, "not a property list"},
        {"binary magic only", Data{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, "truncated"},
        {"unknown binary version", Data{'b', 'p', 'l', 'i', 's', 't', '1', '7', 0, 0}, "version"},
        {"unknown object type", binaryList({{0x70}}), "unknown object type 0x70"},
        {"reference past the last object", binaryList({arrayOf({5})}), "refers to object 5"},
        {"offset outside the objects", [] {
             Data d = binaryList({{0x09}});
             // The table ends where the 32-byte trailer begins, so this is the lowest byte of the
             // four-byte offset. It turns 8 into 240, while the whole list is 45 bytes long.
             d[d.size() - 32 - 1] = 0xf0;  // the one offset
             return d;
         }(), "outside the object area"},
        {"string longer than the file", binaryList({{0x5f, 0x10, 0xff}}), "truncated"},
        {"array longer than the file", binaryList({{0xaf, 0x11, 0xff, 0xff}}), "truncated"},
        {"corrupt trailer sizes", [] {
             Data d = binaryList({{0x09}});
             // Index 6 of the trailer is the offset width that binaryList() wrote as 4.
             d[d.size() - 32 + 6] = 9;  // offsets are 1 to 8 bytes wide
             return d;
         }(), "trailer"},
        {"top object past the end", binaryList({{0x09}}, 1, 4), "trailer"},
        {"array that contains itself", binaryList({arrayOf({0})}), "deeper than 512"},
        {"integer above the signed range", binaryList({sixteenByteInteger}), "does not fit"},
        {"XML integer above the signed range",
         [] {
             std::string s = "<plist><integer>18446744073709551615</integer></plist>";
             return Data(s.begin(), s.end());
         }(),
         "does not fit"},
        {"XML unknown element", [] {
             std::string s = "<plist><thing>1</thing></plist>";
             return Data(s.begin(), s.end());
         }(), "malformed XML"},
        {"XML without closing plist", [] {
             // The array is closed properly, so the missing end tag of the plist is the only thing
             // wrong, and the message must name it.
             std::string s = "<plist><array><integer>1</integer></array>";
             return Data(s.begin(), s.end());
         }(), "</plist>"},
    };
    for (const auto& c : cases) {
        Result<Value> v = plist::decode(std::span<const std::uint8_t>(c.bytes));
        ASSERT_FALSE(v.ok()) << c.name;
        EXPECT_NE(v.message().find(c.inMessage), std::string::npos) << c.name << ": " << v.message();
    }
}

TEST(PlistDecode, EveryTruncationOfAValidListIsAnError) {
    for (plist::Format format : {plist::Format::Xml, plist::Format::Binary}) {
        Result<Data> full = plist::encode(richValue(), format);
        ASSERT_TRUE(full.ok());
        // Starts at 0, so the empty prefix is included, and stops before the full size, which is
        // no truncation. A cut binary list also loses the end of its trailer, so its last 32 bytes
        // no longer line up with the fields.
        for (std::size_t n = 0; n < full->size(); ++n) {
            std::span<const std::uint8_t> prefix(full->data(), n);
            Result<Value> v = plist::decode(prefix);
            // Only cutting the final line break leaves a whole document.
            std::string cut(prefix.begin(), prefix.end());
            // A prefix that ends with the closing tag lacks only white space. It must then decode
            // to the full value, so the exception is itself checked and does not just excuse a
            // success.
            bool whole = format == plist::Format::Xml && cut.ends_with("</plist>");
            if (whole) {
                ASSERT_TRUE(v.ok()) << v.message();
                EXPECT_EQ(*v, richValue());
            } else {
                EXPECT_FALSE(v.ok()) << "prefix of " << n << " of " << full->size() << " bytes decoded";
            }
        }
    }
}

TEST(PlistDecode, DeepNestingIsRefusedWithoutOverflowingTheStack) {
    // 513 is the first depth past the limit and shows where it lies. The large depths would
    // exhaust the stack of a decoder that recursed before checking.
    for (int depth : {513, 100000, 1000000}) {
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
        for (int i = 0; i < depth; ++i) xml += "<array>";
        for (int i = 0; i < depth; ++i) xml += "</array>";
        xml += "</plist>";
        Result<Value> v = plist::decode(std::string_view(xml));
        ASSERT_FALSE(v.ok()) << depth;
        EXPECT_NE(v.message().find("deeper than 512"), std::string::npos) << v.message();

        std::vector<Data> objects;
        // Object i holds only object i + 1, and the empty array added after the loop is the
        // innermost, which makes depth arrays in all. References are four bytes wide because the
        // indexes soon exceed 255; binaryList() is told the same width.
        for (int i = 0; i + 1 < depth; ++i) objects.push_back(arrayOf({std::uint64_t(i + 1)}, 4));
        objects.push_back(arrayOf({}, 4));
        Result<Value> b = plist::decode(std::span<const std::uint8_t>(binaryList(objects, 4)));
        ASSERT_FALSE(b.ok()) << depth;
        EXPECT_NE(b.message().find("deeper than 512"), std::string::npos) << b.message();
    }
    // Unclosed nesting is refused as well, truncated or not.
    std::string open = "<plist>" + std::string(200000, '<');
    EXPECT_FALSE(plist::decode(std::string_view(open)).ok());
}

TEST(PlistDecode, NestingUpToTheLimitIsAccepted) {
    std::string xml = "<plist>";
    // 511 arrays around one integer make 512 nested values, the number the error messages name.
    // Together with the refusal at 513 this holds the limit in place from both sides.
    for (int i = 0; i < 511; ++i) xml += "<array>";
    xml += "<integer>7</integer>";
    for (int i = 0; i < 511; ++i) xml += "</array>";
    xml += "</plist>";
    Result<Value> v = plist::decode(std::string_view(xml));
    ASSERT_TRUE(v.ok()) << v.message();
    const Value* p = &*v;
    // Goes down one array per step until it reaches the integer, which shows that no level was
    // dropped or added.
    for (int i = 0; i < 511; ++i) p = &p->at(0);
    EXPECT_EQ(*p, Value(7));
}

TEST(PlistDecode, SharedReferencesThatExpandHugelyAreRefused) {
    // Object i is an array holding object i+1 twice: 40 objects describe
    // 2^40 values once every reference is expanded.
    std::vector<Data> objects;
    // Each array takes three bytes, so the whole list is only 325 bytes long and a limit on input
    // size would not stop it. The last array refers to object 40, the scalar added after the loop.
    for (int i = 0; i < 40; ++i) objects.push_back(arrayOf({std::uint64_t(i + 1), std::uint64_t(i + 1)}));
    objects.push_back({0x09});
    Result<Value> v = plist::decode(std::span<const std::uint8_t>(binaryList(objects)));
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.message().find("expands to more than"), std::string::npos) << v.message();

    // Modest sharing, as writers that unique their strings produce, is fine.
    Result<Value> shared = plist::decode(std::span<const std::uint8_t>(binaryList({arrayOf({1, 1, 1}), {0x51, 'x'}})));
    // The single string at index 1 is referenced three times and must appear three times in the
    // result, so sharing by itself is no error.
    ASSERT_TRUE(shared.ok()) << shared.message();
    EXPECT_EQ(*shared, Value(Array{"x", "x", "x"}));
}

// Robustness: mutations of valid lists and random bytes never crash; each
// decode gives a value or an error.
TEST(PlistDecode, MutatedAndRandomInputNeverCrashes) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing run
    // can be repeated exactly.
    std::mt19937 random(20130501);
    std::size_t errors = 0, values = 0;
    auto feed = [&](const Data& d) {
        Result<Value> v = plist::decode(std::span<const std::uint8_t>(d));
        (v.ok() ? values : errors)++;
    };
    for (plist::Format format : {plist::Format::Xml, plist::Format::Binary}) {
        Result<Data> valid = plist::encode(richValue(), format);
        ASSERT_TRUE(valid.ok());
        // Every byte replaced by a few telling values.
        for (std::size_t i = 0; i < valid->size(); ++i) {
            // 0xaf and 0xdf are the array and dictionary markers whose length follows separately,
            // so they make later bytes be read as a count. The three characters break or create
            // tags in the XML form.
            for (int b : {0x00, 0xff, 0x0f, 0xaf, 0xdf, int('<'), int('>'), int('/')}) {
                // Each trial starts from the valid bytes again, so exactly one position is changed
                // at a time.
                Data d = *valid;
                d[i] = std::uint8_t(b);
                feed(d);
            }
        }
        // Random multi-byte damage.
        for (int round = 0; round < 2000; ++round) {
            Data d = *valid;
            int edits = 1 + int(random() % 8);
            // The right side of an assignment is evaluated first since C++17, so the order of the
            // two draws is fixed and the sequence stays repeatable. Positions may coincide, which
            // makes eight edits an upper bound.
            for (int e = 0; e < edits; ++e) d[random() % d.size()] = std::uint8_t(random());
            feed(d);
        }
    }
    // Random bodies behind the binary magic, with random trailers.
    for (int round = 0; round < 5000; ++round) {
        Data d = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        // Gives 40 to 239 bytes, so there is room for a 32-byte trailer and decoding gets past the
        // length check.
        std::size_t n = 40 + random() % 200;
        for (std::size_t i = 0; i < n; ++i) d.push_back(std::uint8_t(random()));
        feed(d);
    }
    // Both outcomes must occur, else the test would prove little: only errors would mean that no
    // damaged input got as far as a complete decode.
    EXPECT_GT(errors, 0u);
    EXPECT_GT(values, 0u);
}

TEST(PlistEncode, RefusesWhatAPropertyListCannotHold) {
    // The messages must lead to the bad value: Globals.SelectedCam is a path of keys, and [1][0]
    // is the first element of the second one. Strings with a NUL are built with an explicit
    // length, since a plain literal would end at the NUL and the case would test "a" instead.
    struct Case {
        const char* name;
        Value value;
        const char* inMessage;
    } cases[] = {
        {"null at the top", Value(), "null value at the top level"},
        {"null inside", Value(Dictionary{{"Globals", Dictionary{{"SelectedCam", Value()}}}}),
         "null value at Globals.SelectedCam"},
        {"null in an array", Value(Array{1, Array{Value()}}), "at [1][0]"},
        {"NUL in a string", Value(std::string("a\0b", 3)), "NUL"},
        {"NUL in a key", Value(Dictionary{{std::string("k\0", 2), 1}}), "NUL"},
        {"invalid UTF-8", Value("\xff\xfe"), "UTF-8"},
        {"date after 2069", Value(utc(2100, 1, 1, 0, 0, 0)), "date outside"},
        {"date before 1932", Value(utc(1930, 1, 1, 0, 0, 0)), "date outside"},
    };
    for (plist::Format format : {plist::Format::Xml, plist::Format::Binary}) {
        for (const auto& c : cases) {
            Result<Data> d = plist::encode(c.value, format);
            ASSERT_FALSE(d.ok()) << c.name;
            EXPECT_NE(d.message().find(c.inMessage), std::string::npos) << c.name << ": " << d.message();
        }
    }
}

TEST(PlistEncode, RefusesValuesNestedTooDeeply) {
    Value deep(1);
    // Ends with 600 arrays around the integer. The encoder has to keep the decoder's limit, or it
    // could write lists that cannot be read back.
    for (int i = 0; i < 600; ++i) deep = Value(Array{deep});
    for (plist::Format format : {plist::Format::Xml, plist::Format::Binary}) {
        Result<Data> d = plist::encode(deep, format);
        ASSERT_FALSE(d.ok());
        EXPECT_NE(d.message().find("deeper than 512"), std::string::npos) << d.message();
    }
}

TEST(PlistFile, ReadsAFileAndNamesItInErrors) {
    std::string dir = ::testing::TempDir();
    std::string good = dir + "/plist_test_good.plist";
    std::string bad = dir + "/plist_test_bad.plist";
    Result<Data> encoded = plist::encode(richValue(), plist::Format::Binary);
    ASSERT_TRUE(encoded.ok());
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // readFile() opens the path. Binary mode and an explicit length keep the bytes unchanged, NULs
    // included.
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(encoded->data()), std::streamsize(encoded->size()));
    std::ofstream(bad) << "not a list";

    Result<Value> v = plist::readFile(good);
    ASSERT_TRUE(v.ok()) << v.message();
    EXPECT_EQ(*v, richValue());

    Result<Value> b = plist::readFile(bad);
    ASSERT_FALSE(b.ok());
    // The message must start with the full path, followed by the same text that decode() gives for
    // such bytes.
    EXPECT_EQ(b.message().rfind(bad + ": not a property list", 0), 0u) << b.message();

    Result<Value> missing = plist::readFile(dir + "/plist_test_missing.plist");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.message().find("plist_test_missing.plist: No such file or directory"), std::string::npos)
        << missing.message();
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

TEST(PlistLocale, RealsUseTheCLocaleWhateverTheProcessLocale) {
    // While this object lives, the process uses a locale with a decimal comma, in which
    // locale-dependent printing would write 2,5 and parsing would stop at the point. Both the
    // encode and the decode below run under it. Without such a locale on the machine the test is
    // skipped with the reason.
    testlocale::ScopedCommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why();
    Result<Data> xml = plist::encode(Value(Array{2.5}), plist::Format::Xml);
    ASSERT_TRUE(xml.ok());
    EXPECT_NE(text(*xml).find("<real>2.5</real>"), std::string::npos) << text(*xml);
    Result<Value> back = plist::decode(std::span<const std::uint8_t>(*xml));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Value(Array{2.5}));
}
