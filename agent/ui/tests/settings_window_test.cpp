// The settings window's show/hide behaviour on fakes: the frontmost-client
// test, the show/hide rule, minimising and opening.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "SettingsWindowFixture.h"

namespace {

using uitest::appWindow;
using uitest::kOurPid;
using uitest::panelWindow;
using uitest::SettingsWindowTest;

// ---- The frontmost client ----

struct FrontCase {
    const char* name;
    // Listed from front to back; the first window that qualifies decides the answer.
    std::vector<sys::WindowInfo> windows;
    std::vector<std::int32_t> clients;
    std::vector<std::string> pluginHostApps;  // applications whose plug-in host is a client
    // When true, a client is taken to be in front whatever the window list holds.
    bool globalHost;
    bool inFront;
    // The workspace of the window that decided, or 0 when there is no such window, when it has no
    // workspace, or when the answer is no.
    std::int64_t space;
};

// Takes its window by value and changes the copy, so it can wrap an appWindow() call directly in
// the table. A sharing state of 0 makes the scan pass over the window.
sys::WindowInfo unreadable(sys::WindowInfo w) {
    w.sharingState = 0;
    return w;
}

// A window without a known owner cannot be matched to a client, so the scan has to go on to the
// next one.
sys::WindowInfo withoutPid(sys::WindowInfo w) {
    w.pid.reset();
    return w;
}

void PrintTo(const FrontCase& row, std::ostream* out) { *out << row.name; }

class FrontmostApp : public SettingsWindowTest, public ::testing::WithParamInterface<FrontCase> {};

// The list is walked from the front past our own windows, unreadable and ownerless ones and those
// on other layers. The first window left decides: by its pid being a client's, or by its
// application's plug-in host being one. So firefox with pid 80 counts although the client is pid
// 81.
TEST_P(FrontmostApp, DecidesWhetherAClientIsInFront) {
    const FrontCase& row = GetParam();
    // Needed for the scan to run at all: with auto-hide off the timer's check answers yes without
    // reading the list.
    setAutoHiding(true);
    mWindows.windows = row.windows;
    mPids = row.clients;
    mPluginHostApps = row.pluginHostApps;
    mGlobalHost = row.globalHost;
    mHaveClients = false;  // the window only hides: nothing reads the list again
    auto& window = make();

    window.checkActiveApp(true);

    EXPECT_EQ(window.activeAppShowing(), row.inFront);
    EXPECT_EQ(window.activeAppsSpace(), row.space);
    EXPECT_EQ(mWindows.copies, 1) << "the window list is read once per test";
    // The window starts with "no client in front", so a first answer of no is no change and logs
    // nothing, while a yes is logged once.
    EXPECT_EQ(mLog.count(row.inFront ? "Active app is in front!" : "No active apps in front"), row.inFront ? 1u : 0u)
        << "only a change is logged";
}

// The two floating-layer rows differ in the name's case alone: "Skype" counts as a normal window,
// "skype" is passed over and the editor behind it decides. With a global host the answer is yes in
// both rows, but the workspace still comes from the first foreign window: 5 for the editor, 0 when
// just our own window is there.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontmostApp,
    ::testing::Values(
        FrontCase{"ClientInFront", {appWindow(50, "meet", 3), appWindow(60, "editor", 3)}, {50}, {}, false, true, 3},
        FrontCase{"OtherAppInFront", {appWindow(60, "editor", 1), appWindow(50, "meet", 1)}, {50}, {}, false, false, 0},
        FrontCase{"OwnWindowInFrontClientBehind",
                  {appWindow(kOurPid, "lumivo-agent", 1), appWindow(kOurPid, "lumivo-agent", 1), appWindow(50, "meet", 2)},
                  {50}, {}, false, true, 2},
        FrontCase{"OwnWindowInFrontNothingBehind", {appWindow(kOurPid, "lumivo-agent", 1)}, {50}, {}, false, false, 0},
        FrontCase{"OwnWindowAloneWithGlobalHost", {appWindow(kOurPid, "lumivo-agent", 4)}, {70}, {}, true, true, 0},
        FrontCase{"GlobalHostWhateverIsInFront", {appWindow(60, "editor", 5)}, {70}, {}, true, true, 5},
        FrontCase{"SkypeCallWindowCountsAsNormal",
                  {appWindow(50, "Skype", 1, sys::kFloatingWindowLayer), appWindow(60, "editor", 1)}, {50}, {}, false,
                  true, 1},
        FrontCase{"OtherFloatingWindowIgnored",
                  {appWindow(50, "skype", 1, sys::kFloatingWindowLayer), appWindow(60, "editor", 1)}, {50}, {}, false,
                  false, 0},
        FrontCase{"BrowserWhosePluginHostIsTheClient", {appWindow(80, "firefox", 2)}, {81}, {"firefox"}, false, true, 2},
        FrontCase{"PluginHostOfAnotherBrowser", {appWindow(80, "firefox", 2)}, {81}, {"chromium"}, false, false, 0},
        FrontCase{"EmptyList", {}, {50}, {}, false, false, 0},
        FrontCase{"OnlyPanelsNoCandidate", {panelWindow()}, {50}, {}, false, false, 0},
        FrontCase{"UnreadableAndOwnerlessWindowsSkipped",
                  {unreadable(appWindow(60, "editor")), withoutPid(appWindow(61, "x")), appWindow(50, "meet", 6)}, {50},
                  {}, false, true, 6},
        FrontCase{"ClientWindowWithoutWorkspace", {appWindow(50, "meet")}, {50}, {}, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsWindowTest, MenuBarFoundByTheScanAndKeptWithoutClients) {
    setAutoHiding(true);
    auto& window = make();
    mPids = {50};
    // The client comes first and the panel behind it, so the scan must look at the whole list for
    // the panel even after the client has settled the answer.
    mWindows.windows = {appWindow(50, "meet"), panelWindow()};
    window.checkActiveApp(true);
    EXPECT_TRUE(window.foundMenuBar());
    EXPECT_FALSE(window.noMenuBarShowing());

    mWindows.windows = {appWindow(50, "meet")};
    window.checkActiveApp(true);
    EXPECT_TRUE(window.noMenuBarShowing()) << "a full-screen application hides the panels";

    // The panel is back, but with no clients the scan is skipped, so the finding from the
    // full-screen round stays although it no longer fits the list.
    mWindows.windows = {panelWindow()};
    mPids.clear();
    const int copies = mWindows.copies;
    window.checkActiveApp(true);
    EXPECT_EQ(mWindows.copies, copies) << "without clients the window list is not read";
    EXPECT_TRUE(window.noMenuBarShowing()) << "the last scan's finding stands";
}

TEST_F(SettingsWindowTest, TimerWithAutoHideOffKeepsTheWindowWantedUnlessMinimised) {
    auto& window = make();
    mPids = {50};
    mWindows.windows = {appWindow(60, "editor")};
    // The argument true marks the timer's call. With auto-hide off it takes the client as being in
    // front without reading the window list, though the editor is there.
    window.checkActiveApp(true);
    EXPECT_TRUE(window.activeAppShowing());
    EXPECT_EQ(mWindows.copies, 0);

    window.checkActiveApp(false);
    EXPECT_FALSE(window.activeAppShowing()) << "other callers run the full test";
    EXPECT_EQ(mWindows.copies, 1);

    mDefaults->setBool(ui::kMainWindowMinimizedKey, true);
    // The minimised flag was read when make() built the window, so the changed setting has no
    // effect until it wakes up again.
    window.awakeFromNib();
    mWindows.windows = {appWindow(60, "editor")};
    window.checkActiveApp(true);
    EXPECT_EQ(mWindows.copies, 2) << "while minimised the timer tests in full";
}

TEST_F(SettingsWindowTest, ChangeOfAnswerShowsOrHidesTheWindow) {
    setAutoHiding(true);
    mHaveClients = true;
    mPids = {50};
    auto& window = make();
    mWindows.windows = {appWindow(50, "meet")};
    // The first check turns the answer from no to yes, and it is this change that shows the
    // window, not the check itself.
    window.checkActiveApp(true);
    EXPECT_TRUE(mWindow.visible);
    EXPECT_EQ(mLog.count("Active app is in front!"), 1u);

    mCalls.clear();
    window.checkActiveApp(true);
    EXPECT_FALSE(called("window.out")) << "no change, no show/hide";

    // The client is still connected but second in the list, so the answer becomes no and auto-hide
    // takes the window away.
    mWindows.windows = {appWindow(60, "editor"), appWindow(50, "meet")};
    window.checkActiveApp(true);
    EXPECT_FALSE(mWindow.visible);
    EXPECT_EQ(mLog.count("No active apps in front"), 1u);
}

// ---- Show or hide ----

struct ShowCase {
    const char* name;
    bool clients;
    bool autoHide;
    bool activeApp;   // a client application is in front
    bool minimised;
    // False plays a menu bar that is too full to hold the item.
    bool statusRoom;  // the menu-bar item gets onto the screen
    bool clientSetChanged;
    std::vector<std::string> expected;    // calls that happen, in this order
    // Looked for among all recorded calls, wherever they stand.
    std::vector<std::string> notExpected;
    bool visibleAfter;
    bool notShowingInStatusBarAfter;
};

void PrintTo(const ShowCase& row, std::ostream* out) { *out << row.name; }

class ShowOrHide : public SettingsWindowTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowOrHide, FollowsTheStateTable) {
    const ShowCase& row = GetParam();
    setAutoHiding(row.autoHide);
    mDefaults->setBool(ui::kMainWindowMinimizedKey, row.minimised);
    mHaveClients = row.clients;
    mStatus.room = row.statusRoom;
    // Pane 0 with loading under way is the state in which showing the window starts the picker and
    // its loading display, which the "shown" rows expect.
    mPanes.mode = 0;
    mLoading = true;
    if (row.clients) mPids = {50};
    mWindows.windows = {row.activeApp ? appWindow(50, "meet") : appWindow(60, "editor")};
    // Starts from the state that fits the row: visible when clients are there and the window is
    // not minimised. The shown rows thus begin with an open window and the minimised ones with a
    // closed one.
    mWindow.visible = !row.minimised && row.clients;
    auto& window = make();
    // Run beforehand so that the change of answer, which shows or hides by itself, does not mix
    // its calls with those of the call under test.
    window.checkActiveApp(false);  // the answer is known before
    mCalls.clear();

