/*
 * Checks the text form of a point, both ways, and the overlap and containment of rectangles at
 * their edges.
 */
#include "ui/WindowParts.h"

#include <gtest/gtest.h>

namespace {

using ui::Point;
using ui::Rect;

TEST(PointText, RoundTripsAndRefusesWhatIsNoPoint) {
    EXPECT_EQ(ui::pointText({100, 300}), "{100, 300}");
    EXPECT_EQ(ui::pointText({12.5, -4}), "{12.5, -4}");
    EXPECT_EQ(ui::pointFromText("{100, 300}"), (Point{100, 300}));
    EXPECT_EQ(ui::pointFromText(" { 12.5 ,-4 } "), (Point{12.5, -4}));
    // Text left after the closing brace refuses the whole, though spaces there pass.
    for (const char* bad : {"", "{}", "{1}", "{1, 2", "1, 2}", "{1; 2}", "{a, 2}", "{1, 2} x", "{1, 2}}"})
        EXPECT_EQ(ui::pointFromText(bad), std::nullopt) << bad;
}

TEST(RectIntersection, OverlapOrNothing) {
    const Rect a{0, 0, 100, 50};
    // The other spans x 50 to 150, y 25 to 125; cut at 100 and 50, it leaves 50 by 25.
    EXPECT_EQ(a.intersected({50, 25, 100, 100}), (Rect{50, 25, 50, 25}));
    EXPECT_EQ(a.intersected({100, 0, 10, 10}), Rect{}) << "touching edges do not overlap";
    EXPECT_EQ(a.intersected({-20, -20, 10, 10}), Rect{});
    EXPECT_TRUE(a.contains({0, 0}));
    // The right edge, x = 100, is outside, while the origin corner is inside.
    EXPECT_FALSE(a.contains({100, 10}));
}

}  // namespace
