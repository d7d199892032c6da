// V4l2Device against the scripted fake driver: which nodes it takes, what it
// reads from them, and that it gives the node back.
#include "capture/V4l2Device.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>

#include "capture/testing/FakeV4l2Driver.h"

namespace capture {
namespace {

using testing::FakeV4l2Driver;
using testing::FakeV4l2Node;
using testing::fakeV4l2Camera;

// The three identity strings differ from one another, so a field filled from the wrong source
// shows up as a mismatch.
TEST(V4l2Device, OpensACaptureNodeAndReadsItsIdentity) {
    FakeV4l2Node node = fakeV4l2Camera("/dev/video4");
    node.card = "Desk Camera";
    node.driver = "uvcvideo";
    node.busInfo = "usb-0000:00:14.0-3";
    FakeV4l2Driver driver({node});

    auto device = V4l2Device::open(driver, "/dev/video4");
    ASSERT_TRUE(device.ok()) << device.message();
    EXPECT_EQ(device->path(), "/dev/video4");
    EXPECT_EQ(device->card(), "Desk Camera");
    EXPECT_EQ(device->driver(), "uvcvideo");
    EXPECT_EQ(device->busInfo(), "usb-0000:00:14.0-3");
    // The node's own capabilities decide, not the whole device's.
    EXPECT_EQ(device->capabilities(), V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
}

// One row is one node. When deviceCaps is 0, open() has to judge by capabilities instead, which
// the two NoDeviceCaps rows check in both directions.
struct CapsCase {
    const char* name;
    std::uint32_t capabilities;
    std::uint32_t deviceCaps;  // 0: a driver without per-node capabilities
    const char* error;         // nullptr: taken
};

class V4l2DeviceCaps : public ::testing::TestWithParam<CapsCase> {};

// Puts one node with the row's masks into the driver and opens it. The refusal message is compared
// in full, so its path and the reason in brackets are fixed by the table as well.
TEST_P(V4l2DeviceCaps, TakesOnlyStreamingVideoCaptureNodes) {
    const CapsCase& c = GetParam();
    FakeV4l2Node node = fakeV4l2Camera("/dev/video1");
    node.capabilities = c.capabilities;
    node.deviceCaps = c.deviceCaps;
    FakeV4l2Driver driver({node});

    auto device = V4l2Device::open(driver, "/dev/video1");
    if (!c.error) {
        EXPECT_TRUE(device.ok()) << device.message();
    } else {
        // ASSERT, because reading a message from a device that was taken would make no sense.
        ASSERT_FALSE(device.ok());
        EXPECT_EQ(device.message(), c.error);
    }
    EXPECT_EQ(driver.openFds(), device.ok() ? 1u : 0u);  // a refused node is closed again
}

constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE;
constexpr std::uint32_t kStreaming = V4L2_CAP_STREAMING;
constexpr std::uint32_t kMeta = V4L2_CAP_META_CAPTURE;

// CaptureNode and MetadataNode share the same device-wide mask and differ only in the per-node
// one: kCapture | kStreaming is taken, kMeta | kStreaming is refused although the whole device can
// capture. OutputNode makes the same point with a node that has neither capture nor metadata. The
// names become parts of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Nodes, V4l2DeviceCaps,
    ::testing::Values(
        CapsCase{"CaptureNode", kCapture | kMeta | kStreaming, kCapture | kStreaming, nullptr},
        CapsCase{"MetadataNode", kCapture | kMeta | kStreaming, kMeta | kStreaming,
                 "not a capture device: /dev/video1 (metadata node)"},
        CapsCase{"OutputNode", kCapture | V4L2_CAP_VIDEO_OUTPUT | kStreaming, V4L2_CAP_VIDEO_OUTPUT | kStreaming,
                 "not a capture device: /dev/video1 (no video capture)"},
        CapsCase{"ReadOnlyCapture", kCapture | V4L2_CAP_READWRITE, kCapture | V4L2_CAP_READWRITE,
                 "not a capture device: /dev/video1 (no streaming)"},
        CapsCase{"NoDeviceCapsCapture", kCapture | kStreaming, 0, nullptr},
        CapsCase{"NoDeviceCapsMetadata", kMeta | kStreaming, 0, "not a capture device: /dev/video1 (metadata node)"}),
    [](const auto& info) { return info.param.name; });

TEST(V4l2Device, OpenFailuresSayWhatWhereAndWhy) {
    FakeV4l2Node busy = fakeV4l2Camera("/dev/video2");
    // The node exists but its open fails with EBUSY, which separates "present but held" from the
    // missing node further down.
    busy.faults.openErrno = EBUSY;
    FakeV4l2Driver driver({busy});

    auto held = V4l2Device::open(driver, "/dev/video2");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.message(), "cannot open /dev/video2: Device or resource busy");

