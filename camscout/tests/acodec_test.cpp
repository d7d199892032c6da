// The scout's record of a component and its text conversion.
#include "ACodec.h"

#include <gtest/gtest.h>

#include "ScoutText.h"

namespace camscout {
namespace {

using components::ComponentDescription;
using components::fourCharCode;

// Runs tables of inputs through ACodec::aCodec() and scoutText() and compares the exact results.
// The first table crosses missing, empty, default and real names with two makers, to pin down when
// the record is renamed; the second feeds well-formed, control and ill-formed bytes to the
// conversion. A trace carries each case's name into a failure, and since the checks are EXPECTs
// the remaining cases still run.
TEST(ACodec, NamesFollowTheConstructionRules) {
    const ComponentDescription macamKind{components::kVideoDigitizerType, fourCharCode("wcam"), fourCharCode("mk  ")};
    // Differs from macamKind in the last character of the maker code only, so a rule that compared
    // less than the whole code would rename these cases too.
    const ComponentDescription other{components::kVideoDigitizerType, fourCharCode("wcam"), fourCharCode("mk x")};
    const std::string empty, camera = "Camera", named = "Web Cam";
    struct Case {
        const char* name;
        ComponentDescription description;
        // A pointer, so that a missing name (null) and an empty one can be told apart.
        const std::string* componentName;
        std::string_view source;
        std::string expectedName, expectedSource;
    };
    const Case cases[] = {
        {"named", other, &named, "Input 1", "Web Cam", "Input 1"},
        {"no name handle", other, nullptr, "In", "Camera", "In"},
        {"empty name and source", other, &empty, "", "Camera", "Camera"},
        {"nameless driver of the old maker", macamKind, nullptr, "In", "Macam", "In"},
        {"\"Camera\" of the old maker", macamKind, &camera, "In", "Macam", "In"},
        {"named one of the old maker keeps its name", macamKind, &named, "In", "Web Cam", "In"},
        {"controls become blanks", other, &named, "a\tb\nc", "Web Cam", "a b c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto codec = ACodec::aCodec(c.description, c.componentName, c.source);
        EXPECT_EQ(codec->name(), c.expectedName);
        EXPECT_EQ(codec->sourcename(), c.expectedSource);
        // The codes must come through unchanged, also in the cases where the name is replaced.
        EXPECT_EQ(codec->type(), c.description.type);
        EXPECT_EQ(codec->subtype(), c.description.subtype);
        EXPECT_EQ(codec->manu(), c.description.manufacturer);
    }
    // An input name is at most 255 bytes.
    EXPECT_EQ(ACodec::aCodec(other, &named, std::string(300, 'x'))->sourcename(), std::string(255, 'x'));
}

TEST(ScoutText, ReplacesControlsAndIllFormedBytes) {
    // U+FFFD in UTF-8; one r in an expected text stands for one replaced sequence, not one byte.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        // Strings rather than char pointers, as one case holds a NUL and gives its length, 10,
        // explicitly.
        std::string bytes, expected;
    };
    // The number of replacements matters. E2 82 at the end is a valid start and gives one, but E0
    // 80 AF gives three: 80 is refused after E0, and then 80 and AF each stand alone. Some
    // literals are split because a hex escape would otherwise take in a following "b" or "c" as
    // another digit.
    const Case cases[] = {
        {"plain", "Cam 1", "Cam 1"},
        {"valid multibyte kept", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"tab, line break, return, NUL, DEL", std::string("a\tb\nc\rd\0e\x7f", 10), "a b c d e "},
        {"C1 control and line separator", "a\xc2\x85" "b\xe2\x80\xa8" "c", "a b c"},
        {"stray continuation byte", "a\x80z", "a" + r + "z"},
        {"bytes never in UTF-8", "\xff\xfe", r + r},
        {"lead without its continuation", "\xc3(", r + "("},
        {"truncated at the end", "x\xe2\x82", "x" + r},
        {"overlong slash", "\xc0\xaf", r + r},
        {"overlong three-byte form", "\xe0\x80\xaf", r + r + r},
        {"surrogate", "\xed\xa0\x80", r + r + r},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scoutText(c.bytes), c.expected);
    }
}

}  // namespace
}  // namespace camscout
