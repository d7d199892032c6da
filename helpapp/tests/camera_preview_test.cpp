// The preview as a camera host, over the tools' fake camera plug-in loaded
// through the real loader: the plug-in learns the help app's identifier
// (the fake's device id carries it), every frame is announced on the
// plug-in's thread and reaches the main thread as RGB, a camera that is not
// there is an error, and nothing arrives once the preview has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "Picture.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/Wait.h"
#include "help/CameraPreview.h"
#include "help/LumivoAppDelegate.h"

namespace help {
namespace {

using namespace std::chrono_literals;

// The fake's device "Lumivo" is known by "fake:" and the host's identity.
const std::string kFakeUidOfHelpApp = std::string("fake:") + kHelpBundleIdentifier;

class Preview : public ::testing::Test {
protected:
    foundation::RunLoop& mLoop = foundation::RunLoop::main();
};

TEST_F(Preview, ShowsTheCamerasFramesAsRgbAndTellsThePlugInWhoItIs) {
    CameraPreview preview(mLoop, kHelpBundleIdentifier);
    std::atomic<int> announced{0};
    int shown = 0;
    PreviewFrame last;
    auto started = preview.start(
        FAKE_PLUGIN_FOLDER, kFakeUidOfHelpApp, [&] { ++announced; },
        [&](const PreviewFrame& frame) {
            EXPECT_TRUE(mLoop.isCurrent());
            ++shown;
            last = frame;
        });
    ASSERT_TRUE(started) << started.message();
    EXPECT_TRUE(preview.isRunning());
    ASSERT_TRUE(foundation::test::runUntil(mLoop, [&] { return shown >= 5; }));
    EXPECT_GE(announced.load(), shown);
    ASSERT_EQ(last.width, 640u);
    ASSERT_EQ(last.height, 480u);
    ASSERT_EQ(last.rgb.size(), 640u * 480u * 3u);
    // The fake's picture: one colour all over, or black every fifth frame.
    const hosttool::Rgb colour = hosttool::rgbFromYCbCr709(126, 110, 150);
    const hosttool::Rgb black = hosttool::rgbFromYCbCr709(16, 128, 128);
    const hosttool::Rgb centre{last.rgb[(240 * 640 + 320) * 3], last.rgb[(240 * 640 + 320) * 3 + 1],
                               last.rgb[(240 * 640 + 320) * 3 + 2]};
    EXPECT_TRUE(centre == colour || centre == black) << int(centre.r) << " " << int(centre.g) << " " << int(centre.b);

    preview.stop();
    EXPECT_FALSE(preview.isRunning());
    const int shownAtStop = shown;
    const int announcedAtStop = announced.load();
    mLoop.runFor(100ms);
    EXPECT_EQ(shown, shownAtStop);
    EXPECT_EQ(announced.load(), announcedAtStop);
}

TEST_F(Preview, AnotherHostIdentityIsAnotherDevice) {
    // Proof that the identity reaches the plug-in: under another identity
    // the fake names its device otherwise.
    CameraPreview preview(mLoop, "com.example.Other");
    auto started = preview.start(FAKE_PLUGIN_FOLDER, kFakeUidOfHelpApp, {}, {});
    EXPECT_FALSE(started);
}

TEST_F(Preview, ACameraThatIsNotThereIsAnErrorAndNothingRuns) {
    struct Case {
        std::string folder;
        std::string uid;
    };
    const Case cases[] = {
        {FAKE_PLUGIN_FOLDER, kVirtualCameraUid},  // the fake's "Lumivo" has another unique id
        {"/nonexistent/plug-ins", kVirtualCameraUid},
    };
    for (const Case& c : cases) {
        CameraPreview preview(mLoop, kHelpBundleIdentifier);
        auto started = preview.start(c.folder, c.uid, {}, {});
        ASSERT_FALSE(started) << c.folder << " " << c.uid;
        EXPECT_NE(started.message().find(c.uid), std::string::npos) << started.message();
        EXPECT_FALSE(preview.isRunning());
    }
}

TEST_F(Preview, TheDeviceIsChosenByItsUniqueIdNotItsPlace) {
    // The fake's second camera (160x120), found by its own unique id.
    CameraPreview second(mLoop, kHelpBundleIdentifier);
    int shown = 0;
    std::uint32_t width = 0;
    ASSERT_TRUE(second.start(FAKE_PLUGIN_FOLDER, "second", {}, [&](const PreviewFrame& frame) {
        width = frame.width;
        ++shown;
    }));
    ASSERT_TRUE(foundation::test::runUntil(mLoop, [&] { return shown > 0; }));
    EXPECT_EQ(width, 160u);
}

}  // namespace
}  // namespace help
