// The pieces the settings window's behaviour is made of, as the toolkit-free
// logic sees them: the window and its panes as views (drawn by the Qt layer,
// faked in tests), the menu-bar (tray) item as a view, and the two
// controllers the behaviour calls, the panes and the status menu.
//
// Coordinates: global screen points with the origin at the top-left corner
// of the virtual screen and y growing downwards (the windowing system's own
// convention). A rectangle's (x, y) is its top-left corner.
//
// Thread rules: everything here is called on the main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ui {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    bool contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
    // The overlap, or an empty rectangle (all zero) when there is none.
    Rect intersected(const Rect& other) const;
};

// "{x, y}": the point text form the window position is stored in (C locale,
// shortest form: "{100, 300}", "{12.5, -4}").
std::string pointText(Point p);
// The point of such a text, or none when it does not parse.
std::optional<Point> pointFromText(const std::string& text);

// The settings window as a platform window.
class SettingsWindowView {
public:
    virtual ~SettingsWindowView() = default;
    virtual bool isVisible() const = 0;
    // The window's frame on screen (its last frame while it is hidden).
    virtual Rect frame() const = 0;
    // Moves and sizes the window; animated over a short time when asked.
    virtual void setFrame(Rect frame, bool animate) = 0;
    // The window system's number for the window (0 while it has none).
    virtual std::uint32_t windowNumber() const = 0;
    // The usable part (panels and docks left out) of the screen the window
    // is on; none when it is on no screen.
    virtual std::optional<Rect> screenVisibleFrame() const = 0;
    // Whether some attached screen contains the point.
    virtual bool displayContainsPoint(Point p) const = 0;
    // Shows the window in front (it never takes the keyboard), or hides it.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderOut() = 0;
    // The zoom into and out of the menu-bar item: a picture of the window
    // flies from r to the window's frame (then the window shows), or from
    // the frame to r (the window hides first). zoomOn on a visible window
    // and zoomOff on a hidden one do nothing.
    virtual void zoomOnFromRect(Rect r) = 0;
    virtual void zoomOffToRect(Rect r) = 0;
    // The sheet (an alert with one button, shown over the window) now
    // attached to the window; ending it closes it with the return code.
    virtual bool hasAttachedSheet() const = 0;
    virtual void endSheet(int returnCode) = 0;
    virtual void showAlertSheet(const std::string& title, const std::string& button, const std::string& text) = 0;
    // The spinner shown while the camera starts.
    virtual void startZoomSpinner() = 0;
    virtual void stopZoomSpinner() = 0;
};

// What the pane layout is planned from: the window's views as loaded and
// as they are now. Heights in points; content coordinates have their origin
// at the content's top-left corner.
struct PaneGeometry {
    Rect originalWindowFrame;            // the window as loaded
    double originalTabViewHeight = 0;    // the pane area as loaded
    double contentWidth = 0;             // the content view's width now
    double paneAreaHeight = 0;           // the pane area's height now
    double paneAreaTop = 0;              // the pane area's top edge in content coordinates
    double paneViewHeights[3] = {0, 0, 0};  // effects, adjustments, geometry views
    double settingsViewWidth = 0;
    std::optional<double> aboutHeight;            // none: there is no about view
    std::optional<double> parametersPanelHeight;  // none: the effect has no panel
    std::optional<double> hardwareRowsHeight;     // none: the camera has no rows
    bool messageCameraPopupVisible = false;
};

// What the window shows for a state of the pane switch.
struct PaneLayout {
    int paneView = -1;          // the pane view shown: -1 none, 0, 1, 2
    bool keepPaneView = false;  // pane -1: the pane view stays as it is
    int backgroundMode = -1;    // -1 blank, 0 effects, 1 adjustments, 2 geometry
    bool cornerMenuEnabled = true;
    bool presetsPopupShown = true;
    bool aboutShown = false;
    bool messageShown = false;
    double messageHeight = 140;
    Rect windowFrame;  // the window's new frame (top edge kept, loaded width)
    bool parametersPanelShown = false;
    Rect parametersPanelFrame;  // content coordinates
    bool hardwareRowsShown = false;
    Rect hardwareRowsFrame;  // content coordinates
    // Pane 1: the adjustments view pinned to the top of the pane area (pane
    // area coordinates).
    std::optional<Rect> settingsViewFrame;
};

