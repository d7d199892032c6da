// Tests for the controller's render size and forced aspect: the aspect
// table, the clients that hold a size, the forced modes, the first size a
// host gets, changes from several threads at once, the forced-aspect menu
// and the stored "AspectOverride".
#include "engine/AppController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AppControllerFixture.h"
#include "engine/AppView.h"
#include "engine/Globals.h"
#include "engine/Locks.h"
#include "engine/LumivoFrameSender.h"
#include "engine/RenderSize.h"

namespace {

using namespace agenttest;
using namespace std::chrono_literals;
using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;

// A ping from this host makes the frame sender report an app to be ignored when considering size
// changes, which lets a second connected client count for nothing.
constexpr const char* kHelpApp = "com.kestrom.LumivoHelp";

// Sizes are compared as strings such as "1280x720", so a failed check prints readable values; the
// conversion to int drops a fractional part.
std::string text(controller::Size size) {
    return std::to_string(int(size.width)) + "x" + std::to_string(int(size.height));
}

// Shared helpers for the cases below. Size changes are recorded in mSizeEvents, apart from the
// general mEvents, so a test can check their exact order without the other events in between.
class RenderSizeTest : public AppControllerTest {
protected:
    // The first client, pinging with its aspect, up to the end of the
    // render thread's set-up (a real GL context, a fake renderer).
    bool firstClientAsking(std::int32_t aspect, const std::string& host = "com.example.Host") {
        // The ping alone only starts the work: the wait is for the timer thread and the render
        // thread's set-up, so callers assert the result before touching the renderer.
        ping(host, aspect);
        return runUntil([this] { return mController->timerThreadStarted() && renderThreadDone(); });
    }
    // Dereferences the pointer without a check, so it is for use after firstClientAsking() has
    // succeeded.
    FakeRenderer& renderer() { return *mRenderer.load(); }
    // Writes the stored default only. gForcedAspect takes it up at launch, so a test that wants
    // the mode in force calls this before launch().
    void forceMode(std::int64_t mode) { mDefaults->setInteger("AspectOverride", mode); }
    std::vector<std::string> sizeEvents() const { return mSizeEvents.all(); }
};

// ---- The aspect table ----

struct AspectRow {
    std::int64_t mode;  // the stored "AspectOverride", loaded at launch
    std::int32_t code;
    std::optional<controller::Size> size;  // none: nothing changes
    // The shape expected in the setIs169 event; not looked at when size is empty.
    bool is169;
};

// Names the row in gtest's failure output, which would otherwise print the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const AspectRow& r) {
    return out << "mode " << r.mode << ", code " << r.code;
}

class AspectTable : public RenderSizeTest, public ::testing::WithParamInterface<AspectRow> {};

// Calls changeAspect() with no client and no renderer, so it needs no GL and isolates the choice
// of size. Mode 2 with code 13, for example, must give 1280x720 and "setIs169 YES" while
// gCurrentAspect still becomes 13.
TEST_P(AspectTable, ChangeAspectSetsTheSizeForTheCodeAndTheMode) {
    const AspectRow& row = GetParam();
    forceMode(row.mode);
    launch();
    // The stored value is loaded as it stands, even 3 or -1; the rows with those modes depend on
    // it reaching changeAspect() unaltered.
    ASSERT_EQ(gForcedAspect.load(), row.mode);

    mController->changeAspect(row.code);

    if (row.size) {
        EXPECT_EQ(text(mController->rendererSize()), text(*row.size));
        EXPECT_EQ(gCurrentAspect.load(), row.code) << "the requested code, also where the mode chose the shape";
        // Two events rather than three: with no renderer yet, there is no "renderer setFormatSize"
        // ahead of them.
        EXPECT_EQ(sizeEvents(),
                  (std::vector<std::string>{row.is169 ? "setIs169 YES" : "setIs169 NO", "setupRotation"}));
        EXPECT_EQ(logCount(foundation::format("Unexpected change of aspect to %d (gForcedAspect == %d)", row.code,
                                              int(row.mode))),
                  0u);
    } else {
        // The values a fresh launch starts with, so a rejected code must leave both the size and
        // the recorded code untouched.
        EXPECT_EQ(text(mController->rendererSize()), "640x480");
        EXPECT_EQ(gCurrentAspect.load(), 0);
        EXPECT_TRUE(sizeEvents().empty());
        // The rejection is logged with both the code and the mode, which proves the request was
        // seen and refused rather than lost.
        EXPECT_EQ(logCount(foundation::format("Unexpected change of aspect to %d (gForcedAspect == %d)", row.code,
                                              int(row.mode))),
                  1u);
    }
}

