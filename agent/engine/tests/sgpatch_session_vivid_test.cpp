// The camera patch's capture session on a real V4L2 driver, the kernel's
// virtual capture driver (vivid), with the agent's own camera registry: the
// camera list holds vivid's camera by the name vivid gives it, a start picks
// 640x480 for a 4:3 target and 1280x720 for a 16:9 one from vivid's sizes,
// the newest-frame buffer holds the colour bars a direct read of the node
// shows, and vivid's disconnect while streaming reaches the camera choice's
// message panel and menus as the capture error, the camera gone and back,
// and a new start, without a crash. No GL: rendering under the VM's
// emulation is far too slow, so the picture is checked in the buffer.
//
// Labelled v4l2: they run in the VM of tools/v4l2vm/run (vivid n_devs=1
// node_types=0x1, no udev daemon, so the registry's hot-plug is off and a
// camera that comes back is found by a refresh). Elsewhere every test skips.
// The main loop runs on the real clock on the test thread: vivid delivers
// in real time, at 1/5 s a frame here.
#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameServerFixture.h"
#include "PatchCameras.h"
#include "capture/CaptureTypes.h"
#include "capture/Convert.h"
#include "capture/Registry.h"
#include "capture/V4l2Device.h"
#include "capture/V4l2Io.h"
#include "capture/V4l2Stream.h"
#include "capture/testing/VividNode.h"
#include "engine/AppController.h"
#include "engine/AppControllerCameraChoice.h"
#include "engine/CaptureDevices.h"
#include "engine/QTKit3CaptureFeature.h"
#include "engine/SGPatchPlugIn.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace {

using capture::testing::kVividPatience;
using controller::CameraChoiceController;
using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;
using foundation::Dictionary;
using foundation::Value;
using foundation::test::runUntil;
using foundation::test::waitUntil;

// vivid's 75% colour bars: eight bands across the picture.
constexpr int kBands = 8;
// How far a band's mean colour in the patch's buffer may lie from the one
// read from the node: two frames of a still pattern, each converted on its
// own, differ only by rounding and the pattern's noise-free edges.
constexpr double kBandTolerance = 20.0;

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// The mean colour of each band, over its middle three quarters across and
// the rows from the middle to seven eighths down, clear of vivid's text at
// the top and of the bands' edges. pixel(x, y) gives a pixel's colour.
template <typename Pixel>
std::array<Rgb, kBands> bandMeans(std::uint32_t width, std::uint32_t height, Pixel pixel) {
    std::array<Rgb, kBands> means{};
    const std::uint32_t band = width / kBands;
    for (int b = 0; b < kBands; ++b) {
        const std::uint32_t x0 = b * band + band / 8, x1 = (b + 1) * band - band / 8;
        double n = 0;
        for (std::uint32_t y = height / 2; y < height * 7 / 8; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                const Rgb c = pixel(x, y);
                means[b].r += c.r;
                means[b].g += c.g;
                means[b].b += c.b;
                ++n;
            }
        }
        means[b].r /= n;
        means[b].g /= n;
        means[b].b /= n;
    }
    return means;
}

// A YUYV pixel as RGB, BT.601 with limited range (what vivid's capture
// produces in its default colour space), written out here so that the
// reference does not go through the converter the patch's frames go through.
Rgb yuyvPixel(const std::uint8_t* bytes, std::uint32_t bytesPerLine, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* pair = bytes + std::size_t(y) * bytesPerLine + (x / 2) * 4;
    const double luma = 1.164 * (double(pair[(x % 2) * 2]) - 16.0);
    const double u = double(pair[1]) - 128.0, v = double(pair[3]) - 128.0;
    auto clamp = [](double c) { return c < 0 ? 0.0 : c > 255 ? 255.0 : c; };
    return {clamp(luma + 1.596 * v), clamp(luma - 0.392 * u - 0.813 * v), clamp(luma + 2.017 * u)};
}

