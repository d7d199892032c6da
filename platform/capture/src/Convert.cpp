#include "capture/Convert.h"

#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "capture/CaptureTypes.h"
#include "media/PixelBuffer.h"

namespace capture {

namespace {

static_assert(sizeof(unsigned long) >= sizeof(std::size_t), "libjpeg-turbo takes a frame's size as unsigned long");

using foundation::Error;
using foundation::Result;

Error shortFrame(std::size_t have, std::size_t need) {
    return Error{"short frame: " + std::to_string(have) + " of " + std::to_string(need) + " bytes"};
}

// Fewest bytes one row of a raw format holds, or 0 for a format that is not
// raw. A 4:2:2 row holds whole pairs.
std::size_t minimumRowBytes(std::uint32_t fourcc, std::uint32_t width) {
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return (std::size_t(width) + 1) / 2 * 4;
    case V4L2_PIX_FMT_NV12:
        // The chroma rows hold a Cb Cr pair for every two pixels.
        return (std::size_t(width) + 1) / 2 * 2;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
        return std::size_t(width) * 4;
    case V4L2_PIX_FMT_RGB24:
        return std::size_t(width) * 3;
    default:
        return 0;
    }
}

// B, G, R, X to B, G, R, A: the same byte order, with the undefined fourth
// byte made opaque.
void bgrxToBgra(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst, std::size_t dstStride,
                std::uint32_t width, std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + y * srcStride;
        std::uint8_t* d = dst + y * dstStride;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, s + 4 * x, 4);
            pixel |= 0xff000000u;  // the fourth byte in memory, on a little-endian machine
            std::memcpy(d + 4 * x, &pixel, 4);
        }
    }
}

}  // namespace

Converter::Converter() = default;

Converter::~Converter() {
    if (mJpeg) tjDestroy(mJpeg);
}

Converter::Converter(Converter&& other) noexcept : mJpeg(std::exchange(other.mJpeg, nullptr)) {}

Converter& Converter::operator=(Converter&& other) noexcept {
    if (this != &other) {
        if (mJpeg) tjDestroy(mJpeg);
        mJpeg = std::exchange(other.mJpeg, nullptr);
    }
    return *this;
}

Result<void> Converter::convertToBgra(const FrameLayout& layout, std::span<const std::uint8_t> bytes,
                                      std::uint8_t* dst, std::size_t dstStride) {
    const std::uint32_t width = layout.width;
    const std::uint32_t height = layout.height;
    const std::string name = pixelFormatText(layout.fourcc);
    if (width == 0 || height == 0 || width > media::kMaxPixelBufferSide || height > media::kMaxPixelBufferSide)
        return Error{"cannot convert a " + std::to_string(width) + "x" + std::to_string(height) + " '" + name +
                     "' frame: size out of range"};
    if (!dst || dstStride < std::size_t(width) * 4 || dstStride > std::size_t(INT_MAX))
        return Error{"cannot convert a '" + name + "' frame into rows of " + std::to_string(dstStride) +
                     " bytes: " + std::to_string(width) + " pixels need " + std::to_string(std::size_t(width) * 4)};
    const int w = int(width);
    const int h = int(height);
    const int dstPitch = int(dstStride);

    if (layout.fourcc == V4L2_PIX_FMT_MJPEG) {
        if (bytes.empty()) return Error{"empty MJPEG frame"};
        if (layout.sizeImage != 0 && bytes.size() > layout.sizeImage)
            return Error{"MJPEG frame of " + std::to_string(bytes.size()) + " bytes is larger than the format's " +
                         std::to_string(layout.sizeImage)};
        if (!mJpeg) {
            mJpeg = tjInitDecompress();
            if (!mJpeg) return Error{std::string("cannot set up the JPEG decoder: ") + tjGetErrorStr2(nullptr)};
        }
        const auto size = static_cast<unsigned long>(bytes.size());
        // A refused frame can leave the decoder in a state in which it
        // refuses every good frame after it (one cut short inside its
        // Huffman tables does): after any refusal the next frame gets a
        // fresh decoder.
        auto refuse = [&](const char* reason) {
            Error error{"corrupt MJPEG frame of " + std::to_string(bytes.size()) + " bytes: " + reason};
            tjDestroy(mJpeg);
            mJpeg = nullptr;
            return error;
        };
        int jpegWidth = 0, jpegHeight = 0, subsampling = 0, colorspace = 0;
        if (tjDecompressHeader3(mJpeg, bytes.data(), size, &jpegWidth, &jpegHeight, &subsampling, &colorspace) != 0)
            return refuse(tjGetErrorStr2(mJpeg));
        // Tables without a picture (nothing after them) pass the header
        // reader with no size at all.
        if (jpegWidth == 0 || jpegHeight == 0) return refuse("no picture in it");
        if (jpegWidth != w || jpegHeight != h)
            return Error{"MJPEG frame is " + std::to_string(jpegWidth) + "x" + std::to_string(jpegHeight) +
                         ", the format is " + std::to_string(width) + "x" + std::to_string(height)};
        // Warnings (data cut short, extraneous bytes, a bad Huffman code)
        // stop the decode too: such a frame would show grey blocks or
        // garbage, so it is dropped like a corrupt one. The scan limit keeps
        // a hostile progressive frame from taking unbounded time.
        if (tjDecompress2(mJpeg, bytes.data(), size, dst, w, dstPitch, h, TJPF_BGRA,
                          TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
            return refuse(tjGetErrorStr2(mJpeg));
        return {};
    }

    const std::size_t rowBytes = minimumRowBytes(layout.fourcc, width);
    if (rowBytes == 0) return Error{"unsupported pixel format '" + name + "'"};
    const std::size_t stride = layout.bytesPerLine;
    if (stride < rowBytes || stride > std::size_t(INT_MAX))
        return Error{"'" + name + "' rows of " + std::to_string(stride) + " bytes cannot hold " +
                     std::to_string(width) + " pixels (" + std::to_string(rowBytes) + " bytes)"};
    // NV12 carries a half-height plane of chroma rows below the luma rows.
    const std::size_t rows = layout.fourcc == V4L2_PIX_FMT_NV12 ? std::size_t(height) + (height + 1) / 2 : height;
    const std::size_t need = stride * rows;
    if (bytes.size() < need) return shortFrame(bytes.size(), need);

    const std::uint8_t* src = bytes.data();
    const int pitch = int(stride);
    int status = 0;
    // libyuv's "ARGB" is B, G, R, A in memory, which is 'BGRA'; its "RAW" is
    // R, G, B in memory. Its Y'CbCr conversions use BT.601 limited range.
    switch (layout.fourcc) {
    case V4L2_PIX_FMT_YUYV:
        status = libyuv::YUY2ToARGB(src, pitch, dst, dstPitch, w, h);
        break;
    case V4L2_PIX_FMT_UYVY:
        status = libyuv::UYVYToARGB(src, pitch, dst, dstPitch, w, h);
        break;
    case V4L2_PIX_FMT_NV12:
        status = libyuv::NV12ToARGB(src, pitch, src + stride * height, pitch, dst, dstPitch, w, h);
        break;
    case V4L2_PIX_FMT_RGB24:
        status = libyuv::RAWToARGB(src, pitch, dst, dstPitch, w, h);
        break;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
        bgrxToBgra(src, stride, dst, dstStride, width, height);
        break;
    }
    if (status != 0) return Error{"cannot convert a '" + name + "' frame to BGRA"};
    return {};
}

}  // namespace capture
