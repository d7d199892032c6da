// lumivo-cameras against the kernel's vivid driver, in the VM of
// tools/v4l2vm/run (elsewhere there is no vivid node and it skips): vivid's
// camera is listed by its unique identifier and its name, as the agent
// lists it, so that scripts/run shows it rather than the test pattern.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <string>

#include "capture/V4l2Io.h"
#include "capture/testing/VividNode.h"
#include "foundation/testing/RunProgram.h"

namespace {

TEST(CamerasProgram, ListsVividsCameraByItsName) {
    capture::V4l2Io& io = capture::V4l2Io::system();
    const std::string node = capture::testing::findVividNode(io);
    if (node.empty()) GTEST_SKIP() << capture::testing::kNoVividNode;
    // The driver's own account of the camera.
    const int fd = io.open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    v4l2_capability capability{};
    const int queried = io.ioctl(fd, VIDIOC_QUERYCAP, &capability);
    io.close(fd);
    ASSERT_EQ(queried, 0) << node;
    const std::string card(reinterpret_cast<const char*>(capability.card));
    const std::string busInfo(reinterpret_cast<const char*>(capability.bus_info));

    const auto listed = foundation::test::runProgram({LUMIVO_CAMERAS_PATH});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(("\n" + listed.out).find("\nv4l2:" + busInfo + "\t" + card + "\n"), std::string::npos) << listed.out;
}

}  // namespace
