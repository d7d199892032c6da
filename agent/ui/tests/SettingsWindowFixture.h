// Fakes for the settings window's behaviour: the window, its panes, the
// menu-bar item, the effect picker and the window list, recording what is
// done to them in one ordered list of calls, and a fixture that builds the
// controller on them with a virtual clock and a private defaults folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../engine/tests/FrameServerFixture.h"
#include "engine/AppControllerLinks.h"
#include "engine/MenuModel.h"
#include "foundation/Clock.h"
#include "foundation/Format.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "sys/WindowList.h"
#include "ui/SettingsWindowController.h"
#include "ui/WindowParts.h"

namespace uitest {

using Calls = std::vector<std::string>;

// Gives rectangles one fixed spelling in the recorded calls, as in "{500, 200, 400, 300}", so
// tests can compare whole strings.
inline std::string rectText(ui::Rect r) { return foundation::format("{%g, %g, %g, %g}", r.x, r.y, r.width, r.height); }

// A window that is only state: tests set the public fields directly, which records nothing, while
// the controller's actions change them and add a line to the shared list. Questions such as
// frame() leave no trace.
class FakeWindowView final : public ui::SettingsWindowView {
public:
    explicit FakeWindowView(Calls& calls) : mCalls(calls) {}

    bool visible = false;
    ui::Rect windowFrame{500, 200, 400, 300};
    // On the 1080 high display this leaves out 30 at the top and 40 at the bottom. Without a
    // value, makeSureWindowIsntMostlyOffscreen returns before moving anything.
    std::optional<ui::Rect> visibleFrame = ui::Rect{0, 30, 1920, 1010};
    // The screens that displayContainsPoint searches. A saved corner outside all of them makes
    // restoreWindowPosition use its default place.
    std::vector<ui::Rect> displays{{0, 0, 1920, 1080}};
    bool sheet = false;
    std::string sheetTitle, sheetButton, sheetText;

    bool isVisible() const override { return visible; }
    ui::Rect frame() const override { return windowFrame; }
    // The frame changes at once even when animated; the flag shows only as a word at the end of
    // the recorded call.
    void setFrame(ui::Rect f, bool animate) override {
        windowFrame = f;
        mCalls.push_back("window.setFrame " + rectText(f) + (animate ? " animated" : ""));
    }
    std::uint32_t windowNumber() const override { return 77; }
    std::optional<ui::Rect> screenVisibleFrame() const override { return visibleFrame; }
    bool displayContainsPoint(ui::Point p) const override {
        return std::any_of(displays.begin(), displays.end(), [&](const ui::Rect& d) { return d.contains(p); });
    }
    // Together with orderOut this makes a change of workspace visible in the list, as "window.out"
    // followed by "window.front".
    void makeKeyAndOrderFront() override {
        visible = true;
        mCalls.push_back("window.front");
    }
    void orderOut() override {
        visible = false;
        mCalls.push_back("window.out");
    }
    // The zoom takes no time: the window is visible on return, and windowFrame keeps its value.
    void zoomOnFromRect(ui::Rect r) override {
        mCalls.push_back("window.zoomOn " + rectText(r));
        visible = true;
    }
    void zoomOffToRect(ui::Rect r) override {
        mCalls.push_back("window.zoomOff " + rectText(r));
        visible = false;
    }
    bool hasAttachedSheet() const override { return sheet; }
    void endSheet(int code) override {
        sheet = false;
        mCalls.push_back(foundation::format("window.endSheet %d", code));
    }
    // Only the title goes into the recorded call; the button and the text are read from the
    // fields. The sheet counts as attached until endSheet.
    void showAlertSheet(const std::string& title, const std::string& button, const std::string& text) override {
        sheet = true;
        sheetTitle = title;
        sheetButton = button;
        sheetText = text;
        mCalls.push_back("window.sheet " + title);
    }
    void startZoomSpinner() override { mCalls.push_back("spinner.start"); }
    void stopZoomSpinner() override { mCalls.push_back("spinner.stop"); }

private:
    Calls& mCalls;
};

// Panes reduced to a mode and an about flag. A test that writes mode directly records nothing,
// while a change through setMode does.
class FakePanes final : public ui::Panes {
public:
    explicit FakePanes(Calls& calls) : mCalls(calls) {}
    int mode = 1;
    bool about = false;