double largestChannelGap(const Rgb& a, const Rgb& b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::string text(const Rgb& c) {
    return "(" + std::to_string(int(c.r)) + "," + std::to_string(int(c.g)) + "," + std::to_string(int(c.b)) + ")";
}

// The settings window as the camera choice drives it: the message panel's
// texts in order.
class PanelWindow : public controller::SettingsWindow {
public:
    void setMessagePanel(const std::string& text, bool popup) override {
        std::lock_guard lock(mMutex);
        mTexts.push_back(text);
        mPopup = popup;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mMutex);
        return mTexts;
    }
    bool popup() const {
        std::lock_guard lock(mMutex);
        return mPopup;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mTexts;
    bool mPopup = false;
};

class SGPatchVividTest : public ::testing::Test {
protected:
    SGPatchVividTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mLog(foundation::Clock::system()),
          mPosts(foundation::NotificationCenter::defaultCenter(), foundation::Clock::system()),
          mCameras(mLoop, "com.example.sgpatch-vivid-test") {
        foundation::RunLoop::setMain(&mLoop);
        QTKit3CaptureFeature::load(QTKit3CaptureFeature::Binding::Current);
    }
    ~SGPatchVividTest() override {
        mChoiceObservations.clear();
        mChoice.reset();
        mPatch.reset();
        foundation::RunLoop::setMain(nullptr);
    }

    void SetUp() override {
        mPath = capture::testing::findVividNode(mIo);
        if (mPath.empty()) GTEST_SKIP() << capture::testing::kNoVividNode;
        auto device = capture::V4l2Device::open(mIo, mPath);
        ASSERT_TRUE(device) << device.message();
        mUniqueID = "v4l2:" + device->busInfo();
        mCard = device->card();
        ASSERT_FALSE(mCard.empty());
        // A size the patch never asks for, at vivid's slow rate (kept for
        // the device's later sizes): a frame at the wanted size can only
        // come from the patch's choice.
        auto slowed = capture::testing::slowVividDown(mIo, mPath, 320, 180);
        ASSERT_TRUE(slowed) << slowed.message();
        capture::Registry::SystemOptions base;
        base.hotplug = false;
        mRegistry = makeCaptureRegistry(mCameras.defaults(), mLoop, mRegistryCenter, base);
        SGPatchPlugIn::setCaptureRegistry(mRegistry.get());
    }

    // One turn of the main loop: what is posted and due now.
    void turn() {
        while (mLoop.runOnce()) {
        }
    }

    // The patch, with its main-thread observers in place.
    SGPatchPlugIn& makePatch() {
        mPatch = std::make_unique<SGPatchPlugIn>();
        turn();
        return *mPatch;
    }

    // Starts the camera as the agent does once a client wants width x
    // height, and waits for the first frame the patch stores.
    void startAndWaitForAFrame(std::int32_t width, std::int32_t height) {
        const Dictionary info{{"device", Value(mUniqueID)}, {"width", Value(width)}, {"height", Value(height)}};
        foundation::NotificationCenter::defaultCenter().post(kStartCameraUpNowNotification, Value(info));
        ASSERT_TRUE(runUntil(mLoop, [&] { return mPatch->currentBuffer() != nullptr; }, kVividPatience))
            << "no frame stored; session " << (mPatch->hasCaptureSession() ? "present" : "absent");
        EXPECT_TRUE(mPatch->isSessionRunning());
    }

    std::vector<std::int64_t> errorsPosted() const {
        std::vector<std::int64_t> codes;
        for (const auto& post : mPosts.all())
            if (post.name == kCaptureErrorNotification) codes.push_back(post.userInfo["Error"].toInteger());
        return codes;
    }

    // The camera choice as the agent controller wires it: the patch's camera
    // list, the patch's start and error notices, and the registry's device
    // notices.
    CameraChoiceController& makeChoice() {
        mCorner.addItem(MenuItem("Camera", AppController::kCameraItemTag));
        mStatus.addItem(MenuItem("Select Camera", AppController::kCameraItemTag));
        CameraChoiceController::Context c;
        c.defaults = &mCameras.defaults();
        c.mainLoop = &mLoop;
        c.cornerMenu = &mCorner;
        c.statusMenu = &mStatus;
        c.window = &mWindow;
        c.cameraList = [](bool refresh) {
            SGPatchPlugIn::DeviceListRef list = SGPatchPlugIn::globalQTCaptureDeviceList(refresh);
            return list ? *list : SGPatchPlugIn::DeviceList{};
        };
        c.currentMode = [] { return 0; };
        c.showError = [this] { return mShowError; };
        c.setShowError = [this](bool on) { mShowError = on; };
        mChoice = std::make_unique<CameraChoiceController>(std::move(c));
        auto& center = foundation::NotificationCenter::defaultCenter();
        mChoiceObservations.push_back(center.addObserver(
            kCaptureErrorNotification, [this](const foundation::Notification& n) { mChoice->qtCaptureError(n); }));
        mChoiceObservations.push_back(center.addObserver(
            kQTKitStartedNotification, [this](const foundation::Notification& n) { mChoice->qtkitStarted(n); }));
        for (const char* name : {capture::kDeviceWasConnectedNotification, capture::kDeviceWasDisconnectedNotification})
            mChoiceObservations.push_back(mRegistryCenter.addObserver(
                name, [this](const foundation::Notification& n) { mChoice->devicesDidChange(n); }));
        return *mChoice;
    }
    static std::vector<std::string> titles(const Menu& menu) {
        std::vector<std::string> out;
        for (const MenuItem& item : menu.items) out.push_back(item.title);
        return out;
    }
    static std::vector<std::string> checked(const Menu& menu) {
        std::vector<std::string> out;
        for (const MenuItem& item : menu.items)
            if (item.state == MenuItemState::On) out.push_back(item.title);
        return out;
    }
    const Menu& cornerCameraMenu() { return *mCorner.itemWithTag(AppController::kCameraItemTag)->submenu; }
    const Menu& statusCameraMenu() { return *mStatus.itemWithTag(AppController::kCameraItemTag)->submenu; }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    frametest::PostRecorder mPosts;
    capture::V4l2Io& mIo = capture::V4l2Io::system();
    foundation::NotificationCenter mRegistryCenter;
    // Outlives the class state's reset (mCameras), which lets go of it.
    std::unique_ptr<capture::Registry> mRegistry;
    agenttest::PatchCameras mCameras;
    std::string mPath;
    std::string mUniqueID;
    std::string mCard;

    Menu mCorner;
    Menu mStatus;
    PanelWindow mWindow;
    bool mShowError = false;  // main thread
    std::unique_ptr<CameraChoiceController> mChoice;
    std::vector<foundation::Observation> mChoiceObservations;
    std::unique_ptr<SGPatchPlugIn> mPatch;
};

TEST_F(SGPatchVividTest, TheCameraListHoldsVividsCameraByItsOwnName) {
    const SGPatchPlugIn::DeviceListRef list = SGPatchPlugIn::globalQTCaptureDeviceList(true);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u) << "one vivid capture node and no test pattern";
    EXPECT_EQ(list->front()->uniqueID(), mUniqueID);
    EXPECT_EQ(list->front()->localizedDisplayName(), mCard) << "the name vivid reports for its node";

    // vivid offers YUYV at 640x480 and 1280x720, so both codes.
    SGPatchPlugIn::setSelectedCamUniqueID(mUniqueID);
    EXPECT_EQ(SGPatchPlugIn::availableFormats(), (std::vector<std::int32_t>{13, 17}));
    EXPECT_FALSE(list->front()->isOpen()) << "working the codes out closes the camera again";
}

