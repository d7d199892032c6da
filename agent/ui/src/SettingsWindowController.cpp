// The settings window's show/hide behaviour: the frontmost-client test, the
// show/hide rule, minimising into the menu-bar item and opening out of it,
// the auto-hide setting and the forwarding to the panes and the sheets.
// Placement (keep-on-screen, saved position, workspaces) lives in
// SettingsWindowPlacement.cpp, the help and web-page handlers in
// SettingsWindowHelp.cpp.
#include "ui/SettingsWindowController.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "shared/KestromLogger.h"

namespace ui {

namespace {

constexpr char kNoRoomTitle[] = "Couldn't Minimize";
constexpr char kNoRoomText[] =
    "Sorry, but there isn't enough room in your menu bar for Lumivo to hide. Try removing some status bar "
    "items to make space.";

}  // namespace

SettingsWindowController::SettingsWindowController(Context context) : mContext(std::move(context)) {
    // The callback captures this, so the destructor must replace it with an empty one before the
    // controller goes away.
    if (mContext.windowList) mContext.windowList->setWorkspaceObserver([this] { spaceDidChange(); });
}

SettingsWindowController::~SettingsWindowController() {
    if (mContext.windowList) mContext.windowList->setWorkspaceObserver({});
}

void SettingsWindowController::awakeFromNib() {
    // Restores the state written by saveMinimizedState, so the window starts minimised if it was
    // left so. defaults is used without a null test here and elsewhere, so the context must supply
    // it, and the main loop as well.
    mWeWereMinimizedToStatusBar = mContext.defaults->boolForKey(kMainWindowMinimizedKey);
    mNotShowingInStatusBar = false;
    mActiveAppShowing = false;
}

// ---- Frontmost client ----

bool SettingsWindowController::clientInFront(const std::vector<std::int32_t>& pids) {
    // Reset for each scan, so a list without a menu-bar window leaves it false and checkActiveApp
    // then sets mNoMenuBarShowing.
    mFoundMenuBar = false;
    // The window system's list is read once per run; every window is
    // visited (a panel may be anywhere in the order), but only the first
    // two applications matter.
    std::optional<sys::WindowInfo> front;
    std::optional<sys::WindowInfo> second;
    const std::vector<sys::WindowInfo> windows =
        mContext.windowList ? mContext.windowList->onScreenWindows() : std::vector<sys::WindowInfo>{};
    for (const sys::WindowInfo& window : windows) {
        // Skipped ahead of the layer tests, so such a window counts neither as an application nor
        // as the menu bar.
        if (window.sharingState == 0) continue;
        int layer = window.layer;
        // That chat application keeps its call windows above the others,
        // yet they are what the user looks at.
        if (layer == sys::kFloatingWindowLayer && window.ownerName == "Skype") layer = sys::kNormalWindowLayer;
        if (layer == sys::kMainMenuWindowLayer) {
            mFoundMenuBar = true;
            continue;
        }
        // Windows without a process ID are dropped here, which is why the later code can
        // dereference the ID of front and second unchecked. For owners 10, 10, 20, 30 front is 10
        // and second is 20; if 10 is our own process, 20 decides.
        if (layer != sys::kNormalWindowLayer || !window.pid || second) continue;
        if (!front)
            front = window;
        else if (*window.pid != *front->pid)
            second = window;
    }
    // Our own window in front: the application behind it decides.
    const std::optional<sys::WindowInfo>& candidate = (front && *front->pid == mContext.ourPid) ? second : front;

    // The tests run from broad to narrow: a global plug-in host counts even with no candidate
    // window, then a plug-in host matching the owner's name, and last the candidate's process ID
    // among the clients.
    bool inFront = mContext.aHostAppIsGlobalPlugin && mContext.aHostAppIsGlobalPlugin();
    if (!inFront && candidate && candidate->ownerName && mContext.aHostAppIsPluginForApp)
        inFront = mContext.aHostAppIsPluginForApp(*candidate->ownerName);
    if (!inFront && candidate) inFront = std::find(pids.begin(), pids.end(), *candidate->pid) != pids.end();
    // Written only when a client is in front, so the last known space survives while other
    // applications are used; 0 stands for a candidate that is absent or has no workspace.
    if (inFront) mActiveAppsSpace = candidate && candidate->workspace ? *candidate->workspace : 0;
    return inFront;
}

void SettingsWindowController::checkActiveApp(bool fromTimer) {
    // With automatic hiding off the window stays up whatever is in front;
    // the timer keeps testing only while it is minimised.
    if (!autoHiding() && fromTimer && !mWeWereMinimizedToStatusBar) {
        // Set without touching the windows. If hiding is turned on later, the first scan that
        // finds no client in front then counts as a change and hides the window.
        mActiveAppShowing = true;
        return;
    }
    const std::vector<std::int32_t> pids = mContext.currentPIDs ? mContext.currentPIDs() : std::vector<std::int32_t>{};
    // Without clients the last scan's menu-bar finding stands.
    const bool inFront = pids.empty() ? false : clientInFront(pids);
    // Windows are touched only when the answer changes, so repeated timer runs do not keep raising
    // or hiding them. The new value is stored before the call because showOrHideOurWindows reads
    // it.
    if (inFront != mActiveAppShowing) {
        mActiveAppShowing = inFront;
        if (inFront)
            KestromLog("Active app is in front!");
        else
            KestromLog("No active apps in front");
        showOrHideOurWindows(false);
    }
    mNoMenuBarShowing = !mFoundMenuBar;
}

// ---- Show and hide ----

void SettingsWindowController::showOrHideOurWindows(bool clientSetChanged) {
    // Windows and menus are handled on the main loop only; a call from another thread is logged
    // and dropped, not queued.
    if (!mContext.mainLoop->isCurrent()) {
        KestromLog("showOrHideOurWindows called from other thread than main thread");
        return;
    }
    if (mContext.updateMirroredness) mContext.updateMirroredness();
    const bool clients = haveClients();
    KestromLog("showOrHideOurWindows haveClients: %d mActiveAppShowing: %d mShowError: %d haveClientsChanged: %d",
               clients, mActiveAppShowing, showError(), clientSetChanged);
    SettingsWindowView* window = mContext.window;
    // With clients present and hiding on, a client behind other applications means not wanted: the
    // window goes but the status item stays. Without clients the item goes too.
    const bool wanted = clients && (!autoHiding() || mActiveAppShowing);
    if (!wanted) {
        // An attached sheet is ended with code 0 before its window is ordered out.
        if (window && window->hasAttachedSheet()) window->endSheet(0);
        if (mContext.statusMenu) {
            if (!clients)
                mContext.statusMenu->deactivateStatusMenu();
            else
                mContext.statusMenu->activateStatusMenu(mWeWereMinimizedToStatusBar);
        }
        if (window) window->orderOut();
        // The argument is true only when no clients are left; closeButton passes false, as its
        // clients may still be running.
        if (mContext.effectPicker) mContext.effectPicker->stop(!clients);
        maybeHideColorPanel();
        if (window) window->stopZoomSpinner();
        KestromLog("Fade out: stopping zoom spinner");
    } else {
        const bool browserClient = (mContext.aHostAppIsBrowser && mContext.aHostAppIsBrowser()) ||
                                   (mContext.aHostAppIsPlugin && mContext.aHostAppIsPlugin());
        // A browser (or its plug-in host) among the clients while a camera
        // message is up: the window is left exactly as it is.
        if (browserClient && showError()) return;
        // Cleared on each pass and set again below only if the status item could not be shown.
        mNotShowingInStatusBar = false;
        // The result tells whether the item is in the menu bar, which decides between the branches
        // for a minimised window.
        const bool shown = activateStatusMenu(mWeWereMinimizedToStatusBar);
        if (!mWeWereMinimizedToStatusBar) {
            if (currentMode() == 0 && mContext.effectPicker) mContext.effectPicker->startPicker();
            if (loading() && mContext.effectPicker) mContext.effectPicker->loadingUI(true);
            if (window) window->makeKeyAndOrderFront();
            // The position is corrected only with a client in front.
            if (mActiveAppShowing) makeSureWindowIsntMostlyOffscreen();
            setWindowSpaceToActiveAppsSpace();
            KestromLog("Fade in!");
        } else if (shown) {
            // A minimised window opens by itself only when the set of clients has changed; when a
            // client merely comes to the front, the status item pulses.
            if (clientSetChanged)
                openButton();
            else if (mActiveAppShowing && mContext.statusMenu)
                mContext.statusMenu->pulseStatus();
        } else if (!autoHiding()) {
            // Nowhere to minimise to: the window comes back without the zoom.
            mNotShowingInStatusBar = true;
            // openButton reads the flag set just above to skip the zoom and then clears it, so the
            // flag has to be set first.
            openButton();
        }
    }
    switchShowHideMenu();
}

// ---- Minimise and open ----

void SettingsWindowController::closeButton() {
    KestromLog("closeButton");
    SettingsWindowView* window = mContext.window;
    if (window && window->isVisible()) {
        // A fresh scan brings mNoMenuBarShowing up to date for the decisions below; passing false
        // gets past the early return meant for the timer.
        checkActiveApp(false);
        const bool canShow = mContext.statusMenu && mContext.statusMenu->testStatus();
        // The window zooms away only if the item will fit or no menu bar is showing. With a menu
        // bar but no room it stays where it is, and the alert sheet has a window to attach to.
        if (canShow || mNoMenuBarShowing) window->zoomOffToRect(statusMenuRect());
        const bool shown = activateStatusMenu(true);
        maybeHideColorPanel();
        // Lack of room matters only when a menu bar is showing. Returning here leaves the
        // minimised flag and its saved copy as they were.
        if (!shown && !mNoMenuBarShowing) {
            KestromLog("***** no room to close!");
            window->showAlertSheet(kNoRoomTitle, "OK", kNoRoomText);
            return;
        }
        if (mNoMenuBarShowing) KestromLog("mNoMenuBarShowing: %d", mNoMenuBarShowing);
        // Set before saveMinimizedState and switchShowHideMenu, since the first writes this flag
        // to the defaults.
        mWeWereMinimizedToStatusBar = true;
        if (mContext.effectPicker) mContext.effectPicker->stop(false);
        saveMinimizedState();
        switchShowHideMenu();
    }
    if (mContext.panes && mContext.panes->showingAbout()) mContext.panes->hideAbout();
}

void SettingsWindowController::openButton(bool fromControl) {
    const Rect from = statusMenuRect();
    // Cleared before the branch below: if a control is used while the window is visible, this acts
    // as a toggle, and closeButton sets the flag again only once it has really minimised.
    mWeWereMinimizedToStatusBar = false;
    SettingsWindowView* window = mContext.window;
    if (fromControl && window && window->isVisible()) {
        closeButton();
        return;
    }
    if (window) {
        // Without a status item there is no place to zoom from, so the window is simply brought to
        // the front.
        if (mNotShowingInStatusBar)
            window->makeKeyAndOrderFront();
        else
            window->zoomOnFromRect(from);
    }
    makeSureWindowIsntMostlyOffscreen();
    if (haveClients() && currentMode() == 0 && mContext.effectPicker) mContext.effectPicker->startPicker();
    if (loading()) {
        if (mContext.effectPicker) mContext.effectPicker->loadingUI(true);
        KestromLog("openButton: Starting zoom spinner");
    }
    setWindowSpaceToActiveAppsSpace();
    // The flag has served its purpose above; left set, it would suppress the zoom the next time
    // the window opens.
    mNotShowingInStatusBar = false;
    saveMinimizedState();
    if (mContext.statusMenu) mContext.statusMenu->dismissArrow();
    switchShowHideMenu();
}

void SettingsWindowController::saveMinimizedState() {
    mContext.defaults->setBool(kMainWindowMinimizedKey, mWeWereMinimizedToStatusBar);
}

bool SettingsWindowController::activateStatusMenu(bool showHint) {
    // A missing status menu gives false, which callers treat the same as no room in the menu bar.
    return mContext.statusMenu && mContext.statusMenu->activateStatusMenu(showHint);
}

Rect SettingsWindowController::statusMenuRect() const {
    return mContext.statusMenu ? mContext.statusMenu->statusMenuRect() : Rect{};
}

void SettingsWindowController::switchShowHideMenu() {
    if (mContext.switchShowHideMenu) mContext.switchShowHideMenu();
}

void SettingsWindowController::maybeHideColorPanel() {
    if (mContext.maybeHideColorPanel) mContext.maybeHideColorPanel();
}

// ---- Automatic hiding ----

bool SettingsWindowController::autoHiding() const { return mContext.defaults->boolForKey(kAutoHidingKey); }

// Stores the setting only. autoHideChanged has to follow for the menu ticks and the windows to
// catch up, as autoHideMenu does.
void SettingsWindowController::setAutoHiding(bool on) { mContext.defaults->setBool(kAutoHidingKey, on); }

void SettingsWindowController::autoHideMenu() {
    setAutoHiding(!autoHiding());
    autoHideChanged();
}

void SettingsWindowController::autoHideChanged() {
    setupAutoHideMenu();
    showOrHideOurWindows(false);
}

void SettingsWindowController::setupAutoHideMenu() {
    const controller::MenuItemState state = autoHiding() ? controller::MenuItemState::On : controller::MenuItemState::Off;
    // The item is found by tag in both menus, so the two ticks stay equal; a missing menu or item
    // is passed over.
    for (controller::Menu* menu : {mContext.cornerMenu, mContext.statusMenuModel})
        if (menu)
            if (controller::MenuItem* item = menu->itemWithTag(kAutoHideItemTag)) item->state = state;
}

// ---- Forwarding ----

void SettingsWindowController::setMode(int pane) {
    if (mContext.panes) mContext.panes->setMode(pane);
}

// Without panes the result is -1, which fails the tests for pane 0, so the effect picker is not
// started.
int SettingsWindowController::currentMode() const { return mContext.panes ? mContext.panes->currentMode() : -1; }

void SettingsWindowController::rerunPaneSwitch() {
    if (mContext.panes) mContext.panes->rerunPaneSwitch();
}

void SettingsWindowController::updateWindowSize(bool animate) {
    if (mContext.panes) mContext.panes->updateWindowSize(animate);
}

void SettingsWindowController::showErrorMessage() {
    if (mContext.showErrorMessage) mContext.showErrorMessage();
}

void SettingsWindowController::hideShowErrorMessage() {
    if (mContext.hideShowErrorMessage) mContext.hideShowErrorMessage();
}

void SettingsWindowController::addDebugItemsToMenu(controller::Menu& menu) {
    if (mContext.addDebugItemsToMenu) mContext.addDebugItemsToMenu(menu);
}

void SettingsWindowController::startZoomSpinner() {
    if (mContext.window) mContext.window->startZoomSpinner();
}

void SettingsWindowController::stopZoomSpinner() {
    if (mContext.window) mContext.window->stopZoomSpinner();
}

void SettingsWindowController::showInformationSheet(const std::string& title, const std::string& defaultButton,
                                                    const std::string& message) {
    if (mContext.window) mContext.window->showAlertSheet(title, defaultButton, message);
}

void SettingsWindowController::setMessagePanel(const std::string& text, bool showCameraPopup) {
    if (mContext.panesView) mContext.panesView->setMessage(text, showCameraPopup);
}

// ---- Sheets ----

Rect SettingsWindowController::willPositionSheet(Rect proposed) const {
    // Only the vertical origin moves and the size is kept: a proposed y of 100 becomes 122.
    proposed.y += 22.0;
    return proposed;
}

void SettingsWindowController::sheetDidEnd(int returnCode) {
    // The test makes a repeated call harmless once the sheet has gone.
    if (mContext.window && mContext.window->hasAttachedSheet()) mContext.window->endSheet(returnCode);
}

}  // namespace ui