    int currentMode() const override { return mode; }
    void setMode(int pane) override {
        mode = pane;
        mCalls.push_back(foundation::format("panes.setMode %d", pane));
    }
    void rerunPaneSwitch() override { mCalls.push_back("panes.rerun"); }
    bool showingAbout() const override { return about; }
    // Changes the flag without recording a call, unlike hideAbout, so tests look at the flag for
    // it.
    void showAbout() override { about = true; }
    void hideAbout() override {
        about = false;
        mCalls.push_back("panes.hideAbout");
    }
    void updateWindowSize(bool animate) override {
        mCalls.push_back(foundation::format("panes.updateWindowSize %d", int(animate)));
    }

private:
    Calls& mCalls;
};

class FakeStatusMenu final : public ui::StatusMenu {
public:
    explicit FakeStatusMenu(Calls& calls) : mCalls(calls) {}
    // Whether the item gets onto the screen when put up.
    bool room = true;
    // At the right end of the 1920 wide display, inside the top strip that the window's usable
    // part leaves out.
    ui::Rect rect{1800, 0, 24, 24};

    // Records the attempt even when there is no room, so a test can tell a failed attempt from
    // none.
    bool activateStatusMenu(bool showHint) override {
        mCalls.push_back(foundation::format("status.activate %d", showHint));
        return room;
    }
    // Leaves room as it is, so testStatus goes on giving the test's setting and not whether the
    // item is up.
    void deactivateStatusMenu() override { mCalls.push_back("status.deactivate"); }
    bool testStatus() override { return room; }
    ui::Rect statusMenuRect() const override { return rect; }
    void pulseStatus() override { mCalls.push_back("status.pulse"); }
    void dismissArrow() override { mCalls.push_back("status.dismissArrow"); }

private:
    Calls& mCalls;
};

// Writes to the same list as the window and the panes, so the order between them can be checked.
// Flags are recorded as 0 or 1, as in "picker.stop 1".
class FakePicker final : public controller::EffectPicker {
public:
    explicit FakePicker(Calls& calls) : mCalls(calls) {}
    void startPicker() override { mCalls.push_back("picker.start"); }
    void stop(bool flush) override { mCalls.push_back(foundation::format("picker.stop %d", flush)); }
    void loadingUI(bool loading) override { mCalls.push_back(foundation::format("picker.loadingUI %d", loading)); }

private:
    Calls& mCalls;
};

// Takes no part in the list of calls: geometry questions get empty answers, layouts are dropped,
// and only the last message and its camera popup flag are kept.
class FakePanesView final : public ui::PanesView {
public:
    std::string message;
    bool popup = false;
    ui::PaneGeometry paneGeometry() const override { return {}; }
    void applyPaneLayout(const ui::PaneLayout&, bool) override {}
    void setIndicatorFrame(ui::Rect) override {}
    ui::Rect tabButtonFrame(int) const override { return {}; }
    void setMessage(const std::string& text, bool showCameraPopup) override {
        message = text;
        popup = showCameraPopup;
    }
};

// Given to the controller as its own process id; a window listed with this pid counts as one of
// ours.
constexpr std::int32_t kOurPid = 1000;

inline sys::WindowInfo appWindow(std::int32_t pid, std::string owner, std::optional<std::int64_t> workspace = {},
                                 int layer = sys::kNormalWindowLayer) {
    sys::WindowInfo w;
    // Derived from the pid, so pid 1000 gets number 10000. Two windows made for the same pid share
    // a number unless the test changes one.
    w.number = std::uint32_t(pid * 10);
    w.pid = pid;
    w.ownerName = std::move(owner);
    w.workspace = workspace;
    w.layer = layer;
    return w;
}

// A desktop panel rather than an application's window: it differs from appWindow's default by its
// layer and has no workspace.
inline sys::WindowInfo panelWindow() { return appWindow(2, "gnome-shell", {}, sys::kMainMenuWindowLayer); }

// Holds the fakes and the answers the controller asks for. No controller exists until make(), so a
// test can set defaults, windows and flags first.
class SettingsWindowTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and that order matters: the config folder
    // is redirected before the defaults are opened, the clock exists before the loop and the log,
    // and the list of calls before the fakes that refer to it.
    SettingsWindowTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mLoop(mClock),
          mLog(mClock),
          mDefaults(std::make_unique<foundation::UserDefaults>(kDomain)),
          mWindow(mCalls),
          mPanes(mCalls),
          mStatus(mCalls),
          mPicker(mCalls) {
        foundation::RunLoop::setMain(&mLoop);
        // Both menus carry the item under the same tag, so a test can compare its state in the
        // two.
        mCorner.addItem(controller::MenuItem("Auto Hide", ui::kAutoHideItemTag));
        mStatusModel.addItem(controller::MenuItem("Auto Hide", ui::kAutoHideItemTag));
    }
    ~SettingsWindowTest() override {
        // The controller goes while the loop is still registered as the main one; the registration
        // is then cleared so that it doesn't outlast mLoop.
        mController.reset();
        foundation::RunLoop::setMain(nullptr);
    }

