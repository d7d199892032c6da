/*
 * Intersects rectangles and turns points into text and back, which is how the settings window's
 * corner is saved and restored. Reading is strict: text that isn't wholly one point gives nullopt.
 */
#include "ui/WindowParts.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "foundation/Format.h"

namespace ui {

Rect Rect::intersected(const Rect& other) const {
    const double left = std::max(x, other.x);
    const double top = std::max(y, other.y);
    const double r = std::min(right(), other.right());
    const double b = std::min(bottom(), other.bottom());
    // Rectangles that only share an edge count as apart and give the default Rect.
    if (r <= left || b <= top) return {};
    return {left, top, r - left, b - top};
}

std::string pointText(Point p) { return foundation::format("{%g, %g}", p.x, p.y); }

namespace {

void skipBlanks(const char*& p, const char* end) {
    while (p < end && *p == ' ') ++p;
}

// from_chars skips no blanks, so the caller does that first; p moves only on success.
bool readNumber(const char*& p, const char* end, double& out) {
    const auto [next, error] = std::from_chars(p, end, out);
    if (error != std::errc{}) return false;
    p = next;
    return true;
}

}  // namespace

std::optional<Point> pointFromText(const std::string& text) {
    // "{x, y}", blanks allowed around the numbers and the braces; numbers in
    // the C locale whatever the process's locale is.
    const char* p = text.data();
    const char* end = p + text.size();
    Point point;
    skipBlanks(p, end);
    // The end is tested before the read, and the same test steps past the brace.
    if (p == end || *p++ != '{') return std::nullopt;
    skipBlanks(p, end);
    if (!readNumber(p, end, point.x)) return std::nullopt;
    skipBlanks(p, end);
    if (p == end || *p++ != ',') return std::nullopt;
    skipBlanks(p, end);
    if (!readNumber(p, end, point.y)) return std::nullopt;
    skipBlanks(p, end);
    if (p == end || *p++ != '}') return std::nullopt;
    skipBlanks(p, end);
    // Text after the closing brace, as in "{1, 2}x", refuses the whole.
    if (p != end) return std::nullopt;
    return point;
}

}  // namespace ui
