// The V4L2 control bridge against a fake driver that answers QUERYCTRL,
// QUERYMENU, G_CTRL and S_CTRL: selectors to control ids, the exposure
// menu both ways, INFO/MIN/MAX/RES, and errors to statuses.
#include "capture/UvcV4l2Bridge.h"

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

namespace capture {
namespace {

constexpr int kFd = 7;
constexpr std::uint8_t kInterface = 3;
constexpr std::uint8_t kTerminal = 5;
constexpr std::uint8_t kUnit = 9;

class FakeDriver final : public V4l2Io {
public:
    struct Control {
        std::int32_t minimum = 0;
        std::int32_t maximum = 255;
        std::int32_t step = 1;
        std::uint32_t flags = 0;
        std::int32_t value = 0;
        std::set<std::uint32_t> menuItems;
    };

    std::map<std::uint32_t, Control> controls;
    std::map<unsigned long, int> failWith;  // ioctl request -> errno
    bool openFails = false;
    std::vector<std::string> opened;
    std::vector<int> closed;

    int open(const char* path, int) override {
        opened.push_back(path);
        if (openFails) {
            errno = ENOENT;
            return -1;
        }
        return kFd;
    }
    int close(int fd) override {
        closed.push_back(fd);
        return 0;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        if (fd != kFd) return fail(EBADF);
        if (auto it = failWith.find(request); it != failWith.end()) return fail(it->second);
        switch (request) {
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            auto it = controls.find(q->id);
            if (it == controls.end()) return fail(EINVAL);
            q->minimum = it->second.minimum;
            q->maximum = it->second.maximum;
            q->step = it->second.step;
            q->flags = it->second.flags;
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            auto it = controls.find(m->id);
            if (it == controls.end() || !it->second.menuItems.count(m->index)) return fail(EINVAL);
            return 0;
        }
        case VIDIOC_G_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            auto it = controls.find(c->id);
            if (it == controls.end()) return fail(EINVAL);
            c->value = it->second.value;
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            auto it = controls.find(c->id);
            if (it == controls.end()) return fail(EINVAL);
            it->second.value = c->value;
            return 0;
        }
        default:
            return fail(ENOTTY);
        }
    }
    void* mmap(void*, std::size_t, int, int, int, off_t) override { return MAP_FAILED; }
    int munmap(void*, std::size_t) override { return -1; }
    int poll(pollfd*, nfds_t, int) override { return -1; }

private:
    static int fail(int error) {
        errno = error;
        return -1;
    }
};

UsbSetupPacket get(std::uint8_t request, std::uint8_t unit, std::uint8_t selector, std::uint16_t length) {
    return {kUvcGetRequestType, request, static_cast<std::uint16_t>(selector << 8),
            static_cast<std::uint16_t>(unit << 8 | kInterface), length};
}
UsbSetupPacket set(std::uint8_t unit, std::uint8_t selector, std::uint16_t length) {
    return {kUvcSetRequestType, kUvcSetCur, static_cast<std::uint16_t>(selector << 8),
            static_cast<std::uint16_t>(unit << 8 | kInterface), length};
}

class UvcV4l2BridgeTest : public ::testing::Test {
protected:
    std::vector<std::uint8_t> read(const UsbSetupPacket& setup, UvcStatus expected = UvcStatus::Ok) {
        std::vector<std::uint8_t> data(setup.wLength, 0xEE);
        EXPECT_EQ(bridge().controlRequest(setup, data), expected);
        return data;
    }
    UvcStatus write(const UsbSetupPacket& setup, std::vector<std::uint8_t> data) {
        return bridge().controlRequest(setup, data);
    }
    UvcV4l2Bridge& bridge() {
        if (!mBridge) mBridge.emplace(mDriver, "/dev/video4", kInterface, kTerminal, kUnit);
        return *mBridge;
    }

    FakeDriver mDriver;
    std::optional<UvcV4l2Bridge> mBridge;
};