    // The driver was given only /dev/video2, so this path has no node and the message carries the
    // text for ENOENT.
    auto missing = V4l2Device::open(driver, "/dev/video9");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "cannot open /dev/video9: No such file or directory");
}

// Follows one descriptor through two moves. The count must stay at 1 after each, since a move
// hands the descriptor on and neither duplicates nor closes it.
TEST(V4l2Device, ClosesTheNodeOnceWhenTheLastOwnerGoes) {
    FakeV4l2Driver driver({fakeV4l2Camera()});
    {
        auto opened = V4l2Device::open(driver, "/dev/video0");
        ASSERT_TRUE(opened.ok());
        V4l2Device moved = std::move(opened.value());
        EXPECT_EQ(driver.openFds(), 1u);
        V4l2Device assigned = std::move(moved);
        EXPECT_EQ(driver.openFds(), 1u);
        // The last owner still has a usable descriptor. At the closing brace assigned is destroyed
        // first, then the two objects that were moved from, which no longer own anything to close.
        EXPECT_GE(assigned.fd(), 0);
    }
    EXPECT_EQ(driver.openFds(), 0u);
}

TEST(V4l2Device, EnumeratesFormatsSizesAndIntervals) {
    FakeV4l2Node node = fakeV4l2Camera();
    testing::FakeV4l2FormatEntry grey{V4L2_PIX_FMT_BGR24, "BGR3", {}, {}, 0};
    // Here the order is minimum, maximum, step for the width and then for the height.
    // V4l2FrameSize groups the same numbers as both minimums, both maximums, both steps, so {16,
    // 1920, 16, 8, 1080, 8} comes back as {16, 8, 1920, 1080, 16, 8}.
    grey.stepwise = testing::FakeV4l2FormatEntry::Range{16, 1920, 16, 8, 1080, 8};
    node.formats.push_back(grey);
    FakeV4l2Driver driver({node});
    auto device = V4l2Device::open(driver, "/dev/video0");
    ASSERT_TRUE(device.ok()) << device.message();

    auto formats = device->formats();
    ASSERT_TRUE(formats.ok()) << formats.message();
    // Two formats come with the fake camera, and the one pushed above follows them as the third,
    // in the driver's order.
    ASSERT_EQ(formats->size(), 3u);
    EXPECT_EQ((*formats)[0].pixelFormat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ((*formats)[0].description, "YUYV 4:2:2");
    EXPECT_EQ((*formats)[0].flags, 0u);
    EXPECT_EQ((*formats)[1].pixelFormat, V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ((*formats)[1].flags, std::uint32_t(V4L2_FMT_FLAG_COMPRESSED));
    EXPECT_EQ((*formats)[2].pixelFormat, V4L2_PIX_FMT_BGR24);

    using Size = V4l2FrameSize;
    auto discrete = device->frameSizes(V4L2_PIX_FMT_YUYV);
    ASSERT_TRUE(discrete.ok()) << discrete.message();
    // A discrete size uses just the first width and height; the maximum and step fields stay 0.
    EXPECT_EQ(*discrete, (std::vector<Size>{{Size::Kind::Discrete, 640, 480, 0, 0, 0, 0},
                                            {Size::Kind::Discrete, 320, 240, 0, 0, 0, 0}}));
    auto stepwise = device->frameSizes(V4L2_PIX_FMT_BGR24);
    ASSERT_TRUE(stepwise.ok()) << stepwise.message();
    EXPECT_EQ(*stepwise, (std::vector<Size>{{Size::Kind::Stepwise, 16, 8, 1920, 1080, 16, 8}}));
    // A format the camera does not offer gives an empty list and not an error, so callers have to
    // check for emptiness too.
    auto none = device->frameSizes(V4L2_PIX_FMT_NV12);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    using Interval = V4l2FrameInterval;
    // Intervals are seconds per frame: {1, 30} is 30 frames a second and {1, 15} is 15.
    auto intervals = device->frameIntervals(V4L2_PIX_FMT_YUYV, 640, 480);
    ASSERT_TRUE(intervals.ok()) << intervals.message();
    EXPECT_EQ(*intervals, (std::vector<Interval>{{Interval::Kind::Discrete, {1, 30}, {}, {}},
                                                {Interval::Kind::Discrete, {1, 15}, {}, {}}}));
    auto mjpeg = device->frameIntervals(V4L2_PIX_FMT_MJPEG, 1280, 720);
    ASSERT_TRUE(mjpeg.ok());
    EXPECT_EQ(mjpeg->size(), 2u);
}

TEST(V4l2Device, SetFormatAnswersWhatTheDriverChose) {
    FakeV4l2Node node = fakeV4l2Camera();
    // formats[0] is YUYV at 2 bytes a pixel. With the padding a 640 pixel row takes 640 * 2 + 64 =
    // 1344 bytes and the image 1344 * 480 = 645120, so code that works out the row length from the
    // width alone fails here.
    node.formats[0].rowPadding = 64;  // rows longer than their pixels
    FakeV4l2Driver driver({node});
    auto device = V4l2Device::open(driver, "/dev/video0");
    ASSERT_TRUE(device.ok()) << device.message();

    auto initial = device->format();
    ASSERT_TRUE(initial.ok()) << initial.message();
    EXPECT_EQ(*initial, (V4l2Format{640, 480, V4L2_PIX_FMT_YUYV, 640 * 2 + 64, (640 * 2 + 64) * 480}));

    // 330x250 is not among the camera's sizes. The call still succeeds and answers 320x240 with
    // rows of 704 bytes, so a caller must use the answer and not its own request.
    auto nearest = device->setFormat(330, 250, V4L2_PIX_FMT_YUYV);
    ASSERT_TRUE(nearest.ok()) << nearest.message();
    EXPECT_EQ(*nearest, (V4l2Format{320, 240, V4L2_PIX_FMT_YUYV, 320 * 2 + 64, (320 * 2 + 64) * 240}));
    auto read = device->format();
    ASSERT_TRUE(read.ok());
    // Reading the format back shows that the answer is also what is now in force.
    EXPECT_EQ(*read, *nearest);

    auto mjpeg = device->setFormat(1280, 720, V4L2_PIX_FMT_MJPEG);
    ASSERT_TRUE(mjpeg.ok());
    EXPECT_EQ(mjpeg->pixelFormat, std::uint32_t(V4L2_PIX_FMT_MJPEG));
    // Compressed data has no fixed row length, so bytesPerLine is 0 and must not be used as a
    // divisor or stride.
    EXPECT_EQ(mjpeg->bytesPerLine, 0u);

    // The interval is adjusted like the size: 1/59 is not offered and 1/60 is answered, and the
    // read below agrees.
    auto interval = device->setFrameInterval({1, 59});
    ASSERT_TRUE(interval.ok()) << interval.message();
    EXPECT_EQ(*interval, (V4l2Fraction{1, 60}));
    auto readInterval = device->frameInterval();
    ASSERT_TRUE(readInterval.ok());
    EXPECT_EQ(*readInterval, (V4l2Fraction{1, 60}));
}

TEST(V4l2Device, WalksEveryControlWithItsMenu) {
    FakeV4l2Node node = fakeV4l2Camera();
    // The controls are listed out of id order on purpose of the check below: the walk returns them
    // by ascending id, so brightness comes before power line frequency. The disabled contrast and
    // the class heading are left out, which leaves two of the four.
    node.controls = {
        {V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 3, 1, 1, 0,
         {{0, "Disabled"}, {1, "50 Hz"}, {3, "Auto"}}},  // index 2 is a gap
        {V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 10, 1, 5, V4L2_CTRL_FLAG_DISABLED, {}},
        {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0, {}},
        {V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0, 0, {}},
    };
    FakeV4l2Driver driver({node});
    auto device = V4l2Device::open(driver, "/dev/video0");
    ASSERT_TRUE(device.ok()) << device.message();

    auto controls = device->controls();
    ASSERT_TRUE(controls.ok()) << controls.message();
    ASSERT_EQ(controls->size(), 2u);
    const V4l2Control& brightness = (*controls)[0];
    EXPECT_EQ(brightness.id, std::uint32_t(V4L2_CID_BRIGHTNESS));
    EXPECT_EQ(brightness.name, "Brightness");
    EXPECT_EQ(brightness.minimum, -64);
    EXPECT_EQ(brightness.maximum, 64);
    EXPECT_TRUE(brightness.menu.empty());
    const V4l2Control& power = (*controls)[1];
    EXPECT_EQ(power.id, std::uint32_t(V4L2_CID_POWER_LINE_FREQUENCY));
    EXPECT_EQ(power.defaultValue, 1);
    // The gap at index 2 is skipped without ending the menu, so "Auto" keeps its index 3 and is
    // not renumbered to 2.
    EXPECT_EQ(power.menu, (std::vector<V4l2MenuItem>{{0, "Disabled", 0}, {1, "50 Hz", 0}, {3, "Auto", 0}}));

    auto initial = device->control(V4L2_CID_BRIGHTNESS);
    ASSERT_TRUE(initial.ok());
    EXPECT_EQ(*initial, 0);
    ASSERT_TRUE(device->setControl(V4L2_CID_BRIGHTNESS, -20).ok());
    EXPECT_EQ(*device->control(V4L2_CID_BRIGHTNESS), -20);

    // 2 lies within the control's range of 0 to 3 but has no menu item, so the driver refuses it.
    // The check after it shows that the refused write left the default of 1 in place.
    auto gap = device->setControl(V4L2_CID_POWER_LINE_FREQUENCY, 2);
    ASSERT_FALSE(gap.ok());
    EXPECT_EQ(gap.message(), "cannot set control " + std::to_string(V4L2_CID_POWER_LINE_FREQUENCY) +
                                 " on /dev/video0: Invalid argument");
    EXPECT_EQ(*device->control(V4L2_CID_POWER_LINE_FREQUENCY), 1);
}

TEST(V4l2Device, AnUnpluggedNodeFailsItsRequestsWithoutCrashing) {
    FakeV4l2Driver driver({fakeV4l2Camera()});
    auto device = V4l2Device::open(driver, "/dev/video0");
    ASSERT_TRUE(device.ok());
    // The device object stays open while its node disappears, so the calls below go out on a
    // descriptor whose requests now fail.
    driver.unplug("/dev/video0");

    auto formats = device->formats();
    ASSERT_FALSE(formats.ok());
    EXPECT_EQ(formats.message(), "cannot enumerate formats on /dev/video0: No such device");
    EXPECT_FALSE(device->controls().ok());
    // The path itself is gone too, so opening it afresh fails as well.
    EXPECT_FALSE(V4l2Device::open(driver, "/dev/video0").ok());
}

}  // namespace
}  // namespace capture
