// The media scrubber's own look, without a toolkit: where its bar's two
// rounded layers go and where its diamond knob picture is drawn. The Qt
// scrubber draws these shapes.
//
// Coordinates: the slider's own, y down. Thread rules: any thread (pure
// functions).
#pragma once

#include "ui/WindowParts.h"

namespace ui {

class ScrubberSliderCell {
public:
    static constexpr double kBarCornerRadius = 5;
    // The upper layer: calibrated white at this level and opacity.
    static constexpr double kBarWhite = 0.1;
    static constexpr double kBarAlpha = 0.75;
    static constexpr char kKnobPicture[] = "diamond";

    // The bar inside r: the black layer, then the grey layer one point lower
    // over it, both max(3, r.height - 6) high, with corner radii of 5.
    struct Bar {
        Rect black;
        Rect grey;
    };
    static Bar barInside(Rect r);

    // The top-left corner of the knob picture (width x height) for the knob
    // rectangle k: centred on whole points, the left edge and the bottom
    // edge snapped as the slider's own knob is.
    static Point knobPictureOrigin(Rect k, double width, double height);
};

}  // namespace ui
