// The media patch on the FFmpeg movie player, with files made here and the
// player's clock moved by hand: a clip's frames come out in order as its
// clock moves, a pause holds one frame, a scrub while paused shows the
// frame scrubbed to, a picture file is a still at the still size, and a
// truncated clip gives no picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "FrameServerFixture.h"
#include "engine/LVQuickTimePluginPlugIn.h"
#include "engine/RenderSize.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "media/HostClock.h"
#include "media/testing/MovieFixtures.h"

namespace {

using foundation::Value;
using namespace std::chrono_literals;

constexpr std::uint64_t kSecond = 1'000'000'000;

class MediaPatchPlayerTest : public ::testing::Test {
protected:
    MediaPatchPlayerTest() : mLoop(mClock), mLog(mClock), mContext(nullptr, 0, mArguments) {
        foundation::RunLoop::setMain(&mLoop);
        gCurrentAspect = 13;
        mPatch = std::make_unique<LVQuickTimePluginPlugIn>(
            [this](const std::string& path) -> foundation::Result<std::unique_ptr<media::MoviePlayer>> {
                media::MovieOptions options;
                options.clock = &mHostClock;
                return media::MoviePlayer::open(path, std::move(options));
            });
    }
    ~MediaPatchPlayerTest() override {
        mPatch.reset();
        turn();
        foundation::RunLoop::setMain(nullptr);
        gCurrentAspect = 0;
    }

    void share(const std::string& path) {
        ASSERT_TRUE(mPatch->inputPort("inputMoviePath")->setValue(graph::PortValue(Value(path))));
        ASSERT_TRUE(mPatch->inputPort("inputMoviePathRef")->setValue(graph::PortValue(Value(std::to_string(mRef++)))));
    }
    graph::Image frame() {
        EXPECT_TRUE(mPatch->execute(mContext, 0, mArguments));
        for (const auto& port : mPatch->inputPorts()) port->clearChanged();
        return mPatch->outputPort("outputImage")->value().image();
    }
    void turn() {
        mClock.advance(0ms);
        while (mLoop.runOnce()) {
        }
    }
    // Executions until the file is open and adopted.
    void open() {
        frame();
        mPatch->waitForDecoder();
        turn();
        frame();
        turn();
    }
    // The clip frame the picture shows (-1: none, or no picture).
    static int clipFrameOf(const graph::Image& image) {
        if (image.isNull()) return -1;
        auto pixels = image.readPixels();
        if (!pixels) return -1;
        const std::uint8_t* p = pixels->bytes.data() + std::size_t(pixels->height / 2) * pixels->bytesPerRow +
                                std::size_t(pixels->width / 2) * 4;
        return media::testing::clipFrameOf({p[2], p[1], p[0]});
    }
    // Waits (the decoder catches up on its own thread) until the patch shows frame n.
    ::testing::AssertionResult shows(int n) {
        int last = -1;
        if (foundation::test::waitUntil([&] { return (last = clipFrameOf(frame())) == n; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "shows frame " << last << ", not " << n;
    }
    // The player clock to n frames (at 30 a second) after it started.
    void clockToFrame(int n) { mHostClock.set(kStart + (std::uint64_t(n) * kSecond + 29) / 30); }

    static constexpr std::uint64_t kStart = 100 * kSecond;
    foundation::test::TempDir mDir;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    media::FakeHostClock mHostClock{kStart};
    Value mArguments;
    graph::ExecutionContext mContext;
    std::unique_ptr<LVQuickTimePluginPlugIn> mPatch;
    int mRef = 0;
};

TEST_F(MediaPatchPlayerTest, AClipPlaysInOrderAndAPauseHoldsOneFrame) {
    const std::string path = mDir.path() + "/clip.mov";
    ASSERT_TRUE(media::testing::writeClip(path, media::testing::ClipSpec{}).ok());
    share(path);
    open();
    std::shared_ptr<MediaTransport> transport = mPatch->transport().lock();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->duration(), 600);
    EXPECT_FALSE(transport->isPaused());
    for (int n : {0, 5, 12, 20}) {
        clockToFrame(n);
        EXPECT_TRUE(shows(n));
    }

    transport->pause();
    EXPECT_TRUE(transport->isPaused());
    for (int n : {24, 28}) {
        clockToFrame(n);
        EXPECT_TRUE(shows(20)) << "paused, the clock at frame " << n;
    }
    // Scrubbing while paused shows the frame scrubbed to and stays paused.
    transport->scrubTo(8 * 20);
    EXPECT_TRUE(shows(8));
    mClock.advance(200ms);
    clockToFrame(29);
    EXPECT_TRUE(shows(8));
    EXPECT_TRUE(transport->isPaused());

    transport->play();
    clockToFrame(29 + 4);
    EXPECT_TRUE(shows(12)) << "playing on from where it was held";
}

TEST_F(MediaPatchPlayerTest, APictureFileIsAStillAtTheStillSize) {
    const std::string path = mDir.path() + "/picture.png";
    ASSERT_TRUE(media::testing::writePicture(path, 800, 600, media::testing::clipColour(7),
                                             media::testing::PictureKind::Png)
                    .ok());
    share(path);
    open();
    const graph::Image shown = frame();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.width(), 640);
    EXPECT_EQ(shown.height(), 480);
    EXPECT_EQ(clipFrameOf(shown), 7);
    std::shared_ptr<MediaTransport> transport = mPatch->transport().lock();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->duration(), 0);
    EXPECT_FALSE(transport->isPaused());
}

TEST_F(MediaPatchPlayerTest, ATruncatedClipGivesNoPicture) {
    const std::string good = mDir.path() + "/clip.mov";
    ASSERT_TRUE(media::testing::writeClip(good, media::testing::ClipSpec{}).ok());
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = mDir.path() + "/truncated.mov";
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    share(path);
    open();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame().isNull());
    EXPECT_EQ(mLog.countPrefix("QTMovie initWithAttributes: "), 1u);
}

}  // namespace
