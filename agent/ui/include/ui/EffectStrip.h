// The effects pane's paging strip as the effect picker and its cells see
// it, and what a cell hands the strip to be drawn.
//
// Coordinates are the strip content's, y down: a page is 264 points wide
// and holds 3 x 3 cells of 86 x 66 on an 88 x 68 pitch; row r's cells start
// at y = 2 + 68 r, so the content is 213 points high.
//
// Thread rules: main thread, except visibleRect and updateView, which the
// picker's preview thread calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graph/Image.h"
#include "ui/WindowParts.h"

namespace ui {

class PreviewQCView;

// What the strip draws for one cell, read under the cell's lock.
struct CellDrawState {
    Rect bounds;
    std::string name;                            // the display name under the thumbnail
    std::shared_ptr<const graph::Bitmap> image;  // 128 x 96 BGRA, or null
    bool shouldDraw = false;                     // off while the picker is loading
    bool selected = false;
    bool isMediaPatch = false;                   // drawn with "sharemedia", never a thumbnail
};

class EffectStrip {
public:
    virtual ~EffectStrip() = default;
    // The picker's layout: its cells (owned by the picker, they outlive the
    // strip's use of them), the page width, the content's width, and the
    // first scroll.
    virtual void setQCViews(std::vector<PreviewQCView*> cells) = 0;
    virtual void setSnapAmount(double amount) = 0;
    virtual void setContentWidth(double width) = 0;
    virtual void scrollContentTo(Point point) = 0;
    // Pages to that page (ignored outside the pages or for the current one).
    virtual void setSelectionIndex(int page) = 0;
    // Redraws the whole strip.
    virtual void setNeedsDisplay() = 0;
    // Any thread: the part of the content shown now.
    virtual Rect visibleRect() const = 0;
    // Any thread: redraws that cell's region (grown by 3 points), on the
    // main thread; ignored for a cell that is not the strip's.
    virtual void updateView(PreviewQCView& cell) = 0;
};

}  // namespace ui
