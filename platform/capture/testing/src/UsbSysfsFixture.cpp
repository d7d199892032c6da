/*
 * Builds, under a root of the caller's choosing, the sysfs paths that tie a video node to its USB
 * device. The device's directories and attribute files come first, then the bus and class entries
 * as symlinks to them. Those links are relative, so they resolve inside the root instead of in the
 * real /sys.
 */
#include "capture/testing/UsbSysfsFixture.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace capture::testing {

namespace fs = std::filesystem;

void makeUsbCameraSysfs(const std::string& rootPath, const std::string& name, const std::string& bus,
                        const std::string& devpath, const std::string& vendor, const std::string& product,
                        const std::string& videoNode) {
    const fs::path root = rootPath;
    const fs::path device = root / "sys/devices/pci0000:00/0000:00:14.0/usb1" / name;
    auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    };
    write(device / "busnum", bus);
    write(device / "devpath", devpath);
    write(device / "idVendor", vendor);
    write(device / "idProduct", product);
    const fs::path interface = device / (name + ":1.0");
    fs::create_directories(interface / "video4linux" / videoNode);
    fs::create_directories(root / "sys/bus/usb/devices");
    fs::create_directories(root / "sys/class/video4linux");
    std::error_code ec;
    fs::create_directory_symlink(fs::relative(device, root / "sys/bus/usb/devices"), root / "sys/bus/usb/devices" / name,
                                 ec);
    const fs::path classLink = root / "sys/class/video4linux" / videoNode;
    // The node may have belonged to another device before, so its old link goes first; the
    // creation below throws if one is still there.
    fs::remove(classLink, ec);
    fs::create_directory_symlink(fs::relative(interface / "video4linux" / videoNode, classLink.parent_path()),
                                 classLink);
    // Resolved from 1-2:1.0/video4linux/video0, three steps up reach 1-2, and the name leads back
    // down to 1-2:1.0.
    fs::create_directory_symlink("../../../" + name + ":1.0", interface / "video4linux" / videoNode / "device", ec);
}

}  // namespace capture::testing