    static constexpr char kDomain[] = "com.example.settings-window-test";

    // Points the controller at the fixture's members. The callbacks read those members when
    // called, so a flag changed after make() shows at the next question.
    ui::SettingsWindowController::Context context() {
        ui::SettingsWindowController::Context c;
        c.defaults = mDefaults.get();
        c.mainLoop = &mLoop;
        c.window = &mWindow;
        c.panes = &mPanes;
        c.statusMenu = &mStatus;
        c.panesView = &mPanesView;
        c.windowList = &mWindows;
        c.ourPid = kOurPid;
        c.currentPIDs = [this] { return mPids; };
        c.aHostAppIsPluginForApp = [this](std::string_view name) {
            return std::find(mPluginHostApps.begin(), mPluginHostApps.end(), name) != mPluginHostApps.end();
        };
        c.aHostAppIsGlobalPlugin = [this] { return mGlobalHost; };
        c.aHostAppIsPlugin = [this] { return mPluginHost; };
        c.aHostAppIsBrowser = [this] { return mBrowser; };
        c.haveClients = [this] { return mHaveClients; };
        c.loading = [this] { return mLoading; };
        c.showError = [this] { return mShowError; };
        // Callbacks without an answer go into the shared list, in order with what the window and
        // the panes were told.
        c.updateMirroredness = [this] { mCalls.push_back("mirror"); };
        c.effectPicker = &mPicker;
        c.maybeHideColorPanel = [this] { mCalls.push_back("colourPanel"); };
        c.switchShowHideMenu = [this] { mCalls.push_back("switchShowHide"); };
        c.cornerMenu = &mCorner;
        c.statusMenuModel = &mStatusModel;
        c.forZandoro = [this] { return mZandoro; };
        c.forFenno = [this] { return mFenno; };
        // Addresses and posted names have lists of their own, so mCalls shows nothing of them.
        c.openURL = [this](const std::string& url) { mOpened.push_back(url); };
        // The folder isn't created here. A test of help files has to make it, because gotowebpage
        // refuses a path when the folder can't be resolved.
        c.helpFolder = mDir.path() + "/help";
        c.postDistributed = [this](const std::string& name) { mPosted.push_back(name); };
        c.showErrorMessage = [this] { mCalls.push_back("showErrorMessage"); };
        c.hideShowErrorMessage = [this] { mCalls.push_back("hideShowErrorMessage"); };
        c.addDebugItemsToMenu = [this](controller::Menu& menu) { menu.addItem(controller::MenuItem("Debug", 3141)); };
        return c;
    }

    // Calls awakeFromNib as well, so whatever that does to the fakes is already recorded on
    // return. A second call makes the earlier reference invalid.
    ui::SettingsWindowController& make() {
        mController.reset();  // one controller at a time watches the window list
        // Assigning alone would build the new controller while the old one still lived, hence the
        // reset first.
        mController = std::make_unique<ui::SettingsWindowController>(context());
        mController->awakeFromNib();
        return *mController;
    }

    // Writes the stored preference directly, without going through the controller or a menu item.
    void setAutoHiding(bool on) { mDefaults->setBool(ui::kAutoHidingKey, on); }

    // Looks for the exact text and tells neither how often nor in what order it came; for those,
    // compare mCalls itself.
    bool called(const std::string& call) const { return std::find(mCalls.begin(), mCalls.end(), call) != mCalls.end(); }

    // Declared first and so destroyed last, after the defaults whose files are under it.
    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    Calls mCalls;
    FakeWindowView mWindow;
    FakePanes mPanes;
    FakeStatusMenu mStatus;
    FakePicker mPicker;
    FakePanesView mPanesView;
    sys::FakeWindowList mWindows;
    controller::Menu mCorner;
    controller::Menu mStatusModel;

    // Copied at each question, so the controller sees changes made between two of them.
    std::vector<std::int32_t> mPids;
    std::vector<std::string> mPluginHostApps;
    bool mGlobalHost = false;
    bool mPluginHost = false;
    bool mBrowser = false;
    bool mHaveClients = false;
    bool mLoading = false;
    bool mShowError = false;
    // With this and mFenno both set, help() opens the page for this one, which it tests first.
    bool mZandoro = false;
    bool mFenno = false;
    std::vector<std::string> mOpened;
    std::vector<std::string> mPosted;

    std::unique_ptr<ui::SettingsWindowController> mController;
};

}  // namespace uitest