constexpr controller::Size kSD{640, 480};
constexpr controller::Size kHD{1280, 720};

// Modes 1 and 2 fix the shape for both 13 and 17, and mode 0 lets the code choose. The remaining
// rows are refusals, where either the code or the mode is not one the table knows.
INSTANTIATE_TEST_SUITE_P(
    Rows, AspectTable,
    ::testing::Values(AspectRow{1, 13, kSD, false}, AspectRow{1, 17, kSD, false}, AspectRow{2, 13, kHD, true},
                      AspectRow{2, 17, kHD, true}, AspectRow{0, 13, kSD, false}, AspectRow{0, 17, kHD, true},
                      AspectRow{0, 0, std::nullopt, false}, AspectRow{0, 16, std::nullopt, false},
                      // A code of neither shape is ignored in the forced modes too.
                      AspectRow{1, 0, std::nullopt, false}, AspectRow{2, 0, std::nullopt, false},
                      AspectRow{2, 12, std::nullopt, false},
                      // A stored mode other than 0, 1 and 2.
                      AspectRow{3, 13, std::nullopt, false}, AspectRow{-1, 17, std::nullopt, false}));

// ---- The renderer's size ----

TEST_F(RenderSizeTest, FirstClientAskingHDGetsHDFromTheFirstFrame) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    // Set up before launch so that no camera start can be posted before the counter listens.
    PostCounter cameraStarts(mCenter, "StartCameraUpNow");
    launch();
    mCamera->device = "camera-1";

    // The frame server says what the first host wants before its entry is
    // recorded on the main thread.
    mController->frameSender()->pingFrame(4242, "com.example.Host", 17);
    // The request is already readable here, before the main thread has run; the set-up that
    // follows can therefore size for 17 from the beginning.
    EXPECT_EQ(mController->frameSender()->appRequestedFormatWidthChanged(), 17);
    ASSERT_TRUE(runUntil([this] { return mController->timerThreadStarted() && renderThreadDone(); }));
    // Lets work still queued for the main thread finish, so the counts below are final.
    drain();

    EXPECT_EQ(mEvents.count("renderer initMe 1280x720"), 1u);
    EXPECT_EQ(mEvents.count("renderer initMe 640x480"), 0u);
    for (const std::string& e : sizeEvents()) EXPECT_NE(e, "renderer setFormatSize 640x480");
    // A change made with a renderer present begins with "renderer setFormatSize", as later tests
    // show; a first event of setIs169 therefore means there was none yet.
    EXPECT_EQ(sizeEvents().front(), "setIs169 YES") << "sized before the renderer existed";
    EXPECT_EQ(logCount("app requested switch to SD"), 0u) << "never sized for the default 4:3 first";
    EXPECT_GE(logCount("app requested switch to HD"), 1u);
    EXPECT_EQ(gCurrentAspect.load(), 17);
    // Fatal on purpose, since the next lines index the first entry.
    ASSERT_EQ(cameraStarts.infos().size(), 1u);
    EXPECT_EQ(cameraStarts.infos()[0]["width"].toInteger(), 1280);
    EXPECT_EQ(cameraStarts.infos()[0]["height"].toInteger(), 720);
}

// The size is in place before the render thread starts, so the camera's
// start and the first texture can only see the host's size.
TEST_F(RenderSizeTest, TheFirstClientIsSizedBeforeTheRenderThreadStarts) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    // Empty until a change is seen, which keeps "no change happened" distinct from "the thread had
    // not started".
    std::optional<bool> startedAtFirstChange;
    mPictureControls->onSetIs169 = [this, &startedAtFirstChange] {
        // Later changes are ignored; the order matters for the first one alone.
        if (!startedAtFirstChange) startedAtFirstChange = mController->timerThreadStarted();  // main thread here
    };
    ASSERT_TRUE(firstClientAsking(17));
    // Guards the dereference below and fails the test if the callback never ran.
    ASSERT_TRUE(startedAtFirstChange.has_value());
    EXPECT_FALSE(*startedAtFirstChange);
}

