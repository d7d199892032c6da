// The cameras of the test-only agent build LumivoAgentFakeV4l2: one camera
// on the capture layer's scripted V4L2 driver, so that the real V4L2 code,
// the capture patch, the renderer and the frame server run end to end on a
// machine without a camera. Set by the environment:
//   LUMIVO_TEST_FAKE_V4L2_ROOT    a folder of the test's for the fixture /dev
//                                 (required); the node is <root>/dev/video0
//   LUMIVO_TEST_FAKE_V4L2_FORMAT  "YUYV" (the default) or "MJPEG"
//   LUMIVO_TEST_CAMERA            "fake-v4l2" (the default), or "test-pattern"
//                                 for the capture layer's test-pattern camera
//                                 alone (no root needed then)
//   LUMIVO_TEST_CAPTURE_TIMES     a file that gets one line per frame the
//                                 camera delivers: its sequence number and
//                                 the host clock's nanoseconds at delivery
//                                 (for the capture-to-host benchmark)
// The scripted camera offers 640x480 and 1280x720 at 30 frames a second and
// shows 75 % colour bars over its whole height (white, yellow, cyan, green,
// magenta, red, blue, black from left to right). It is unplugged, as a USB
// camera pulled out, when the file <root>/unplug appears.
#include "AgentCameras.h"

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture/TestPatternBackend.h"
#include "capture/V4l2Backend.h"
#include "capture/testing/FakeV4l2Driver.h"
#include "capture/testing/JpegEncode.h"
#include "foundation/SystemLog.h"
#include "media/HostClock.h"

namespace {

using namespace std::chrono_literals;
using capture::testing::FakeV4l2Driver;

constexpr const char* kRootVariable = "LUMIVO_TEST_FAKE_V4L2_ROOT";
constexpr const char* kFormatVariable = "LUMIVO_TEST_FAKE_V4L2_FORMAT";
constexpr const char* kCameraVariable = "LUMIVO_TEST_CAMERA";
constexpr const char* kCaptureTimesVariable = "LUMIVO_TEST_CAPTURE_TIMES";
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 2> kSizes = {{{640, 480}, {1280, 720}}};
constexpr auto kFramePeriod = std::chrono::nanoseconds(1s) / 30;

// 75 % bars in B, G, R order.
constexpr std::array<std::array<std::uint8_t, 3>, 8> kBarsBgr = {{
    {191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
    {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {0, 0, 0},
}};

std::vector<std::uint8_t> barsBgra(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto& bar = kBarsBgr[x * kBarsBgr.size() / width];
            std::uint8_t* pixel = &bgra[(std::size_t(y) * width + x) * 4];
            std::copy(bar.begin(), bar.end(), pixel);
            pixel[3] = 255;
        }
    }
    return bgra;
}

// The camera's frame bytes for one size: YUYV rows without padding (as the
// driver lays them out), or one JPEG.
std::vector<std::uint8_t> frameBytes(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> bgra = barsBgra(width, height);
    if (fourcc == V4L2_PIX_FMT_MJPEG) return capture::testing::encodeJpeg(bgra, int(width), int(height), TJSAMP_422);
    // BT.601 limited range, as cameras send YUYV (and as the capture
    // layer reads it); each pair of pixels lies within one bar.
    std::vector<std::uint8_t> yuyv(std::size_t(width) * height * 2);
    for (std::size_t pixel = 0; pixel + 1 < std::size_t(width) * height; pixel += 2) {
        const std::uint8_t* p = &bgra[pixel * 4];
        const int b = p[0], g = p[1], r = p[2];
        const auto y = std::uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        yuyv[pixel * 2] = y;
        yuyv[pixel * 2 + 1] = std::uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        yuyv[pixel * 2 + 2] = y;
        yuyv[pixel * 2 + 3] = std::uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
    return yuyv;
}

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "LumivoAgentFakeV4l2: %s\n", why.c_str());
    std::exit(2);
}

// A camera that writes down when each of its frames was delivered; all else
// goes to the camera it wraps.
class TimedCamera final : public capture::BackendCamera {
public:
    TimedCamera(std::shared_ptr<capture::BackendCamera> camera, std::FILE* times)
        : mCamera(std::move(camera)), mTimes(times) {}

