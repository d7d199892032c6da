// The V4L2 control bridge against the kernel's virtual capture driver
// (vivid), through V4l2Io::system(): the picture controls set and read back
// with the USB Video Class requests the camera controller sends. Labelled
// v4l2: they run in the VM of tools/v4l2vm/run; elsewhere they skip.
#include <fcntl.h>
#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/UvcV4l2Bridge.h"
#include "capture/V4l2Io.h"
#include "capture/testing/UvcStatusPrint.h"
#include "capture/testing/VividNode.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using testing::findVividNode;

// The controller's addressing of a camera whose descriptors name no units:
// camera terminal 1, processing unit 2, on the usual video-control
// interface 0.
constexpr std::uint8_t kInterface = 0;
constexpr std::uint8_t kCameraTerminal = 1;
constexpr std::uint8_t kProcessingUnit = 2;

std::string errnoText() { return std::strerror(errno); }

// The processing-unit controls vivid has, with their two-byte data.
struct PictureControl {
    const char* name;
    std::uint8_t selector;
    std::uint32_t v4l2Id;
};
const PictureControl kPictureControls[] = {
    {"brightness", 0x02, V4L2_CID_BRIGHTNESS},
    {"contrast", 0x03, V4L2_CID_CONTRAST},
    {"gain", 0x04, V4L2_CID_GAIN},
    {"saturation", 0x07, V4L2_CID_SATURATION},
};
constexpr std::uint16_t kPictureLength = 2;

// The requests as the controller builds them: selector in the high byte of
// wValue, unit in the high byte of wIndex and the interface in its low byte.
UsbSetupPacket getRequest(std::uint8_t request, std::uint8_t selector, std::uint16_t length,
                          std::uint8_t unit = kProcessingUnit) {
    return {kUvcGetRequestType, request, static_cast<std::uint16_t>(selector << 8),
            static_cast<std::uint16_t>(unit << 8 | kInterface), length};
}
UsbSetupPacket setRequest(std::uint8_t selector, std::uint16_t length, std::uint8_t unit = kProcessingUnit) {
    return {kUvcSetRequestType, kUvcSetCur, static_cast<std::uint16_t>(selector << 8),
            static_cast<std::uint16_t>(unit << 8 | kInterface), length};
}

std::vector<std::uint8_t> littleEndian(std::int32_t value, std::uint16_t length) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return bytes;
}

// The controller's value from its data: unsigned, but brightness signed.
std::int32_t fromData(const std::vector<std::uint8_t>& data, bool isSigned) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < data.size(); ++i) value |= std::uint32_t{data[i]} << (8 * i);
    return isSigned ? static_cast<std::int16_t>(value) : static_cast<std::int32_t>(value);
}

