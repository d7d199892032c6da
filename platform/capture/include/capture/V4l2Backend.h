// The V4L2 capture backend: every video-capture node of the system as a
// BackendCamera, reached only through V4l2Io.
//
// Listing: the nodes <root>/dev/videoN, in node-number order, that open as a
// V4l2Device (video capture by streaming; metadata nodes are left out).
// Identity: a node of a USB device (its sysfs device link,
// <root>/sys/class/video4linux/videoN/device, leads to a USB interface whose
// parent is the device) is named by where it is plugged in, its vendor and
// its product (usbCameraUniqueId; model "VendorID_%u ProductID_%u",
// transport 'usb '); any other by "v4l2:" + its bus_info (model "v4l2:" +
// driver + ":" + card, transport from the bus). Two nodes of one camera
// (one identity) list once, as the first.
//
// Cameras: formats are those the converter reads (YUYV, UYVY, NV12, BGR32,
// XBGR32, RGB24, MJPEG) at the driver's sizes (for a range of sizes: the
// common ones within it, and its maximum), each with the frame rates of its
// intervals (a range: its two ends). Streams use at least four mmap
// buffers; each frame is a PixelBuffer over the driver's buffer, given back
// to the driver when its last reference goes. A frame of an uncompressed
// format shorter than its layout, or one the driver marked as an error, is
// dropped with a log line. A device another program holds fails to start
// with kDeviceBusyError; one that went away while streaming ends the stream
// with kDeviceGoneError and leads to the change handler, so the listing
// drops it.
//
// Owner: the registry, through Backend. Cameras handed out may outlive the
// backend: they go on working, but no longer lead to the change handler.
// Thread rules: cameras() and setChangeHandler() any thread; the change
// handler runs on the loop given, which must outlive the backend; io must
// outlive the backend and every camera it handed out.
#pragma once

#include <memory>
#include <string>

#include "capture/Backend.h"
#include "capture/UdevMonitor.h"
#include "capture/V4l2Io.h"
#include "foundation/RunLoop.h"

namespace capture {

struct V4l2BackendOptions {
    // Where /dev and /sys are: "" on a real system, a fixture folder in tests.
    std::string rootPrefix;
    // Nodes coming and going (the system's: UdevMonitor); none: only what a
    // stream finds out.
    std::unique_ptr<HotplugSource> hotplug;
};

std::unique_ptr<Backend> makeV4l2Backend(V4l2Io& io, foundation::RunLoop& loop, V4l2BackendOptions options = {});

}  // namespace capture