TEST_F(SGPatchVividTest, AStartChoosesTheTargetsSizeAmongVividsSizes) {
    struct Row {
        std::int32_t width, height;
    };
    for (const Row row : {Row{640, 480}, Row{1280, 720}}) {
        const std::string size = std::to_string(row.width) + " x " + std::to_string(row.height);
        SCOPED_TRACE(size);
        mPosts.clear();
        mLog.clear();
        makePatch();
        ASSERT_NO_FATAL_FAILURE(startAndWaitForAFrame(row.width, row.height));
        EXPECT_EQ(mLog.count("decided on " + size), 1u) << "chosen from vivid's list, not the VGA fallback";
        const capture::PixelBufferRef frame = mPatch->currentBuffer();
        EXPECT_EQ(frame->width(), std::uint32_t(row.width));
        EXPECT_EQ(frame->height(), std::uint32_t(row.height));
        EXPECT_EQ(frame->pixelFormat(), std::uint32_t(V4L2_PIX_FMT_YUYV)) << "the node's pixel format stays";
        EXPECT_EQ(mPatch->actualWidth(), row.width);
        EXPECT_EQ(mPatch->actualHeight(), row.height);
        const std::shared_ptr<capture::Device> device = mRegistry->deviceWithUniqueID(mUniqueID);
        ASSERT_TRUE(device);
        EXPECT_EQ(mPatch->outputs().outputTDevice, device->deviceID());
        EXPECT_EQ(mPosts.count(kQTKitStartedNotification), 1u);
        EXPECT_EQ(errorsPosted(), std::vector<std::int64_t>{});
        EXPECT_EQ(mLog.count("Fixing"), 0u) << "the first frame has the size asked for";
        mPatch.reset();
        EXPECT_FALSE(device->isOpen()) << "the patch let go of the camera";
    }
}