TEST_F(RenderSizeTest, OneClientSwitchesFromHDToSD) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    ASSERT_TRUE(firstClientAsking(17));
    // Discards the events of the HD set-up, so the list below holds the switch alone.
    mSizeEvents.clear();
    // The fake renderer's client count is set by hand and does not follow the pings. With one
    // client there is nobody else to hold the size.
    renderer().clientCount = 1;

    ping("com.example.Host", 13);
    EXPECT_EQ(sizeEvents(),
              (std::vector<std::string>{"renderer setFormatSize 640x480", "setIs169 NO", "setupRotation"}));
    EXPECT_EQ(text(mController->rendererSize()), "640x480");
    EXPECT_EQ(gCurrentAspect.load(), 13);
    EXPECT_EQ(logCount("app requested switch to SD"), 1u);
}

// Starting from 13, the first 17 gives three events, the repeated 17 gives none, and the frame
// server's 13 gives three more: six in all, where an unfiltered repeat would make nine.
TEST_F(RenderSizeTest, TheSameCodeTwiceAsksTheRendererOnce) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    ASSERT_TRUE(firstClientAsking(13));
    mSizeEvents.clear();
    mController->changeAspect(17);
    mController->changeAspect(17);
    mController->appRequestedFormatWidthChanged();  // the frame server still says 13
    EXPECT_EQ(sizeEvents(), (std::vector<std::string>{"renderer setFormatSize 1280x720", "setIs169 YES",
                                                      "setupRotation", "renderer setFormatSize 640x480",
                                                      "setIs169 NO", "setupRotation"}));
}

// One combination of connected clients and whether a request for the other shape gets through.
struct HoldRow {
    std::size_t clients;
    bool helpAppConnected;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const HoldRow& r) {
    return out << r.clients << " clients" << (r.helpAppConnected ? " with the help app" : "");
}

class ClientsHoldTheSize : public RenderSizeTest, public ::testing::WithParamInterface<HoldRow> {};

// Starts at HD and asks for SD. What decides is the number of clients left once the help app is
// discounted: one or fewer lets the change through, more keep the size.
TEST_P(ClientsHoldTheSize, ASecondClientKeepsTheSizeUnlessOneIsTheHelpApp) {
    const HoldRow& row = GetParam();
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    ASSERT_TRUE(firstClientAsking(17));
    // Pings with the same 17 as the first client, so this connection asks for no change of its
    // own.
    if (row.helpAppConnected) ping(kHelpApp, 17);
    ASSERT_EQ(mController->frameSender()->anAppShouldBeIgnoredWhenConsideringSizeChanges(), row.helpAppConnected);
    // Set after the pings, so the row's number is what changeAspect() finds.
    renderer().clientCount = row.clients;
    mSizeEvents.clear();

    mController->changeAspect(13);

    if (row.accepted) {
        EXPECT_EQ(sizeEvents().front(), "renderer setFormatSize 640x480");
        EXPECT_EQ(gCurrentAspect.load(), 13);
        EXPECT_EQ(text(mController->rendererSize()), "640x480");
    } else {
        // A refusal must leave all three untouched: events, code and size. Recording 13 while
        // still rendering HD would make the next comparison wrong.
        EXPECT_TRUE(sizeEvents().empty());
        EXPECT_EQ(gCurrentAspect.load(), 17) << "later requests are judged against the size rendered";
        EXPECT_EQ(text(mController->rendererSize()), "1280x720");
        EXPECT_EQ(logCount("Already running at {1280, 720} with " + std::to_string(row.clients) +
                           " clients. stay as we are"),
                  1u);
    }
}

// Two clients with the help app count as one, so the change is accepted; three with it count as
// two, so the size is held, just as for two ordinary clients.
INSTANTIATE_TEST_SUITE_P(Rows, ClientsHoldTheSize,
                         ::testing::Values(HoldRow{1, false, true}, HoldRow{2, false, false},
                                           HoldRow{2, true, true}, HoldRow{3, true, false},
                                           HoldRow{3, false, false}));

// ---- Forced modes ----

