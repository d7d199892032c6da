/*
 * Keeps a page scroller's value between 0 and 1, derives the knob's place from it and reports
 * mouse actions through a callback. Drawing and hit testing both take their rectangles from
 * rectForPart, so they agree. A press picks the part, a drag of the knob turns the pointer's place
 * into a value, and the release ends the drag. A press beside the knob only reports the part; the
 * value stays as it is.
 */
#include "ui/TQCoverFlowScroller.h"

#include <algorithm>
#include <cmath>

namespace ui {

TQCoverFlowScroller::TQCoverFlowScroller(Rect frame) : mFrame(frame) {}

void TQCoverFlowScroller::setFrame(Rect frame) {
    mFrame = frame;
    redraw();
}

void TQCoverFlowScroller::setFloatValue(double value) {
    // std::clamp would let a NaN through, so a value that isn't finite becomes 0 first.
    mValue = std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 1.0);
    redraw();
}

void TQCoverFlowScroller::setKnobProportion(double proportion) {
    mKnobProportion = std::clamp(std::isfinite(proportion) ? proportion : 1.0, 0.0, 1.0);
    redraw();
}

void TQCoverFlowScroller::setNumberOfIncrements(unsigned n) {
    mNumberOfIncrements = n;
    // Four increments make five pages, so the knob takes 1/5 of the slot.
    setKnobProportion(n == 0 ? 1.0 : 1.0 / (double(n) + 1.0));
}

long TQCoverFlowScroller::integerValue() const { return long(std::floor(mValue * mNumberOfIncrements)); }

void TQCoverFlowScroller::setIntegerValue(long page) {
    // A hundredth past the page keeps floor() on it despite rounding. With no
    // increments every value is page 0.
    if (mNumberOfIncrements == 0) return setFloatValue(0.0);
    // Page 2 of 4 gives 0.51, and floor(2.04) is 2; page 4 gives 1.01, clamped to 1.
    setFloatValue(double(page) / double(mNumberOfIncrements) + 0.01);
}

Rect TQCoverFlowScroller::rectForPart(ScrollerPart part) const {
    const Rect slot = bounds();
    const double knobWidth =
        std::min(slot.width, std::max(kMinimumKnobWidth, std::round(slot.width * mKnobProportion)));
    Rect knob{0, 0, knobWidth, slot.height};
    // The knob sits on whole pages, not on the raw value: slot 300, knob 60, page 2 of 4 gives 2 *
    // 240 / 4 = 120.
    if (mNumberOfIncrements > 0)
        knob.x = double(integerValue()) * (slot.width - knob.width) / double(mNumberOfIncrements);
    switch (part) {
        case ScrollerPart::Knob: return knob;
        case ScrollerPart::KnobSlot: return slot;
        case ScrollerPart::DecrementPage: return {slot.x, slot.y, knob.x - slot.x, slot.height};
        case ScrollerPart::IncrementPage: return {knob.right(), slot.y, slot.right() - knob.right(), slot.height};
        // Line parts are empty places at the slot's ends; testPart never reports them.
        case ScrollerPart::DecrementLine: return {slot.x, slot.y, 0, 0};
        case ScrollerPart::IncrementLine: return {slot.right(), slot.y, 0, 0};
        case ScrollerPart::NoPart: break;
    }
    return {};
}

ScrollerPart TQCoverFlowScroller::testPart(Point p) const {
    for (ScrollerPart part : {ScrollerPart::Knob, ScrollerPart::IncrementPage, ScrollerPart::DecrementPage})
        if (rectForPart(part).contains(p)) return part;
    return ScrollerPart::NoPart;
}

Rect TQCoverFlowScroller::knobSlotDrawRect() const {
    const Rect r = rectForPart(ScrollerPart::KnobSlot);
    return {r.x, r.y, r.width, r.height - 2};
}

Rect TQCoverFlowScroller::knobDrawRect() const {
    const Rect r = rectForPart(ScrollerPart::Knob);
    return {r.x, r.y + 1, r.width, r.height - 4};
}

void TQCoverFlowScroller::mouseDown(Point p) {
    mDraggingKnob = false;
    if (!mEnabled || !drawsKnob()) return;
    const ScrollerPart part = testPart(p);
    if (part == ScrollerPart::Knob) {
        mDraggingKnob = true;
        // Remembered so that the knob doesn't jump to put its left edge under the pointer.
        mGrabOffset = p.x - rectForPart(ScrollerPart::Knob).x;
    }
    if (part != ScrollerPart::NoPart) send(part);
}

void TQCoverFlowScroller::mouseDragged(Point p) {
    if (!mDraggingKnob) return;
    const double travel = bounds().width - rectForPart(ScrollerPart::Knob).width;
    // A knob as wide as the slot can't move, and dividing by its travel would fail.
    if (travel <= 0) return;
    // With travel 240 and a grab offset of 10, the pointer at 130 gives 0.5.
    setFloatValue((p.x - mGrabOffset) / travel);
    send(ScrollerPart::Knob);
}

void TQCoverFlowScroller::mouseUp(Point) {
    mDraggingKnob = false;
    mHitPart = ScrollerPart::NoPart;
}

void TQCoverFlowScroller::send(ScrollerPart part) {
    // Set before the callback runs, so the hit part is current during it.
    mHitPart = part;
    if (mAction) mAction(*this);
}

void TQCoverFlowScroller::redraw() {
    if (mRedraw) mRedraw();
}

}  // namespace ui