TEST_F(SGPatchVividTest, TheNewestFrameHoldsTheColourBarsTheNodeShows) {
    constexpr std::uint32_t kWidth = 640, kHeight = 480;
    makePatch();
    ASSERT_NO_FATAL_FAILURE(startAndWaitForAFrame(kWidth, kHeight));
    const capture::PixelBufferRef frame = mPatch->currentBuffer();
    ASSERT_EQ(frame->width(), kWidth);
    ASSERT_EQ(frame->height(), kHeight);
    std::vector<std::uint8_t> bgra(std::size_t(kWidth) * kHeight * 4);
    capture::Converter converter;
    auto converted = frame->convertToBgra(converter, bgra.data(), kWidth * 4);
    ASSERT_TRUE(converted) << converted.message();
    // The node is free for a direct read once the patch has let it go.
    mPatch.reset();

    auto device = capture::V4l2Device::open(mIo, mPath);
    ASSERT_TRUE(device) << device.message();
    auto format = device->setFormat(kWidth, kHeight, V4L2_PIX_FMT_YUYV);
    ASSERT_TRUE(format) << format.message();
    ASSERT_EQ(format->width, kWidth);
    ASSERT_EQ(format->height, kHeight);
    std::mutex mutex;
    std::vector<std::uint8_t> direct;  // guarded by mutex
    bool failed = false;               // guarded by mutex
    {
        capture::V4l2Stream stream(
            *device,
            [&](std::shared_ptr<const capture::V4l2Frame> f) {
                std::lock_guard lock(mutex);
                if (direct.empty() && !(f->flags() & V4L2_BUF_FLAG_ERROR))
                    direct.assign(f->data(), f->data() + f->bytesUsed());
            },
            [&](const capture::V4l2StreamError&) {
                std::lock_guard lock(mutex);
                failed = true;
            });
        auto started = stream.start();
        ASSERT_TRUE(started) << started.message();
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return !direct.empty() || failed;
            },
            kVividPatience));
        stream.stop();
    }
    ASSERT_FALSE(failed);
    ASSERT_GE(direct.size(), std::size_t(format->bytesPerLine) * kHeight);

    const auto reference = bandMeans(kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
        return yuyvPixel(direct.data(), format->bytesPerLine, x, y);
    });
    const auto patch = bandMeans(kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = bgra.data() + (std::size_t(y) * kWidth + x) * 4;
        return Rgb{double(p[2]), double(p[1]), double(p[0])};
    });
    // The reference is vivid's bars, not a flat picture: eight colours, each
    // far from its neighbour, from light grey down to black.
    for (int b = 1; b < kBands; ++b)
        EXPECT_GT(largestChannelGap(reference[b - 1], reference[b]), 50.0)
            << "bands " << b - 1 << " and " << b << " of the direct read: " << text(reference[b - 1]) << " "
            << text(reference[b]);
    EXPECT_GT(reference[0].g, 150.0) << text(reference[0]);
    EXPECT_LT(reference[kBands - 1].g, 40.0) << text(reference[kBands - 1]);
    for (int b = 0; b < kBands; ++b)
        EXPECT_LE(largestChannelGap(patch[b], reference[b]), kBandTolerance)
            << "band " << b << ": the patch's " << text(patch[b]) << ", the node's " << text(reference[b]);
}

