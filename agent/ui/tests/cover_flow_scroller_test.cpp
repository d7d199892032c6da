// The page scroller: its knob stands on whole pages, its parts, and what a
// press or a knob drag sends.
#include "ui/TQCoverFlowScroller.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ui::Point;
using ui::Rect;
using ui::ScrollerPart;
using ui::TQCoverFlowScroller;

constexpr Rect kFrame{16, 212, 228, 16};

TEST(CoverFlowScrollerTest, KnobIsOnePageOfAllAndTheWholeSlotForOnePage) {
    TQCoverFlowScroller scroller(kFrame);
    const struct {
        unsigned increments;
        double proportion;
    } cases[] = {{0, 1.0}, {1, 0.5}, {2, 1.0 / 3}, {6, 1.0 / 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.increments);
        scroller.setNumberOfIncrements(c.increments);
        EXPECT_EQ(scroller.numberOfIncrements(), c.increments);
        EXPECT_DOUBLE_EQ(scroller.knobProportion(), c.proportion);
        EXPECT_EQ(scroller.drawsKnob(), c.increments > 0) << "one page: nothing to draw";
    }
}

TEST(CoverFlowScrollerTest, IntegerValueLandsOnEveryPage) {
    TQCoverFlowScroller scroller(kFrame);
    for (unsigned n : {1u, 3u, 6u, 10u}) {
        scroller.setNumberOfIncrements(n);
        for (long page = 0; page <= long(n); ++page) {
            scroller.setIntegerValue(page);
            EXPECT_EQ(scroller.integerValue(), page) << page << " of " << n;
            EXPECT_GE(scroller.floatValue(), 0.0);
            EXPECT_LE(scroller.floatValue(), 1.0);
        }
    }
    // Without increments there is only page 0 (and no division by zero).
    scroller.setNumberOfIncrements(0);
    scroller.setIntegerValue(3);
    EXPECT_EQ(scroller.integerValue(), 0);
    EXPECT_DOUBLE_EQ(scroller.floatValue(), 0.0);
}

TEST(CoverFlowScrollerTest, KnobStandsOnItsPageAcrossTheSlot) {
    TQCoverFlowScroller scroller(kFrame);
    scroller.setNumberOfIncrements(6);
    const double knobWidth = scroller.rectForPart(ScrollerPart::Knob).width;
    EXPECT_NEAR(knobWidth, 228.0 / 7, 1.0);
    for (long page = 0; page <= 6; ++page) {
        scroller.setIntegerValue(page);
        const Rect knob = scroller.rectForPart(ScrollerPart::Knob);
        EXPECT_DOUBLE_EQ(knob.x, page * (228 - knobWidth) / 6) << page;
        EXPECT_EQ(knob.y, 0);
        EXPECT_EQ(knob.height, 16);
    }
    EXPECT_DOUBLE_EQ(scroller.rectForPart(ScrollerPart::Knob).right(), 228) << "the last page ends at the slot's end";
    // A value between pages leaves the knob on the page below it.
    scroller.setFloatValue(0.49);
    EXPECT_DOUBLE_EQ(scroller.rectForPart(ScrollerPart::Knob).x, 2 * (228 - knobWidth) / 6);

    scroller.setNumberOfIncrements(0);
    EXPECT_EQ(scroller.rectForPart(ScrollerPart::Knob), (Rect{0, 0, 228, 16}));
}

TEST(CoverFlowScrollerTest, PartsUnderThePoint) {
    TQCoverFlowScroller scroller(kFrame);
    scroller.setNumberOfIncrements(4);
    scroller.setIntegerValue(2);
    const Rect knob = scroller.rectForPart(ScrollerPart::Knob);
    const struct {
        Point p;
        ScrollerPart part;
    } cases[] = {
        {{knob.x + 1, 8}, ScrollerPart::Knob},
        {{knob.right() - 1, 8}, ScrollerPart::Knob},
        {{knob.x - 1, 8}, ScrollerPart::DecrementPage},
        {{1, 8}, ScrollerPart::DecrementPage},
        {{knob.right() + 1, 8}, ScrollerPart::IncrementPage},
        {{227, 8}, ScrollerPart::IncrementPage},
        {{100, -1}, ScrollerPart::NoPart},
        {{229, 8}, ScrollerPart::NoPart},
    };
    for (const auto& c : cases) EXPECT_EQ(scroller.testPart(c.p), c.part) << c.p.x << ", " << c.p.y;
    // The pictures' places: the slot two points short at the bottom, the
    // knob one point in at the top and three at the bottom.
    EXPECT_EQ(scroller.knobSlotDrawRect(), (Rect{0, 0, 228, 14}));
    EXPECT_EQ(scroller.knobDrawRect(), (Rect{knob.x, 1, knob.width, 12}));
}

TEST(CoverFlowScrollerTest, PressesAndKnobDragsSendTheirPart) {
    TQCoverFlowScroller scroller(kFrame);
    scroller.setNumberOfIncrements(4);
    std::vector<std::pair<ScrollerPart, long>> sent;
    scroller.setAction([&](TQCoverFlowScroller& s) { sent.emplace_back(s.hitPart(), s.integerValue()); });

    scroller.mouseDown({220, 8});
    scroller.mouseUp({220, 8});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, ScrollerPart::IncrementPage);

    // Grab the knob on page 0 at its middle and drag it to the far right.
    sent.clear();
    const Rect knob = scroller.rectForPart(ScrollerPart::Knob);
    scroller.mouseDown({knob.x + knob.width / 2, 8});
    scroller.mouseDragged({knob.x + knob.width / 2 + 100, 8});
    scroller.mouseDragged({500, 8});
    scroller.mouseUp({500, 8});
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::make_pair(ScrollerPart::Knob, 0L));
    EXPECT_EQ(sent[1].first, ScrollerPart::Knob);
    EXPECT_GT(sent[1].second, 0);
    EXPECT_EQ(sent[2], std::make_pair(ScrollerPart::Knob, 4L)) << "past the end is the last page";

    // Moves without a knob grab, and presses on a one-page scroller, send nothing.
    sent.clear();
    scroller.mouseDragged({10, 8});
    scroller.setNumberOfIncrements(0);
    scroller.mouseDown({10, 8});
    EXPECT_TRUE(sent.empty());
}

}  // namespace
