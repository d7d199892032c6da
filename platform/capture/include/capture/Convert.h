// Convert: a camera's frame, in the pixel format the driver hands out, to
// 'BGRA' rows (bytes B, G, R, A in memory, alpha 255).
//
// Formats by V4L2 fourcc: YUYV, UYVY, NV12 (single plane: Y rows, then
// interleaved Cb Cr rows), BGR32 and XBGR32 (B, G, R, X in memory), RGB24
// (R, G, B in memory) and MJPEG. Y'CbCr is read as BT.601 with limited
// (video) range, what USB cameras send, with libyuv's default matrix; MJPEG is
// decoded by libjpeg-turbo, whose colour conversion is BT.601 full range, as
// JPEG (JFIF) defines it.
//
// Every conversion checks first that the frame's bytes (the driver's
// bytesused) hold the whole picture the layout describes, and reads nothing
// outside them: a short frame or a corrupt MJPEG frame is refused with a text
// that says why, for the caller to log and drop the frame. On a refusal the
// destination may hold part of a picture.
//
// Owner: whoever reads the stream, one Converter per stream.
// Thread rules: thread-bound (its JPEG decoder is not safe to share between
// threads); a Converter may move to another thread between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/Result.h"

namespace capture {

// A stream's format as the driver answered it (struct v4l2_pix_format).
struct FrameLayout {
    std::uint32_t fourcc = 0;  // V4L2_PIX_FMT_*
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes from one row to the next; for NV12 of both planes. 0 for MJPEG.
    std::uint32_t bytesPerLine = 0;
    // Largest frame the driver hands out; for MJPEG the bound on one frame's
    // bytes, 0 when unknown.
    std::uint32_t sizeImage = 0;
};

class Converter {
public:
    Converter();
    ~Converter();
    Converter(Converter&& other) noexcept;
    Converter& operator=(Converter&& other) noexcept;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Writes layout.height rows of layout.width 'BGRA' pixels to dst, rows
    // dstStride bytes apart (at least width * 4); row padding is not written.
    // `bytes` is the frame as the driver filled it, bytesused long.
    foundation::Result<void> convertToBgra(const FrameLayout& layout, std::span<const std::uint8_t> bytes,
                                           std::uint8_t* dst, std::size_t dstStride);

private:
    // libjpeg-turbo's decompressor, made at the first MJPEG frame and kept,
    // so that a stream does not set one up per frame.
    void* mJpeg = nullptr;
};

}  // namespace capture
