// lumivo-camera against the real v4l2loopback driver, with ffmpeg's own
// V4L2 input as the consumer (a plain read() reader as a second). Runs in the VM of tools/v4l2vm/run, which
// loads the module as "devices=1 exclusive_caps=1 max_buffers=8 card_label=Lumivo"; GL
// is too slow there, so the numbered test camera stands in for the agent's
// picture. Elsewhere (no loopback node) it skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NumberedPicture.h"
#include "foundation/testing/ChildProcess.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

extern char** environ;

namespace cameratool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Emulation is slow; the bound only keeps a broken driver from hanging the run.
constexpr auto kPatience = std::chrono::milliseconds(90s);

struct Caps {
    std::string driver, card;
    std::uint32_t deviceCaps = 0;
};

std::optional<Caps> queryCaps(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    v4l2_capability cap{};
    const int r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    ::close(fd);
    if (r < 0) return std::nullopt;
    return Caps{reinterpret_cast<const char*>(cap.driver), reinterpret_cast<const char*>(cap.card), cap.device_caps};
}

std::string findLoopbackNode() {
    for (int n = 0; n < 64; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        if (auto caps = queryCaps(path); caps && caps->driver == "v4l2 loopback" && caps->card == "Lumivo") return path;
    }
    return {};
}

// A child with an argument vector, its standard output into a file, and
// its standard error too if `errorsToo`.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& outPath, const std::vector<std::string>& env = {},
          bool errorsToo = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errorsToo) posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> environment(env);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (::posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (mPid > 0) ::kill(mPid, SIGKILL);
        wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return mPid > 0; }
    // Its exit status (100 + the signal that ended it), once.
    int wait() { return mPid > 0 ? foundation::test::waitChild(std::exchange(mPid, -1)) : -1; }
    int stop() {
        if (mPid > 0) ::kill(mPid, SIGTERM);
        return wait();
    }

private:
    pid_t mPid = -1;
};

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The numbers of the gray frames ffmpeg wrote (none for a frame that is not
// a numbered picture, such as the blank one).
std::vector<std::optional<std::uint32_t>> numbersIn(const std::string& path, std::uint32_t width,
                                                    std::uint32_t height) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::optional<std::uint32_t>> numbers;
    const std::size_t frame = std::size_t(width) * height;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame)
        numbers.push_back(camerafake::readNumber(
            [&](std::uint32_t x, std::uint32_t y) { return int(bytes[at + std::size_t(y) * width + x]); }, width,
            height));
    return numbers;
}

std::string listed(const std::vector<std::optional<std::uint32_t>>& numbers) {
    std::string text;
    for (const auto& n : numbers) text += (text.empty() ? "" : " ") + (n ? std::to_string(*n) : std::string("-"));
    return text;
}

// The numbered frames come in order after the blank ones before them. The
// same picture may come twice in a row, never more: v4l2loopback's writer
// fills its buffers round robin whatever its readers hold, and ffmpeg reads
// a buffer in place until it is done with it. A reader that holds one while
// the writer comes round (the VM runs in fits and starts) finds a newer
// picture in it, and the driver, seeing the reader behind, hands it the
// newest buffer next, which may be that one.
void expectInOrder(const std::vector<std::optional<std::uint32_t>>& numbers, std::size_t expected) {
    ASSERT_EQ(numbers.size(), expected);
    std::optional<std::uint32_t> last;
    std::size_t distinct = 0, run = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (!numbers[i]) {
            EXPECT_FALSE(last) << "frame " << i << " is no numbered picture, after number " << *last;
            continue;
        }
        if (last && *numbers[i] == *last) {
            EXPECT_LT(++run, 2u) << "frame " << i << " is number " << *last << " a third time: " << listed(numbers);
        } else {
            if (last) {
                EXPECT_GT(*numbers[i], *last) << "frame " << i << " of: " << listed(numbers);
            }
            run = 0;
            ++distinct;
        }
        last = numbers[i];
    }
    EXPECT_GE(distinct, expected * 3 / 4) << "mostly blank or repeated frames: " << listed(numbers);
}

std::vector<std::string> ffmpeg(const std::string& node, std::uint32_t frames) {
    // Frames as they come: ffmpeg's default for raw output would repeat
    // or drop frames to keep a constant rate. Their times stay the driver's
    // microseconds: in ffmpeg's default of one tick a frame, two frames
    // that came close together (the VM runs in fits and starts) would have
    // one time, and its muxer ends the output at the second.
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-i", node, "-frames:v", std::to_string(frames),
            "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-"};
}

// A consumer that reads pictures with read(), the driver's other way out,
// and keeps their numbers. Unlike ffmpeg it asks for no buffers: in
// v4l2loopback 0.12 a request for buffers, from any reader, resets the
// buffers every reader shares, and a reader that takes one in that moment
// gets EINVAL and ends. A second ffmpeg would test that fault of the
// driver's rather than the camera.
class ReadConsumer {
public:
    explicit ReadConsumer(const std::string& node) : mFd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
        // Streaming on makes the file a reader, whose poll says when a
        // picture waits.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (mFd >= 0 && ::ioctl(mFd, VIDIOC_STREAMON, &type) < 0) close();
    }
    ~ReadConsumer() { close(); }
    ReadConsumer(const ReadConsumer&) = delete;
    ReadConsumer& operator=(const ReadConsumer&) = delete;

    bool opened() const { return mFd >= 0; }

    // The numbers of the next `frames` YUYV pictures; fewer if the node
    // fails or the patience runs out.
    std::vector<std::optional<std::uint32_t>> read(std::uint32_t frames, std::uint32_t width, std::uint32_t height) {
        std::vector<std::optional<std::uint32_t>> numbers;
        std::vector<std::uint8_t> picture(std::size_t(width) * height * 2);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (mFd >= 0 && numbers.size() < frames && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{mFd, POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            const ssize_t n = ::read(mFd, picture.data(), picture.size());
            if (n < 0 && errno == EAGAIN) continue;
            if (n != ssize_t(picture.size())) break;
            numbers.push_back(camerafake::readNumber(
                [&](std::uint32_t x, std::uint32_t y) { return int(picture[(std::size_t(y) * width + x) * 2]); },
                width, height));
        }
        return numbers;
    }

    void close() {
        if (mFd >= 0) ::close(std::exchange(mFd, -1));
    }

private:
    int mFd;
};

