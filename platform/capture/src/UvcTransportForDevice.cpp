#include "capture/UvcTransportForDevice.h"

#include "capture/UsbDescriptors.h"
#include "capture/UvcLibusbTransport.h"
#include "capture/UvcV4l2Bridge.h"

namespace capture {

std::unique_ptr<UvcTransport> openUvcTransport(const UsbDeviceInfo& device, V4l2Io& io) {
    if (!device.videoControlInterface) return nullptr;
    if (device.videoNodes.empty()) return std::make_unique<UvcLibusbTransport>(device.locationId);
    // Units the descriptors do not name are taken to be the usual ones:
    // camera terminal 1, processing unit 2.
    UvcUnitIds units = findUvcUnits(device.videoControlDescriptors);
    return std::make_unique<UvcV4l2Bridge>(io, device.videoNodes.front(), *device.videoControlInterface,
                                           units.inputTerminal ? units.inputTerminal : 1,
                                           units.processingUnit ? units.processingUnit : 2);
}

}  // namespace capture
