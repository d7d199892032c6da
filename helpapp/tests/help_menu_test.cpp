// The chat-application menu: its entries in order on both sides of the
// system version that renamed the chat application, the titles of the key
// table (with the key the menu leaves out) and the pictures of the items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/HelpMenu.h"

namespace help {
namespace {

// Only the chat entry differs between system versions, so a case carries just that entry's key and
// title; name becomes the suffix of the generated test's name.
struct MenuCase {
    const char* name;
    unsigned systemMinorVersion;
    const char* chatKey;
    const char* chatTitle;
};

class AppMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(AppMenu, ListsTheApplicationsInOrderWithTwoSeparators) {
    const MenuCase& c = GetParam();
    // A separator is an entry with the key "-" and an empty title; here they stand at positions 2
    // and 9.
    const std::vector<MenuEntry> expected = {
        {"nothing", "Choose an App"}, {"-", ""},
        {"facetime", "FaceTime"},     {c.chatKey, c.chatTitle},
        {"imovie", "iMovie"},         {"photobooth", "Photo Booth"},
        {"skype", "Skype"},           {"otherapp", "Other Apps"},
        {"-", ""},                    {"facebook", "Facebook Chat"},
        {"hangout", "Google+ Hangout"}, {"flash", "Other Websites"},
    };
    const std::vector<MenuEntry> entries = appMenuEntries(c.systemMinorVersion);
    // A wrong count has to end the test here: the loop below runs to the expected size and would
    // index past the end of a shorter menu.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].key, expected[i].key) << "position " << i + 1;
        EXPECT_EQ(entries[i].title, expected[i].title) << "position " << i + 1;
        EXPECT_EQ(entries[i].isSeparator(), std::string(expected[i].key) == "-") << "position " << i + 1;
    }
}

// Versions 7 and 8 are the two sides of the rename; 15 shows that the new name holds for later
// systems too, not for 8 alone.
INSTANTIATE_TEST_SUITE_P(SystemVersions, AppMenu,
                         ::testing::Values(MenuCase{"Lion", 7, "ichat", "iChat"},
                                           MenuCase{"MountainLion", 8, "messages", "Messages"},
                                           MenuCase{"Later", 15, "messages", "Messages"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppMenuKeys, TheTableKnowsYouTubeThoughTheMenuLeavesItOut) {
    EXPECT_EQ(titleForKey("youtube"), "YouTube");
    for (unsigned version : {7u, 8u})
        for (const MenuEntry& entry : appMenuEntries(version)) EXPECT_NE(entry.key, "youtube");
    EXPECT_EQ(titleForKey("nothing"), "Choose an App");
    // An unknown key and the separator's key both give no title at all, which is distinct from the
    // empty title a separator entry carries in the menu.
    EXPECT_EQ(titleForKey("nosuchapp"), std::nullopt);
    EXPECT_EQ(titleForKey("-"), std::nullopt);
}

TEST(AppMenuKeys, EachItemButTheFirstShowsThePictureNamedLikeItsKey) {
    EXPECT_EQ(pictureForKey("nothing"), std::nullopt);
    EXPECT_EQ(pictureForKey("-"), std::nullopt);
    for (const MenuEntry& entry : appMenuEntries(8)) {
        // Separators and the first entry have no picture, as checked above, so they would fail the
        // comparison below.
        if (entry.isSeparator() || entry.key == "nothing") continue;
        // The keys come from the menu itself, so an entry added there without a picture of the
        // same name fails here.
        EXPECT_EQ(pictureForKey(entry.key), entry.key);
    }
}

}  // namespace
}  // namespace help
