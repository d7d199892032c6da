// A fixture sysfs for tests of the V4L2 backend's USB identities: one USB
// camera, as the kernel lays it out, whose interface 0 carries a video node.
//
// Thread rules: any thread (plain file-system calls).
#pragma once

#include <string>

namespace capture::testing {

// Under root/sys: the device folder `name` (busnum, devpath, idVendor,
// idProduct as hex text) below a PCI host controller, its link in
// bus/usb/devices, its interface `name`:1.0 with video4linux/`videoNode`,
// and class/video4linux/`videoNode` leading there with a device link back
// to the interface. Making it again for another node replaces the class
// link.
void makeUsbCameraSysfs(const std::string& root, const std::string& name, const std::string& bus,
                        const std::string& devpath, const std::string& vendor, const std::string& product,
                        const std::string& videoNode);

}  // namespace capture::testing