// Every control of the controller's table, with the unit and the data
// length it is addressed with.
struct Row {
    std::uint8_t unit;
    std::uint8_t selector;
    std::uint16_t length;
    std::uint32_t v4l2Id;
};
const Row kRows[] = {
    {kTerminal, 0x04, 4, V4L2_CID_EXPOSURE_ABSOLUTE},
    {kTerminal, 0x06, 2, V4L2_CID_FOCUS_ABSOLUTE},
    {kTerminal, 0x08, 1, V4L2_CID_FOCUS_AUTO},
    {kUnit, 0x02, 2, V4L2_CID_BRIGHTNESS},
    {kUnit, 0x03, 2, V4L2_CID_CONTRAST},
    {kUnit, 0x04, 2, V4L2_CID_GAIN},
    {kUnit, 0x07, 2, V4L2_CID_SATURATION},
    {kUnit, 0x08, 2, V4L2_CID_SHARPNESS},
    {kUnit, 0x0A, 2, V4L2_CID_WHITE_BALANCE_TEMPERATURE},
    {kUnit, 0x0B, 1, V4L2_CID_AUTO_WHITE_BALANCE},
};

TEST_F(UvcV4l2BridgeTest, EachSelectorReachesItsControl) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.v4l2Id);
        mDriver.controls.clear();
        // Only the mapped control exists, so a wrong mapping fails.
        std::int32_t value = row.length == 4 ? 0x0A0B0C0D : row.length == 2 ? 0x0C0D : 0x0D;
        mDriver.controls[row.v4l2Id] = {0, 0x7FFFFFFF, 1, 0, value, {}};
        std::int32_t before = mDriver.controls[row.v4l2Id].value;
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < row.length; ++i) expected.push_back(static_cast<std::uint8_t>(before >> (8 * i)));
        EXPECT_EQ(read(get(kUvcGetCur, row.unit, row.selector, row.length)), expected);

        std::vector<std::uint8_t> sent(row.length, 0);
        sent[0] = 0x01;
        ASSERT_EQ(write(set(row.unit, row.selector, row.length), sent), UvcStatus::Ok);
        EXPECT_EQ(mDriver.controls[row.v4l2Id].value, 1);
    }
    EXPECT_EQ(mDriver.opened, (std::vector<std::string>{"/dev/video4"}));
}

