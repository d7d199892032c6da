// The format rule that every backend's startStream() follows.
#include "capture/Backend.h"

#include <limits>

namespace capture {

namespace {

// The larger value goes first because an unsigned difference would wrap. The 64-bit result lets
// two distances be summed without overflow.
std::uint64_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// At exactly width x height: the current pixel format, else the first.
std::optional<CameraFormat> atSize(const std::vector<CameraFormat>& formats, std::uint32_t currentPixelFormat,
                                   std::uint32_t width, std::uint32_t height) {
    std::optional<CameraFormat> first;
    for (const CameraFormat& format : formats) {
        if (format.width != width || format.height != height) continue;
        if (format.pixelFormat == currentPixelFormat) return format;
        if (!first) first = format;
    }
    return first;
}

}  // namespace

std::optional<CameraFormat> chooseStreamFormat(const std::vector<CameraFormat>& formats,
                                               std::uint32_t currentPixelFormat, const StreamRequest& request) {
    // An exact size wins outright. Otherwise the smallest sum of width and height differences
    // decides: for 1000x700 against 640x480 and 1280x720 the sums are 580 and 300, so 1280x720 is
    // taken.
    if (auto exact = atSize(formats, currentPixelFormat, request.width, request.height)) return exact;
    const CameraFormat* nearest = nullptr;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const CameraFormat& format : formats) {
        const std::uint64_t d = distance(format.width, request.width) + distance(format.height, request.height);
        // Strictly less, so of two equally near sizes the one listed first wins.
        if (d < best) {
            best = d;
            nearest = &format;
        }
    }
    // Null only when the list is empty.
    if (!nearest) return std::nullopt;
    // The nearest entry settles only the size; this second pass picks the pixel format among the
    // entries of that size.
    return atSize(formats, currentPixelFormat, nearest->width, nearest->height);
}

}  // namespace capture
