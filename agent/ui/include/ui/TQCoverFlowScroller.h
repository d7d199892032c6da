// The effects strip's page scroller: a horizontal scroller without arrows
// whose knob moves in whole pages. This is its logic (value, knob, parts,
// mouse tracking); the toolkit draws it from knobRect()/knobSlotRect() with
// the scroller pictures and forwards the mouse.
//
// Coordinates are the scroller's own, y down, origin at its top-left corner.
//
// Owner: the strip (MySnappingView). Thread rules: main thread only.
#pragma once

#include <functional>

#include "ui/WindowParts.h"

namespace ui {

// The parts of a scroller, with the toolkit's numbers.
enum class ScrollerPart {
    NoPart = 0,
    DecrementPage = 1,
    Knob = 2,
    IncrementPage = 3,
    DecrementLine = 4,
    IncrementLine = 5,
    KnobSlot = 6,
};

class TQCoverFlowScroller {
public:
    // The knob never gets narrower than this, however many pages there are.
    static constexpr double kMinimumKnobWidth = 16.0;

    explicit TQCoverFlowScroller(Rect frame);

    Rect frame() const { return mFrame; }
    void setFrame(Rect frame);
    Rect bounds() const { return {0, 0, mFrame.width, mFrame.height}; }

    bool isEnabled() const { return mEnabled; }
    void setEnabled(bool enabled) { mEnabled = enabled; }
    // Sent while the user works the scroller; hitPart() says where.
    void setAction(std::function<void(TQCoverFlowScroller&)> action) { mAction = std::move(action); }
    // Asked whenever the scroller's look changes (always for all of it).
    void setRedraw(std::function<void()> redraw) { mRedraw = std::move(redraw); }

    // The position, 0 at the left to 1 at the right (kept in that range).
    double floatValue() const { return mValue; }
    void setFloatValue(double value);
    double knobProportion() const { return mKnobProportion; }
    void setKnobProportion(double proportion);

    // The number of page steps (the last page's index); the knob is one
    // page of n + 1 wide, the whole slot for none.
    unsigned numberOfIncrements() const { return mNumberOfIncrements; }
    void setNumberOfIncrements(unsigned n);
    // The page the value stands on, and a value squarely on a page.
    long integerValue() const;
    void setIntegerValue(long page);

    // The rectangle of a part: the knob stands on its page; the page parts
    // are the slot on either side of it; there are no arrows.
    Rect rectForPart(ScrollerPart part) const;
    // The part under the point: the knob, then the page parts.
    ScrollerPart testPart(Point p) const;
    ScrollerPart hitPart() const { return mHitPart; }

    // Whether there is anything to draw (more than one page).
    bool drawsKnob() const { return mKnobProportion < 1.0; }
    // Where the slot's and the knob's pictures go.
    Rect knobSlotDrawRect() const;
    Rect knobDrawRect() const;

    // Mouse tracking: a press on a page part pages once; a press on the knob
    // drags it, and each move sends the action with the knob's new value.
    void mouseDown(Point p);
    void mouseDragged(Point p);
    void mouseUp(Point p);

private:
    void redraw();
    void send(ScrollerPart part);

    Rect mFrame;
    bool mEnabled = true;
    double mValue = 0.0;
    double mKnobProportion = 0.0;
    unsigned mNumberOfIncrements = 0;
    ScrollerPart mHitPart = ScrollerPart::NoPart;
    double mGrabOffset = 0.0;  // from the knob's left edge, while dragging it
    bool mDraggingKnob = false;
    std::function<void(TQCoverFlowScroller&)> mAction;
    std::function<void()> mRedraw;
};

}  // namespace ui