TEST_F(UvcV4l2BridgeTest, RangeAndResolutionFromQueryctrl) {
    mDriver.controls[V4L2_CID_BRIGHTNESS] = {-64, 64, 2, 0, 0, {}};
    mDriver.controls[V4L2_CID_EXPOSURE_ABSOLUTE] = {3, 2047, 1, 0, 0, {}};
    EXPECT_EQ(read(get(kUvcGetMin, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0xC0, 0xFF}));
    EXPECT_EQ(read(get(kUvcGetMax, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0x40, 0x00}));
    EXPECT_EQ(read(get(kUvcGetRes, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0x02, 0x00}));
    EXPECT_EQ(read(get(kUvcGetMin, kTerminal, 0x04, 4)), (std::vector<std::uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(read(get(kUvcGetMax, kTerminal, 0x04, 4)), (std::vector<std::uint8_t>{0xFF, 0x07, 0, 0}));
}

TEST_F(UvcV4l2BridgeTest, SignedDataIsSignExtendedOnlyForSignedControls) {
    mDriver.controls[V4L2_CID_BRIGHTNESS] = {-64, 64, 1, 0, 0, {}};
    mDriver.controls[V4L2_CID_CONTRAST] = {0, 65535, 1, 0, 0, {}};
    ASSERT_EQ(write(set(kUnit, 0x02, 2), {0xC0, 0xFF}), UvcStatus::Ok);
    EXPECT_EQ(mDriver.controls[V4L2_CID_BRIGHTNESS].value, -64);
    EXPECT_EQ(read(get(kUvcGetCur, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0xC0, 0xFF}));
    ASSERT_EQ(write(set(kUnit, 0x03, 2), {0xFF, 0xFF}), UvcStatus::Ok);
    EXPECT_EQ(mDriver.controls[V4L2_CID_CONTRAST].value, 65535);
}

TEST_F(UvcV4l2BridgeTest, ExposureModeBitsAgainstTheMenu) {
    // Menu values: 0 automatic, 1 manual, 2 shutter priority, 3 aperture priority.
    const std::pair<std::int32_t, std::uint8_t> modes[] = {{0, 0x02}, {1, 0x01}, {2, 0x04}, {3, 0x08}};
    mDriver.controls[V4L2_CID_EXPOSURE_AUTO] = {0, 3, 1, 0, 0, {0, 1, 2, 3}};
    for (auto [menu, bit] : modes) {
        mDriver.controls[V4L2_CID_EXPOSURE_AUTO].value = menu;
        EXPECT_EQ(read(get(kUvcGetCur, kTerminal, 0x02, 1)), std::vector<std::uint8_t>{bit}) << menu;
        mDriver.controls[V4L2_CID_EXPOSURE_AUTO].value = -1;
        ASSERT_EQ(write(set(kTerminal, 0x02, 1), {bit}), UvcStatus::Ok);
        EXPECT_EQ(mDriver.controls[V4L2_CID_EXPOSURE_AUTO].value, menu) << int(bit);
    }
    // Not one mode, or no mode at all.
    EXPECT_EQ(write(set(kTerminal, 0x02, 1), {0x03}), UvcStatus::Failed);
    EXPECT_EQ(write(set(kTerminal, 0x02, 1), {0x10}), UvcStatus::Failed);
}

TEST_F(UvcV4l2BridgeTest, SupportedExposureModesFromTheMenuItems) {
    struct Case {
        std::int32_t minimum, maximum;
        std::set<std::uint32_t> items;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {0, 3, {0, 1, 2, 3}, 0x0F},
        {0, 3, {1, 2}, 0x05},  // manual and shutter priority
        {1, 3, {1, 3}, 0x09},
        {1, 1, {1}, 0x01},
        {0, 3, {0, 1, 2, 3, 4}, 0x0F},
    };
    for (const auto& c : cases) {
        mDriver.controls[V4L2_CID_EXPOSURE_AUTO] = {c.minimum, c.maximum, 1, 0, 1, c.items};
        EXPECT_EQ(read(get(kUvcGetRes, kTerminal, 0x02, 1)), std::vector<std::uint8_t>{c.bits});
    }
}

TEST_F(UvcV4l2BridgeTest, InfoFromControlFlags) {
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {0, 0x03},
        {V4L2_CTRL_FLAG_READ_ONLY, 0x01},
        {V4L2_CTRL_FLAG_WRITE_ONLY, 0x02},
        {V4L2_CTRL_FLAG_INACTIVE, 0x07},
        {V4L2_CTRL_FLAG_VOLATILE, 0x0B},
    };
    for (auto [flags, info] : cases) {
        mDriver.controls[V4L2_CID_AUTO_WHITE_BALANCE] = {0, 1, 1, flags, 0, {}};
        EXPECT_EQ(read(get(kUvcGetInfo, kUnit, 0x0B, 1)), std::vector<std::uint8_t>{info}) << flags;
        mDriver.controls[V4L2_CID_EXPOSURE_AUTO] = {0, 3, 1, flags, 0, {0, 1}};
        EXPECT_EQ(read(get(kUvcGetInfo, kTerminal, 0x02, 1)), std::vector<std::uint8_t>{info}) << flags;
    }
    mDriver.controls[V4L2_CID_AUTO_WHITE_BALANCE] = {0, 1, 1, V4L2_CTRL_FLAG_DISABLED, 0, {}};
    read(get(kUvcGetInfo, kUnit, 0x0B, 1), UvcStatus::Failed);
}

TEST_F(UvcV4l2BridgeTest, SystemCallErrorsBecomeStatuses) {
    struct Case {
        unsigned long request;
        int error;
        UvcStatus status;
    };
    const Case cases[] = {
        {VIDIOC_G_CTRL, EIO, UvcStatus::NotResponding},
        {VIDIOC_G_CTRL, ETIMEDOUT, UvcStatus::NotResponding},
        {VIDIOC_G_CTRL, EINVAL, UvcStatus::Failed},
        {VIDIOC_G_CTRL, EBUSY, UvcStatus::Failed},
        {VIDIOC_QUERYCTRL, EIO, UvcStatus::NotResponding},
        {VIDIOC_QUERYCTRL, EINVAL, UvcStatus::Failed},
    };
    mDriver.controls[V4L2_CID_GAIN] = {0, 100, 1, 0, 7, {}};
    for (const auto& c : cases) {
        mDriver.failWith = {{c.request, c.error}};
        read(get(kUvcGetCur, kUnit, 0x04, 2), c.status);
    }
    mDriver.failWith = {{VIDIOC_S_CTRL, EIO}};
    EXPECT_EQ(write(set(kUnit, 0x04, 2), {1, 0}), UvcStatus::NotResponding);
    mDriver.failWith.clear();
    mDriver.controls[V4L2_CID_EXPOSURE_AUTO] = {0, 3, 1, 0, 0, {0, 1, 2, 3}};
    mDriver.failWith = {{VIDIOC_QUERYMENU, EIO}};
    read(get(kUvcGetRes, kTerminal, 0x02, 1), UvcStatus::NotResponding);
}

TEST_F(UvcV4l2BridgeTest, RequestsItCannotAnswerFail) {
    mDriver.controls[V4L2_CID_GAIN] = {0, 100, 1, 0, 7, {}};
    mDriver.controls[V4L2_CID_EXPOSURE_AUTO] = {0, 3, 1, 0, 0, {0, 1}};
    auto otherInterface = get(kUvcGetCur, kUnit, 0x04, 2);
    otherInterface.wIndex = kUnit << 8 | (kInterface + 1);
    auto badRequestType = set(kUnit, 0x04, 2);
    badRequestType.bmRequestType = 0x22;
    auto lowValueByte = get(kUvcGetCur, kUnit, 0x04, 2);
    lowValueByte.wValue |= 1;
    const UsbSetupPacket packets[] = {
        otherInterface,
        badRequestType,
        lowValueByte,
        get(kUvcGetCur, 4, 0x04, 2),             // no such unit
        get(kUvcGetCur, kUnit, 0x05, 1),         // unmapped selector
        get(kUvcGetCur, kUnit, 0x04, 4),         // wrong length
        get(kUvcGetInfo, kUnit, 0x04, 2),        // information is one byte
        get(0x87, kUnit, 0x04, 2),               // unsupported request
        get(kUvcGetMin, kTerminal, 0x02, 1),     // a bitmap has no minimum
        get(kUvcGetCur, kUnit, 0x02, 2),         // the driver has no brightness
    };
    for (const auto& p : packets) read(p, UvcStatus::Failed);
    EXPECT_EQ(mDriver.controls[V4L2_CID_GAIN].value, 7);
}

TEST_F(UvcV4l2BridgeTest, ReadOnlyControlRefusesSet) {
    mDriver.controls[V4L2_CID_GAIN] = {0, 100, 1, V4L2_CTRL_FLAG_READ_ONLY, 7, {}};
    EXPECT_EQ(write(set(kUnit, 0x04, 2), {1, 0}), UvcStatus::Failed);
    EXPECT_EQ(mDriver.controls[V4L2_CID_GAIN].value, 7);
}

TEST_F(UvcV4l2BridgeTest, UnopenableNodeIsNotRespondingAndClosesNothing) {
    mDriver.openFails = true;
    mDriver.controls[V4L2_CID_GAIN] = {0, 100, 1, 0, 7, {}};
    read(get(kUvcGetCur, kUnit, 0x04, 2), UvcStatus::NotResponding);
    mBridge.reset();
    EXPECT_TRUE(mDriver.closed.empty());
}

TEST_F(UvcV4l2BridgeTest, ClosesTheNodeWhenDropped) {
    bridge();
    mBridge.reset();
    EXPECT_EQ(mDriver.closed, std::vector<int>{kFd});
}

}  // namespace
}  // namespace capture
