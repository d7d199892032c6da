/*
 * Works out a cell's geometry: the picture's rectangle, the label's font size and position, and
 * the focus ring's origin.
 */
#include "ui/CellLabel.h"

namespace ui {

Rect cellPictureRect(Rect b) { return {b.x + 2, b.y + 2, b.width - 4, b.height - 4}; }

// Steps down from the largest size until the text leaves 6 units spare; if nothing fits, the last
// size not below the smallest is returned.
double fittedCellLabelFontSize(double pictureWidth, const std::function<double(double)>& widthAt) {
    const double room = pictureWidth - 6;
    double size = kCellLabelLargestFontSize;
    double width = widthAt(size);
    while (width > room && size - kCellLabelFontStep >= kCellLabelSmallestFontSize) {
        size -= kCellLabelFontStep;
        width = widthAt(size);
    }
    return size;
}

// A picture at x 2, 82 wide, with text 40 wide gives bx = 2 + 42 / 2 = 23.
CellLabelPlacement placeCellLabel(Rect picture, double textWidth) {
    const double bx = picture.x + (picture.width - textWidth) / 2;
    const double base = picture.bottom() - 5;
    // Raised by 1 and lowered by 1 against the text's baseline.
    return {{{{bx - 1, base - 1}, {bx + 1, base - 1}, {bx + 1, base + 1}, {bx - 1, base + 1}}}, {bx, base}};
}

Point focusRingOrigin(Rect picture, double ringHeight) {
    return {picture.x - 11, picture.bottom() + 10 - ringHeight};
}

}  // namespace ui