class VividBridge : public ::testing::Test {
protected:
    void SetUp() override {
        mPath = findVividNode(mIo);
        if (mPath.empty()) GTEST_SKIP() << testing::kNoVividNode;
        mFd = mIo.open(mPath.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(mFd, 0) << "cannot open " << mPath << ": " << errnoText();
        // Gain follows the automatic gain while that is on; the test drives
        // it by hand, as a camera whose automatic gain the user turned off.
        for (std::uint32_t id : {std::uint32_t{V4L2_CID_AUTOGAIN}, std::uint32_t{V4L2_CID_BRIGHTNESS},
                                 std::uint32_t{V4L2_CID_CONTRAST}, std::uint32_t{V4L2_CID_GAIN},
                                 std::uint32_t{V4L2_CID_SATURATION}}) {
            if (auto value = control(id)) mSaved[id] = *value;
        }
        if (mSaved.contains(V4L2_CID_AUTOGAIN)) {
            ASSERT_TRUE(setControl(V4L2_CID_AUTOGAIN, 0)) << errnoText();
        }
        mBridge.emplace(mIo, mPath, kInterface, kCameraTerminal, kProcessingUnit);
    }

    void TearDown() override {
        mBridge.reset();
        if (mFd < 0) return;
        // The values the VM loaded the driver with, for the tests after
        // these; gain before its automatic mode, which then takes over.
        for (std::uint32_t id : {std::uint32_t{V4L2_CID_BRIGHTNESS}, std::uint32_t{V4L2_CID_CONTRAST},
                                 std::uint32_t{V4L2_CID_GAIN}, std::uint32_t{V4L2_CID_SATURATION},
                                 std::uint32_t{V4L2_CID_AUTOGAIN}}) {
            if (auto it = mSaved.find(id); it != mSaved.end()) setControl(id, it->second);
        }
        mIo.close(mFd);
    }

    std::optional<v4l2_queryctrl> query(std::uint32_t id) {
        v4l2_queryctrl q{};
        q.id = id;
        if (mIo.ioctl(mFd, VIDIOC_QUERYCTRL, &q) != 0) return std::nullopt;
        return q;
    }
    std::optional<std::int32_t> control(std::uint32_t id) {
        v4l2_control c{};
        c.id = id;
        if (mIo.ioctl(mFd, VIDIOC_G_CTRL, &c) != 0) return std::nullopt;
        return c.value;
    }
    bool setControl(std::uint32_t id, std::int32_t value) {
        v4l2_control c{};
        c.id = id;
        c.value = value;
        return mIo.ioctl(mFd, VIDIOC_S_CTRL, &c) == 0;
    }

    // One get request through the bridge; its data, or none when it failed.
    std::optional<std::vector<std::uint8_t>> get(const UsbSetupPacket& setup, UvcStatus* status = nullptr) {
        std::vector<std::uint8_t> data(setup.wLength, 0xEE);
        const UvcStatus s = mBridge->controlRequest(setup, data);
        if (status) *status = s;
        if (s != UvcStatus::Ok) return std::nullopt;
        return data;
    }
    UvcStatus set(const UsbSetupPacket& setup, std::vector<std::uint8_t> data) {
        return mBridge->controlRequest(setup, data);
    }

    V4l2Io& mIo = V4l2Io::system();
    std::string mPath;
    int mFd = -1;  // the test's own view of the node, beside the bridge's
    std::map<std::uint32_t, std::int32_t> mSaved;
    std::optional<UvcV4l2Bridge> mBridge;
};

TEST_F(VividBridge, VividHasThePictureControls) {
    for (const auto& c : kPictureControls) {
        SCOPED_TRACE(c.name);
        auto q = query(c.v4l2Id);
        ASSERT_TRUE(q) << "QUERYCTRL: " << errnoText();
        EXPECT_EQ(q->type, V4L2_CTRL_TYPE_INTEGER);
        EXPECT_FALSE(q->flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_INACTIVE))
            << std::hex << q->flags;
        EXPECT_LT(q->minimum, q->maximum);
        std::cout << c.name << ": " << q->minimum << ".." << q->maximum << " step " << q->step << ", default "
                  << q->default_value << ", flags 0x" << std::hex << q->flags << std::dec << "\n";
    }
}

// Information, minimum, maximum and resolution are the driver's own,
// coded as the controller reads them.
TEST_F(VividBridge, RangeAndInformationComeFromTheDriver) {
    for (const auto& c : kPictureControls) {
        SCOPED_TRACE(c.name);
        auto q = query(c.v4l2Id);
        ASSERT_TRUE(q) << "QUERYCTRL: " << errnoText();
        const bool isSigned = c.selector == 0x02;
        auto info = get(getRequest(kUvcGetInfo, c.selector, 1));
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)[0], 0x03) << "get and set, neither automatic nor inactive";
        auto minimum = get(getRequest(kUvcGetMin, c.selector, kPictureLength));
        auto maximum = get(getRequest(kUvcGetMax, c.selector, kPictureLength));
        auto resolution = get(getRequest(kUvcGetRes, c.selector, kPictureLength));
        ASSERT_TRUE(minimum && maximum && resolution);
        EXPECT_EQ(fromData(*minimum, isSigned), q->minimum);
        EXPECT_EQ(fromData(*maximum, isSigned), q->maximum);
        EXPECT_EQ(fromData(*resolution, false), q->step);
    }
}

