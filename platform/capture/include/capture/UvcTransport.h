// UvcTransport: one USB Video Class control request to a camera's
// video-control interface, as the USB setup packet plus its data, answered
// with a status. Implementations: the V4L2 control bridge (a camera bound to
// the kernel's driver), libusb (a camera no driver has claimed) and a fake
// device that logs every packet.
//
// Thread rules: thread-bound; an implementation serves one camera.
#pragma once

#include <cstdint>
#include <span>

namespace capture {

// The eight bytes of a USB setup packet, fields in host order.
struct UsbSetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    friend bool operator==(const UsbSetupPacket&, const UsbSetupPacket&) = default;
};

// Request types of class requests to an interface.
inline constexpr std::uint8_t kUvcSetRequestType = 0x21;  // host to device
inline constexpr std::uint8_t kUvcGetRequestType = 0xA1;  // device to host

// Request codes of the video-control interface.
enum UvcRequestCode : std::uint8_t {
    kUvcSetCur = 0x01,
    kUvcGetCur = 0x81,
    kUvcGetMin = 0x82,
    kUvcGetMax = 0x83,
    kUvcGetRes = 0x84,
    kUvcGetInfo = 0x86,
};

// Status words, with the values the logs print ("%08x").
enum class UvcStatus : std::uint32_t {
    Ok = 0,
    // The camera did not answer (an I/O error, a time-out, no device):
    // worth one more attempt.
    NotResponding = 0xE00002ED,
    // The camera or the bridge refused the request.
    Failed = 0xE00002BC,
};

class UvcTransport {
public:
    virtual ~UvcTransport() = default;

    // Sends one request. data holds setup.wLength bytes: sent for a
    // host-to-device request, filled in for a device-to-host one.
    virtual UvcStatus controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) = 0;
};

}  // namespace capture