// The window's panes as drawn by the toolkit.
class PanesView {
public:
    virtual ~PanesView() = default;
    virtual PaneGeometry paneGeometry() const = 0;
    // Shows the layout; the window's frame changes animated when asked.
    virtual void applyPaneLayout(const PaneLayout& layout, bool animate) = 0;
    // The tab selection indicator, at once (no animation), and the tab
    // buttons' frames it is moved to (content coordinates).
    virtual void setIndicatorFrame(Rect frame) = 0;
    virtual Rect tabButtonFrame(int pane) const = 0;
    // The message view: its text and whether its camera pop-up shows.
    virtual void setMessage(const std::string& text, bool showCameraPopup) = 0;
};

// The pane switch (the window's three panes, the about view and the
// message view), as the window's behaviour and the camera messages use it.
class Panes {
public:
    virtual ~Panes() = default;
    // -1 none, 0 effects, 1 adjustments, 2 geometry.
    virtual int currentMode() const = 0;
    virtual void setMode(int pane) = 0;
    // Runs the pane switch in full for the current pane (after the about
    // or message flag changed).
    virtual void rerunPaneSwitch() = 0;
    virtual bool showingAbout() const = 0;
    virtual void showAbout() = 0;
    virtual void hideAbout() = 0;
    // Plans the window's height and views for the state again (the effect's
    // parameters panel came or went), animated when asked.
    virtual void updateWindowSize(bool animate) = 0;
};

// The menu-bar item's controller, as the window's behaviour uses it.
class StatusMenu {
public:
    virtual ~StatusMenu() = default;
    // Puts the item up (when it is not) and may show the hint; answers
    // whether the item is on screen.
    virtual bool activateStatusMenu(bool showHint) = 0;
    virtual void deactivateStatusMenu() = 0;
    // Whether the item is (or would be) visible.
    virtual bool testStatus() = 0;
    // The item's rectangle on screen (its last one once removed; zero
    // before it ever existed).
    virtual Rect statusMenuRect() const = 0;
    virtual void pulseStatus() = 0;
    virtual void dismissArrow() = 0;
};

// The menu-bar item as drawn by the toolkit (the system tray).
class StatusItemView {
public:
    virtual ~StatusItemView() = default;
    // Puts the item into the tray, or takes it out.
    virtual void addToTray() = 0;
    virtual void removeFromTray() = 0;
    virtual bool isInTray() const = 0;
    // Whether the item is shown on screen now (a tray is there and shows it).
    virtual bool isOnScreen() const = 0;
    // The item's rectangle on screen: the tray's geometry for it when the
    // tray gives one, else its last known place, else the screen's top-right
    // corner.
    virtual Rect geometry() const = 0;
    // "menubar_lumivo" or "menubar_lumivo_blink".
    virtual void setIcon(const std::string& imageName) = 0;
    // The icon hidden while a visibility test is under way.
    virtual void setButtonHidden(bool hidden) = 0;
};

// The hint beside the menu-bar item ("message.png", pointing at it).
class HintWindowView {
public:
    virtual ~HintWindowView() = default;
    // The hint's size (the picture's).
    virtual double width() const = 0;
    virtual double height() const = 0;
    virtual void setOrigin(Point topLeft) = 0;
    virtual void orderFront() = 0;
    // Fades the hint's opacity to alpha over a short time.
    virtual void fadeTo(double alpha) = 0;
    virtual void hide() = 0;
};

// Files dragged over one of the window's drop targets (the effects strip,
// the media well), as the toolkit reports them.
struct FileDrag {
    bool sourceAllowsCopy = false;       // the drag's operations include copying
    bool fromSelf = false;               // the drop target itself started it
    std::vector<std::string> fileNames;  // local files, in the drag's order
};

// What a drop target answers a drag that enters it.
enum class DragOperation { None = 0, Generic = 4 };

}  // namespace ui