    capture::CameraDescription description() const override { return mCamera->description(); }
    foundation::Result<void> open() override { return mCamera->open(); }
    std::optional<capture::CaptureError> openWithError() override { return mCamera->openWithError(); }
    void close() override { mCamera->close(); }
    bool isOpen() const override { return mCamera->isOpen(); }
    foundation::Result<std::vector<capture::CameraFormat>> formats() override { return mCamera->formats(); }
    foundation::Result<capture::CameraFormat> currentFormat() override { return mCamera->currentFormat(); }
    foundation::Result<void> setCurrentFormat(const capture::CameraFormat& format) override {
        return mCamera->setCurrentFormat(format);
    }
    foundation::Result<double> currentFrameRate() override { return mCamera->currentFrameRate(); }
    foundation::Result<std::vector<capture::V4l2Control>> controls() override { return mCamera->controls(); }
    foundation::Result<std::int32_t> controlValue(std::uint32_t id) override { return mCamera->controlValue(id); }
    foundation::Result<void> setControlValue(std::uint32_t id, std::int32_t value) override {
        return mCamera->setControlValue(id, value);
    }
    foundation::Result<capture::StreamFormat> startStream(const capture::StreamRequest& request,
                                                          capture::StreamCallbacks callbacks) override {
        callbacks.onFrame = [times = mTimes, onFrame = std::move(callbacks.onFrame)](
                                const capture::PixelBufferRef& frame, const capture::StreamFormat& format) {
            // One line in one call, flushed, so that a reader never sees half
            // of one.
            std::fprintf(times, "%llu %llu\n", static_cast<unsigned long long>(frame->sequence()),
                         static_cast<unsigned long long>(media::HostClock::system().nowNanoseconds()));
            std::fflush(times);
            if (onFrame) onFrame(frame, format);
        };
        return mCamera->startStream(request, std::move(callbacks));
    }
    void stopStream() override { mCamera->stopStream(); }
    bool isStreaming() const override { return mCamera->isStreaming(); }

private:
    std::shared_ptr<capture::BackendCamera> mCamera;
    std::FILE* mTimes;
};

// A backend whose cameras are TimedCameras, one for each camera object of
// the backend it wraps (the registry tells cameras apart by object).
class TimedBackend final : public capture::Backend {
public:
    TimedBackend(std::unique_ptr<capture::Backend> backend, std::FILE* times)
        : mBackend(std::move(backend)), mTimes(times) {}

    std::vector<std::shared_ptr<capture::BackendCamera>> cameras() override {
        std::vector<std::shared_ptr<capture::BackendCamera>> timed;
        std::lock_guard lock(mMutex);
        std::erase_if(mWrapped, [](const auto& entry) { return entry.first.expired(); });
        for (const auto& camera : mBackend->cameras()) {
            auto found = std::find_if(mWrapped.begin(), mWrapped.end(),
                                      [&](const auto& entry) { return entry.first.lock() == camera; });
            if (found == mWrapped.end()) {
                mWrapped.emplace_back(camera, std::make_shared<TimedCamera>(camera, mTimes));
                found = std::prev(mWrapped.end());
            }
            timed.push_back(found->second);
        }
        return timed;
    }
    void setChangeHandler(std::function<void()> handler) override { mBackend->setChangeHandler(std::move(handler)); }

private:
    std::unique_ptr<capture::Backend> mBackend;
    std::FILE* mTimes;
    std::mutex mMutex;
    std::vector<std::pair<std::weak_ptr<capture::BackendCamera>, std::shared_ptr<TimedCamera>>> mWrapped;
};

