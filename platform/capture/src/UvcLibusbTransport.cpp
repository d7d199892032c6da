/*
 * Sends control requests straight to one USB device through libusb. The constructor looks the
 * device up by location and opens it; if that fails the handle stays null and every request
 * answers NotResponding. Transfer results are reduced to statuses that tell a silent device from a
 * refusal.
 */
#include "capture/UvcLibusbTransport.h"

#include <libusb.h>

#include <optional>
#include <string>

#include "capture/UsbLocator.h"

namespace capture {

namespace {

constexpr unsigned kTransferTimeoutMs = 1000;

// The same numbering as the sysfs side, from libusb's view of the device.
std::optional<std::uint32_t> locationOf(libusb_device* device) {
    std::uint8_t ports[8];
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    if (count <= 0) return std::nullopt;
    std::string devpath;
    for (int i = 0; i < count; ++i) devpath += (i ? "." : "") + std::to_string(ports[i]);
    return usbLocationId(libusb_get_bus_number(device), devpath);
}

}  // namespace

UvcLibusbTransport::UvcLibusbTransport(std::uint32_t locationId) {
    if (libusb_init(&mContext) != 0) {
        mContext = nullptr;
        return;
    }
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(mContext, &list);
    for (ssize_t i = 0; i < count; ++i) {
        // A device without a location gives an empty optional, which is unequal to every number,
        // so it is skipped.
        if (locationOf(list[i]) != locationId) continue;
        if (libusb_open(list[i], &mHandle) != 0) mHandle = nullptr;
        break;
    }
    // Passing 1 also drops the list's device references; an open handle keeps its own.
    if (list) libusb_free_device_list(list, 1);
}

UvcLibusbTransport::~UvcLibusbTransport() {
    // The handle belongs to the context and has to be closed first.
    if (mHandle) libusb_close(mHandle);
    if (mContext) libusb_exit(mContext);
}

UvcStatus UvcLibusbTransport::controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
    if (!mHandle) return UvcStatus::NotResponding;
    // libusb reads or writes up to wLength bytes through the pointer, so the span has to match it.
    if (data.size() != setup.wLength) return UvcStatus::Failed;
    int r = libusb_control_transfer(mHandle, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                                    data.data(), setup.wLength, kTransferTimeoutMs);
    if (r == setup.wLength) return UvcStatus::Ok;
    switch (r) {
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_NO_DEVICE:
        return UvcStatus::NotResponding;
    default:
        return UvcStatus::Failed;  // a stall, a short transfer, a refusal
    }
}

}  // namespace capture
