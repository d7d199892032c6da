// The camera's picture through the whole system: the agent on its
// test-pattern camera, and the test build of the agent on a scripted V4L2
// camera (YUYV and MJPEG frames), each streamed by lumivo-host at 640x480
// and, with --size, at 1280x720; and that camera pulled out while a host
// streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "foundation/UserDefaults.h"

namespace {

using namespace e2e;
using nlohmann::json;

// Both cameras show 75 % colour bars, left to right white, yellow, cyan,
// green, magenta, red, blue and black: the test pattern over the top two
// thirds of its picture (a dark ground below), the scripted camera over the
// whole height. The no-camera picture is a gradient that grows lighter to
// the right.
constexpr int kBars = 8;

// Mean Y, U and V of the middle half of each of the eight bar columns of a
// '2vuy' frame (U Y0 V Y1), over eight rows around the row at `at` (0 to 1
// from the top).
struct BarSamples {
    std::array<double, kBars> y{}, u{}, v{};
};

BarSamples sampleBars(std::string_view frame, int width, int height, double at) {
    BarSamples s;
    const int row0 = std::clamp(int(at * height) - 4, 0, height - 8);
    for (int bar = 0; bar < kBars; ++bar) {
        const int left = width * bar / kBars, right = width * (bar + 1) / kBars;
        const int x0 = (left + (right - left) / 4) & ~1, x1 = (right - (right - left) / 4) & ~1;
        double y = 0, u = 0, v = 0;
        int pairs = 0;
        for (int row = row0; row < row0 + 8; ++row) {
            for (int x = x0; x < x1; x += 2) {
                const std::size_t at2 = (std::size_t(row) * width + x) * 2;
                u += std::uint8_t(frame[at2]);
                y += std::uint8_t(frame[at2 + 1]) + std::uint8_t(frame[at2 + 3]);
                v += std::uint8_t(frame[at2 + 2]);
                ++pairs;
            }
        }
        s.y[bar] = y / (2.0 * pairs);
        s.u[bar] = u / pairs;
        s.v[bar] = v / pairs;
    }
    return s;
}

// The bars, as a camera delivers them and the agent's renderer passes them
// on (video-range Y, nominally 180 168 145 133 63 51 28 and 16 to 30 for
// black, with the colours' U and V): each coloured bar darker than the one
// to its left, white light and black dark, yellow and cyan, red and blue on
// their sides of grey.
bool showsBars(const BarSamples& s) {
    for (int bar = 1; bar < kBars - 1; ++bar)
        if (s.y[bar] > s.y[bar - 1] - 6) return false;
    const auto grey = [&](int bar) { return std::abs(s.u[bar] - 128) < 12 && std::abs(s.v[bar] - 128) < 12; };
    return s.y[0] > 150 && s.y[7] < 40 && grey(0) && grey(7) && s.u[1] < 108 && s.v[2] < 108 && s.v[5] > 148 &&
           s.u[6] > 148;
}

std::string describe(const BarSamples& s) {
    std::string text = "Y/U/V of the bars:";
    for (int bar = 0; bar < kBars; ++bar) {
        char one[40];
        std::snprintf(one, sizeof one, " %.0f/%.0f/%.0f", s.y[bar], s.u[bar], s.v[bar]);
        text += one;
    }
    return text;
}

enum class Camera { TestPattern, FakeYuyv, FakeMjpeg };

// The camera's picture, told from the no-camera picture and from the other
// camera by its content: bars in the upper part, and below them the test
// pattern's ground or the scripted camera's bars again.
bool showsCamera(Camera camera, std::string_view frame, int width, int height) {
    const bool upper = showsBars(sampleBars(frame, width, height, 0.25));
    const bool lower = showsBars(sampleBars(frame, width, height, 0.85));
    return upper && (camera == Camera::TestPattern ? !lower : lower);
}

// A dump that lumivo-host may still be writing, frame by frame.
class Dump {
public:
    Dump(std::string path, int width, int height)
        : mPath(std::move(path)), mFrameBytes(std::size_t(width) * std::size_t(height) * 2) {}

