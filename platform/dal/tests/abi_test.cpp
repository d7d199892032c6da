// The plug-in ABI's layout and codes, pinned: a change here breaks every
// plug-in built against the previous header.
#include "dal/PlugInInterface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "AbiLayout.h"
#include "dal/FourCC.h"

extern "C" {
// Declared without bounds, so sizeof can't measure them here; the two counts below carry the
// lengths over from C.
extern const std::uint64_t kDalLayoutFromC[];
extern const std::uint64_t kDalCodesFromC[];
extern const std::uint64_t kDalLayoutCountFromC;
extern const std::uint64_t kDalCodesCountFromC;
extern const DalPlugInFactory kDalFactoryFromC;
}

namespace dal {
namespace {

struct Pinned {
    const char* what;
    std::uint64_t measured;
    std::uint64_t pinned;
};

// Makes one row per list entry, comma included. The C arrays expand the same lists, so index i
// means the same expression on both sides.
#define DAL_PINNED(expression, pinned) Pinned{#expression, std::uint64_t(expression), std::uint64_t(pinned)},
const Pinned kLayout[] = {DAL_ABI_LAYOUT(DAL_PINNED)};
const Pinned kCodes[] = {DAL_ABI_CODES(DAL_PINNED)};
#undef DAL_PINNED

// Has to return void for ASSERT_EQ to compile. That check comes first so that a shorter C array is
// never read past its end.
void expectPinned(const Pinned* rows, std::size_t count, const std::uint64_t* fromC, std::uint64_t countFromC) {
    ASSERT_EQ(countFromC, count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each side is compared with the pinned value, not with the other, so a failure tells
        // which compiler disagrees.
        EXPECT_EQ(rows[i].measured, rows[i].pinned) << rows[i].what << " in C++";
        EXPECT_EQ(fromC[i], rows[i].pinned) << rows[i].what << " in C";
    }
}

TEST(DalAbi, LayoutIsPinnedInCAndCxx) {
    expectPinned(kLayout, std::size(kLayout), kDalLayoutFromC, kDalLayoutCountFromC);
}

TEST(DalAbi, CodesArePinnedInCAndCxx) {
    expectPinned(kCodes, std::size(kCodes), kDalCodesFromC, kDalCodesCountFromC);
}

TEST(DalAbi, TypeAndInterfaceIdsArePinned) {
    EXPECT_STREQ(DAL_HARDWARE_PLUGIN_TYPE_ID, "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");
    EXPECT_STREQ(DAL_PLUGIN_INTERFACE_ID, "19AFAA35-0D83-4490-A708-16D43AAA461E");
    // A C plug-in's factory has the factory type.
    EXPECT_EQ(kDalFactoryFromC(nullptr, DAL_HARDWARE_PLUGIN_TYPE_ID), nullptr);
}

// 'w' is 0x77 and lands in the top byte. The static_assert also requires fourCC to work at compile
// time.
TEST(DalAbi, FourCCPutsTheFirstCharacterHighest) {
    static_assert(fourCC("who?") == 0x77686f3fu);
    EXPECT_EQ(fourCC("pft "), DalFourCC(kDalStreamPropertyFormatDescription));
    EXPECT_EQ(DAL_FOURCC('\xff', 0, 0, 1), 0xff000001u);  // no sign extension
}

TEST(DalAbi, CodeAndStatusTexts) {
    // The two texts differ on purpose: 0 is "no error" only as a status. "pft " is printable but
    // no known status, so it is quoted without an explanation. 0x7f414243 starts with a control
    // character, so it is shown as hex in one and decimal in the other.
    const struct {
        DalFourCC code;
        const char* fourCC;
        const char* status;
    } rows[] = {
        {0, "0x00000000", "no error"},
        {fourCC("who?"), "who?", "'who?' (unknown property)"},
        {fourCC("!siz"), "!siz", "'!siz' (wrong property data size)"},
        {fourCC("nope"), "nope", "'nope' (illegal operation)"},
        {fourCC("!obj"), "!obj", "'!obj' (no such object)"},
        {fourCC("!str"), "!str", "'!str' (no such stream)"},
        {fourCC("!hog"), "!hog", "'!hog' (the device refuses the change)"},
        {fourCC("what"), "what", "'what' (unspecified failure)"},
        {fourCC("pft "), "pft ", "'pft '"},
        {0x7f414243u, "0x7f414243", "2134983235"},
        {5, "0x00000005", "5"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(fourCCText(row.code), row.fourCC);
        EXPECT_EQ(statusText(row.code), row.status);
    }
}

}  // namespace
}  // namespace dal
