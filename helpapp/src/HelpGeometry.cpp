// The help app's panel arithmetic.
#include "help/HelpGeometry.h"

#include <algorithm>

namespace help {

// Works out the panel's frame for a picture and the preview's rectangle inside its view, purely
// from the numbers passed in.
InstructionsChange planInstructionsChange(const Rect& panelFrame, const Size& loadedSize, double pictureHeight) {
    InstructionsChange change;
    // The top edge stays: in these coordinates the frame's y is its top.
    change.target = Rect{panelFrame.x, panelFrame.y, panelFrame.width, pictureHeight + loadedSize.height};
    // Compares with the picture height now on show. An equal height is no growth, so the picture
    // then waits for the resize.
    change.pictureFirst = pictureHeight > panelFrame.height - loadedSize.height;
    return change;
}

Rect previewBounds(const Size& viewSize, const Size& videoSize) {
    // Turns away empty sizes before they can become divisors.
    if (videoSize.width <= 0 || videoSize.height <= 0 || viewSize.width <= 0 || viewSize.height <= 0) return {};
    // The smaller ratio fits both sides: a 640 by 480 video in a 320 by 300 view is scaled by 0.5
    // to 320 by 240 and placed at y 30.
    const double scale = std::min(viewSize.width / videoSize.width, viewSize.height / videoSize.height);
    const double width = videoSize.width * scale, height = videoSize.height * scale;
    return Rect{(viewSize.width - width) / 2, (viewSize.height - height) / 2, width, height};
}

Rect fittedPreviewFrame(const Rect& viewFrame, double previewWidth) {
    const float centre = float(viewFrame.x + viewFrame.width / 2);
    return Rect{double(centre) - previewWidth / 2, viewFrame.y, previewWidth, viewFrame.height};
}

}  // namespace help