TEST_F(RenderSizeTest, ForcedHDWithAClientAskingSD) {
    // The mode overrides the size but not the recorded request: the renderer is created at
    // 1280x720 while gCurrentAspect says 13.
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    forceMode(2);
    launch();
    ASSERT_TRUE(firstClientAsking(13));
    EXPECT_EQ(mEvents.count("renderer initMe 1280x720"), 1u);
    EXPECT_EQ(gCurrentAspect.load(), 13);
    mSizeEvents.clear();
    renderer().clientCount = 1;

    // The size rendered is HD although the code asks for SD, so a check of the code's natural size
    // against the current one would wrongly see a change here.
    mController->changeAspect(13);
    EXPECT_TRUE(sizeEvents().empty()) << "a second request for 13 changes nothing";
}

// The recorded code is 13 both before and after, while the size has to go from 1280x720 to
// 640x480. Comparing codes alone would drop this request as a repeat.
TEST_F(RenderSizeTest, AfterForcingIsTurnedOffTheClientsRequestIsAppliedAgain) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    forceMode(2);
    launch();
    ASSERT_TRUE(firstClientAsking(13));
    renderer().clientCount = 1;
    ASSERT_EQ(text(mController->rendererSize()), "1280x720");

    Menu submenu = mController->aspectRatioMenu();
    // The submenu's tags are the modes themselves, so tag 0 ends forcing. The action takes the
    // item it belongs to, as a real click would pass it.
    submenu.itemWithTag(0)->action(*submenu.itemWithTag(0));  // "no forcing"
    ASSERT_EQ(gForcedAspect.load(), 0);
    // Cleared after the menu action, so the events below can come only from the client's renewed
    // request.
    mSizeEvents.clear();

    // The client asks again for the 4:3 it asked for all along.
    mController->appRequestedFormatWidthChanged();
    EXPECT_EQ(sizeEvents(),
              (std::vector<std::string>{"renderer setFormatSize 640x480", "setIs169 NO", "setupRotation"}));
    EXPECT_EQ(text(mController->rendererSize()), "640x480");
    EXPECT_EQ(gCurrentAspect.load(), 13);
}

// Code 0 has no shape of its own, and a forced mode must not lend it one: without that rule mode 2
// would record 0 while the size stayed HD.
TEST_F(RenderSizeTest, CaptureFrameOfNeitherShapeChangesNothingInAForcedMode) {
    forceMode(2);
    launch();
    mController->changeAspect(13);
    ASSERT_EQ(text(mController->rendererSize()), "1280x720");
    mSizeEvents.clear();

    // The capture thread reports a frame of neither shape.
    std::thread capture([this] {
        mCenter.post("CaptureSizeChanged", foundation::Value(foundation::Dictionary{
                                               {"newAspect", foundation::Value(std::int64_t(0))}}));
    });
    // There is no drain() before the checks: the notification is handled by the time post()
    // returns on the capture thread.
    capture.join();

    EXPECT_EQ(gCurrentAspect.load(), 13) << "the frame server would offer code 0 to the next client";
    EXPECT_TRUE(sizeEvents().empty());
    EXPECT_EQ(logCount("Unexpected change of aspect to 0 (gForcedAspect == 2)"), 1u);
}

// The unforced path: the code in the notification goes through the same change as a client's
// request, complete when post() returns.
TEST_F(RenderSizeTest, CaptureSizeChangedAppliesItsCode) {
    launch();
    mCenter.post("CaptureSizeChanged",
                 foundation::Value(foundation::Dictionary{{"newAspect", foundation::Value(std::int64_t(17))}}));
    EXPECT_EQ(gCurrentAspect.load(), 17);
    EXPECT_EQ(text(mController->rendererSize()), "1280x720");
}

// ---- Changes from several threads ----

