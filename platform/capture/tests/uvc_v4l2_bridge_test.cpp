// The V4L2 control bridge against the scripted fake driver: selectors to
// control ids, the exposure menu both ways, INFO/MIN/MAX/RES, and errors to
// statuses.
#include "capture/UvcV4l2Bridge.h"

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "capture/testing/FakeV4l2Driver.h"
#include "capture/testing/UvcStatusPrint.h"

namespace capture {
namespace {

using testing::FakeV4l2ControlEntry;
using testing::FakeV4l2Driver;
using testing::FakeV4l2Node;
using testing::fakeV4l2Camera;

// The three numbers differ from one another, so swapped bytes in an address show up. A packet's
// wIndex holds the unit or terminal in its high byte and the interface in its low byte: 0x0503 for
// the terminal and 0x0903 for the unit.
constexpr std::uint8_t kInterface = 3;
constexpr std::uint8_t kTerminal = 5;
constexpr std::uint8_t kUnit = 9;
// The camera's node, and another beside it that the bridge must leave alone.
const std::string kPath = "/dev/video4";
const std::string kOtherPath = "/dev/video0";

// Builds an integer control whatever the id, so on/off controls such as auto focus are described
// as integers here too. The last member, the menu, stays empty.
FakeV4l2ControlEntry control(std::uint32_t id, std::int32_t minimum, std::int32_t maximum, std::int32_t step,
                             std::uint32_t flags, std::int32_t value) {
    return {id, V4L2_CTRL_TYPE_INTEGER, "Control", minimum, maximum, step, value, flags, {}};
}

// The exposure menu with the items the driver describes (0 automatic, 1
// manual, 2 shutter priority, 3 aperture priority; others are gaps).
FakeV4l2ControlEntry exposureMenu(std::int32_t minimum, std::int32_t maximum, std::set<std::uint32_t> items,
                                  std::uint32_t flags, std::int32_t value) {
    // The position in this array is the menu item's number, so the order of the names matters.
    static const char* const kNames[] = {"Auto Mode", "Manual Mode", "Shutter Priority Mode",
                                         "Aperture Priority Mode", "Fifth Mode"};
    FakeV4l2ControlEntry entry{V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", minimum, maximum, 1,
                               value, flags, {}};
    // The clamp keeps the index inside the five names: item 4 and anything above it take the last
    // one. An item missing from the set gets no entry in the map, which is what makes it a gap.
    for (std::uint32_t item : items) entry.menu[item] = kNames[std::min<std::uint32_t>(item, 4)];
    return entry;
}

// The selector goes into the high byte of wValue and leaves the low byte zero: selector 0x04 gives
// 0x0400. The length lands in wLength, from which read() sizes its buffer.
UsbSetupPacket get(std::uint8_t request, std::uint8_t unit, std::uint8_t selector, std::uint16_t length) {
    return {kUvcGetRequestType, request, static_cast<std::uint16_t>(selector << 8),
            static_cast<std::uint16_t>(unit << 8 | kInterface), length};
}
// The length given here and the size of the data passed to write() are separate, so a caller has
// to keep them equal.
UsbSetupPacket set(std::uint8_t unit, std::uint8_t selector, std::uint16_t length) {
    return {kUvcSetRequestType, kUvcSetCur, static_cast<std::uint16_t>(selector << 8),
            static_cast<std::uint16_t>(unit << 8 | kInterface), length};
}

// A test calls start() to script the driver, then read() and write() to send packets through a
// bridge built on demand, and lastly value() and calls() to look at the driver behind the bridge's
// back. Without start() the driver has no nodes at all.
class UvcV4l2BridgeTest : public ::testing::Test {
protected:
    // A fresh driver whose camera node has exactly these controls (so a
    // wrong mapping finds nothing); the bridge opens it on first use.
    void start(std::vector<FakeV4l2ControlEntry> controls, int openErrno = 0) {
        // The old bridge has to go before mDriver is replaced below, since it closes its node
        // through that driver.
        mBridge.reset();
        FakeV4l2Node node = fakeV4l2Camera(kPath);
        // Copied here and moved below, so this line has to come before the other node takes the
        // vector.
        node.controls = controls;
        node.faults.openErrno = openErrno;
        // The second node offers the same controls and stands first in the driver's list. A bridge
        // that picked the wrong node would therefore still get good answers, and the mistake would
        // show just in the call log and the open descriptors.
        FakeV4l2Node other = fakeV4l2Camera(kOtherPath);
        other.controls = std::move(controls);
        mDriver = std::make_unique<FakeV4l2Driver>(std::vector<FakeV4l2Node>{other, node});
    }

