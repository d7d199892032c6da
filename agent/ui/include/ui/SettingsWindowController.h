// The settings window's behaviour, without a toolkit: when the window is on
// screen (clients exist and, unless automatic hiding is off, a client
// application is frontmost), minimising it into the menu-bar item and
// opening it out again, keeping it on screen and in the client's workspace,
// its saved position and minimised state, the auto-hide setting and its
// menu items, and the window's small handlers (help, web pages, sheets).
//
// Everything it reaches comes in through its Context, so the logic runs on
// fakes (tests) as well as on the Qt views and the engine (the agent).
//
// User defaults owned here: "AUTO_HIDING_KEY" (bool), "MainWindowMinimizedDemo"
// (bool), "LastWindowPosition2" (the window's top-left corner as point text,
// y-down screen coordinates).
//
// Owner: the agent controller, through its settings-window link, for the
// life of the process. Thread rules: main thread only; showOrHideOurWindows
// refuses (and logs) a call from any other thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "engine/MenuModel.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "sys/WindowList.h"
#include "ui/WindowParts.h"

namespace ui {

// The defaults keys of the window's behaviour.
inline constexpr char kAutoHidingKey[] = "AUTO_HIDING_KEY";
inline constexpr char kMainWindowMinimizedKey[] = "MainWindowMinimizedDemo";
inline constexpr char kLastWindowPositionKey[] = "LastWindowPosition2";
// The auto-hide item of the corner and status menus.
inline constexpr int kAutoHideItemTag = 34241;

// The help pages, one per edition; every host the window opens is named here.
inline constexpr char kStandardHelpPage[] = "https://www.kestrom.example/support/?cat=lumivo";
inline constexpr char kZandoroHelpPage[] = "https://www.zandoro.example/index.php/faqs";
inline constexpr char kFennoHelpPage[] = "https://www.fennora.example/";

class SettingsWindowController final : public controller::SettingsWindow {
public:
    // What the behaviour reads and drives. Null pointers and empty functions
    // answer "none" (false, empty, zero) and do nothing.
    struct Context {
        foundation::UserDefaults* defaults = nullptr;  // required
        foundation::RunLoop* mainLoop = nullptr;       // required: the main thread's loop
        SettingsWindowView* window = nullptr;
        Panes* panes = nullptr;
        StatusMenu* statusMenu = nullptr;
        PanesView* panesView = nullptr;  // the message view
        sys::WindowList* windowList = nullptr;
        std::int32_t ourPid = 0;
        // The frame server's answers about the current clients.
        std::function<std::vector<std::int32_t>()> currentPIDs;
        std::function<bool(std::string_view appName)> aHostAppIsPluginForApp;
        std::function<bool()> aHostAppIsGlobalPlugin;
        std::function<bool()> aHostAppIsPlugin;
        std::function<bool()> aHostAppIsBrowser;
        // The renderer's: clients exist; the camera is still starting.
        std::function<bool()> haveClients;
        std::function<bool()> loading;
        // A camera message is pending (the message view replaces the pane).
        std::function<bool()> showError;
        std::function<void()> updateMirroredness;
        controller::EffectPicker* effectPicker = nullptr;
        // Hides the shared colour panel of the effect's parameters.
        std::function<void()> maybeHideColorPanel;
        // Retitles the show/hide item after the minimised state.
        std::function<void()> switchShowHideMenu;
        controller::Menu* cornerMenu = nullptr;
        controller::Menu* statusMenuModel = nullptr;
        std::function<bool()> forZandoro;
        std::function<bool()> forFenno;
        // Opens an address (http, https or file) with the desktop's handler.
        std::function<void(const std::string& url)> openURL;
        // Our own help files: the only files gotowebpage opens.
        std::string helpFolder;
        // Posts a distributed notification (no user info).
        std::function<void(const std::string& name)> postDistributed;
        std::function<void()> showErrorMessage;
        std::function<void()> hideShowErrorMessage;
        std::function<void(controller::Menu&)> addDebugItemsToMenu;
    };

    explicit SettingsWindowController(Context context);
    ~SettingsWindowController() override;
    SettingsWindowController(const SettingsWindowController&) = delete;
    SettingsWindowController& operator=(const SettingsWindowController&) = delete;

