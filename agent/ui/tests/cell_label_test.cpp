// The name under a cell's thumbnail: the font size fitted to the picture's
// width, and where the shadow and the text go.
#include "ui/CellLabel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ui::Point;
using ui::Rect;

TEST(CellLabelTest, FontShrinksByHalfPointsUntilTheNameFitsButNotBelowSeven) {
    // The picture of an 86-wide cell is 82 wide: the name gets 76.
    const double picture = ui::cellPictureRect({0, 0, 86, 66}).width;
    ASSERT_EQ(picture, 82);
    const struct {
        const char* what;
        double widthPerPoint;  // the name's width is this times the size
        double size;
        std::vector<double> tried;
    } cases[] = {
        {"fits at once", 5.0, 10.0, {10.0}},
        {"a little too wide", 7.7, 9.5, {10.0, 9.5}},
        {"down to 8", 9.5, 8.0, {10.0, 9.5, 9.0, 8.5, 8.0}},
        {"too wide even at 7", 20.0, 7.0, {10.0, 9.5, 9.0, 8.5, 8.0, 7.5, 7.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> tried;
        const double size = ui::fittedCellLabelFontSize(picture, [&](double s) {
            tried.push_back(s);
            return s * c.widthPerPoint;
        });
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(tried, c.tried);
    }
    // Exactly the room fits; a hair more never does.
    EXPECT_EQ(ui::fittedCellLabelFontSize(picture, [](double) { return 76.0; }), 10.0);
    EXPECT_EQ(ui::fittedCellLabelFontSize(picture, [](double) { return 76.25; }), 7.0);
}

TEST(CellLabelTest, TextCentredInTheBandWithAShadowAllAround) {
    const Rect picture = ui::cellPictureRect({88, 70, 86, 66});
    EXPECT_EQ(picture, (Rect{90, 72, 82, 62}));
    const ui::CellLabelPlacement at = ui::placeCellLabel(picture, 40);
    EXPECT_EQ(at.textOrigin, (Point{90 + 21, 72 + 62 - 5}));
    for (Point shadow : at.shadowOrigins) {
        EXPECT_EQ(std::abs(shadow.x - at.textOrigin.x), 1);
        EXPECT_EQ(std::abs(shadow.y - at.textOrigin.y), 1);
    }
    // The four corners around the text, each once.
    EXPECT_NE(at.shadowOrigins[0], at.shadowOrigins[1]);
    EXPECT_NE(at.shadowOrigins[1], at.shadowOrigins[2]);
    EXPECT_NE(at.shadowOrigins[2], at.shadowOrigins[3]);
    EXPECT_NE(at.shadowOrigins[3], at.shadowOrigins[0]);
    EXPECT_NE(at.shadowOrigins[0], at.shadowOrigins[2]);
    // A name wider than the picture starts left of it.
    EXPECT_LT(ui::placeCellLabel(picture, 100).textOrigin.x, picture.x);
}

TEST(CellLabelTest, FocusRingSitsElevenLeftAndTenBelowThePicture) {
    const Rect picture{90, 72, 82, 62};
    const Point origin = ui::focusRingOrigin(picture, 82);
    EXPECT_EQ(origin, (Point{79, 72 + 62 + 10 - 82}));
}

}  // namespace
