// lumivo-camera as a program: exit statuses, its one-line failures and the
// user unit it renders for itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "CameraUnit.h"
#include "foundation/testing/RunProgram.h"

namespace cameratool {
namespace {

using foundation::test::runProgram;

TEST(CameraProcessTest, AUsageErrorExitsWithTwoAndTheUsage) {
    const auto result = runProgram({LUMIVO_CAMERA_PATH, "--size", "big"});
    // ASSERT is not needed here: the three checks are independent, and the captured stderr is
    // printed if the message differs.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("lumivo-camera: --size \"big\""), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: lumivo-camera"), std::string::npos);
}

TEST(CameraProcessTest, AMissingNodeIsOneLineThatSaysHowToLoadTheModule) {
    const auto result = runProgram({LUMIVO_CAMERA_PATH, "--device", "/dev/no-such-video-node"});
    EXPECT_EQ(result.exitCode, 1);
    // The whole of stderr is compared, not a part of it, so an extra log line or a missing final
    // newline fails the test.
    EXPECT_EQ(result.err,
              "lumivo-camera: no device /dev/no-such-video-node: load the module with: "
              "sudo modprobe v4l2loopback devices=1 exclusive_caps=1 max_buffers=8 card_label=Lumivo\n");
}

TEST(CameraProcessTest, TheBuiltUnitStartsTheBuiltProgram) {
    const auto result = runProgram({LUMIVO_CAMERA_PATH, "--unit"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The expected unit names the program by its resolved path, so the build's path has its links
    // and dots resolved first. canonical throws if the program does not exist.
    const std::string program = std::filesystem::canonical(LUMIVO_CAMERA_PATH).string();
    EXPECT_EQ(result.out, cameraUnitText(program));
}

}  // namespace
}  // namespace cameratool
