// The help app's panel arithmetic, in screen coordinates with y growing
// downwards (a frame's y is its top edge): the panel's frame for a
// chat-application picture and the order of picture and resize, the
// rectangle of the video inside the preview view, and the preview view
// fitted to that video around its own centre. The panel's layout is here
// too, so that tests find the preview on the screen.
// Thread rules: pure functions and constants; any thread.
#pragma once

namespace help {

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double bottom() const { return y + height; }
    Size size() const { return {width, height}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// What changeAppIntructions does for a picture of height pictureHeight (0:
// none): the panel's new frame, its loaded height plus the picture's with
// the top edge where it was, and whether the picture goes in before the
// panel moves (the panel grows) or after (it shrinks or stays).
struct InstructionsChange {
    Rect target;
    bool pictureFirst = false;
};
InstructionsChange planInstructionsChange(const Rect& panelFrame, const Size& loadedSize, double pictureHeight);

// Where a video of videoSize shows inside a view of viewSize: scaled to fit
// whole, aspect kept, centred. Empty for an empty video or view.
Rect previewBounds(const Size& viewSize, const Size& videoSize);

// The view's frame once fitted to a video that shows previewWidth wide
// inside it: that width, the same centre (computed in single precision),
// y and height unchanged.
Rect fittedPreviewFrame(const Rect& viewFrame, double previewWidth);

// The panel as it is loaded (before any chat-application picture): the
// welcome or help picture across the top, the preview below it, the row of
// the menu and the buttons, and the chat-application picture under the
// loaded height, shown as the panel grows over it.
namespace layout {
inline constexpr double kPanelWidth = 520;
inline constexpr double kPanelHeight = 452;
inline constexpr Rect kBackgroundPicture{0, 0, kPanelWidth, 150};
inline constexpr Rect kPreview{100, 160, 320, 240};
inline constexpr Rect kAppMenu{20, 412, 200, 28};
inline constexpr Rect kHelpButton{236, 412, 128, 28};
inline constexpr Rect kReinstallButton{372, 412, 128, 28};
inline constexpr double kInstructionsTop = kPanelHeight;
}  // namespace layout

}  // namespace help
