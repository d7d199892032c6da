// The settings window's placement and small handlers on fakes: keep-on-screen,
// the saved position, workspaces, the auto-hide items, help pages and the
// web-page opener, sheets and the forwarding to the panes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "SettingsWindowFixture.h"

namespace {

using ui::Rect;
using uitest::appWindow;
using uitest::SettingsWindowTest;

// ---- Keep on screen ----

// The screen is 1920 x 1080 with a 30-point top bar and a 40-point bottom
// panel: its usable part is {0, 30, 1920, 1010}. The window is 400 x 300.
struct OnScreenCase {
    // Also becomes the suffix of the generated test's name, so it must be unique in the table and
    // hold just letters and digits.
    const char* name;
    Rect frame;
    Rect expected;
};

// GoogleTest finds this by argument lookup and prints the case's name on failure instead of its
// raw bytes.
void PrintTo(const OnScreenCase& row, std::ostream* out) { *out << row.name; }

class KeepOnScreen : public SettingsWindowTest, public ::testing::WithParamInterface<OnScreenCase> {};

TEST_P(KeepOnScreen, MovesTheHiddenPartBackTowardTheUsableArea) {
    const OnScreenCase& row = GetParam();
    mWindow.windowFrame = row.frame;
    auto& window = make();
    window.makeSureWindowIsntMostlyOffscreen();
    EXPECT_EQ(mWindow.windowFrame, row.expected) << uitest::rectText(mWindow.windowFrame);
    // A row whose two frames are equal demands more than an equal result: no call to the window at
    // all, so setting the same frame again would fail.
    if (row.frame == row.expected) {
        EXPECT_TRUE(mCalls.empty()) << "a window mostly on screen is left alone";
    }
}

// Rectangles are x, y, width, height, with y growing downward. Sideways, 30 visible points are
// enough (-370 + 400) and 10 are not (-390 + 400). Vertically, 80 are enough (1040 - 960) and 50
// are not (1040 - 990). A window that moves comes fully inside: the right edge gives 1920 - 400 =
// 1520, the bottom 1040 - 300 = 740. The last row shows both axes corrected in one call.
INSTANTIATE_TEST_SUITE_P(
    Table, KeepOnScreen,
    ::testing::Values(OnScreenCase{"Inside", {500, 200, 400, 300}, {500, 200, 400, 300}},
                      OnScreenCase{"MostlyOffLeftButEnoughShows", {-370, 200, 400, 300}, {-370, 200, 400, 300}},
                      OnScreenCase{"OffLeft", {-390, 200, 400, 300}, {0, 200, 400, 300}},
                      OnScreenCase{"OffRight", {1910, 200, 400, 300}, {1520, 200, 400, 300}},
                      OnScreenCase{"OffTopUnderTheBar", {500, -250, 400, 300}, {500, 30, 400, 300}},
                      OnScreenCase{"OffBottom", {500, 1000, 400, 300}, {500, 740, 400, 300}},
                      // 50 points above the bottom panel, the rest behind it:
                      // the window comes up by what the panel hides and stays
                      // below the top bar.
                      OnScreenCase{"NearTheBottomPanel", {500, 990, 400, 300}, {500, 740, 400, 300}},
                      OnScreenCase{"BehindTheBottomPanelButEnoughShows", {500, 960, 400, 300}, {500, 960, 400, 300}},
                      OnScreenCase{"OffLeftAndBottom", {-390, 1000, 400, 300}, {0, 740, 400, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsWindowTest, KeepOnScreenUsesTheWindowsOwnScreen) {
    // A second screen to the right, its usable part below its own bar.
    mWindow.visibleFrame = Rect{1920, 25, 1280, 999};
    // The usable part ends at 25 + 999 = 1024, so 24 points of the window show and it rises to
    // 1024 - 300 = 724. Its x of 1930 lies within 1920 to 3200 and stays; measured against the
    // first screen it would have been moved.
    mWindow.windowFrame = {1930, 1000, 400, 300};
    auto& window = make();
    window.makeSureWindowIsntMostlyOffscreen();
    EXPECT_EQ(mWindow.windowFrame, (Rect{1930, 724, 400, 300}));

    // An empty visibleFrame stands for a window that is on no screen. The calls are cleared
    // because the move above has already recorded some.
    mWindow.visibleFrame.reset();
    mCalls.clear();
    window.makeSureWindowIsntMostlyOffscreen();
    EXPECT_TRUE(mCalls.empty()) << "on no screen there is nothing to move toward";
}

// ---- Saved position ----

TEST_F(SettingsWindowTest, PositionIsSavedAsTheTopLeftCornerAndSurvivesARelaunch) {
    // The fraction must survive in the stored text while the whole number is written without a
    // decimal point. The size is not stored.
    mWindow.windowFrame = {640.5, 120, 400, 300};
    make().saveWindowPosition();
    EXPECT_EQ(mDefaults->stringForKey(ui::kLastWindowPositionKey), "{640.5, 120}");
    EXPECT_EQ(mLog.count("in saveWindowPosition"), 1u);
    EXPECT_EQ(mLog.count("setting LastWindowPosition2 to {640.5, 120}"), 1u);

    // A new UserDefaults on the same domain stands in for the relaunch, so the position has to
    // come from what was stored and not from the old object's memory.
    mController.reset();
    mDefaults = std::make_unique<foundation::UserDefaults>(kDomain);
    // Moved away from the saved corner first, or a restore that did nothing would pass as well.
    // The size set here is what the restored frame keeps.
    mWindow.windowFrame = {0, 0, 400, 300};
    make().restoreWindowPosition();
    EXPECT_EQ(mWindow.windowFrame, (Rect{640.5, 120, 400, 300}));
    EXPECT_EQ(mLog.count("LastWindowPosition2 is {640.5, 120}"), 1u);
}

TEST_F(SettingsWindowTest, UnusableSavedPositionGivesTheDefaultCorner) {
    struct Row {
        const char* stored;  // null: absent
        const char* why;
    };
    // The absent row comes first, but each row sets up the key for itself, so their order does not
    // matter. The last two are well-formed points that fail because no display contains them.
    for (const Row& row : {Row{nullptr, "absent"}, Row{"not a point", "garbage"}, Row{"{2500, 400}", "off display"},
                           Row{"{-10, 400}", "left of every display"}}) {
        if (row.stored)
            mDefaults->setString(ui::kLastWindowPositionKey, row.stored);
        else
            mDefaults->removeObject(ui::kLastWindowPositionKey);
        // Neither the stored point nor the default corner, so the expected frame can only come
        // from the restore falling back to {100, 300}.
        mWindow.windowFrame = {700, 700, 400, 300};
        make().restoreWindowPosition();
        EXPECT_EQ(mWindow.windowFrame, (Rect{100, 300, 400, 300})) << row.why;
    }
    // The log gathers over all four rounds; the three with a stored text must not be logged as
    // null.
    EXPECT_EQ(mLog.count("LastWindowPosition2 is (null)"), 1u);
}

TEST_F(SettingsWindowTest, SavedPositionOnASecondDisplayIsKept) {
    // This display covers x from 1920 to 3200 and y from -200 to 824, so {2500, -100} lies on it.
    // A negative y is therefore no sign of a bad position, and x 2500 is refused above just for
    // want of this display.
    mWindow.displays.push_back({1920, -200, 1280, 1024});
    mDefaults->setString(ui::kLastWindowPositionKey, "{2500, -100}");
    make().restoreWindowPosition();
    EXPECT_EQ(mWindow.windowFrame, (Rect{2500, -100, 400, 300}));
}

// ---- Workspaces ----

TEST_F(SettingsWindowTest, WorkspaceChangeBringsTheWindowAlongWhileAClientIsInFront) {
    mHaveClients = true;
    mPids = {50};
    mWindows.windows = {appWindow(50, "meet", 2)};
    mWindows.workspace = 2;
    // Must be stored before make(), because the window reads the minimised state as it wakes up.
    mDefaults->setBool(ui::kMainWindowMinimizedKey, true);
    auto& window = make();
    // The workspace handler acts on a client known to be in front, so a full check has to come
    // first. Its calls are then cleared to leave those of the switch alone.
    window.checkActiveApp(false);
    ASSERT_TRUE(window.activeAppShowing());
    mCalls.clear();

    mWindows.switchWorkspace(3);

    EXPECT_EQ(mLog.count("spaceDidChange:"), 1u);
    // The log names workspace 2, where the client's window is, and not 3, the one just switched
    // to.
    EXPECT_EQ(mLog.count("setWindowSpaceToActiveAppsSpace window 77 going to space: 2"), 1u);
    EXPECT_EQ(mCalls, (uitest::Calls{"window.out", "window.front"}))
        << "auto-hide off: re-ordered even while minimised";
    EXPECT_TRUE(window.weWereMinimizedToStatusBar()) << "the minimised flag stays";
}

TEST_F(SettingsWindowTest, WorkspaceChangeLeavesAHiddenWindowAloneWithAutoHide) {
    setAutoHiding(true);
    mPids = {50};
    // No workspace is given for this window, so the handler has no client workspace to name and
    // falls back to the current one, 5.
    mWindows.windows = {appWindow(50, "meet")};
    mWindows.workspace = 4;
    auto& window = make();
    window.checkActiveApp(false);
    ASSERT_TRUE(window.activeAppShowing());
    mCalls.clear();

    mWindows.switchWorkspace(5);

    EXPECT_TRUE(mCalls.empty());
    EXPECT_EQ(mLog.count("setWindowSpaceToActiveAppsSpace window going to current space: 5"), 1u)
        << "a client window on every workspace: the current one is logged";

    // The same switch with the window visible: now it is taken out and brought to the front again,
    // so auto-hide spares hidden windows and no others.
    mWindow.visible = true;
    mWindows.switchWorkspace(6);
    EXPECT_EQ(mCalls, (uitest::Calls{"window.out", "window.front"}));
}

TEST_F(SettingsWindowTest, WorkspaceChangeWithoutAClientInFrontDoesNothing) {
    mPids = {50};
    mWindows.windows = {appWindow(60, "editor")};
    // No check has run, so no client is known to be in front: the switch is logged but moves
    // nothing.
    make();
    mWindows.switchWorkspace(2);
    EXPECT_TRUE(mCalls.empty());
    // A switch after the controller's end must not reach it. The count below covers both switches
    // and stays at the one from before.
    mController.reset();
    mWindows.switchWorkspace(3);
    EXPECT_EQ(mLog.count("spaceDidChange:"), 1u) << "the observer goes with the controller";
}

// ---- Automatic hiding ----

TEST_F(SettingsWindowTest, AutoHideItemTogglesTheSettingAndItsCheckMarks) {
    mHaveClients = true;
    mPids = {50};
    // Client 50 is connected, but the editor is in front, so turning auto-hide on has a reason to
    // hide the window.
    mWindows.windows = {appWindow(60, "editor")};
    mWindow.visible = true;
    auto& window = make();
    window.setupAutoHideMenu();
    EXPECT_EQ(mCorner.itemWithTag(ui::kAutoHideItemTag)->state, controller::MenuItemState::Off);

    window.autoHideMenu();

    EXPECT_TRUE(window.autoHiding());
    EXPECT_TRUE(mDefaults->boolForKey(ui::kAutoHidingKey));
    // The setting is shown in two menus, and each toggle must update both or their check marks
    // would disagree.
    EXPECT_EQ(mCorner.itemWithTag(ui::kAutoHideItemTag)->state, controller::MenuItemState::On);
    EXPECT_EQ(mStatusModel.itemWithTag(ui::kAutoHideItemTag)->state, controller::MenuItemState::On);
    EXPECT_FALSE(mWindow.visible) << "no client in front: the window hides at once";

    window.autoHideMenu();
    EXPECT_FALSE(window.autoHiding());
    EXPECT_EQ(mCorner.itemWithTag(ui::kAutoHideItemTag)->state, controller::MenuItemState::Off);
    EXPECT_EQ(mStatusModel.itemWithTag(ui::kAutoHideItemTag)->state, controller::MenuItemState::Off);
    // With auto-hide off again, a connected client is reason enough to show the window, whatever
    // application is in front.
    EXPECT_TRUE(mWindow.visible);
}

// ---- Help and web pages ----

class WebPages : public SettingsWindowTest {
protected:
    // Lays out a help folder with a plain page and one whose name needs escaping, a file beside
    // the folder, and a link inside it that points to that file.
    WebPages() {
        std::filesystem::create_directories(help() + "/en");
        std::ofstream(help() + "/en/index.html") << "<p>help</p>";
        std::ofstream(help() + "/en/start here.html") << "<p>help</p>";
        std::ofstream(mDir.path() + "/secret.txt") << "x";
        std::filesystem::create_symlink(mDir.path() + "/secret.txt", help() + "/link.txt");
    }
    std::string help() const { return mDir.path() + "/help"; }
};

TEST_F(WebPages, OnlyWebAddressesAndOurHelpFilesAreOpened) {
    auto& window = make();
    struct Row {
        std::string address;
        std::string opened;  // "": refused
    };
    const std::vector<Row> rows = {
        {"https://www.example.org/a?b=c", "https://www.example.org/a?b=c"},
        {"http://www.example.org/", "http://www.example.org/"},
        {"HTTPS://www.example.org/", "HTTPS://www.example.org/"},
        {help() + "/en/index.html", "file://" + help() + "/en/index.html"},
        {help() + "/en/start here.html", "file://" + help() + "/en/start%20here.html"},
        {help() + "/en/../en/index.html", "file://" + help() + "/en/index.html"},
        {help() + "/../secret.txt", ""},
        {help() + "/link.txt", ""},
        {help() + "/en", ""},
        {help() + "/en/missing.html", ""},
        {"/etc/passwd", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"ftp://www.example.org/", ""},
        {"httpfoo", ""},
        {"http://", ""},
        {"https:///etc/passwd", ""},
        {"http://a.example/ b", ""},
        {"http://a.example/\n--help", ""},
        {"-e x", ""},
        {"en/index.html", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        mOpened.clear();
        window.gotowebpage(row.address);
        if (row.opened.empty())
            EXPECT_TRUE(mOpened.empty()) << row.address << " opened as " << (mOpened.empty() ? "" : mOpened[0]);
        else
            EXPECT_EQ(mOpened, (std::vector<std::string>{row.opened})) << row.address;
    }
    EXPECT_EQ(mLog.countPrefix("gotowebpage: not opening /etc/passwd"), 1u);
}

TEST_F(WebPages, HelpClosesTheIntroWindowAndOpensTheEditionsPage) {
    struct Row {
        bool zandoro, fenno;
        const char* page;
    };
    // All four combinations of the two flags. When both are set the first one wins, so the order
    // in which they are asked matters.
    for (const Row& row : {Row{false, false, ui::kStandardHelpPage}, Row{true, false, ui::kZandoroHelpPage},
                           Row{false, true, ui::kFennoHelpPage}, Row{true, true, ui::kZandoroHelpPage}}) {
        mZandoro = row.zandoro;
        mFenno = row.fenno;
        mOpened.clear();
        mPosted.clear();
        make().help();
        EXPECT_EQ(mPosted, (std::vector<std::string>{"LumivoCloseIntroWindow"}));
        EXPECT_EQ(mOpened, (std::vector<std::string>{row.page}));
    }
    // help() opens its page as a web address, and rfind with position 0 is a plain test of how the
    // text begins.
    for (const char* page : {ui::kStandardHelpPage, ui::kZandoroHelpPage, ui::kFennoHelpPage})
        EXPECT_EQ(std::string(page).rfind("https://", 0), 0u) << page;
}

// ---- Sheets and forwarding ----

TEST_F(SettingsWindowTest, SheetsAppear22PointsLower) {
    auto& window = make();
    // Only y changes, 40 + 22 = 62; the height of 0 passes through untouched.
    EXPECT_EQ(window.willPositionSheet({10, 40, 300, 0}), (Rect{10, 62, 300, 0}));
    window.showInformationSheet("Aspect Ratio Forcing", "OK", "Refresh.");
    EXPECT_TRUE(mWindow.sheet);
    EXPECT_EQ(mWindow.sheetTitle, "Aspect Ratio Forcing");
    // The code given here is handed on to the window's endSheet, as the recorded call shows.
    window.sheetDidEnd(1);
    EXPECT_FALSE(mWindow.sheet);
    EXPECT_TRUE(called("window.endSheet 1"));
}

TEST_F(SettingsWindowTest, PaneAndMessageCallsReachThePanes) {
    auto& window = make();
    window.setMode(2);
    EXPECT_EQ(window.currentMode(), 2);
    window.rerunPaneSwitch();
    window.showErrorMessage();
    window.hideShowErrorMessage();
    window.startZoomSpinner();
    window.stopZoomSpinner();
    // Compared as a whole list, so each call must reach its pane or spinner once, in this order,
    // with nothing in between.
    EXPECT_EQ(mCalls, (uitest::Calls{"panes.setMode 2", "panes.rerun", "showErrorMessage", "hideShowErrorMessage",
                                     "spinner.start", "spinner.stop"}));
    window.setMessagePanel("No camera", true);
    EXPECT_EQ(mPanesView.message, "No camera");
    EXPECT_TRUE(mPanesView.popup);
    controller::Menu menu;
    window.addDebugItemsToMenu(menu);
    EXPECT_NE(menu.itemWithTag(3141), nullptr);
}

}  // namespace