// vivid's "Disconnect" while the patch streams: the session's runtime error,
// "LumivoCaptureError" with the device-gone code, the camera choice's panel
// and menus through the camera's going and coming back, and a new start that
// clears the message; the patch, the choice and the registry go cleanly.
TEST_F(SGPatchVividTest, ADisconnectWhileStreamingReachesTheMessagePanelAndTheMenus) {
    makePatch();
    CameraChoiceController& choice = makeChoice();
    choice.refreshDevices();
    ASSERT_EQ(titles(cornerCameraMenu()), std::vector<std::string>{mCard});
    EXPECT_EQ(checked(cornerCameraMenu()), std::vector<std::string>{mCard});
    ASSERT_EQ(choice.selectedVideoDevice(), mUniqueID);
    ASSERT_NO_FATAL_FAILURE(startAndWaitForAFrame(640, 480));
    capture::PixelBufferRef lastFrame = mPatch->currentBuffer();
    EXPECT_FALSE(mShowError);

    const std::shared_ptr<capture::Device> device = mRegistry->deviceWithUniqueID(mUniqueID);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->isOpen());
    auto disconnect = capture::testing::vividControlNamed(device->camera(), "Disconnect");
    ASSERT_TRUE(disconnect) << disconnect.message();
    ASSERT_TRUE(device->camera().setControlValue(*disconnect, 1));

    ASSERT_TRUE(runUntil(mLoop, [&] { return !errorsPosted().empty() && !mPatch->hasCaptureSession(); },
                         kVividPatience))
        << errorsPosted().size() << " capture errors posted";
    EXPECT_EQ(mPosts.count(capture::kSessionRuntimeErrorNotification), 1u);
    EXPECT_EQ(errorsPosted(), std::vector<std::int64_t>{capture::kDeviceGoneError});
    EXPECT_EQ(mLog.countPrefix("QTCaptureSessionRuntimeErrorNotification"), 1u);
    EXPECT_TRUE(mPatch->waiting());
    // Frames go on arriving until the disconnect lands, so the one held is
    // the newest seen, not necessarily the one read above.
    capture::PixelBufferRef held = mPatch->currentBuffer();
    ASSERT_TRUE(held) << "the last picture stays for the hold";
    EXPECT_GE(held->sequence(), lastFrame->sequence());
    EXPECT_EQ(held->width(), 640u);
    EXPECT_EQ(choice.captureError(), capture::kDeviceGoneError);
    // At the error the camera is still listed: the panel names the error.
    const std::string gone = "Lumivo had an error (" + std::to_string(capture::kDeviceGoneError) + ").";
    ASSERT_FALSE(mWindow.texts().empty());
    EXPECT_EQ(mWindow.texts().front(), gone);
    EXPECT_FALSE(mWindow.popup()) << "one camera: no pop-up beside the message";
    EXPECT_TRUE(mShowError);

    // The registry's notice refreshes the choice: no camera now.
    ASSERT_TRUE(runUntil(mLoop, [&] { return choice.videoDevices().empty(); }, kVividPatience));
    EXPECT_EQ(choice.errorMessageText(), "Lumivo could not find a camera.");
    EXPECT_EQ(titles(cornerCameraMenu()), std::vector<std::string>{"No Cameras"});
    EXPECT_EQ(titles(statusCameraMenu()), std::vector<std::string>{"No Cameras"});
    EXPECT_FALSE(cornerCameraMenu().items.front().enabled);
    EXPECT_EQ(choice.selectedVideoDevice(), std::nullopt);
    EXPECT_EQ(mPatch->currentBuffer(), held) << "no session: the held picture does not change";

    // vivid makes the node anew only once nothing holds it, the mappings of
    // its frames included: the patch keeps the last frame for the hold until
    // its next start drops it, as here. Then a refresh (no udev here) lists
    // the camera again, and the choice takes it again.
    ASSERT_FALSE(device->isOpen());
    lastFrame.reset();
    held.reset();
    mPatch->freeBuffers();
    ASSERT_TRUE(waitUntil([&] { return capture::testing::findVividNode(mIo) == mPath; }, kVividPatience))
        << mPath << " did not come back";
    mRegistry->refresh();
    ASSERT_TRUE(runUntil(mLoop, [&] { return choice.videoDevices().size() == 1; }, kVividPatience));
    EXPECT_EQ(titles(cornerCameraMenu()), std::vector<std::string>{mCard});
    EXPECT_EQ(checked(statusCameraMenu()), std::vector<std::string>{mCard});
    EXPECT_EQ(choice.selectedVideoDevice(), mUniqueID);
    EXPECT_EQ(choice.errorMessageText(), gone) << "the error stays until the camera starts";
    EXPECT_TRUE(mShowError);

    // The retry's start finds the camera that came back; its start clears
    // the message.
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mPatch->waiting(); }, kVividPatience)) << "no retry";
    ASSERT_NO_FATAL_FAILURE(startAndWaitForAFrame(640, 480));
    EXPECT_EQ(errorsPosted(), std::vector<std::int64_t>{capture::kDeviceGoneError});
    EXPECT_EQ(choice.captureError(), 0);
    EXPECT_FALSE(mShowError);

    mPatch.reset();
    mChoiceObservations.clear();
    mChoice.reset();
    SGPatchPlugIn::setCaptureRegistry(nullptr);
    mRegistry.reset();
    turn();
}

}  // namespace