// Changes from the main thread, a frame-server connection thread and the
// capture thread while a render thread draws under the GL and draw locks:
// none deadlocks, and each change's size, shape and rotation go out
// together, never mixed with another change's.
TEST_F(RenderSizeTest, ChangesFromThreeThreadsNeverDeadlockNorInterleave) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    launch();
    ASSERT_TRUE(firstClientAsking(13));
    // With a single client no change is refused for being held, so the three threads really
    // compete.
    renderer().clientCount = 1;
    mSizeEvents.clear();

    std::atomic<bool> stop{false};
    // A render thread: whole frames under the GL lock and the draw lock, with
    // the frame server's queries inside as the render loop makes them.
    std::thread render([this, &stop] {
        while (!stop.load()) {
            // The order is GL lock first, then draw lock. A change that took them the other way
            // round could deadlock against this loop.
            std::lock_guard gl(mGlobalGLLock);
            std::lock_guard draw(mDrawLock);
            (void)mController->frameSender()->numClients();
            std::this_thread::yield();
        }
    });
    constexpr int kChanges = 300;
    auto changer = [this](std::int32_t first) {
        // 30 - first turns 13 into 17 and 17 into 13, so each caller alternates between the
        // shapes, starting with the one it was not given.
        for (int i = 0; i < kChanges; ++i) mController->changeAspect(i % 2 ? first : 30 - first);
    };
    std::thread connection(changer, 13);
    std::thread capture([this] {
        for (int i = 0; i < kChanges; ++i)
            mCenter.post("CaptureSizeChanged", foundation::Value(foundation::Dictionary{
                                                   {"newAspect", foundation::Value(std::int64_t(i % 2 ? 17 : 13))}}));
    });
    changer(17);  // the test thread is the main thread
    connection.join();
    capture.join();
    // Raised after the changers are done, so drawing contends with them for the whole run.
    stop = true;
    render.join();

    const std::vector<std::string> events = sizeEvents();
    // An accepted change leaves three events and a repeated code none, so the total varies from
    // run to run but must stay divisible by three.
    ASSERT_EQ(events.size() % 3, 0u);
    ASSERT_FALSE(events.empty());
    // Reads one change at a time: the size in the first event fixes which shape the second must
    // carry, and a mismatch means two changes were mixed.
    for (std::size_t i = 0; i < events.size(); i += 3) {
        const bool hd = events[i] == "renderer setFormatSize 1280x720";
        ASSERT_TRUE(hd || events[i] == "renderer setFormatSize 640x480") << events[i];
        ASSERT_EQ(events[i + 1], hd ? "setIs169 YES" : "setIs169 NO") << "change " << i / 3;
        ASSERT_EQ(events[i + 2], "setupRotation") << "change " << i / 3;
    }
    // The last group tells which change won, and the final size and code must both belong to it.
    // The index is valid because the list was asserted to be non-empty.
    const bool lastHD = events[events.size() - 3] == "renderer setFormatSize 1280x720";
    EXPECT_EQ(text(mController->rendererSize()), lastHD ? "1280x720" : "640x480");
    EXPECT_EQ(gCurrentAspect.load(), lastHD ? 17 : 13);
}

// ---- The forced-aspect menu ----

// A status menu as the window layer makes it: the camera item and one more.
void fillMenu(Menu& menu) {
    // Clearing first makes the helper usable on a menu that already has items.
    menu.items.clear();
    menu.addItem(MenuItem("Camera", AppController::kCameraItemTag));
    menu.addItem(MenuItem("Settings...", 1));
}

std::vector<int> tags(const Menu& menu) {
    std::vector<int> out;
    // A separator is shown as -1, so its position can be checked along with the tags.
    for (const MenuItem& item : menu.items) out.push_back(item.separator ? -1 : item.tag);
    return out;
}

TEST_F(RenderSizeTest, OptionKeyShowsTheDebugItemsAndForceAspectOnlyWhileHeld) {
    // With file logging off, the debug items can come from the Option key alone.
    mDefaults->setBool("LogToFile", false);
    launch();
    Menu& menu = mController->statusbarPopupMenu();
    fillMenu(menu);

    mModifiers = AppController::kOptionKeyMask;
    mController->menuNeedsUpdate(menu);
    // The aspect item goes in right after the camera item, while the debug items follow a
    // separator at the end.
    EXPECT_EQ(tags(menu), (std::vector<int>{AppController::kCameraItemTag, AppController::kForceAspectItemTag, 1,
                                            -1, AppController::kDebugLogItemTag, 3142}));
    const MenuItem* force = menu.itemWithTag(AppController::kForceAspectItemTag);
    ASSERT_NE(force, nullptr);
    EXPECT_EQ(force->title, "Force Aspect Ratio");
    ASSERT_NE(force->submenu, nullptr);
    EXPECT_EQ(tags(*force->submenu), (std::vector<int>{0, 1, 2}));

    // The same menu is updated again, so the items added before must be taken out, separator
    // included.
    mModifiers = 0;
    mController->menuNeedsUpdate(menu);
    EXPECT_EQ(tags(menu), (std::vector<int>{AppController::kCameraItemTag, 1}));
}

