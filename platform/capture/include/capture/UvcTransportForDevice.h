// Choosing the UvcTransport for a located USB camera: the V4L2 control
// bridge on its first video node when the kernel's driver is bound to it,
// else libusb on the device itself. None for a device without a
// video-control interface.
//
// Thread rules: any thread; the transport is then bound to its user's thread.
#pragma once

#include <memory>

#include "capture/UsbLocator.h"
#include "capture/UvcTransport.h"
#include "capture/V4l2Io.h"

namespace capture {

std::unique_ptr<UvcTransport> openUvcTransport(const UsbDeviceInfo& device, V4l2Io& io = V4l2Io::system());

}  // namespace capture
