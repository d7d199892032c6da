// The vocabulary of cameras that every capture backend and every user of
// the capture layer share: what a camera is called and how it is attached,
// the formats it offers, what a failure says.
//
// Thread rules: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace capture {

// Four-character codes, most significant character first ('usb ').
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}
// The four characters of a code, most significant first, up to the first
// zero byte (0 gives "").
std::string fourCharText(std::uint32_t code);

// A V4L2 pixel format (least significant character first, as the kernel
// packs it) as a four-character code read the other way ('YUYV', 'MJPG'), the
// form format lists answer media subtypes in.
constexpr std::uint32_t mediaSubTypeForPixelFormat(std::uint32_t v4l2Fourcc) {
    return (v4l2Fourcc & 0xFFu) << 24 | (v4l2Fourcc & 0xFF00u) << 8 | (v4l2Fourcc >> 8 & 0xFF00u) |
           v4l2Fourcc >> 24;
}
// A V4L2 pixel format's four characters as the kernel packs them ("YUYV"),
// '?' for a byte that is not printable.
std::string pixelFormatText(std::uint32_t v4l2Fourcc);

constexpr std::uint32_t pixelFormatForMediaSubType(std::uint32_t subType) {
    return mediaSubTypeForPixelFormat(subType);
}

// How a camera is attached.
inline constexpr std::uint32_t kTransportBuiltIn = fourCharCode("bltn");  // on the system's own bus
inline constexpr std::uint32_t kTransportUsb = fourCharCode("usb ");
inline constexpr std::uint32_t kTransportFireWire = fourCharCode("1394");
inline constexpr std::uint32_t kTransportPci = fourCharCode("pci ");
inline constexpr std::uint32_t kTransportUnknown = 0;

enum class MediaType { Video, Muxed };

// A camera as its backend lists it. uniqueID names the camera across
// replugs and restarts (the same camera on the same port keeps it; two
// identical cameras on two ports differ).
struct CameraDescription {
    std::string uniqueID;
    std::string localizedName;
    std::string modelID;
    std::uint32_t transport = kTransportUnknown;
    MediaType mediaType = MediaType::Video;
    bool suspended = false;
    bool operator==(const CameraDescription&) const = default;
};

// One format a camera offers: a pixel format (V4L2 fourcc) at one size,
// with the frame rates offered there (frames per second, in the driver's
// order).
struct CameraFormat {
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<double> frameRates;
    // Same pixel format and size (the frame rates do not count).
    bool sameFormat(const CameraFormat& other) const {
        return pixelFormat == other.pixelFormat && width == other.width && height == other.height;
    }
    bool operator==(const CameraFormat&) const = default;
};

// A failure with the code that callers report: an errno for a failed system
// call, kDeviceBusyError for a camera another program holds,
// kDeviceGoneError for one that went away.
struct CaptureError {
    int code = 0;
    std::string message;
};

inline constexpr int kDeviceBusyError = 1301;
inline constexpr int kDeviceGoneError = 1302;

}  // namespace capture
