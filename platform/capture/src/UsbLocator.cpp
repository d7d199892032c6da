/*
 * Lists the USB devices that sysfs describes and gives each a 32-bit location built from its bus
 * number and port path. A scan reads each device folder's attribute files, drops entries whose
 * identity cannot be parsed, then adds the video control interface and video nodes where there are
 * any. The listing is sorted by location, and a lookup by location runs a fresh scan, so nothing
 * is cached between calls.
 */
#include "capture/UsbLocator.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "capture/UsbDescriptors.h"
#include "foundation/Format.h"

namespace capture {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxPortLevels = 6;  // 24 bits below the bus number

std::optional<std::string> readLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The whole text must be a number that fits T, so "12x", an "0x" prefix and an out-of-range value
// all give nullopt.
template <class T>
std::optional<T> parseNumber(std::string_view text, int base) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A file that cannot be opened gives an empty vector, in which the descriptor search finds no
// match.
std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The video nodes under the device's interface folders
// ("<device>:<config>.<interface>/video4linux/videoN").
std::vector<std::string> videoNodes(const fs::path& device) {
    std::vector<std::string> nodes;
    std::error_code ec;
    std::string prefix = device.filename().string() + ":";
    for (const auto& entry : fs::directory_iterator(device, ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        // An interface without a video4linux folder sets the error code and gives an empty loop
        // rather than an exception.
        std::error_code inner;
        for (const auto& node : fs::directory_iterator(entry.path() / "video4linux", inner))
            nodes.push_back("/dev/" + node.path().filename().string());
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

std::optional<UsbDeviceInfo> readDevice(const fs::path& device) {
    auto busnum = readLine(device / "busnum");
    auto devpath = readLine(device / "devpath");
    auto vendor = readLine(device / "idVendor");
    auto product = readLine(device / "idProduct");
    if (!busnum || !devpath || !vendor || !product) return std::nullopt;
    auto bus = parseNumber<unsigned>(*busnum, 10);
    auto vendorId = parseNumber<std::uint16_t>(*vendor, 16);
    auto productId = parseNumber<std::uint16_t>(*product, 16);
    if (!bus || !vendorId || !productId) return std::nullopt;
    auto location = usbLocationId(*bus, *devpath);
    if (!location) return std::nullopt;

    UsbDeviceInfo info;
    info.locationId = *location;
    info.vendorId = *vendorId;
    info.productId = *productId;
    info.productName = readLine(device / "product");
    info.sysfsPath = device.string();
    auto bytes = readBytes(device / "descriptors");
    // A device without a video control interface is still listed; only these two fields keep their
    // defaults.
    if (auto match = findUsbInterface(bytes, kUsbVideoClass, kUsbVideoControlSubclass)) {
        info.videoControlInterface = match->interfaceNumber;
        info.videoControlDescriptors = std::move(match->associatedDescriptors);
    }
    info.videoNodes = videoNodes(device);
    return info;
}

}  // namespace

// The bus number fills the top byte and each port takes the next four bits down: bus 1 with path
// "4.2" gives 0x01000000 | 0x00400000 | 0x00020000 = 0x01420000. A port of 0 or above 15, an empty
// path part or a seventh level gives nullopt.
std::optional<std::uint32_t> usbLocationId(unsigned busNumber, std::string_view devpath) {
    if (busNumber > 0xFF) return std::nullopt;
    std::uint32_t location = busNumber << 24;
    int level = 0;
    while (true) {
        std::size_t dot = devpath.find('.');
        auto port = parseNumber<unsigned>(devpath.substr(0, dot), 10);
        if (!port || *port == 0 || *port > 0xF || level == kMaxPortLevels) return std::nullopt;
        location |= *port << (20 - 4 * level);
        ++level;
        if (dot == std::string_view::npos) return location;
        devpath.remove_prefix(dot + 1);
    }
}

// Zero padding keeps the width fixed, so the fields cannot run together: location 0x01420000,
// vendor 0x1234 and product 0x5678 give "0x0142000012345678".
std::string usbCameraUniqueId(std::uint32_t locationId, std::uint16_t vendorId, std::uint16_t productId) {
    return foundation::format("0x%08x%04x%04x", locationId, vendorId, productId);
}

std::vector<UsbDeviceInfo> UsbLocator::devices() const {
    std::vector<UsbDeviceInfo> found;
    std::error_code ec;
    // mRoot is joined as text because path's / operator would discard it in front of an absolute
    // path.
    for (const auto& entry : fs::directory_iterator(fs::path(mRoot + "/sys/bus/usb/devices"), ec)) {
        // Interface entries ("1-4:1.0") carry no busnum; readDevice skips them.
        if (auto info = readDevice(entry.path())) found.push_back(std::move(*info));
    }
    std::sort(found.begin(), found.end(),
              [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return a.locationId < b.locationId; });
    return found;
}

std::optional<UsbDeviceInfo> UsbLocator::find(std::uint32_t locationId) const {
    for (auto& info : devices())
        if (info.locationId == locationId) return info;
    return std::nullopt;
}

}  // namespace capture
