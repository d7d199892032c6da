// The scripted driver's own faults and probes, which other tests rely on:
// ioctls failing with a chosen errno, control values, stray closes.
#include "capture/testing/FakeV4l2Driver.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace capture::testing {
namespace {

const std::string kPath = "/dev/video2";
const std::string kOtherPath = "/dev/video3";

// errno of one G_CTRL of brightness on fd; 0 when it worked.
int getBrightness(FakeV4l2Driver& driver, int fd) {
    v4l2_control control{};
    control.id = V4L2_CID_BRIGHTNESS;
    return driver.ioctl(fd, VIDIOC_G_CTRL, &control) == 0 ? 0 : errno;
}

int queryCap(FakeV4l2Driver& driver, int fd) {
    v4l2_capability cap{};
    return driver.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 ? 0 : errno;
}

TEST(FakeV4l2Driver, IoctlFailsWithTheChosenErrnoOnlyOnItsPathAndRequest) {
    FakeV4l2Driver driver({fakeV4l2Camera(kPath), fakeV4l2Camera(kOtherPath)});
    const int fd = driver.open(kPath.c_str(), O_RDWR);
    const int other = driver.open(kOtherPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);

    driver.failIoctl(kPath, VIDIOC_G_CTRL, ETIMEDOUT, 2);
    EXPECT_EQ(queryCap(driver, fd), 0) << "another request";
    EXPECT_EQ(getBrightness(driver, other), 0) << "another node";
    EXPECT_EQ(getBrightness(driver, fd), ETIMEDOUT);
    EXPECT_EQ(getBrightness(driver, fd), ETIMEDOUT);
    EXPECT_EQ(getBrightness(driver, fd), 0) << "the fault was for two calls";

    // The log keeps the failed call with its errno and its control.
    const auto calls = driver.calls();
    std::vector<int> errnos;
    for (const auto& c : calls)
        if (c.path == kPath && c.name == "G_CTRL") {
            errnos.push_back(c.errnum);
            EXPECT_EQ(c.argument, std::uint32_t{V4L2_CID_BRIGHTNESS});
        }
    EXPECT_EQ(errnos, (std::vector<int>{ETIMEDOUT, ETIMEDOUT, 0}));

    // Without a count it stays; an unplugged node answers ENODEV above it.
    driver.failIoctl(kPath, VIDIOC_G_CTRL, EIO);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(getBrightness(driver, fd), EIO) << i;
    driver.unplug(kPath);
    EXPECT_EQ(getBrightness(driver, fd), ENODEV);
    driver.close(fd);
    driver.close(other);
}

TEST(FakeV4l2Driver, IoctlFaultsFromTheNodeTableAndFaultsReplaced) {
    FakeV4l2Node node = fakeV4l2Camera(kPath);
    node.faults.ioctlErrors = {{VIDIOC_G_CTRL, EPROTO, 1}, {VIDIOC_G_CTRL, ERANGE, 1}, {VIDIOC_QUERYCAP, EIO, {}}};
    FakeV4l2Driver driver({node});
    const int fd = driver.open(kPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The first entry not yet spent plays.
    EXPECT_EQ(getBrightness(driver, fd), EPROTO);
    EXPECT_EQ(getBrightness(driver, fd), ERANGE);
    EXPECT_EQ(getBrightness(driver, fd), 0);
    EXPECT_EQ(queryCap(driver, fd), EIO);
    driver.setFaults(kPath, {});
    EXPECT_EQ(queryCap(driver, fd), 0);
    driver.close(fd);
}

TEST(FakeV4l2Driver, ControlValuesAndStrayCloses) {
    FakeV4l2Driver driver({fakeV4l2Camera(kPath)});
    EXPECT_EQ(driver.controlValue(kPath, V4L2_CID_BRIGHTNESS), 128);
    EXPECT_EQ(driver.controlValue(kPath, V4L2_CID_GAIN), std::nullopt);
    EXPECT_EQ(driver.controlValue(kOtherPath, V4L2_CID_BRIGHTNESS), std::nullopt);
    driver.setControlValue(kPath, V4L2_CID_BRIGHTNESS, 300);  // past the range: the camera's own doing

    const int fd = driver.open(kPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_control control{};
    control.id = V4L2_CID_BRIGHTNESS;
    ASSERT_EQ(driver.ioctl(fd, VIDIOC_G_CTRL, &control), 0);
    EXPECT_EQ(control.value, 300);
    control.value = 7;
    ASSERT_EQ(driver.ioctl(fd, VIDIOC_S_CTRL, &control), 0);
    EXPECT_EQ(driver.controlValue(kPath, V4L2_CID_BRIGHTNESS), 7);

    EXPECT_EQ(driver.close(fd), 0);
    EXPECT_EQ(driver.strayCloses(), 0u);
    EXPECT_NE(driver.close(fd), 0);
    EXPECT_NE(driver.close(-1), 0);
    EXPECT_EQ(driver.strayCloses(), 2u);
}

}  // namespace
}  // namespace capture::testing
