// The system's input devices: udev's list of event nodes, and evdev's
// ioctls for their keys, names and the grab.
#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/Format.h"
#include "input/EvdevRemoteControl.h"

namespace input {

namespace {

// Finds input devices through udev and asks the kernel about them with evdev ioctls. scan() walks
// the event nodes, and describe() opens each one briefly to read its keys, name and bus, adding
// the maker from udev's properties. A node that cannot be opened, or whose keys cannot be read, is
// left out. The fd used there closes when describe() returns, so a scan keeps no device open. To
// use a device, its node goes to open(), and the resulting fd to grab().
std::string transportName(std::uint16_t bus) {
    switch (bus) {
        case BUS_USB: return "USB";
        case BUS_BLUETOOTH: return "Bluetooth";
        case BUS_VIRTUAL: return "Virtual";
        case BUS_I8042: return "PS/2";
        case BUS_HOST: return "Host";
        case BUS_I2C: return "I2C";
        default: return foundation::format("bus 0x%x", unsigned(bus));
    }
}

// The first of these udev properties on the device or a parent.
std::string propertyUp(udev_device* device, const char* name) {
    // udev_device_get_parent() returns a borrowed pointer that lives as long as the child, so
    // nothing is unreferenced on the way up.
    for (udev_device* d = device; d; d = udev_device_get_parent(d)) {
        if (const char* value = udev_device_get_property_value(d, name)) return value;
    }
    return {};
}

class SystemEvdevDevices final : public EvdevDevices {
public:
    std::vector<EvdevCandidate> scan() override {
        std::vector<EvdevCandidate> found;
        udev* context = udev_new();
        if (!context) return found;
        udev_enumerate* list = udev_enumerate_new(context);
        udev_enumerate_add_match_subsystem(list, "input");
        // Every event node: its keys, read below, decide (udev's own
        // classification needs its daemon's database, which a container or
        // a bare VM lacks).
        udev_enumerate_add_match_sysname(list, "event*");
        udev_enumerate_scan_devices(list);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
            udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            // A device can vanish between the enumeration and this lookup; it is skipped.
            if (!device) continue;
            if (const char* node = udev_device_get_devnode(device)) {
                if (auto candidate = describe(node, device)) found.push_back(std::move(*candidate));
            }
            // Released only after describe(), because both the node string and the parents it
            // walks belong to this device.
            udev_device_unref(device);
        }
        udev_enumerate_unref(list);
        udev_unref(context);
        return found;
    }

    foundation::UniqueFd open(const std::string& node) override {
        return foundation::UniqueFd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    // The kernel drops the grab when the open file is closed, so there is no call to undo it.
    // While another program has the device grabbed, the result is EBUSY.
    int grab(int fd) override { return ::ioctl(fd, EVIOCGRAB, 1) == 0 ? 0 : errno; }

private:
    static std::optional<EvdevCandidate> describe(const char* node, udev_device* device) {
        foundation::UniqueFd fd(::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return std::nullopt;  // not ours to read
        EvdevCandidate candidate;
        candidate.node = node;
        // Zeroed first, so that codes beyond what the kernel fills in read as absent.
        unsigned char bits[kKeyCount / 8] = {};
        if (::ioctl(fd.get(), EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0) return std::nullopt;
        for (std::size_t code = 0; code < kKeyCount; ++code) {
            // One bit per key code, lowest bit first: KEY_UP is 103, which is byte 12, bit 7.
            if (bits[code / 8] & (1u << (code % 8))) candidate.keys.set(code);
        }
        char name[256] = {};
        // The last byte is kept out of the kernel's reach and stays zero, so a name cut at 255
        // bytes is still terminated. A failure here costs just the product name, not the
        // candidate.
        if (::ioctl(fd.get(), EVIOCGNAME(sizeof name - 1), name) >= 0) candidate.hardware.product = name;
        candidate.hardware.manufacturer = propertyUp(device, "ID_VENDOR_FROM_DATABASE");
        if (candidate.hardware.manufacturer.empty()) candidate.hardware.manufacturer = propertyUp(device, "ID_VENDOR");
        input_id id{};
        if (::ioctl(fd.get(), EVIOCGID, &id) >= 0) candidate.hardware.transport = transportName(id.bustype);
        return candidate;
    }
};

}  // namespace

std::unique_ptr<EvdevDevices> makeSystemEvdevDevices() { return std::make_unique<SystemEvdevDevices>(); }

}  // namespace input
