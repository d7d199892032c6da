// The libusb transport without hardware: a location no device can have
// leaves it closed, and a closed transport reports the camera as not
// responding (so a caller retries once and then gives up).
#include "capture/UvcLibusbTransport.h"

#include <gtest/gtest.h>

namespace capture {
namespace {

TEST(UvcLibusbTransport, AbsentDeviceIsNotResponding) {
    // Port nibble 0 in the first place: no USB path is numbered so.
    UvcLibusbTransport transport(0xFF000000);
    EXPECT_FALSE(transport.isOpen());
    std::uint8_t data[2] = {0xAA, 0xBB};
    UsbSetupPacket get{kUvcGetRequestType, kUvcGetCur, 0x0200, 0x0501, 2};
    EXPECT_EQ(transport.controlRequest(get, data), UvcStatus::NotResponding);
    UsbSetupPacket set{kUvcSetRequestType, kUvcSetCur, 0x0200, 0x0501, 2};
    EXPECT_EQ(transport.controlRequest(set, data), UvcStatus::NotResponding);
    EXPECT_EQ(data[0], 0xAA);
}

}  // namespace
}  // namespace capture