    std::size_t frames() const {
        std::ifstream in(mPath, std::ios::binary | std::ios::ate);
        return in ? std::size_t(in.tellg()) / mFrameBytes : 0;
    }
    std::string frame(std::size_t index) const {
        std::ifstream in(mPath, std::ios::binary);
        std::string bytes(mFrameBytes, '\0');
        in.seekg(std::streamoff(index * mFrameBytes));
        if (!in.read(bytes.data(), std::streamsize(mFrameBytes))) return {};
        return bytes;
    }

private:
    std::string mPath;
    std::size_t mFrameBytes;
};

// What each frame of a dump showed: the camera (C), blank (B) or something
// else (X, e.g. the no-camera picture), in arrival order.
std::string framesShown(Camera camera, const Dump& dump, int width, int height) {
    std::string shown;
    for (std::size_t i = 0; i < dump.frames(); ++i) {
        const std::string frame = dump.frame(i);
        if (!showsPicture(meanLuma(frame)))
            shown += 'B';
        else
            shown += showsCamera(camera, frame, width, height) ? 'C' : 'X';
    }
    return shown;
}

// The agent's environment for the scripted camera, in the test's home.
std::map<std::string, std::string> fakeCameraEnv(const AgentHome& home, Camera camera) {
    return {{"LUMIVO_TEST_FAKE_V4L2_ROOT", home.path() + "/fake-v4l2"},
            {"LUMIVO_TEST_FAKE_V4L2_FORMAT", camera == Camera::FakeMjpeg ? "MJPEG" : "YUYV"}};
}

std::string fakeCameraUnplugMark(const AgentHome& home) { return home.path() + "/fake-v4l2/unplug"; }

struct CameraCase {
    const char* name;
    Camera camera;
    int width, height;
};

std::ostream& operator<<(std::ostream& out, const CameraCase& c) { return out << c.name; }

class CameraPicture : public EndToEnd, public ::testing::WithParamInterface<CameraCase> {
protected:
    CameraPicture()
        : EndToEnd(GetParam().camera == Camera::TestPattern ? std::string() : std::string(LUMIVO_FAKE_V4L2_AGENT)) {}

    // The test pattern comes on for this run only, from the command line;
    // the scripted camera is the test build's only one.
    std::unique_ptr<AgentProcess> startCameraAgent() {
        if (GetParam().camera == Camera::TestPattern) return startAgent({"-TestPatternCamera", "YES"});
        return startAgent({}, fakeCameraEnv(mHome, GetParam().camera));
    }
};

// The camera's picture reaches the host at the size it asked for, from the
// first frame that is not blank to the end.
TEST_P(CameraPicture, TheHostShowsTheCamerasPictureAtItsSize) {
    const CameraCase& c = GetParam();
    auto agent = startCameraAgent();
    ASSERT_TRUE(agent->running()) << agent->err();

    std::vector<std::string> args{"--frames", "90", "--dump", dumpPath()};
    if (c.width != 640) {
        args.push_back("--size");
        args.push_back(std::to_string(c.width) + "x" + std::to_string(c.height));
    }
    const HostResult run = runHost(args);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.summary.is_object()) << run.out << run.err;
    EXPECT_EQ(run.summary["width"], c.width);
    EXPECT_EQ(run.summary["height"], c.height);
    EXPECT_EQ(run.summary["sizeMismatchFrames"], 0) << run.out;
    EXPECT_EQ(run.summary["dumpSizes"], (json{std::to_string(c.width) + "x" + std::to_string(c.height)})) << run.out;

    const Dump dump(dumpPath(), c.width, c.height);
    const std::string shown = framesShown(c.camera, dump, c.width, c.height);
    ASSERT_EQ(shown.size(), 90u);
    const std::size_t first = shown.find_first_not_of('B');
    ASSERT_NE(first, std::string::npos) << "only blank frames";
    SCOPED_TRACE("frames: " + shown + "\nfirst picture's " + describe(sampleBars(dump.frame(first), c.width, c.height, 0.25)));
    EXPECT_EQ(shown.find_first_not_of('C', first), std::string::npos)
        << "the first picture on, not every frame shows the camera";
    EXPECT_GE(shown.size() - first, 30u) << "the camera's picture came late";
    EXPECT_TRUE(agent->running()) << agent->err();
    // The camera itself delivered that size (the session chose it among the
    // camera's sizes), rather than a smaller picture scaled up.
    const std::string log = mHome.allLogs();
    const std::string formatLine = "new decompressed format from camera is ";
    const std::size_t last = log.rfind(formatLine);
    ASSERT_NE(last, std::string::npos) << log;
    const std::string delivered = log.substr(last + formatLine.size(), log.find('\n', last) - last - formatLine.size());
    EXPECT_NE(delivered.find(", " + std::to_string(c.width) + "x" + std::to_string(c.height) + " "), std::string::npos)
        << delivered;

