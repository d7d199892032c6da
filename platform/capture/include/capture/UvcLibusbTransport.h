// UvcLibusbTransport: a UvcTransport for a camera that no kernel driver has
// claimed, sending control transfers through libusb on the default pipe.
// The device is found by its location identifier (see UsbLocator.h); when
// libusb cannot start, no device has the location, or it cannot be opened,
// every request answers NotResponding.
//
// Thread rules: thread-bound. Owns its libusb context and device handle.
#pragma once

#include <cstdint>

#include "capture/UvcTransport.h"

struct libusb_context;
struct libusb_device_handle;

namespace capture {

class UvcLibusbTransport final : public UvcTransport {
public:
    explicit UvcLibusbTransport(std::uint32_t locationId);
    ~UvcLibusbTransport() override;
    UvcLibusbTransport(const UvcLibusbTransport&) = delete;
    UvcLibusbTransport& operator=(const UvcLibusbTransport&) = delete;

    // Whether a device was found and opened.
    bool isOpen() const { return mHandle != nullptr; }

    UvcStatus controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override;

private:
    libusb_context* mContext = nullptr;
    libusb_device_handle* mHandle = nullptr;
};

}  // namespace capture