struct MenuPresenceRow {
    bool debugLog;
    std::int64_t storedMode;
    bool zandoro;
    bool debugItems;
    bool forceItem;
};

std::ostream& operator<<(std::ostream& out, const MenuPresenceRow& r) {
    return out << "debug " << r.debugLog << ", mode " << r.storedMode << ", zandoro " << r.zandoro;
}

class MenuPresence : public RenderSizeTest, public ::testing::WithParamInterface<MenuPresenceRow> {};

// Opening with the Option key first puts all the optional items in, so the second opening tests
// removal as well as presence: what the settings do not call for has to go.
TEST_P(MenuPresence, WithoutTheOptionKeyTheItemsFollowTheSettings) {
    const MenuPresenceRow& row = GetParam();
    mDefaults->setBool("LogToFile", row.debugLog);
    mDefaults->setBool("Zandoro", row.zandoro);
    launch();
    // Written after launch, so gForcedAspect does not hold it; the item's presence must come from
    // the stored value.
    forceMode(row.storedMode);  // read at each opening
    Menu& menu = mController->cornerMenu();
    fillMenu(menu);
    // Opened once with the Option key, then without.
    mModifiers = AppController::kOptionKeyMask;
    mController->menuNeedsUpdate(menu);
    mModifiers = 0;
    mController->menuNeedsUpdate(menu);

    EXPECT_EQ(menu.itemWithTag(AppController::kDebugLogItemTag) != nullptr, row.debugItems);
    EXPECT_EQ(menu.itemWithTag(AppController::kForceAspectItemTag) != nullptr, row.forceItem);
    EXPECT_EQ(menu.items.front().tag, AppController::kCameraItemTag);
}

// Debug logging brings the debug items but not the aspect item; a stored mode of 1 or 2, or the
// Zandoro setting, does the reverse.
INSTANTIATE_TEST_SUITE_P(Rows, MenuPresence,
                         ::testing::Values(MenuPresenceRow{false, 0, false, false, false},
                                           MenuPresenceRow{true, 0, false, true, false},
                                           MenuPresenceRow{false, 1, false, false, true},
                                           MenuPresenceRow{false, 2, false, false, true},
                                           MenuPresenceRow{false, 0, true, false, true}));

// The Option key is held, so the items would be added if the controller did not first check that
// the menu is one of its own.
TEST_F(RenderSizeTest, OtherMenusAreLeftAlone) {
    launch();
    mModifiers = AppController::kOptionKeyMask;
    Menu other;
    fillMenu(other);
    mController->menuNeedsUpdate(other);
    EXPECT_EQ(tags(other), (std::vector<int>{AppController::kCameraItemTag, 1}));
    EXPECT_EQ(mEvents.count("addDebugItemsToMenu"), 0u);
}

struct MenuStateRow {
    std::int64_t mode;
    std::vector<std::int32_t> formats;
    bool enabled4x3;
    bool enabled16x9;
    // Serves as both the tag of the ticked item and the mode expected in gForcedAspect, since the
    // two use the same numbers.
    int checked;
};

std::ostream& operator<<(std::ostream& out, const MenuStateRow& r) {
    out << "mode " << r.mode << ", formats";
    for (std::int32_t f : r.formats) out << " " << f;
    return out;
}

class MenuStates : public RenderSizeTest, public ::testing::WithParamInterface<MenuStateRow> {};