    window.showOrHideOurWindows(row.clientSetChanged);

    // Searches onward from the last match, so other calls may come in between but the order must
    // hold. A call listed twice has to happen twice: ShownClientInFront needs a second
    // "window.front" after "window.out".
    std::size_t at = 0;
    for (const std::string& call : row.expected) {
        auto found = std::find(mCalls.begin() + std::ptrdiff_t(at), mCalls.end(), call);
        ASSERT_NE(found, mCalls.end()) << "missing or out of order: " << call;
        at = std::size_t(found - mCalls.begin()) + 1;
    }
    for (const std::string& call : row.notExpected) EXPECT_FALSE(called(call)) << call;
    EXPECT_EQ(mWindow.visible, row.visibleAfter);
    EXPECT_EQ(window.notShowingInStatusBar(), row.notShowingInStatusBarAfter);
    // Holds for each row, whichever branch was taken: the menu item's title is brought up to date
    // last.
    EXPECT_EQ(mCalls.back(), "switchShowHide");
}

// A shown window activates the item with 0, a minimised one with 1. A minimised window comes out
// with a zoom when the set of clients changed, merely pulses when a client is in front, and
// otherwise stays. Without room for the item it depends on auto-hide: off, the window opens
// without a zoom, since there is no item to grow from; on, it stays hidden without a pulse.
INSTANTIATE_TEST_SUITE_P(
    Table, ShowOrHide,
    ::testing::Values(
        ShowCase{"NoClients", false, false, false, false, true, true,
                 {"mirror", "status.deactivate", "window.out", "picker.stop 1", "colourPanel", "spinner.stop"},
                 {"window.front", "status.activate 0"}, false, false},
        ShowCase{"HiddenByAutoHide", true, true, false, false, true, false,
                 {"status.activate 0", "window.out", "picker.stop 0", "colourPanel", "spinner.stop"},
                 {"status.deactivate", "window.front"}, false, false},
        ShowCase{"ShownAutoHideOff", true, false, false, false, true, false,
                 {"status.activate 0", "picker.start", "picker.loadingUI 1", "window.front"},
                 {"window.out", "window.setFrame {500, 200, 400, 300}"}, true, false},
        ShowCase{"ShownClientInFront", true, true, true, false, true, false,
                 {"status.activate 0", "picker.start", "picker.loadingUI 1", "window.front", "window.out",
                  "window.front"},
                 {"window.zoomOn {1800, 0, 24, 24}"}, true, false},
        ShowCase{"MinimisedClientSetChangedComesOut", true, false, false, true, true, true,
                 {"status.activate 1", "window.zoomOn {1800, 0, 24, 24}", "status.dismissArrow"},
                 {"status.pulse"}, true, false},
        ShowCase{"MinimisedClientInFrontPulses", true, true, true, true, true, false, {"status.activate 1", "status.pulse"},
                 {"window.zoomOn {1800, 0, 24, 24}", "window.front"}, false, false},
        ShowCase{"MinimisedNoClientInFrontStays", true, false, false, true, true, false, {"status.activate 1"},
                 {"status.pulse", "window.zoomOn {1800, 0, 24, 24}", "window.front"}, false, false},
        ShowCase{"MinimisedWithoutRoomAutoHideOffOpensWithoutZoom", true, false, false, true, false, false,
                 {"status.activate 1", "window.front", "status.dismissArrow"},
                 {"window.zoomOn {1800, 0, 24, 24}"}, true, false},
        ShowCase{"MinimisedWithoutRoomAutoHideOnStaysHidden", true, true, true, true, false, false,
                 {"status.activate 1"}, {"window.front", "window.zoomOn {1800, 0, 24, 24}", "status.pulse"}, false,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsWindowTest, MinimisedWithoutRoomOpensAgainAndIsNoLongerMinimised) {
    mDefaults->setBool(ui::kMainWindowMinimizedKey, true);
    mHaveClients = true;
    mStatus.room = false;
    auto& window = make();
    window.showOrHideOurWindows(false);
    // Opening for want of room clears both the flag and the stored setting; with the flag alone
    // cleared, the next start would read it as minimised again.
    EXPECT_FALSE(window.weWereMinimizedToStatusBar());
    EXPECT_FALSE(mDefaults->boolForKey(ui::kMainWindowMinimizedKey));
}

TEST_F(SettingsWindowTest, BrowserClientWithAMessageLeavesEverythingAsItIs) {
    // A browser and a plug-in host are separate answers from the application, and either alone
    // must be enough.
    for (bool plugin : {false, true}) {
        mHaveClients = true;
        mShowError = true;
        mBrowser = !plugin;
        mPluginHost = plugin;
        auto& window = make();
        mCalls.clear();
        window.showOrHideOurWindows(true);
        // Mirroring is brought up to date before the early return, so it happens even here, and
        // nothing after it does, not even the closing "switchShowHide".
        EXPECT_EQ(mCalls, (uitest::Calls{"mirror"})) << "plug-in host: " << plugin;

        mShowError = false;
        window.showOrHideOurWindows(true);
        EXPECT_TRUE(mWindow.visible) << "without a message the browser's window shows";
        // The fake window outlives the controller made in this round, so it has to be hidden again
        // or the next round would find it already visible.
        mWindow.visible = false;
    }
}

TEST_F(SettingsWindowTest, ShowingEndsNoSheetButHidingEndsIt) {
    mHaveClients = true;
    auto& window = make();
    mWindow.sheet = true;
    window.showOrHideOurWindows(false);
    EXPECT_TRUE(mWindow.sheet);
    // Losing the last client takes the window away, and a sheet left open on it would have no
    // window to belong to, so it is ended with code 0.
    mHaveClients = false;
    window.showOrHideOurWindows(false);
    EXPECT_FALSE(mWindow.sheet);
    EXPECT_TRUE(called("window.endSheet 0"));
}

TEST_F(SettingsWindowTest, RefusedOffTheMainThread) {
    mHaveClients = true;
    auto& window = make();
    // Joined before anything is read, so the fakes are not touched from two threads at once.
    std::thread([&] { window.showOrHideOurWindows(true); }).join();
    EXPECT_TRUE(mCalls.empty());
    EXPECT_EQ(mLog.count("showOrHideOurWindows called from other thread than main thread"), 1u);
    // The refusal comes before the line that logs the state, so a call from the wrong thread
    // leaves its own message and nothing else. The same call made here afterwards shows that line
    // once.
    EXPECT_EQ(mLog.countPrefix("showOrHideOurWindows haveClients:"), 0u);

    window.showOrHideOurWindows(true);
    EXPECT_EQ(mLog.count("showOrHideOurWindows haveClients: 1 mActiveAppShowing: 0 mShowError: 0 haveClientsChanged: 1"),
              1u);
}

// ---- Minimise and open ----

TEST_F(SettingsWindowTest, CloseWithRoomMinimisesIntoTheItem) {
    mHaveClients = true;
    mPids = {50};
    mWindows.windows = {appWindow(50, "meet"), panelWindow()};
    mWindow.visible = true;
    mPanes.about = true;
    auto& window = make();
    // This scan also finds the panel. Without it the window would not know that a menu bar is
    // there, and that decides whether closing needs room in it.
    window.checkActiveApp(false);  // the client in front is known
    mCalls.clear();

    window.closeButton();

    // The rectangle is the item's place in the menu bar, the same one from which opening zooms
    // back out.
    EXPECT_TRUE(called("window.zoomOff {1800, 0, 24, 24}"));
    EXPECT_TRUE(called("status.activate 1")) << "the hint may show";
    EXPECT_TRUE(called("picker.stop 0"));
    EXPECT_TRUE(window.weWereMinimizedToStatusBar());
    EXPECT_TRUE(mDefaults->boolForKey(ui::kMainWindowMinimizedKey));
    EXPECT_TRUE(called("panes.hideAbout"));
    // The about view goes last, once the window has left, so a later opening does not start on it.
    EXPECT_EQ(mCalls.back(), "panes.hideAbout");
    EXPECT_EQ(mLog.count("closeButton"), 1u);
    EXPECT_EQ(mLog.countPrefix("mNoMenuBarShowing"), 0u);
}

TEST_F(SettingsWindowTest, CloseWithoutRoomShowsTheSheetAndSavesNothing) {
    mHaveClients = true;
    mPids = {50};
    mWindows.windows = {appWindow(50, "meet"), panelWindow()};
    mWindow.visible = true;
    mPanes.about = true;
    // The panel is in the list, so a menu bar exists, but the item does not fit into it.
    // Minimising now would leave the user no way back to the window.
    mStatus.room = false;
    auto& window = make();
    window.checkActiveApp(false);
    mCalls.clear();

    window.closeButton();

    EXPECT_TRUE(mWindow.visible);
    EXPECT_FALSE(called("window.zoomOff {1800, 0, 24, 24}"));
    EXPECT_EQ(mWindow.sheetTitle, "Couldn't Minimize");
    EXPECT_EQ(mWindow.sheetButton, "OK");
    EXPECT_EQ(mWindow.sheetText,
              "Sorry, but there isn't enough room in your menu bar for Lumivo to hide. Try removing some status bar "
              "items to make space.");
    EXPECT_EQ(mLog.count("***** no room to close!"), 1u);
    EXPECT_FALSE(window.weWereMinimizedToStatusBar());
    // Asks for the key and not its value: a stored "false" would read the same as nothing stored,
    // but would mean that the refused close had written something.
    EXPECT_FALSE(mDefaults->hasKey(ui::kMainWindowMinimizedKey));
    EXPECT_TRUE(mPanes.about) << "the about view stays";
    EXPECT_FALSE(called("switchShowHide"));
}

TEST_F(SettingsWindowTest, CloseWithoutMenuBarMinimisesAnyway) {
    mHaveClients = true;
    mPids = {50};
    mWindows.windows = {appWindow(50, "meet")};  // full screen: no panel
    mWindow.visible = true;
    // The same lack of room as in the case before, but no menu bar is showing, so it says nothing
    // about whether the item will fit later. The close goes ahead, no sheet appears, and the
    // reason is logged.
    mStatus.room = false;
    auto& window = make();

    window.closeButton();

    EXPECT_TRUE(called("window.zoomOff {1800, 0, 24, 24}"));
    EXPECT_TRUE(window.weWereMinimizedToStatusBar());
    EXPECT_FALSE(mWindow.sheet);
    EXPECT_EQ(mLog.count("mNoMenuBarShowing: 1"), 1u);
}

TEST_F(SettingsWindowTest, CloseOfAHiddenWindowOnlyLeavesTheAboutView) {
    mPanes.about = true;
    auto& window = make();
    window.closeButton();
    // Nothing but the about view is touched: with no visible window there is nothing to zoom, and
    // the minimised state must not change.
    EXPECT_EQ(mCalls, (uitest::Calls{"panes.hideAbout"}));
    EXPECT_FALSE(window.weWereMinimizedToStatusBar());
}

TEST_F(SettingsWindowTest, OpenComesOutOfTheItemAndSavesNotMinimised) {
    mDefaults->setBool(ui::kMainWindowMinimizedKey, true);
    mHaveClients = true;
    mLoading = true;
    mPanes.mode = 0;
    auto& window = make();
    ASSERT_TRUE(window.weWereMinimizedToStatusBar());

    window.openButton();

    // The zoom comes first, before the picker starts, so the window is on its way out while the
    // picker loads.
    EXPECT_EQ(mCalls.front(), "window.zoomOn {1800, 0, 24, 24}");
    EXPECT_TRUE(called("picker.start"));
    EXPECT_TRUE(called("picker.loadingUI 1"));
    EXPECT_EQ(mLog.count("openButton: Starting zoom spinner"), 1u);
    EXPECT_TRUE(called("status.dismissArrow"));
    EXPECT_EQ(mCalls.back(), "switchShowHide");
    EXPECT_FALSE(window.weWereMinimizedToStatusBar());
    // Checked before the value because a missing key also reads as false; the point is that "not
    // minimised" was actually stored.
    ASSERT_TRUE(mDefaults->hasKey(ui::kMainWindowMinimizedKey));
    EXPECT_FALSE(mDefaults->boolForKey(ui::kMainWindowMinimizedKey));
}

TEST_F(SettingsWindowTest, OpenWithoutClientsOrOnAnotherPaneStartsNoPicker) {
    // Each pair breaks one of the two conditions: no clients on pane 0, then clients on pane 1.
    // The picker needs both a client and its own pane.
    for (auto [clients, mode] : {std::pair{false, 0}, std::pair{true, 1}}) {
        mHaveClients = clients;
        mPanes.mode = mode;
        auto& window = make();
        mCalls.clear();
        window.openButton();
        EXPECT_FALSE(called("picker.start")) << clients << " " << mode;
        EXPECT_FALSE(called("picker.loadingUI 1"));
        mWindow.visible = false;
    }
}

TEST_F(SettingsWindowTest, TheItemsButtonTogglesTheWindow) {
    mHaveClients = true;
    mPids = {50};
    mWindows.windows = {appWindow(50, "meet"), panelWindow()};
    auto& window = make();

    // The argument true stands for a click on the item. The first click finds the window hidden
    // and opens it, the second finds it visible and takes the closing path, with the menu bar and
    // the room it needs.
    window.openButton(true);
    EXPECT_TRUE(mWindow.visible);
    EXPECT_FALSE(window.weWereMinimizedToStatusBar());

    window.openButton(true);
    EXPECT_FALSE(mWindow.visible) << "a second click minimises";
    EXPECT_TRUE(window.weWereMinimizedToStatusBar());
    EXPECT_TRUE(mDefaults->boolForKey(ui::kMainWindowMinimizedKey));

    // Made visible by hand while the minimised flag is still set from the second click. A call
    // that toggled would close the window here, so the zoom shows that this form opens regardless.
    mWindow.visible = true;
    mCalls.clear();
    window.openButton();
    EXPECT_TRUE(called("window.zoomOn {1800, 0, 24, 24}")) << "without a sender it always opens";
    EXPECT_FALSE(window.weWereMinimizedToStatusBar());
}

TEST_F(SettingsWindowTest, MinimisedStateIsReadAtWakeUp) {
    mDefaults->setBool(ui::kMainWindowMinimizedKey, true);
    // Each make() builds a new window that reads the setting for itself. Once the key is removed
    // the state is "not minimised", which is therefore also how a first start begins.
    EXPECT_TRUE(make().weWereMinimizedToStatusBar());
    mDefaults->removeObject(ui::kMainWindowMinimizedKey);
    EXPECT_FALSE(make().weWereMinimizedToStatusBar());
}


TEST_F(SettingsWindowTest, ANewParametersPanelResizesThroughThePanes) {
    auto& window = make();
    mCalls.clear();
    // Called through the base interface, as code that knows just controller::SettingsWindow would
    // do, so this covers the virtual call too. The flag must arrive unchanged, shown as 1 and 0 in
    // the recorded calls.
    controller::SettingsWindow& link = window;
    link.updateWindowSize(true);
    link.updateWindowSize(false);
    EXPECT_EQ(mCalls, (uitest::Calls{"panes.updateWindowSize 1", "panes.updateWindowSize 0"}));
}

}  // namespace