    // ---- The link's operations ----
    // Reads the minimised state; no client is in front yet.
    void awakeFromNib() override;
    void setupAutoHideMenu() override;
    // The frontmost-client test; fromTimer: the 0.5 s timer, which with
    // automatic hiding off does nothing but keep the window wanted unless
    // the window is minimised.
    void checkActiveApp(bool fromTimer) override;
    void setMode(int pane) override;
    int currentMode() const override;
    void rerunPaneSwitch() override;
    bool weWereMinimizedToStatusBar() const override { return mWeWereMinimizedToStatusBar; }
    void showErrorMessage() override;
    void hideShowErrorMessage() override;
    void restoreWindowPosition() override;
    void saveWindowPosition() override;
    // clientSetChanged: called for a change of the client set (a minimised
    // window then comes out of the menu-bar item).
    void showOrHideOurWindows(bool clientSetChanged) override;
    // Opens the window out of the menu-bar item (no sender: always opens).
    void openButton() override { openButton(false); }
    void startZoomSpinner() override;
    void stopZoomSpinner() override;
    void addDebugItemsToMenu(controller::Menu& menu) override;
    void showInformationSheet(const std::string& title, const std::string& defaultButton,
                              const std::string& message) override;
    void setMessagePanel(const std::string& text, bool showCameraPopup) override;
    void updateWindowSize(bool animate) override;

    // ---- The window's own operations ----
    // fromControl: the menu-bar item's button or a menu item, which toggle
    // (a visible window is minimised instead).
    void openButton(bool fromControl);
    // Minimises the window into the menu-bar item; without room there, a
    // sheet says so and nothing changes.
    void closeButton();
    void makeSureWindowIsntMostlyOffscreen();
    void saveMinimizedState();
    // The workspace shown changed (the window list's observer).
    void spaceDidChange();
    void setWindowSpaceToActiveAppsSpace();
    bool autoHiding() const;
    void setAutoHiding(bool on);
    // The auto-hide menu items' action: toggles the setting.
    void autoHideMenu();
    void autoHideChanged();
    // Tells the help app to close its intro window.
    void closeIntroWindow();
    // The help item: the edition's help page.
    void help();
    // Opens an http or https address, or a file inside the help folder;
    // anything else is logged and ignored.
    void gotowebpage(const std::string& address);
    // Sheets appear 22 points below the place proposed.
    Rect willPositionSheet(Rect proposed) const;
    void sheetDidEnd(int returnCode);
    // Handlers of the window's controls that do nothing.
    void focusClientApp() {}
    void savePNG() {}
    void foo() {}
    void resetEffect() {}

    // ---- State ----
    bool activeAppShowing() const { return mActiveAppShowing; }
    bool noMenuBarShowing() const { return mNoMenuBarShowing; }
    bool notShowingInStatusBar() const { return mNotShowingInStatusBar; }
    std::int64_t activeAppsSpace() const { return mActiveAppsSpace; }
    bool foundMenuBar() const { return mFoundMenuBar; }

private:
    bool haveClients() const { return mContext.haveClients && mContext.haveClients(); }
    bool loading() const { return mContext.loading && mContext.loading(); }
    bool showError() const { return mContext.showError && mContext.showError(); }
    bool activateStatusMenu(bool showHint);
    Rect statusMenuRect() const;
    void switchShowHideMenu();
    void maybeHideColorPanel();
    // The answer of the frontmost-client test, from the window list.
    bool clientInFront(const std::vector<std::int32_t>& pids);

    Context mContext;
    bool mActiveAppShowing = false;
    bool mNoMenuBarShowing = false;
    bool mWeWereMinimizedToStatusBar = false;
    bool mNotShowingInStatusBar = false;
    std::int64_t mActiveAppsSpace = 0;
    // Set by the window-list scan when it met a panel (menu-bar) window.
    bool mFoundMenuBar = false;
};

// The file:// address of an absolute path, its bytes percent-encoded where
// a URL path may not hold them.
std::string fileURLForPath(std::string_view path);

}  // namespace ui
