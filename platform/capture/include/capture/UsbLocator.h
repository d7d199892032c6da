// UsbLocator: the USB devices that sysfs lists, each with the 32-bit
// location identifier that names a device by where it is plugged in: the
// bus number in the top 8 bits, then one 4-bit nibble per port on the path
// from the root hub, left to right (bus 2, ports 1 then 4: 0x02140000).
//
// Reads <root>/sys/bus/usb/devices; the root prefix is "" on a real system
// and a fixture folder in tests.
//
// Thread rules: any thread (it holds only the root).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

struct UsbDeviceInfo {
    std::uint32_t locationId = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string> productName;  // none when the device gives none
    std::string sysfsPath;                   // the device's folder, root included
    // The first video-control interface: its number and class-specific
    // descriptors, from the device's descriptor bytes.
    std::optional<std::uint8_t> videoControlInterface;
    std::vector<std::uint8_t> videoControlDescriptors;
    // The video nodes ("/dev/videoN", root not included) the kernel's driver
    // made for this device; empty when no driver is bound.
    std::vector<std::string> videoNodes;
};

// The location of a device on bus busNumber at devpath ("1.4"); none for
// devpaths that do not fit: a root hub ("0"), a port above 15, more than
// six levels, or text that is not a dotted list of port numbers.
std::optional<std::uint32_t> usbLocationId(unsigned busNumber, std::string_view devpath);

// A USB camera's unique identifier: "0x%08x%04x%04x" of location, vendor
// and product.
std::string usbCameraUniqueId(std::uint32_t locationId, std::uint16_t vendorId, std::uint16_t productId);

class UsbLocator {
public:
    explicit UsbLocator(std::string root = {}) : mRoot(std::move(root)) {}

    // Every device with a readable busnum, devpath, idVendor and idProduct
    // whose location can be encoded; root hubs are left out.
    std::vector<UsbDeviceInfo> devices() const;
    std::optional<UsbDeviceInfo> find(std::uint32_t locationId) const;

private:
    std::string mRoot;
};

}  // namespace capture