// The scripted V4L2 camera's backend, set up as the environment says.
std::unique_ptr<capture::Backend> makeFakeV4l2Backend(foundation::RunLoop& mainLoop) {

    const char* root = std::getenv(kRootVariable);
    if (!root || !*root) refuse(std::string(kRootVariable) + " names no folder for the fake camera's /dev");
    const char* formatText = std::getenv(kFormatVariable);
    const std::string_view format = formatText ? formatText : "YUYV";
    if (format != "YUYV" && format != "MJPEG") refuse(std::string(kFormatVariable) + " is neither YUYV nor MJPEG");
    const std::uint32_t fourcc = format == "MJPEG" ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;

    // Like the registry, these live as long as the process.
    auto* driver = new FakeV4l2Driver;
    const std::string path = std::string(root) + "/dev/video0";
    capture::testing::FakeV4l2Node node = capture::testing::fakeV4l2Camera(path);
    node.busInfo = "platform:fake-v4l2";
    node.formats = {{fourcc, std::string(format), {}, {}, 0}};
    // Every buffer of a size is as long as a YUYV frame of it (the driver
    // sizes compressed buffers so too), which tells the pattern the size.
    auto* frames = new std::map<std::size_t, std::vector<std::uint8_t>>;
    for (const auto& [width, height] : kSizes) {
        node.formats[0].sizes.push_back({width, height, {{1, 30}}});
        (*frames)[std::size_t(width) * height * 2] = frameBytes(fourcc, width, height);
    }
    driver->setPattern([frames](std::span<std::uint8_t> bytes, std::uint32_t) {
        const auto found = frames->find(bytes.size());
        if (found == frames->end()) {
            std::fill(bytes.begin(), bytes.end(), 0);
            return;
        }
        const std::size_t n = std::min(found->second.size(), bytes.size());
        std::copy_n(found->second.begin(), n, bytes.begin());
        std::fill(bytes.begin() + std::ptrdiff_t(n), bytes.end(), 0);
    });
    capture::testing::plugWithNodeFile(*driver, std::move(node));

    // The camera's own clock: a frame every 1/30 s, lost while the stream
    // holds no buffer (a real camera's frames are too), never piled up for
    // a later stream.
    std::thread([driver, path] {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += kFramePeriod;
            std::this_thread::sleep_until(next);
            if (driver->queuedBuffers(path) > 0)
                driver->queueFrames(path, 1);
            else
                driver->dropFrames(path, 1);
        }
    }).detach();

    const std::string unplugMark = std::string(root) + "/unplug";
    static foundation::TimerRef unplugWatch;
    unplugWatch = mainLoop.addTimer(100ms, foundation::TimerRepeat::Repeating,
                                    [driver, path, unplugMark](foundation::Timer& timer) {
                                        std::error_code error;
                                        if (!std::filesystem::exists(unplugMark, error)) return;
                                        timer.invalidate();
                                        foundation::systemLog("fake camera " + path + " unplugged");
                                        std::filesystem::remove(path, error);
                                        driver->unplug(path);
                                    });

    capture::V4l2BackendOptions options;
    options.rootPrefix = root;
    return capture::makeV4l2Backend(*driver, mainLoop, std::move(options));
}

}  // namespace

std::unique_ptr<capture::Registry> makeAgentCameras(const foundation::UserDefaults& /*defaults*/,
                                                    foundation::RunLoop& mainLoop,
                                                    foundation::NotificationCenter& center) {
    const char* cameraText = std::getenv(kCameraVariable);
    const std::string_view camera = cameraText ? cameraText : "fake-v4l2";
    if (camera != "fake-v4l2" && camera != "test-pattern")
        refuse(std::string(kCameraVariable) + " is neither fake-v4l2 nor test-pattern");
    std::unique_ptr<capture::Backend> backend =
        camera == "test-pattern" ? capture::makeTestPatternBackend() : makeFakeV4l2Backend(mainLoop);
    if (const char* timesPath = std::getenv(kCaptureTimesVariable)) {
        // Open as long as the process.
        std::FILE* times = std::fopen(timesPath, "we");
        if (!times) refuse(std::string("cannot write ") + timesPath + ": " + std::strerror(errno));
        backend = std::make_unique<TimedBackend>(std::move(backend), times);
    }
    std::vector<std::unique_ptr<capture::Backend>> backends;
    backends.push_back(std::move(backend));
    return std::make_unique<capture::Registry>(std::move(backends), mainLoop, center);
}
