// Where the settings window is: kept mostly on screen, its top-left corner
// saved and restored, and brought into the workspace the user is looking at.
#include <optional>
#include <string>

#include "shared/KestromLogger.h"
#include "ui/SettingsWindowController.h"

namespace ui {

namespace {

// Less than this much of the window inside the screen's usable part, and it
// is moved back.
constexpr double kMinimumVisibleWidth = 20.0;
constexpr double kMinimumVisibleHeight = 70.0;
// Where a window without a usable saved place goes (its top-left corner).
constexpr Point kDefaultTopLeft{100, 300};

}  // namespace

void SettingsWindowController::makeSureWindowIsntMostlyOffscreen() {
    SettingsWindowView* window = mContext.window;
    if (!window) return;
    const std::optional<Rect> visible = window->screenVisibleFrame();
    if (!visible) return;
    Rect frame = window->frame();
    const Rect inside = frame.intersected(*visible);
    // Each move is by the hidden part, toward the usable area, so a window
    // near a panel or a screen edge comes back by no more than it lost.
    if (inside.width < kMinimumVisibleWidth) {
        const double hidden = frame.width - inside.width;
        frame.x += frame.x < visible->x ? hidden : -hidden;
    }
    if (inside.height < kMinimumVisibleHeight) {
        const double hidden = frame.height - inside.height;
        frame.y += frame.y < visible->y ? hidden : -hidden;
    }
    if (frame != window->frame()) window->setFrame(frame, false);
}

void SettingsWindowController::saveWindowPosition() {
    KestromLog("in saveWindowPosition");
    Point topLeft;
    if (mContext.window) {
        const Rect frame = mContext.window->frame();
        topLeft = {frame.x, frame.y};
    }
    const std::string text = pointText(topLeft);
    KestromLog("setting LastWindowPosition2 to %@", text);
    mContext.defaults->setString(kLastWindowPositionKey, text);
    mContext.defaults->synchronize();
}

void SettingsWindowController::restoreWindowPosition() {
    KestromLog("in restoreWindowPosition");
    const std::optional<std::string> text = mContext.defaults->stringForKey(kLastWindowPositionKey);
    KestromLog("LastWindowPosition2 is %@", text ? *text : std::string("(null)"));
    SettingsWindowView* window = mContext.window;
    if (!window) return;
    Point topLeft = kDefaultTopLeft;
    if (text)
        if (std::optional<Point> saved = pointFromText(*text); saved && window->displayContainsPoint(*saved))
            topLeft = *saved;
    Rect frame = window->frame();
    frame.x = topLeft.x;
    frame.y = topLeft.y;
    window->setFrame(frame, false);
}

void SettingsWindowController::spaceDidChange() {
    KestromLog("spaceDidChange:");
    setWindowSpaceToActiveAppsSpace();
}

void SettingsWindowController::setWindowSpaceToActiveAppsSpace() {
    checkActiveApp(false);
    SettingsWindowView* window = mContext.window;
    KestromLog("setWindowSpaceToActiveAppsSpace window %d going to space: %d", window ? window->windowNumber() : 0u,
               mActiveAppsSpace);
    if (mActiveAppsSpace == 0) {
        const std::optional<std::int64_t> current =
            mContext.windowList ? mContext.windowList->currentWorkspace() : std::nullopt;
        KestromLog("setWindowSpaceToActiveAppsSpace window going to current space: %d", current.value_or(0));
    }
    // Ordering the window out and in again puts it on the workspace shown
    // now (a floating window is not on every workspace by itself).
    if (window && mActiveAppShowing && (!autoHiding() || window->isVisible())) {
        window->orderOut();
        window->makeKeyAndOrderFront();
    }
}

}  // namespace ui