    if (c.camera == Camera::TestPattern) {
        // The camera was turned on for that run only: what the agent wrote
        // to its defaults at its end holds no such setting.
        agent->stop();
        EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
        foundation::UserDefaults stored("com.kestrom.LumivoAgent");
        EXPECT_TRUE(stored.boolForKey("LogToFile"));
        EXPECT_FALSE(stored.hasKey("TestPatternCamera"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraPicture,
                         ::testing::Values(CameraCase{"TestPattern640x480", Camera::TestPattern, 640, 480},
                                           CameraCase{"TestPattern1280x720", Camera::TestPattern, 1280, 720},
                                           CameraCase{"FakeYuyv640x480", Camera::FakeYuyv, 640, 480},
                                           CameraCase{"FakeYuyv1280x720", Camera::FakeYuyv, 1280, 720},
                                           CameraCase{"FakeMjpeg640x480", Camera::FakeMjpeg, 640, 480},
                                           CameraCase{"FakeMjpeg1280x720", Camera::FakeMjpeg, 1280, 720}),
                         [](const ::testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

// The message panel's texts for a camera that went away while it streamed.
bool saysTheCameraWentAway(const std::string& log) {
    static const std::regex text(
        R"(showErrorMessage: (Lumivo could not find a camera\.|Lumivo had an error \(-?[0-9]+\)\.))");
    return std::regex_search(log, text);
}

class CameraRemoval : public EndToEnd, public ::testing::WithParamInterface<Camera> {
protected:
    CameraRemoval() : EndToEnd(LUMIVO_FAKE_V4L2_AGENT) {}
};

// The camera pulled out while a host streams: the host goes on with the
// last picture held or blank frames, the agent says so in its message panel
// and goes on serving.
TEST_P(CameraRemoval, TheHostKeepsItsStreamAndTheAgentSaysTheCameraWentAway) {
    const Camera camera = GetParam();
    auto agent = startAgent({}, fakeCameraEnv(mHome, camera));
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "6", "--dump", dumpPath()});
    ASSERT_TRUE(host->started());

    const Dump dump(dumpPath(), 640, 480);
    std::size_t pictureAt = 0;
    ASSERT_TRUE(waitFor([&] {
        pictureAt = dump.frames();
        return pictureAt > 0 && showsCamera(camera, dump.frame(pictureAt - 1), 640, 480);
    })) << "no camera picture\n" << host->err() << agent->err();
    {
        std::ofstream mark(fakeCameraUnplugMark(mHome));
    }
    ASSERT_TRUE(waitFor([&] { return saysTheCameraWentAway(mHome.allLogs()); })) << mHome.allLogs();
    const std::size_t toldAt = dump.frames();

    const HostResult run = finish(*host);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(agent->running()) << agent->err();
    EXPECT_TRUE(ping("com.example.Later")) << "the agent no longer answers";

    // From the picture on: the camera, then, through the 3 s hold of the
    // last picture that follows a stop (2 s of it, to leave room for the
    // time the log took), held or blank frames, never another picture.
    const std::string shown = framesShown(camera, dump, 640, 480);
    SCOPED_TRACE("frames: " + shown + ", picture from " + std::to_string(pictureAt - 1) + ", told at " +
                 std::to_string(toldAt));
    constexpr std::size_t kHeldFrames = 60;
    ASSERT_GE(shown.size(), toldAt + kHeldFrames) << "the host's stream ended early";
    EXPECT_EQ(shown.substr(pictureAt - 1, toldAt + kHeldFrames - (pictureAt - 1)).find('X'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, CameraRemoval, ::testing::Values(Camera::FakeYuyv, Camera::FakeMjpeg),
                         [](const ::testing::TestParamInfo<Camera>& info) {
                             return std::string(info.param == Camera::FakeMjpeg ? "Mjpeg" : "Yuyv");
                         });

}  // namespace
