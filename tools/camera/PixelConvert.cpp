/*
 * Works out how many bytes a picture takes in an output layout, rewrites packed 4:2:2 pictures
 * into that layout, and fills a black picture of it. Sizes come from frameBytes() alone:
 * convertFrom2vuy() holds the destination to its answer and blankFrame() allocates by it, so its 0
 * is how both learn that a size does not fit. No function keeps state between calls, and refusals
 * come back as values before libyuv is given a pointer.
 */
#include "PixelConvert.h"

#include <linux/videodev2.h>

#include <cstring>
#include <string>

#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"

namespace cameratool {

std::uint32_t v4l2PixelFormat(OutputPixelFormat format) {
    switch (format) {
        case OutputPixelFormat::Yuyv: return V4L2_PIX_FMT_YUYV;
        case OutputPixelFormat::I420: return V4L2_PIX_FMT_YUV420;
        case OutputPixelFormat::Uyvy: return V4L2_PIX_FMT_UYVY;
    }
    return 0;
}

std::string_view formatName(OutputPixelFormat format) {
    switch (format) {
        case OutputPixelFormat::Yuyv: return "yuyv";
        case OutputPixelFormat::I420: return "i420";
        case OutputPixelFormat::Uyvy: return "uyvy";
    }
    return "?";
}

std::optional<OutputPixelFormat> parsePixelFormat(std::string_view name) {
    // Compares against formatName(), so a name is spelled in one place. A format missing from this
    // list could be named but not parsed. The match is exact: "YUYV" gives nullopt.
    for (OutputPixelFormat format : {OutputPixelFormat::Yuyv, OutputPixelFormat::I420, OutputPixelFormat::Uyvy})
        if (formatName(format) == name) return format;
    return std::nullopt;
}

std::size_t frameBytes(OutputPixelFormat format, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width % 2 != 0) return 0;
    // Widened before multiplying, or large sizes would wrap in 32 bits.
    const std::size_t pixels = std::size_t(width) * height;
    // 640x480 has 307200 pixels: 460800 bytes as I420, 614400 in either packed format.
    if (format == OutputPixelFormat::I420) return height % 2 != 0 ? 0 : pixels + pixels / 2;
    return pixels * 2;
}

foundation::Result<void> convertFrom2vuy(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                                         std::uint32_t width, std::uint32_t height, OutputPixelFormat format,
                                         std::span<std::uint8_t> destination) {
    const std::size_t bytes = frameBytes(format, width, height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (bytes == 0)
        return foundation::Error{"a " + size + " picture cannot be written as " + std::string(formatName(format))};
    // Rows may be longer than width * 2, the rest being padding that the stride skips.
    if (!source || sourceBytesPerRow < std::size_t(width) * 2)
        return foundation::Error{"the " + size + " '2vuy' picture has rows of " + std::to_string(sourceBytesPerRow) +
                                 " bytes"};
    if (destination.size() != bytes)
        return foundation::Error{"a " + size + " " + std::string(formatName(format)) + " picture takes " +
                                 std::to_string(bytes) + " bytes, not " + std::to_string(destination.size())};
    const int w = int(width), h = int(height), stride = int(sourceBytesPerRow);
    std::uint8_t* out = destination.data();
    int status = 0;
    switch (format) {
        case OutputPixelFormat::Uyvy:
            libyuv::CopyPlane(source, stride, out, w * 2, w * 2, h);
            break;
        case OutputPixelFormat::Yuyv: {
            // Cb Y0 Cr Y1 to Y0 Cb Y1 Cr: each pair of pixels is one 4-byte
            // group to reorder, which libyuv's 32-bit shuffle does.
            static const std::uint8_t kSwapPairs[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
            // The shuffle counts 4-byte groups, so its width is w / 2: 320 for a row of 640
            // pixels.
            status = libyuv::ARGBShuffle(source, stride, out, w * 2, kSwapPairs, w / 2, h);
            break;
        }
        case OutputPixelFormat::I420: {
            std::uint8_t* y = out;
            // For 640x480, u starts at 307200 and v at 384000, and v ends at 460800, the length
            // checked above.
            std::uint8_t* u = y + std::size_t(w) * std::size_t(h);
            std::uint8_t* v = u + std::size_t(w / 2) * std::size_t(h / 2);
            status = libyuv::UYVYToI420(source, stride, y, w, u, w / 2, v, w / 2, w, h);
            break;
        }
    }
    if (status != 0)
        return foundation::Error{"libyuv refused the " + size + " picture (" + std::to_string(status) + ")"};
    return {};
}

std::vector<std::uint8_t> blankFrame(OutputPixelFormat format, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes(frameBytes(format, width, height));
    // Must come before the I420 case: with no bytes, the subtraction of luma there would wrap to a
    // huge length.
    if (bytes.empty()) return bytes;
    switch (format) {
        case OutputPixelFormat::Uyvy:
            // The vector starts zeroed, so luma is already 0 and only the chroma bytes need a
            // value.
            for (std::size_t i = 0; i < bytes.size(); i += 2) bytes[i] = 0x80;
            break;
        case OutputPixelFormat::Yuyv:
            for (std::size_t i = 1; i < bytes.size(); i += 2) bytes[i] = 0x80;
            break;
        case OutputPixelFormat::I420: {
            const std::size_t luma = std::size_t(width) * height;
            std::memset(bytes.data() + luma, 0x80, bytes.size() - luma);
            break;
        }
    }
    return bytes;
}

}  // namespace cameratool
