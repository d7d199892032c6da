// The settings window's drawing rules as plain arithmetic, so they are tested
// without a display: which background picture goes where for a pane mode and
// a window size, and the ticked slider's knob, knob picture and value label.
// Coordinates are y-down points (a rectangle's (x, y) is its top-left).
//
// Thread rules: pure functions, any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/AppControllerLinks.h"
#include "ui/WindowParts.h"

namespace uiqt {

// A window or view size in points.
using Size = controller::Size;

// ---- The window background ----

// The pictures of the background, by mode.
struct BackgroundImages {
    std::string effects = "fx";
    std::string adjustments = "adjust";
    std::string geometry = "geometry";
    std::string blank = "blank";
    std::string drawer = "bottom";
    std::string bottomCorners = "bottomcorners";
    std::string arrow = "blackarrow";
};
// The edition with its own adjustments and geometry backgrounds uses
// "ladjust" and "lgeometry"; the others are shared.
BackgroundImages backgroundImages(bool ownEditionPictures);

// A picture drawn from source (in the picture's points) into destination
// (in the view's points).
struct ImagePlacement {
    std::string image;
    ui::Rect destination;
    ui::Rect source;
    bool operator==(const ImagePlacement&) const = default;
};

struct BackgroundPlan {
    std::optional<ImagePlacement> drawer;      // below the background
    std::optional<ImagePlacement> arrow;       // hanging from the drawer's top edge
    std::optional<ImagePlacement> background;  // pinned to the top
    ImagePlacement bottomCorners;              // drawn destination-in at the bottom
};

// The height left below the background picture before a drawer shows.
inline constexpr double kMinimumDrawerHeight = 25.0;

// The plan for mode (-1 blank, 0 effects, 1 adjustments, 2 geometry; other
// values draw no background) in a view of viewSize, with the pictures'
// sizes given by imageSize. The drawer fills the d = height - picture height
// points below the picture in modes 0 and 1 when d >= 25 (from the drawer
// picture's bottom d rows); mode 0 adds the arrow centred, hanging from the
// drawer's top edge; the corner mask sits at the view's bottom edge.
BackgroundPlan planBackground(int mode, Size viewSize, const BackgroundImages& images,
                              const std::function<Size(const std::string&)>& imageSize);

// ---- The ticked slider ----

// The frame a ticked slider takes for its knob: as tall as the pressed knob
// plus 4, centred on the old frame, 6 further left and 11 wider.
ui::Rect tickedSliderFrame(ui::Rect frame, double pressedKnobHeight);

// The bar inside the slider's bounds: 5 in from either side, 3 down.
ui::Rect tickedSliderBar(ui::Rect bounds);

// The knob's rectangle: from the base rectangle, moved along the control by
// the value's place in its range and as wide as the pressed knob picture;
// while pressed as tall as it and 13 higher.
ui::Rect tickedKnobRect(ui::Rect baseKnob, double value, double minimum, double maximum, double controlWidth,
                        Size pressedKnob, bool pressed);

// Where the knob picture of imageSize is drawn in the knob rectangle: its
// top-left corner, centred with the rounding the controls have always used.
ui::Point knobImageOrigin(ui::Rect knob, Size imageSize);

// The value as the label shows it: the range mapped onto -99 ... 99, whole
// numbers, never "-0".
std::string sliderLabelText(double value, double minimum, double maximum);

// The label's font size: from 10 points down by 0.5 while the text measured
// at the last size is wider than labelWidth - 7, never below 7. textWidth
// measures the text at a size.
struct LabelFit {
    double pointSize = 10.0;
    double textWidth = 0;
};
LabelFit fitLabelFont(double labelWidth, const std::function<double(double pointSize)>& textWidth);

// The label's rectangle under the knob for a text of textWidth.
ui::Rect sliderLabelRect(ui::Rect knob, double textWidth);

// ---- The zoom effect ----

// The window system's resize time and the zoom's share of it.
inline constexpr double kResizeSeconds = 0.5;
inline constexpr double kZoomSeconds = kResizeSeconds * 0.4;
// A frame change the window animates (a pane that needs more room).
inline constexpr double kFrameAnimationSeconds = 0.25;

}  // namespace uiqt
