/*
 * Computes where the shell's pictures and controls go, as plain numbers with y growing downward;
 * nothing is drawn here. The background plan picks pictures by mode and asks the caller for their
 * sizes. For a ticked slider, the results feed one another: frame to bar and knob, then knob to
 * picture origin and label.
 */
#include "uiqt/ShellMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace uiqt {

BackgroundImages backgroundImages(bool ownEditionPictures) {
    BackgroundImages images;
    if (ownEditionPictures) {
        images.adjustments = "ladjust";
        images.geometry = "lgeometry";
    }
    return images;
}

// The corner mask is placed before the mode is looked at, so an unknown mode still returns it,
// with no other picture.
BackgroundPlan planBackground(int mode, Size viewSize, const BackgroundImages& images,
                              const std::function<Size(const std::string&)>& imageSize) {
    BackgroundPlan plan;
    const Size corners = imageSize(images.bottomCorners);
    plan.bottomCorners = {images.bottomCorners, {0, viewSize.height - corners.height, corners.width, corners.height},
                          {0, 0, corners.width, corners.height}};

    const std::string* image = nullptr;
    switch (mode) {
        case -1: image = &images.blank; break;
        case 0: image = &images.effects; break;
        case 1: image = &images.adjustments; break;
        case 2: image = &images.geometry; break;
        default: return plan;
    }
    const Size picture = imageSize(*image);
    // Single precision, as the height below the picture always was.
    const double below = float(viewSize.height - picture.height);
    if ((mode == 0 || mode == 1) && below >= kMinimumDrawerHeight) {
        const Size drawer = imageSize(images.drawer);
        // The drawer picture's bottom rows, as many as there is room for.
        const double rows = std::min(below, drawer.height);
        // With 50 below and a drawer 80 high, source rows 30 to 80 are used unscaled. With 120
        // below, all 80 rows are stretched to 120.
        plan.drawer = ImagePlacement{images.drawer, {0, viewSize.height - below, viewSize.width, below},
                                     {0, drawer.height - rows, viewSize.width, rows}};
        if (mode == 0) {
            const Size arrow = imageSize(images.arrow);
            plan.arrow = ImagePlacement{
                images.arrow,
                {viewSize.width * 0.5 - arrow.width * 0.5, viewSize.height - below, arrow.width, arrow.height},
                {0, 0, arrow.width, arrow.height}};
        }
    }
    plan.background = ImagePlacement{*image, {0, 0, picture.width, picture.height}, {0, 0, picture.width, picture.height}};
    return plan;
}

ui::Rect tickedSliderFrame(ui::Rect frame, double pressedKnobHeight) {
    const double height = pressedKnobHeight + 4.0;
    // Grows about the same vertical middle: y 100 and height 20 with a knob 30 high give y 93 and
    // height 34.
    return {frame.x - 6.0, frame.y + (frame.height - height) * 0.5, frame.width + 11.0, height};
}

ui::Rect tickedSliderBar(ui::Rect bounds) { return {bounds.x + 5.0, bounds.y + 3.0, bounds.width - 10.0, bounds.height}; }

ui::Rect tickedKnobRect(ui::Rect baseKnob, double value, double minimum, double maximum, double controlWidth,
                        Size pressedKnob, bool pressed) {
    ui::Rect knob = baseKnob;
    const double t = maximum > minimum ? (value - minimum) / (maximum - minimum) : 0.0;
    // Travel uses the pressed knob's width in both states, so pressing does not shift the knob
    // sideways. Halfway along a 200 wide control, a 40 wide knob sits at x 80.
    knob.x = t * (controlWidth - pressedKnob.width);
    knob.width = pressedKnob.width;
    if (pressed) {
        knob.height = pressedKnob.height;
        // Must match kRaisedKnobRoom in ShellViews.cpp, the room the slider keeps for this rise.
        knob.y = baseKnob.y - 13.0;
    }
    return knob;
}

ui::Point knobImageOrigin(ui::Rect knob, Size imageSize) {
    // Rounded in single precision, halves away from zero, then cut toward
    // zero: the knob lands on the same whole points it always did.
    const float x = std::trunc(float(knob.x) + std::round(float(knob.width - imageSize.width) * 0.5f) - 1.0f) + 1.0f;
    const float bottom =
        std::trunc(float(knob.y + knob.height) - std::round(float(knob.height - imageSize.height) * 0.5f) + 2.0f) - 2.0f;
    return {x, bottom - imageSize.height};
}

std::string sliderLabelText(double value, double minimum, double maximum) {
    const float t = maximum > minimum ? float((value - minimum) / (maximum - minimum)) : 0.0f;
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", double(t * 198.0f - 99.0f));
    // A position just under the middle, such as t = 0.498, gives about -0.4, which prints as "-0".
    if (std::string(text) == "-0") return "0";
    return text;
}

// Steps down from 10 points by halves until the text leaves 7 units spare. At 7 points it stops,
// even if the text is still too wide.
LabelFit fitLabelFont(double labelWidth, const std::function<double(double pointSize)>& textWidth) {
    LabelFit fit{10.0, textWidth(10.0)};
    for (double next = fit.pointSize - 0.5; next >= 7.0 && fit.textWidth > labelWidth - 7.0; next -= 0.5) {
        fit.pointSize = next;
        fit.textWidth = textWidth(next);
    }
    return fit;
}

ui::Rect sliderLabelRect(ui::Rect knob, double textWidth) {
    ui::Rect label = knob;
    label.width -= 1.0;
    // A knob 40 wide and text 20 wide give floor(9.5) + 1, an offset of 10.
    label.x += std::floor((label.width - textWidth) * 0.5) + 1.0;
    label.y += 14.0;
    return label;
}

}  // namespace uiqt
