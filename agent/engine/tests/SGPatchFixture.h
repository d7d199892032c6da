// The camera patch on the fake capture backend, for its tests: cameras of
// a fake backend, the patch, and the main loop on a virtual clock on the
// test thread, with the log and the notices recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameServerFixture.h"
#include "PatchCameras.h"
#include "capture/CaptureTypes.h"
#include "capture/testing/FakeCaptureBackend.h"
#include "engine/QTKit3CaptureFeature.h"
#include "engine/SGPatchPlugIn.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace sgpatchtest {

using namespace std::chrono_literals;
using capture::CameraFormat;
using capture::fourCharCode;
using capture::testing::FakeCaptureBackend;
using capture::testing::FakeCaptureCamera;
using capture::testing::FakeCaptureCameraSpec;
using foundation::Dictionary;
using foundation::Value;

constexpr char kCamera[] = "cam-1";

// The array reference takes exactly four characters plus the terminator, so a code of another
// length does not compile.
inline std::uint32_t v4l2(const char (&code)[5]) { return capture::pixelFormatForMediaSubType(fourCharCode(code)); }

inline CameraFormat format(std::uint32_t width, std::uint32_t height, const char (&code)[5] = "YUYV") {
    return CameraFormat{v4l2(code), width, height, {30.0}};
}

// The given formats replace those the fake camera starts with, so a test sees these and no others.
inline FakeCaptureCameraSpec cameraWith(std::vector<CameraFormat> formats, const std::string& uniqueID = kCamera,
                                 const std::string& name = "Fake Camera") {
    FakeCaptureCameraSpec spec = capture::testing::fakeCaptureCamera(uniqueID, name);
    spec.formats = std::move(formats);
    return spec;
}

class SGPatchTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so XDG_CONFIG_HOME already points into the temporary
    // folder when mCameras opens its defaults domain.
    SGPatchTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mLoop(mClock),
          mLog(mClock),
          mPosts(foundation::NotificationCenter::defaultCenter(), mClock),
          mCameras(mLoop, "com.example.sgpatch-test") {
        foundation::RunLoop::setMain(&mLoop);
        QTKit3CaptureFeature::load(QTKit3CaptureFeature::Binding::Current);
    }
    ~SGPatchTest() override {
        // The patch goes first, while the main loop and the cameras it uses still exist. The main
        // loop pointer is cleared next, before mLoop itself is destroyed.
        mPatch.reset();
        foundation::RunLoop::setMain(nullptr);
    }

    void makeCameras(std::vector<FakeCaptureCameraSpec> cameras) { mCameras.makeCameras(std::move(cameras)); }
    // The patch, with its main-thread observers in place.
    SGPatchPlugIn& makePatch(const std::optional<std::string>& device = std::string(kCamera)) {
        // On a second call the new patch is built before the old one is destroyed, and references
        // from the earlier call then dangle.
        mPatch = std::make_unique<SGPatchPlugIn>();
        mPatch->setDeviceUniqueID(device);
        turn();
        return *mPatch;
    }
    // One turn of the main loop: posted work and timers due now.
    void turn() {
        mClock.advance(0ms);
        // Runs until the loop has nothing ready, so work posted by other work is finished too.
        while (mLoop.runOnce()) {
        }
    }
    void advance(foundation::Duration dt) {
        // The clock jumps the whole way before the loop runs: after advance(100ms), a timer due at
        // 30 ms that turn() runs reads 100 ms.
        mClock.advance(dt);
        turn();
    }
    std::shared_ptr<FakeCaptureCamera> camera(const std::string& uniqueID = kCamera) {
        // Needs makeCameras first, since the backend is null until then.
        return mCameras.backend()->camera(uniqueID);
    }
    // Codes come in posting order with repeats kept, and reading does not clear them, so a later
    // call returns the earlier ones again.
    std::vector<std::int64_t> errorsPosted() const {
        std::vector<std::int64_t> codes;
        for (const auto& post : mPosts.all())
            if (post.name == kCaptureErrorNotification) codes.push_back(post.userInfo["Error"].toInteger());
        return codes;
    }
    std::vector<std::int64_t> aspectsPosted() const {
        std::vector<std::int64_t> codes;
        for (const auto& post : mPosts.all())
            if (post.name == kCaptureSizeChangedNotification) codes.push_back(post.userInfo["newAspect"].toInteger());
        return codes;
    }
    void setTargetSize(std::uint32_t width, std::uint32_t height) {
        // Starts from the patch's current inputs so that the others keep their values; needs
        // makePatch first.
        SGPatchPlugIn::Inputs inputs = mPatch->inputs();
        inputs.inputTargetWidth = width;
        inputs.inputTargetHeight = height;
        mPatch->setInputs(inputs, {"inputTargetWidth", "inputTargetHeight"});
    }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    frametest::PostRecorder mPosts;
    // Declared after the loop it refers to and before the patch, so it outlives the patch and goes
    // before the loop.
    agenttest::PatchCameras mCameras;
    std::unique_ptr<SGPatchPlugIn> mPatch;
};

}  // namespace sgpatchtest