// Both menus are filled before the formats change, so their items start from the earlier formats
// and have to be refreshed, not just created.
TEST_P(MenuStates, ItemsFollowTheCameraAndTheMode) {
    const MenuStateRow& row = GetParam();
    forceMode(row.mode);
    launch();
    fillMenu(mController->cornerMenu());
    fillMenu(mController->statusbarPopupMenu());
    mModifiers = AppController::kOptionKeyMask;
    mController->menuNeedsUpdate(mController->cornerMenu());
    mController->menuNeedsUpdate(mController->statusbarPopupMenu());
    // The camera changes; adding the item to one menu updates it in both.
    mCameraFormats = row.formats;
    // Called for the status bar menu only; the loop below then checks that the corner menu has
    // followed.
    mController->addAspectOptionToMenu(mController->statusbarPopupMenu());

    for (Menu* menu : {&mController->cornerMenu(), &mController->statusbarPopupMenu()}) {
        const Menu& submenu = *menu->itemWithTag(AppController::kForceAspectItemTag)->submenu;
        EXPECT_TRUE(submenu.itemWithTag(0)->enabled);
        EXPECT_EQ(submenu.itemWithTag(1)->enabled, row.enabled4x3);
        EXPECT_EQ(submenu.itemWithTag(2)->enabled, row.enabled16x9);
        for (int tag : {0, 1, 2})
            EXPECT_EQ(submenu.itemWithTag(tag)->state, tag == row.checked ? MenuItemState::On : MenuItemState::Off)
                << "tag " << tag;
    }
    // Dropping an unavailable shape touches the mode in memory and not the stored one, so the
    // user's choice survives a camera that lacks it.
    EXPECT_EQ(gForcedAspect.load(), row.checked);
    EXPECT_EQ(mDefaults->integerForKey("AspectOverride"), row.mode) << "the stored choice stays";
}

// With mode 1 and formats {17}, for instance, the 4:3 item is disabled, "no forcing" is ticked and
// gForcedAspect is 0, while the stored value stays 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, MenuStates,
    ::testing::Values(MenuStateRow{0, {13, 17}, true, true, 0}, MenuStateRow{1, {13, 17}, true, true, 1},
                      MenuStateRow{2, {13, 17}, true, true, 2},
                      // A forced shape the camera does not offer is dropped in memory.
                      MenuStateRow{1, {17}, false, true, 0}, MenuStateRow{2, {13}, true, false, 0},
                      MenuStateRow{2, {17}, false, true, 2}, MenuStateRow{1, {13}, true, false, 1},
                      MenuStateRow{0, {}, false, false, 0}));

TEST_F(RenderSizeTest, ChoosingAForcedModeStoresItExplainsAndKeepsTheSize) {
    launch();
    // Gives the size and code a known state, so that keeping 640x480 after HD is forced means
    // something.
    mController->changeAspect(13);
    mSizeEvents.clear();
    mModifiers = AppController::kOptionKeyMask;
    mController->menuNeedsUpdate(mController->statusbarPopupMenu());
    const MenuItem& item =
        *mController->statusbarPopupMenu().itemWithTag(AppController::kForceAspectItemTag)->submenu->itemWithTag(2);
    // Opening the menu records events of its own; clearing them leaves just what the choice
    // causes.
    mEvents.clear();

    item.action(item);

    EXPECT_EQ(gForcedAspect.load(), 2);
    EXPECT_EQ(mEvents.all(),
              (std::vector<std::string>{"openButton",
                                        "sheet Aspect Ratio Forcing / OK / Refresh or restart video in your "
                                        "application to see the results of forcing the aspect ratio."}));
    EXPECT_TRUE(sizeEvents().empty()) << "the mode takes effect at the clients' next request";
    EXPECT_EQ(text(mController->rendererSize()), "640x480");

    // Stored for the next agent.
    foundation::UserDefaults reread("com.example.agent-test");
    // Read through a second defaults object of the same name, so the value must have gone beyond
    // the controller's own instance.
    EXPECT_EQ(reread.integerForKey("AspectOverride"), 2);
    EXPECT_EQ(AppController::currentAspectMode(reread), 2);
}

TEST_F(RenderSizeTest, TheStoredModeIsTheForcedModeOfTheNextLaunch) {
    {
        foundation::UserDefaults earlier("com.example.agent-test");
        earlier.setInteger("AspectOverride", 1);
        // Makes sure the value is stored before this object goes away and another one reads it.
        earlier.synchronize();
    }
    // Replaces the fixture's instance, made before the value was written, so the launch reads what
    // the earlier agent stored.
    mDefaults = std::make_unique<foundation::UserDefaults>("com.example.agent-test");
    mDefaults->setBool("LogToFile", true);
    // The global outlives a launch within one process; zeroing it means the 1 below can only come
    // from the stored value.
    gForcedAspect = 0;
    launch();
    EXPECT_EQ(gForcedAspect.load(), 1);
    // A request for 17 that ends at 640x480 shows the loaded mode is applied and not merely held
    // in the global.
    mController->changeAspect(17);
    EXPECT_EQ(text(mController->rendererSize()), "640x480");
}

}  // namespace