class CameraLoopbackVmTest : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {
protected:
    void SetUp() override {
        node = findLoopbackNode();
        if (node.empty()) GTEST_SKIP() << "no v4l2loopback node labelled \"Lumivo\": this test runs in the VM of "
                                          "tools/v4l2vm/run";
        const auto [w, h] = GetParam();
        width = w;
        height = h;
        events = dir.path() + "/events";
        camera.emplace(std::vector<std::string>{LUMIVO_CAMERA_PATH, "--device", node, "--size",
                                                std::to_string(w) + "x" + std::to_string(h), "--plugin-dir",
                                                NUMBERED_PLUGIN_FOLDER},
                       dir.path() + "/camera.out", std::vector<std::string>{"CAMERA_FAKE_EVENTS=" + events},
                       /*errorsToo=*/true);
        ASSERT_TRUE(camera->started());
        // A capture device once the blank picture is written.
        ASSERT_TRUE(foundation::test::waitUntil(
            [&] {
                auto caps = queryCaps(node);
                return caps && (caps->deviceCaps & V4L2_CAP_VIDEO_CAPTURE);
            },
            kPatience, 100ms))
            << "the node never became a capture device";
        // Looking at the node opened it for a moment, which the camera may
        // have counted as a consumer: start clean.
        std::this_thread::sleep_for(1s);
        fs::remove(events);
    }
    void TearDown() override {
        if (camera) {
            EXPECT_EQ(camera->stop(), 0);
            if (HasFailure())
                for (const auto& line : cameraLog()) std::printf("%s\n", line.c_str());
        }
    }

    std::vector<std::string> cameraLog() const { return lines(dir.path() + "/camera.out"); }

    // Until the camera has said `line`.
    bool waitForLog(const std::string& line) {
        return foundation::test::waitUntil(
            [&] {
                const auto log = cameraLog();
                return std::find(log.begin(), log.end(), line) != log.end();
            },
            kPatience, 50ms);
    }

    bool waitForEvents(const std::vector<std::string>& expected) {
        return foundation::test::waitUntil([&] { return lines(events) == expected; }, kPatience, 50ms);
    }

    foundation::test::TempDir dir;
    std::string node, events;
    std::uint32_t width = 0, height = 0;
    std::optional<Child> camera;
};

TEST_P(CameraLoopbackVmTest, FfmpegReadsTheCamerasFramesInOrderAndTheStreamRunsOnlyWhileItReads) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    EXPECT_TRUE(lines(events).empty()) << "the stream started with nobody reading";
    const std::string out = dir.path() + "/ffmpeg.gray";
    Child reader(ffmpeg(node, 60), out);
    ASSERT_TRUE(reader.started());
    EXPECT_EQ(reader.wait(), 0);
    expectInOrder(numbersIn(out, width, height), 60);
    EXPECT_TRUE(waitForEvents({"start " + size, "stop"})) << "camera events: " << lines(events).size();
}

TEST_P(CameraLoopbackVmTest, ASecondConsumerJoiningAndLeavingChangesNothingForTheFirst) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string first = dir.path() + "/first.gray";
    // The first reads until it is stopped, so that the test waits on what
    // happens rather than on a number of frames the VM's speed would set.
    Child a(ffmpeg(node, 1'000'000), first);
    ASSERT_TRUE(waitForEvents({"start " + size}));
    {
        ReadConsumer b(node);
        ASSERT_TRUE(b.opened()) << node << ": " << std::strerror(errno);
        expectInOrder(b.read(20, width, height), 20);
        EXPECT_TRUE(waitForLog("lumivo-camera: 2 consumers of " + node)) << "the camera never counted the second";
    }
    EXPECT_TRUE(waitForLog("lumivo-camera: 1 consumer of " + node)) << "the camera never saw the second leave";
    const std::size_t frame = std::size_t(width) * height;
    const auto framesOfFirst = [&] {
        std::error_code ec;
        const auto bytes = fs::file_size(first, ec);
        return ec ? std::size_t(0) : std::size_t(bytes / frame);
    };
    const std::size_t whenTheSecondLeft = framesOfFirst();
    EXPECT_TRUE(foundation::test::waitUntil([&] { return framesOfFirst() >= whenTheSecondLeft + 10; }, kPatience,
                                            50ms))
        << "the first consumer's pictures stopped when the second left";
    a.stop();
    const auto numbers = numbersIn(first, width, height);
    expectInOrder(numbers, numbers.size());
    EXPECT_TRUE(waitForEvents({"start " + size, "stop"})) << "the second consumer's leaving stopped the stream";
}

INSTANTIATE_TEST_SUITE_P(Sizes, CameraLoopbackVmTest,
                         ::testing::Values(std::pair<std::uint32_t, std::uint32_t>{640, 480},
                                           std::pair<std::uint32_t, std::uint32_t>{1280, 720}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace cameratool
