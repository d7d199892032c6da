// lumivo-camera's bridge against the built agent and the built camera
// plug-in (loaded into this process, as lumivo-camera loads it), writing
// into the scripted driver's loopback node: what it writes is the agent's
// picture in the pixel format it announced, as ffmpeg decodes the written
// bytes, beside the same agent's picture as lumivo-host took it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CameraBridge.h"
#include "E2EHarness.h"
#include "capture/testing/FakeV4l2Driver.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/RunProgram.h"
#include "foundation/testing/Wait.h"

namespace {

using namespace e2e;
using capture::testing::FakeV4l2Driver;
using capture::testing::fakeV4l2Loopback;
using capture::testing::plugWithNodeFile;
using namespace cameratool;

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// ffmpeg's own decoding of a raw picture into 8-bit RGB.
std::string ffmpegRgb(const std::string& path, const char* pixelFormat, int width, int height) {
    const auto result = foundation::test::runProgram(
        {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", pixelFormat, "-s",
         std::to_string(width) + "x" + std::to_string(height), "-i", path, "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

double meanDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 255.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(std::uint8_t(a[i])) - int(std::uint8_t(b[i])));
    return sum / double(a.size());
}

double meanValue(const std::string& rgb) {
    double sum = 0;
    for (char c : rgb) sum += std::uint8_t(c);
    return rgb.empty() ? 0 : sum / double(rgb.size());
}

TEST_F(EndToEnd, TheCameraWritesTheAgentsPictureInTheAnnouncedPixelFormat) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());
    warmUp(*agent);
    // The agent's picture (its no-camera picture, which stands still) as a
    // host application gets it.
    const HostResult reference = runHost({"--frames", "60", "--dump", dumpPath()});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string host2vuy = mHome.path() + "/host.2vuy";
    writeFile(host2vuy, lastDumpedFrame(dumpPath(), 640, 480).bytes);
    const std::string expected = ffmpegRgb(host2vuy, "uyvy422", 640, 480);
    ASSERT_EQ(expected.size(), 640u * 480u * 3u);
    ASSERT_GT(meanValue(expected), 24.0) << "the host saw no picture";

    struct Case {
        OutputPixelFormat format;
        const char* ffmpegName;
        double tolerance;  // I420 halves the chroma's rows
    };
    for (const Case& c : {Case{OutputPixelFormat::Yuyv, "yuyv422", 0.5}, Case{OutputPixelFormat::I420, "yuv420p", 3.0},
                          Case{OutputPixelFormat::Uyvy, "uyvy422", 0.5}}) {
        SCOPED_TRACE(std::string(formatName(c.format)));
        FakeV4l2Driver driver;
        const std::string node = mHome.path() + "/dev/video9";
        plugWithNodeFile(driver, fakeV4l2Loopback(node));
        driver.setWrittenFramesKept(node, 2);
        auto opened = LoopbackOutput::open(driver, node);
        ASSERT_TRUE(opened.output) << opened.message;
        foundation::RunLoop loop;
        std::ostringstream log;
        BridgeOptions options;
        options.plugInFolder = LUMIVO_PLUGIN_FOLDER;
        options.pixelFormat = c.format;
        {
            auto bridge = CameraBridge::create(loop, std::move(opened.output), options, log);
            ASSERT_TRUE(bridge) << bridge.message();
            driver.setConsumers(node, 1);
            ASSERT_TRUE(foundation::test::runUntil(loop, [&] { return bridge.value()->framesWritten() >= 45; }, 60s))
                << log.str();
            driver.setConsumers(node, 0);
            ASSERT_TRUE(foundation::test::runUntil(loop, [&] { return !bridge.value()->streaming(); }));
        }
        // The newest of the camera's pictures: the one before the blank one
        // the stop wrote.
        const auto frames = driver.writtenFrames(node);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].bytes, blankFrame(c.format, 640, 480));
        EXPECT_EQ(frames[0].pixelFormat, v4l2PixelFormat(c.format));
        const std::string written = mHome.path() + "/written." + std::string(formatName(c.format));
        writeFile(written, std::string(frames[0].bytes.begin(), frames[0].bytes.end()));
        const std::string decoded = ffmpegRgb(written, c.ffmpegName, 640, 480);
        EXPECT_LT(meanDifference(decoded, expected), c.tolerance);
    }
    EXPECT_GE(countLines(mHome.allLogs(), "BundleID = com.kestrom.LumivoCamera;"), 1u) << mHome.allLogs();
    EXPECT_TRUE(agent->running()) << agent->err();
}

}  // namespace