    // The buffer starts out as 0xEE, so a byte the bridge failed to fill stands out in the
    // comparison. A status mismatch is recorded without ending the test, and the buffer comes back
    // either way; callers that expect an error ignore it.
    std::vector<std::uint8_t> read(const UsbSetupPacket& setup, UvcStatus expected = UvcStatus::Ok) {
        std::vector<std::uint8_t> data(setup.wLength, 0xEE);
        EXPECT_EQ(bridge().controlRequest(setup, data), expected);
        return data;
    }
    // The data is taken by value because controlRequest() uses one buffer argument for both
    // directions and is handed this copy.
    UvcStatus write(const UsbSetupPacket& setup, std::vector<std::uint8_t> data) {
        return bridge().controlRequest(setup, data);
    }
    // The bridge is built at the first call after start() and kept until the next one, so the
    // requests of a test share one open node.
    UvcV4l2Bridge& bridge() {
        if (!mBridge) mBridge.emplace(*mDriver, kPath, kInterface, kTerminal, kUnit);
        return *mBridge;
    }
    // Asks the driver and not the bridge, so a set is checked without relying on the bridge's own
    // get.
    std::int32_t value(std::uint32_t id) const { return mDriver->controlValue(kPath, id).value(); }
    std::vector<std::string> calls() const { return mDriver->callNames(kPath); }

    // Declared before the bridge, so that the bridge closes its node first.
    std::unique_ptr<FakeV4l2Driver> mDriver = std::make_unique<FakeV4l2Driver>();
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
// The same selector means different controls on the two units: 0x04 is exposure time on the
// terminal and gain on the unit, and 0x08 is auto focus on one and sharpness on the other. A
// lookup by selector alone would fail here. The exposure mode is tested apart, because its data is
// a bit and not a number.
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
        // The value fills the full width and its bytes all differ, so a wrong byte order or a
        // cut-off answer cannot match. For four bytes, 0x0A0B0C0D is expected as 0D 0C 0B 0A.
        std::int32_t before = row.length == 4 ? 0x0A0B0C0D : row.length == 2 ? 0x0C0D : 0x0D;
        // The range runs up to the largest 32-bit signed value, so neither the starting value nor
        // the 1 sent later falls outside it.
        start({control(row.v4l2Id, 0, 0x7FFFFFFF, 1, 0, before)});
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < row.length; ++i) expected.push_back(static_cast<std::uint8_t>(before >> (8 * i)));
        EXPECT_EQ(read(get(kUvcGetCur, row.unit, row.selector, row.length)), expected);

        std::vector<std::uint8_t> sent(row.length, 0);
        // Low byte first, this is 1 at every width. Read the other way round, two bytes would give
        // 256, and the check below would catch it.
        sent[0] = 0x01;
        ASSERT_EQ(write(set(row.unit, row.selector, row.length), sent), UvcStatus::Ok);
        EXPECT_EQ(value(row.v4l2Id), 1);
        // The bridge opened its own node and no other.
        EXPECT_EQ(mDriver->openFds(), 1u);
        EXPECT_FALSE(calls().empty());
        EXPECT_TRUE(mDriver->callNames(kOtherPath).empty());
        EXPECT_EQ(mDriver->controlValue(kOtherPath, row.v4l2Id), before);
    }
}

