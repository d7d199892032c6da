// The name under an effect cell's thumbnail: its font size, fitted to the
// picture's width, and where its shadow and its white text go. Pure
// geometry; the toolkit measures and draws.
//
// Coordinates are the strip content's, y down.
//
// Thread rules: any thread.
#pragma once

#include <array>
#include <functional>

#include "ui/WindowParts.h"

namespace ui {

// The name band's height, from the picture's bottom edge up.
inline constexpr double kCellNameBandHeight = 20.0;
// Font sizes tried, largest first, in steps of kCellLabelFontStep.
inline constexpr double kCellLabelLargestFontSize = 10.0;
inline constexpr double kCellLabelSmallestFontSize = 7.0;
inline constexpr double kCellLabelFontStep = 0.5;

// The picture's place in a cell: its bounds inset by 2 on every side.
Rect cellPictureRect(Rect cellBounds);

// The font size for a name in a picture of that width: from 10.0 down by 0.5
// while the name measures wider than width - 6, never below 7.0 (a name
// still too wide at 7.0 overflows). widthAt measures the name at a size.
double fittedCellLabelFontSize(double pictureWidth, const std::function<double(double fontSize)>& widthAt);

// The baseline origins for a name of width textWidth in the picture r: the
// shadow's four (one point left/right and up/down of the text) and then
// the text's own, centred, five points above the picture's bottom edge.
struct CellLabelPlacement {
    std::array<Point, 4> shadowOrigins;
    Point textOrigin;
};
CellLabelPlacement placeCellLabel(Rect picture, double textWidth);

// The selection ring's top-left corner for a ring of that size: 11 points
// left of the picture and with its bottom 10 points below the picture's.
Point focusRingOrigin(Rect picture, double ringHeight);

}  // namespace ui
