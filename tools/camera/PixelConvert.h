// The pixel formats lumivo-camera writes into the loopback node, and the
// conversion of the plug-in's '2vuy' pictures (Cb Y0 Cr Y1 per pair of
// pixels, the V4L2 name UYVY) into them: YUYV and I420, which browsers and
// ffmpeg take, beside UYVY itself. The conversions are libyuv's.
// Thread rules: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/Result.h"

namespace cameratool {

enum class OutputPixelFormat { Yuyv, I420, Uyvy };

// The V4L2 four-character code of the format, and its name on the command
// line ("yuyv", "i420", "uyvy").
std::uint32_t v4l2PixelFormat(OutputPixelFormat format);
std::string_view formatName(OutputPixelFormat format);
std::optional<OutputPixelFormat> parsePixelFormat(std::string_view name);

// Bytes of one picture in the format, rows without padding (I420: the luma
// plane, then Cb and Cr at half width and half height). 0 for a size the
// format cannot hold (odd widths, and odd heights for I420).
std::size_t frameBytes(OutputPixelFormat format, std::uint32_t width, std::uint32_t height);

// Converts a '2vuy' picture whose rows lie sourceBytesPerRow apart into
// destination, which must be frameBytes() long. Refused for a size the
// format cannot hold, rows shorter than the width, or a destination of
// another length.
foundation::Result<void> convertFrom2vuy(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                                         std::uint32_t width, std::uint32_t height, OutputPixelFormat format,
                                         std::span<std::uint8_t> destination);

// The plug-in's blank picture (Cb and Cr 128, Y' 0) in the format: what the
// node shows while no stream runs.
std::vector<std::uint8_t> blankFrame(OutputPixelFormat format, std::uint32_t width, std::uint32_t height);

}  // namespace cameratool
