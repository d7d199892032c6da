// The media scrubber's bar and knob placement.
#include "ui/ScrubberSliderCell.h"

#include <algorithm>
#include <cmath>

namespace ui {

ScrubberSliderCell::Bar ScrubberSliderCell::barInside(Rect r) {
    const double h = std::max(3.0, r.height - 6);
    return Bar{Rect{r.x, r.y, r.width, h}, Rect{r.x, r.y + 1, r.width, h}};
}

Point ScrubberSliderCell::knobPictureOrigin(Rect k, double width, double height) {
    const double dx = std::round((k.width - width) / 2);
    const double dy = std::round((k.height - height) / 2);
    const double x = std::trunc(k.x + dx - 1) + 1;
    // The picture's far edge lands two points above the knob's snapped
    // bottom; the origin is that edge less the picture's height.
    const double y = std::trunc(k.y + k.height - dy + 2) - 2 - height;
    return Point{x, y};
}

}  // namespace ui