// As the controller sets a normalised value: the range first, then the
// integer part of the value mapped onto it, sent with SET_CUR; GET_CUR
// then reads it back, and so does the driver itself.
TEST_F(VividBridge, SetsAndReadsBackThePictureControls) {
    for (const auto& c : kPictureControls) {
        SCOPED_TRACE(c.name);
        const bool isSigned = c.selector == 0x02;
        auto minimum = get(getRequest(kUvcGetMin, c.selector, kPictureLength));
        auto maximum = get(getRequest(kUvcGetMax, c.selector, kPictureLength));
        ASSERT_TRUE(minimum && maximum);
        const float low = static_cast<float>(fromData(*minimum, isSigned));
        const float high = static_cast<float>(fromData(*maximum, isSigned));
        // Two values, so that the second cannot pass on what the first left.
        for (float normalised : {0.25f, 0.75f}) {
            const auto sent = static_cast<std::int32_t>(normalised * (high - low) + low);
            ASSERT_EQ(set(setRequest(c.selector, kPictureLength), littleEndian(sent, kPictureLength)), UvcStatus::Ok)
                << normalised;
            auto current = get(getRequest(kUvcGetCur, c.selector, kPictureLength));
            ASSERT_TRUE(current);
            EXPECT_EQ(fromData(*current, isSigned), sent) << normalised;
            EXPECT_EQ(control(c.v4l2Id), sent) << "the driver's own value, " << normalised;
            const float readBack = (static_cast<float>(fromData(*current, isSigned)) - low) / (high - low);
            EXPECT_NEAR(readBack, normalised, 1.0f / (high - low)) << normalised;
        }
    }
}

// vivid has no exposure, focus or white balance controls: the driver
// refuses what the bridge asks of them, and the bridge says so without
// asking twice.
TEST_F(VividBridge, ControlsTheDriverLacksFail) {
    struct Absent {
        std::uint8_t unit, selector;
        std::uint16_t length;
        std::uint32_t v4l2Id;
    };
    const Absent absent[] = {
        {kCameraTerminal, 0x04, 4, V4L2_CID_EXPOSURE_ABSOLUTE},
        {kCameraTerminal, 0x06, 2, V4L2_CID_FOCUS_ABSOLUTE},
        {kProcessingUnit, 0x0A, 2, V4L2_CID_WHITE_BALANCE_TEMPERATURE},
        {kProcessingUnit, 0x0B, 1, V4L2_CID_AUTO_WHITE_BALANCE},
    };
    unsigned checked = 0;
    for (const auto& a : absent) {
        SCOPED_TRACE(a.v4l2Id);
        if (query(a.v4l2Id)) continue;  // a later vivid may have it
        ++checked;
        UvcStatus status = UvcStatus::Ok;
        EXPECT_FALSE(get(getRequest(kUvcGetCur, a.selector, a.length, a.unit), &status));
        EXPECT_EQ(status, UvcStatus::Failed);
        EXPECT_EQ(set(setRequest(a.selector, a.length, a.unit), std::vector<std::uint8_t>(a.length, 0)),
                  UvcStatus::Failed);
    }
    EXPECT_GT(checked, 0u) << "vivid has all of these controls now: none shows a refusal";
}

// The driver's "Disconnect" button takes the device away as an unplugged
// camera: every request then says the camera does not respond. Once the
// last user has let go the node comes back, so the tests after this one
// find it as the VM loaded it.
TEST_F(VividBridge, DisconnectedCameraIsNotResponding) {
    std::optional<std::uint32_t> disconnect;
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (mIo.ioctl(mFd, VIDIOC_QUERYCTRL, &q) == 0) {
        if (q.type == V4L2_CTRL_TYPE_BUTTON &&
            std::strncmp(reinterpret_cast<const char*>(q.name), "Disconnect", sizeof q.name) == 0)
            disconnect = q.id;
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    ASSERT_TRUE(disconnect) << "vivid offers no Disconnect button";
    ASSERT_TRUE(get(getRequest(kUvcGetCur, 0x03, kPictureLength))) << "contrast before the disconnect";

    ASSERT_TRUE(setControl(*disconnect, 1)) << "pressing Disconnect: " << errnoText();
    UvcStatus status = UvcStatus::Ok;
    EXPECT_FALSE(get(getRequest(kUvcGetCur, 0x03, kPictureLength), &status));
    EXPECT_EQ(status, UvcStatus::NotResponding);
    EXPECT_FALSE(get(getRequest(kUvcGetMax, 0x03, kPictureLength), &status));
    EXPECT_EQ(status, UvcStatus::NotResponding);
    EXPECT_EQ(set(setRequest(0x03, kPictureLength), littleEndian(1, kPictureLength)), UvcStatus::NotResponding);

    mBridge.reset();
    mIo.close(mFd);
    mFd = -1;
    const bool back = foundation::test::waitUntil([&] { return findVividNode(mIo) == mPath; });
    ASSERT_TRUE(back) << mPath << " did not come back after its last user closed it";
    // The device kept its controls; the tear-down restores them on it.
    mFd = mIo.open(mPath.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(mFd, 0) << "cannot open " << mPath << " again: " << errnoText();
}

}  // namespace
}  // namespace capture
