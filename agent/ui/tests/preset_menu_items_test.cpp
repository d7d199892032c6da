#include "ui/AppControllerPresets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UiFixture.h"

namespace {

using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;
using ui::PresetMenuItems;

class PresetMenuItemsTest : public uitest::UiTest {
protected:
    PresetMenuItems& items() {
        if (!mItems) {
            PresetMenuItems::Context c;
            c.defaults = mDefaults.get();
            c.forZandoro = [this] { return mZandoro; };
            c.forFenno = [this] { return mFenno; };
            c.cornerMenu = [this] { return &mCorner; };
            c.statusbarPopupMenu = [this] { return &mStatus; };
            c.remotePrefChanged = [this] { mRemoteChanges.push_back(mDefaults->boolForKey("UseRemote")); };
            c.debugLogMenuItem = [this] { ++mDebugToggles; };
            c.quit = [this] { ++mQuits; };
            c.minimised = [this] { return mMinimised; };
            mItems = std::make_unique<PresetMenuItems>(std::move(c));
        }
        return *mItems;
    }
    static std::vector<int> tags(const Menu& menu) {
        std::vector<int> t;
        for (const MenuItem& item : menu.items) t.push_back(item.separator ? -1 : item.tag);
        return t;
    }

    Menu mCorner;
    Menu mStatus;
    bool mZandoro = false;
    bool mFenno = false;
    bool mMinimised = false;
    std::vector<bool> mRemoteChanges;
    int mDebugToggles = 0;
    int mQuits = 0;
    std::unique_ptr<PresetMenuItems> mItems;
};

TEST_F(PresetMenuItemsTest, TheAboutTitleFollowsTheEditionZandoroFirst) {
    struct Case {
        bool zandoro, fenno;
        const char* title;
    };
    for (const Case c : {Case{false, false, "About Lumivo..."}, Case{true, false, "About Zandoro Studio..."},
                         Case{false, true, "About Fennora\u00ae..."}, Case{true, true, "About Zandoro Studio..."}}) {
        mZandoro = c.zandoro;
        mFenno = c.fenno;
        Menu menu;
        menu.addItem(MenuItem("Preferences", 1));
        menu.addItem(MenuItem("About Lumivo...", 852));
        items().fixAbout(menu);
        EXPECT_EQ(menu.items[1].title, c.title);
        EXPECT_EQ(menu.items[0].title, "Preferences");
    }
}

TEST_F(PresetMenuItemsTest, UseRemoteGoesInOnceAfterTheAutoHideItem) {
    mStatus.addItem(MenuItem("Show", 42422));
    mStatus.addItem(MenuItem("Auto-hide", 34241));
    mStatus.addItem(MenuItem("Quit", 9));
    for (int i = 0; i < 3; ++i) {
        items().addRemoteItemToMenu(mStatus);
        items().addRemoteItemToMenu(mCorner);
    }
    EXPECT_EQ(tags(mStatus), (std::vector<int>{42422, 34241, 7164, 9}));
    EXPECT_EQ(tags(mCorner), (std::vector<int>{7164})) << "at the top without an auto-hide item";
    EXPECT_EQ(mStatus.itemWithTag(7164)->title, "Use Remote");
    EXPECT_EQ(mStatus.itemWithTag(7164)->state, MenuItemState::Off);
}

TEST_F(PresetMenuItemsTest, UseRemoteFlipsTheDefaultAndMarksBothMenus) {
    mDefaults->setBool("UseRemote", true);
    items().addRemoteItemToMenu(mCorner);
    items().addRemoteItemToMenu(mStatus);
    EXPECT_EQ(mCorner.itemWithTag(7164)->state, MenuItemState::On);

    const MenuItem picked = *mStatus.itemWithTag(7164);
    picked.action(picked);
    EXPECT_FALSE(mDefaults->boolForKey("UseRemote"));
    EXPECT_EQ(mRemoteChanges, std::vector<bool>{false}) << "the remote follows the new value";
    EXPECT_EQ(mCorner.itemWithTag(7164)->state, MenuItemState::Off);
    EXPECT_EQ(mStatus.itemWithTag(7164)->state, MenuItemState::Off);

    items().changeUseRemoteMenu();
    EXPECT_TRUE(mDefaults->boolForKey("UseRemote"));
    EXPECT_EQ(mStatus.itemWithTag(7164)->state, MenuItemState::On);
}

TEST_F(PresetMenuItemsTest, TheDebugItemsGoAtTheEndOnce) {
    mDefaults->setBool("LogToFile", true);
    mCorner.addItem(MenuItem("Effects", 5));
    items().addDebugItemsToMenu(mCorner);
    items().addDebugItemsToMenu(mCorner);
    ASSERT_EQ(tags(mCorner), (std::vector<int>{5, -1, 3141, 0}));
    const MenuItem& debug = mCorner.items[2];
    EXPECT_EQ(debug.title, "Enable Debug Log");
    EXPECT_EQ(debug.state, MenuItemState::On);
    debug.action(debug);
    EXPECT_EQ(mDebugToggles, 1);
    const MenuItem& quit = mCorner.items[3];
    EXPECT_EQ(quit.title, "Quit Lumivo");
    quit.action(quit);
    EXPECT_EQ(mQuits, 1);

    mDefaults->setBool("LogToFile", false);
    items().addDebugItemsToMenu(mStatus);
    EXPECT_EQ(mStatus.itemWithTag(3141)->state, MenuItemState::Off);
}

TEST_F(PresetMenuItemsTest, TheShowHideItemSaysWhatItWillDo) {
    mStatus.addItem(MenuItem("Hide Lumivo", 42422));
    mCorner.addItem(MenuItem("Hide Lumivo", 42422));
    mMinimised = true;
    items().switchShowHideMenu();
    EXPECT_EQ(mStatus.itemWithTag(42422)->title, "Show Lumivo");
    EXPECT_EQ(mCorner.itemWithTag(42422)->title, "Hide Lumivo") << "only the status menu's item";
    mMinimised = false;
    items().switchShowHideMenu();
    EXPECT_EQ(mStatus.itemWithTag(42422)->title, "Hide Lumivo");
}

}  // namespace