TEST_F(UvcV4l2BridgeTest, RangeAndResolutionFromQueryctrl) {
    // The brightness has a negative minimum and a step other than 1, so the three range requests
    // have three different answers. In two bytes, -64 is 0xFFC0, sent as C0 FF; 2047 is 0x07FF,
    // sent in four bytes as FF 07 00 00.
    start({control(V4L2_CID_BRIGHTNESS, -64, 64, 2, 0, 0), control(V4L2_CID_EXPOSURE_ABSOLUTE, 3, 2047, 1, 0, 3)});
    EXPECT_EQ(read(get(kUvcGetMin, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0xC0, 0xFF}));
    EXPECT_EQ(read(get(kUvcGetMax, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0x40, 0x00}));
    EXPECT_EQ(read(get(kUvcGetRes, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0x02, 0x00}));
    EXPECT_EQ(read(get(kUvcGetMin, kTerminal, 0x04, 4)), (std::vector<std::uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(read(get(kUvcGetMax, kTerminal, 0x04, 4)), (std::vector<std::uint8_t>{0xFF, 0x07, 0, 0}));
}

TEST_F(UvcV4l2BridgeTest, SignedDataIsSignExtendedOnlyForSignedControls) {
    start({control(V4L2_CID_BRIGHTNESS, -64, 64, 1, 0, 0), control(V4L2_CID_CONTRAST, 0, 65535, 1, 0, 0)});
    // 0xFFC0 has to be widened with its sign to become -64; taken as unsigned it would be 65472,
    // far above the maximum of 64.
    ASSERT_EQ(write(set(kUnit, 0x02, 2), {0xC0, 0xFF}), UvcStatus::Ok);
    EXPECT_EQ(value(V4L2_CID_BRIGHTNESS), -64);
    EXPECT_EQ(read(get(kUvcGetCur, kUnit, 0x02, 2)), (std::vector<std::uint8_t>{0xC0, 0xFF}));
    // The same top bit means nothing special for contrast: sign extension would turn 65535 into
    // -1, below the minimum of 0.
    ASSERT_EQ(write(set(kUnit, 0x03, 2), {0xFF, 0xFF}), UvcStatus::Ok);
    EXPECT_EQ(value(V4L2_CID_CONTRAST), 65535);
}

TEST_F(UvcV4l2BridgeTest, ExposureModeBitsAgainstTheMenu) {
    // Menu values: 0 automatic, 1 manual, 2 shutter priority, 3 aperture priority.
    const std::pair<std::int32_t, std::uint8_t> modes[] = {{0, 0x02}, {1, 0x01}, {2, 0x04}, {3, 0x08}};
    // The bit cannot be had by shifting 1 by the menu value. That works for 2 and 3 (0x04 and
    // 0x08), but 0 and 1 are crossed: automatic is 0x02 and manual is 0x01.
    start({exposureMenu(0, 3, {0, 1, 2, 3}, 0, 0)});
    for (auto [menu, bit] : modes) {
        mDriver->setControlValue(kPath, V4L2_CID_EXPOSURE_AUTO, menu);
        EXPECT_EQ(read(get(kUvcGetCur, kTerminal, 0x02, 1)), std::vector<std::uint8_t>{bit}) << menu;
        // Puts in a value that is no menu item, so the check after the write cannot pass on the
        // value left from the get.
        mDriver->setControlValue(kPath, V4L2_CID_EXPOSURE_AUTO, -1);
        ASSERT_EQ(write(set(kTerminal, 0x02, 1), {bit}), UvcStatus::Ok);
        EXPECT_EQ(value(V4L2_CID_EXPOSURE_AUTO), menu) << int(bit);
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
    // GET_RES answers with the modes on offer, one bit each, instead of a step. Items 1 and 2 give
    // 0x01 | 0x04 = 0x05, and items 1 and 3 give 0x01 | 0x08 = 0x09. In the last case item 4 lies
    // past the maximum and has no bit, so the answer stays 0x0F.
    const Case cases[] = {
        {0, 3, {0, 1, 2, 3}, 0x0F},
        {0, 3, {1, 2}, 0x05},  // manual and shutter priority
        {1, 3, {1, 3}, 0x09},
        {1, 1, {1}, 0x01},
        {0, 3, {0, 1, 2, 3, 4}, 0x0F},
    };
    for (const auto& c : cases) {
        // Item 1 is in the set of every case, so the current value is a valid one throughout.
        start({exposureMenu(c.minimum, c.maximum, c.items, 0, 1)});
        EXPECT_EQ(read(get(kUvcGetRes, kTerminal, 0x02, 1)), std::vector<std::uint8_t>{c.bits});
    }
}

TEST_F(UvcV4l2BridgeTest, InfoFromControlFlags) {
    // Without flags the answer is 0x03, readable (0x01) and writable (0x02). Read-only and
    // write-only each take one of these away, while inactive adds 0x04 and volatile adds 0x08.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {0, 0x03},
        {V4L2_CTRL_FLAG_READ_ONLY, 0x01},
        {V4L2_CTRL_FLAG_WRITE_ONLY, 0x02},
        {V4L2_CTRL_FLAG_INACTIVE, 0x07},
        {V4L2_CTRL_FLAG_VOLATILE, 0x0B},
    };
    for (auto [flags, info] : cases) {
        // An integer control and the exposure menu carry the same flags, since the two take
        // different paths for their values but have to give the same information byte.
        start({control(V4L2_CID_AUTO_WHITE_BALANCE, 0, 1, 1, flags, 0), exposureMenu(0, 3, {0, 1}, flags, 0)});
        EXPECT_EQ(read(get(kUvcGetInfo, kUnit, 0x0B, 1)), std::vector<std::uint8_t>{info}) << flags;
        EXPECT_EQ(read(get(kUvcGetInfo, kTerminal, 0x02, 1)), std::vector<std::uint8_t>{info}) << flags;
    }
    // A disabled control counts as absent: the request fails instead of returning a byte with its
    // bits cleared.
    start({control(V4L2_CID_AUTO_WHITE_BALANCE, 0, 1, 1, V4L2_CTRL_FLAG_DISABLED, 0)});
    read(get(kUvcGetInfo, kUnit, 0x0B, 1), UvcStatus::Failed);
}

// An error of the camera (I/O, a time-out, the device gone) is worth the
// one more attempt that NotResponding asks for; a refused request is not.
// Each error is played once: the bridge keeps nothing of it, so the same
// request works right after.
TEST_F(UvcV4l2BridgeTest, SystemCallErrorsBecomeStatuses) {
    const int kNotResponding[] = {EIO, ENODEV, ENXIO, ESHUTDOWN, ETIMEDOUT, EPROTO, EILSEQ};
    const int kFailed[] = {EINVAL, ERANGE, EACCES, EBUSY, EPIPE, ENOTTY};
    struct Call {
        const char* what;
        unsigned long request;
        bool isSet;
    };
    // QUERYCTRL stands here twice because a get and a set both depend on it, and its error has to
    // reach the caller on either path.
    const Call calls[] = {
        {"G_CTRL", VIDIOC_G_CTRL, false},
        {"S_CTRL", VIDIOC_S_CTRL, true},
        {"QUERYCTRL of a get", VIDIOC_QUERYCTRL, false},
        {"QUERYCTRL of a set", VIDIOC_QUERYCTRL, true},
    };
    start({control(V4L2_CID_GAIN, 0, 100, 1, 0, 7)});
    for (const Call& call : calls) {
        for (bool notResponding : {true, false}) {
            // The spans give both branches one type; the arrays have seven and six elements and
            // could not share the conditional otherwise.
            for (int error : notResponding ? std::span<const int>(kNotResponding) : std::span<const int>(kFailed)) {
                SCOPED_TRACE(std::string(call.what) + " failing with " + strerrorname_np(error));
                const UvcStatus status = notResponding ? UvcStatus::NotResponding : UvcStatus::Failed;
                mDriver->failIoctl(kPath, call.request, error, 1);
                if (call.isSet) {
                    EXPECT_EQ(write(set(kUnit, 0x04, 2), {42, 0}), status);
                    // The refused 42 must not have reached the control. Writing 7 afterwards shows
                    // that the fault is spent and leaves the value that the next round starts
                    // from.
                    EXPECT_EQ(value(V4L2_CID_GAIN), 7);
                    ASSERT_EQ(write(set(kUnit, 0x04, 2), {7, 0}), UvcStatus::Ok);
                } else {
                    read(get(kUvcGetCur, kUnit, 0x04, 2), status);
                    EXPECT_EQ(read(get(kUvcGetCur, kUnit, 0x04, 2)), (std::vector<std::uint8_t>{7, 0}));
                }
            }
        }
    }
    start({exposureMenu(0, 3, {0, 1, 2, 3}, 0, 0)});
    // Just the device errors are played here. In V4L2, EINVAL from QUERYMENU marks a gap in the
    // menu, as in the sparse menus above, and is no failure of the request.
    for (int error : kNotResponding) {
        mDriver->failIoctl(kPath, VIDIOC_QUERYMENU, error, 1);
        read(get(kUvcGetRes, kTerminal, 0x02, 1), UvcStatus::NotResponding);
    }
}

// Pulled out while a controller holds it: the node answers ENODEV from then
// on, and every request says the camera does not respond.
TEST_F(UvcV4l2BridgeTest, UnpluggedCameraIsNotResponding) {
    start({control(V4L2_CID_GAIN, 0, 100, 1, 0, 7)});
    // This read makes the bridge open the node. Unplugging earlier would test a failing open
    // instead of a node that dies while held.
    EXPECT_EQ(read(get(kUvcGetCur, kUnit, 0x04, 2)), (std::vector<std::uint8_t>{7, 0}));
    mDriver->unplug(kPath);
    read(get(kUvcGetCur, kUnit, 0x04, 2), UvcStatus::NotResponding);
    read(get(kUvcGetMax, kUnit, 0x04, 2), UvcStatus::NotResponding);
    EXPECT_EQ(write(set(kUnit, 0x04, 2), {1, 0}), UvcStatus::NotResponding);
}

TEST_F(UvcV4l2BridgeTest, RequestsItCannotAnswerFail) {
    start({control(V4L2_CID_GAIN, 0, 100, 1, 0, 7), exposureMenu(0, 3, {0, 1}, 0, 0)});
    auto otherInterface = get(kUvcGetCur, kUnit, 0x04, 2);
    otherInterface.wIndex = kUnit << 8 | (kInterface + 1);
    auto badRequestType = set(kUnit, 0x04, 2);
    // The rest of the packet is a working gain set, so the request type alone is the reason for
    // the refusal.
    badRequestType.bmRequestType = 0x22;
    auto lowValueByte = get(kUvcGetCur, kUnit, 0x04, 2);
    // Turns 0x0400 into 0x0401: the selector is still that of the gain, but the low byte has to be
    // zero.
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
    // read() serves for the set packet as well, which then carries the 0xEE filler as its data.
    // The gain still at 7 afterwards shows that it was not carried out.
    for (const auto& p : packets) read(p, UvcStatus::Failed);
    EXPECT_EQ(value(V4L2_CID_GAIN), 7);
}

TEST_F(UvcV4l2BridgeTest, ReadOnlyControlRefusesSet) {
    start({control(V4L2_CID_GAIN, 0, 100, 1, V4L2_CTRL_FLAG_READ_ONLY, 7)});
    EXPECT_EQ(write(set(kUnit, 0x04, 2), {1, 0}), UvcStatus::Failed);
    EXPECT_EQ(value(V4L2_CID_GAIN), 7);
    // calls() returns a new vector each time, so the copy is needed for begin() and end() to
    // belong to the same one.
    const auto names = calls();
    EXPECT_EQ(std::count(names.begin(), names.end(), "S_CTRL"), 0) << "the refusal reached the driver";
}

TEST_F(UvcV4l2BridgeTest, UnopenableNodeIsNotRespondingAndClosesNothing) {
    // EACCES from the open means not responding, although the same error from an ioctl counts as a
    // plain failure in the test of the system call errors.
    start({control(V4L2_CID_GAIN, 0, 100, 1, 0, 7)}, EACCES);
    read(get(kUvcGetCur, kUnit, 0x04, 2), UvcStatus::NotResponding);
    // Dropping the bridge must not close a descriptor it never got.
    mBridge.reset();
    EXPECT_EQ(mDriver->strayCloses(), 0u);
    EXPECT_EQ(mDriver->openFds(), 0u);
}

TEST_F(UvcV4l2BridgeTest, ClosesTheNodeWhenDropped) {
    start({control(V4L2_CID_GAIN, 0, 100, 1, 0, 7)});
    // Building the bridge is enough to open the node; no request has been sent when the count is
    // checked.
    bridge();
    EXPECT_EQ(mDriver->openFds(), 1u);
    mBridge.reset();
    EXPECT_EQ(mDriver->openFds(), 0u);
    EXPECT_EQ(mDriver->strayCloses(), 0u);
}

}  // namespace
}  // namespace capture
