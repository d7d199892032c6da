// UvcV4l2Bridge: the default UvcTransport for a camera bound to the
// kernel's video driver. The driver owns the USB interface, so requests are
// answered through the V4L2 controls of the camera's video node: each
// camera-terminal and processing-unit selector has its V4L2 control id,
// the current value goes through G_CTRL/S_CTRL, INFO/MIN/MAX/RES come from
// QUERYCTRL, and the automatic-exposure mode bits are translated to and
// from the V4L2 exposure menu (RES lists the menu items QUERYMENU knows).
// A system call that fails with an I/O error, a time-out or a vanished
// device answers NotResponding; a refusal, and anything else the bridge
// cannot answer, is Failed.
//
// Thread rules: thread-bound. Owns the node's file descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "capture/UvcTransport.h"
#include "capture/V4l2Io.h"

namespace capture {

class UvcV4l2Bridge final : public UvcTransport {
public:
    // The node is opened here; when that fails every request answers
    // NotResponding. Requests must address interfaceNumber and one of the
    // two units.
    UvcV4l2Bridge(V4l2Io& io, std::string nodePath, std::uint8_t interfaceNumber, std::uint8_t cameraTerminalId,
                  std::uint8_t processingUnitId);
    ~UvcV4l2Bridge() override;
    UvcV4l2Bridge(const UvcV4l2Bridge&) = delete;
    UvcV4l2Bridge& operator=(const UvcV4l2Bridge&) = delete;

    UvcStatus controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override;

private:
    V4l2Io& mIo;
    std::string mNodePath;
    int mFd = -1;
    std::uint8_t mInterfaceNumber;
    std::uint8_t mCameraTerminalId;
    std::uint8_t mProcessingUnitId;
};

}  // namespace capture
