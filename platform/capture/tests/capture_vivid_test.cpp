// The V4L2 backend against the kernel's virtual capture driver (vivid),
// through V4l2Io::system(): listing, streaming at two sizes without gaps,
// controls, and vivid's fault injection ending a stream with one error and
// no crash or hang. Labelled v4l2: they run in the VM of tools/v4l2vm/run,
// where vivid is loaded with one capture node. Elsewhere no vivid node
// exists and every test skips.
#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/Convert.h"
#include "capture/V4l2Backend.h"
#include "capture/V4l2Device.h"
#include "capture/V4l2Io.h"
#include "capture/testing/VividNode.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using foundation::test::runUntil;
using foundation::test::waitUntil;

constexpr auto kPatience = testing::kVividPatience;
constexpr std::size_t kFrames = 30;

// What a stream delivered, from the stream thread. The first frame of each
// format is converted to BGRA there, as a consumer would.
class Collector {
public:
    StreamCallbacks callbacks() {
        return {[this](const PixelBufferRef& frame, const StreamFormat& format) {
                    std::optional<std::string> refused;
                    if (frameCount() == 0) {
                        std::vector<std::uint8_t> bgra(std::size_t(frame->width()) * frame->height() * 4);
                        if (auto converted = frame->convertToBgra(mConverter, bgra.data(), frame->width() * 4);
                            !converted)
                            refused = converted.message();
                    }
                    std::lock_guard lock(mMutex);
                    mSequences.push_back(frame->sequence());
                    mFormats.push_back(format);
                    if (refused) mRefusals.push_back(*refused);
                },
                [this](const CaptureError& error) {
                    std::lock_guard lock(mMutex);
                    mErrors.push_back(error);
                }};
    }
    std::size_t frameCount() const {
        std::lock_guard lock(mMutex);
        return mSequences.size();
    }
    std::vector<std::uint64_t> sequences() const {
        std::lock_guard lock(mMutex);
        return mSequences;
    }
    std::vector<CaptureError> errors() const {
        std::lock_guard lock(mMutex);
        return mErrors;
    }
    std::vector<std::string> refusals() const {
        std::lock_guard lock(mMutex);
        return mRefusals;
    }
    StreamFormat lastFormat() const {
        std::lock_guard lock(mMutex);
        return mFormats.empty() ? StreamFormat{} : mFormats.back();
    }

private:
    Converter mConverter;  // stream thread only
    mutable std::mutex mMutex;
    std::vector<std::uint64_t> mSequences;
    std::vector<StreamFormat> mFormats;
    std::vector<std::string> mRefusals;
    std::vector<CaptureError> mErrors;
};

class VividBackend : public ::testing::Test {
protected:
    void SetUp() override {
        mPath = testing::findVividNode(mIo);
        if (mPath.empty()) {
            GTEST_SKIP() << testing::kNoVividNode;
        }
        mBackend = makeV4l2Backend(mIo, mLoop);
        mBackend->setChangeHandler([this] { ++mChanges; });
        auto cameras = mBackend->cameras();
        ASSERT_EQ(cameras.size(), 1u) << "one vivid capture node";
        mCamera = cameras[0];
    }
    void TearDown() override {
        if (mCamera) mCamera->close();
    }

    // The format and the slow frame interval the stream will run at.
    void slowDown(std::uint32_t width, std::uint32_t height) {
        auto slowed = testing::slowVividDown(mIo, mPath, width, height);
        ASSERT_TRUE(slowed) << slowed.message();
    }

    // A control of the camera by name; a failure naming all of them when it
    // has none of that name.
    std::uint32_t controlNamed(const std::string& part) {
        auto id = testing::vividControlNamed(*mCamera, part);
        if (!id) {
            ADD_FAILURE() << id.message();
            return 0;
        }
        return *id;
    }

    static std::vector<std::uint64_t> gapsIn(const std::vector<std::uint64_t>& sequences) {
        return testing::sequenceGaps(sequences);
    }

    V4l2Io& mIo = V4l2Io::system();
    foundation::RunLoop mLoop;
    std::string mPath;
    std::unique_ptr<Backend> mBackend;
    std::shared_ptr<BackendCamera> mCamera;
    int mChanges = 0;
};

TEST_F(VividBackend, ListsVividsCaptureNodeWithItsFormats) {
    const CameraDescription d = mCamera->description();
    EXPECT_TRUE(d.uniqueID.starts_with("v4l2:platform:vivid")) << d.uniqueID;
    EXPECT_TRUE(d.modelID.starts_with("v4l2:vivid:")) << d.modelID;
    EXPECT_EQ(d.transport, kTransportBuiltIn);
    EXPECT_FALSE(d.localizedName.empty());

    auto formats = mCamera->formats();
    ASSERT_TRUE(formats) << formats.message();
    const CameraFormat* yuyv = nullptr;
    for (const auto& f : *formats)
        if (f.pixelFormat == V4L2_PIX_FMT_YUYV && f.width == 640 && f.height == 480) yuyv = &f;
    ASSERT_TRUE(yuyv) << formats->size() << " formats, no YUYV 640x480";
    EXPECT_FALSE(yuyv->frameRates.empty());
    EXPECT_FALSE(mCamera->isOpen());
}

TEST_F(VividBackend, StreamsBothSizesWithoutSequenceGaps) {
    const StreamRequest requests[] = {{640, 480}, {1280, 720}};
    for (const auto& request : requests) {
        SCOPED_TRACE(std::to_string(request.width) + "x" + std::to_string(request.height));
        ASSERT_NO_FATAL_FAILURE(slowDown(request.width, request.height));
        ASSERT_TRUE(mCamera->open());
        Collector collector;
        auto started = mCamera->startStream(request, collector.callbacks());
        ASSERT_TRUE(started) << started.message();
        EXPECT_EQ(started->format.width, request.width);
        EXPECT_EQ(started->format.height, request.height);
        if (request.width == 640) {
            EXPECT_EQ(started->format.pixelFormat, std::uint32_t(V4L2_PIX_FMT_YUYV));
        }

        EXPECT_TRUE(waitUntil([&] { return collector.frameCount() >= kFrames; }, kPatience))
            << collector.frameCount() << " frames";
        mCamera->stopStream();
        EXPECT_FALSE(mCamera->isStreaming());
        EXPECT_EQ(gapsIn(collector.sequences()), std::vector<std::uint64_t>{}) << "sequence numbers after a gap";
        EXPECT_EQ(collector.refusals(), std::vector<std::string>{});
        EXPECT_EQ(collector.lastFormat().format.width, request.width);
        EXPECT_TRUE(collector.errors().empty());
        mCamera->close();
    }
}

TEST_F(VividBackend, ControlsAreSetAndReadBack) {
    ASSERT_TRUE(mCamera->open());
    auto controls = mCamera->controls();
    ASSERT_TRUE(controls) << controls.message();
    // Gain is the camera's own while automatic gain is on.
    if (auto autogain = mCamera->setControlValue(V4L2_CID_AUTOGAIN, 0); !autogain)
        ADD_FAILURE() << autogain.message();
    for (std::uint32_t id : {V4L2_CID_BRIGHTNESS, V4L2_CID_CONTRAST, V4L2_CID_SATURATION, V4L2_CID_GAIN}) {
        const V4l2Control* control = nullptr;
        for (const auto& c : *controls)
            if (c.id == id) control = &c;
        ASSERT_TRUE(control) << "no control " << id;
        const std::int32_t value = control->defaultValue == control->maximum ? control->minimum : control->maximum;
        ASSERT_TRUE(mCamera->setControlValue(id, value)) << control->name;
        auto read = mCamera->controlValue(id);
        ASSERT_TRUE(read) << read.message();
        EXPECT_EQ(*read, value) << control->name;
        EXPECT_TRUE(mCamera->setControlValue(id, control->defaultValue));
    }
}

// vivid's buffer faults: one buffer marked as damaged is dropped and the
// stream goes on; a fatal streaming error ends it with one error.
TEST_F(VividBackend, BufferErrorsDropTheFrameOrEndTheStreamOnce) {
    ASSERT_TRUE(mCamera->open());
    const std::uint32_t damage = controlNamed("BUF_FLAG_ERROR");
    const std::uint32_t fatal = controlNamed("Fatal Streaming Error");
    ASSERT_TRUE(damage && fatal);

    foundation::test::SystemLogCapture log;
    Collector collector;
    ASSERT_TRUE(mCamera->startStream({640, 480}, collector.callbacks()));
    ASSERT_TRUE(waitUntil([&] { return collector.frameCount() >= 2; }, kPatience));
    ASSERT_TRUE(mCamera->setControlValue(damage, 1));
    EXPECT_TRUE(waitUntil([&] { return log.contains("damaged"); }, kPatience)) << "no frame was dropped";
    const std::size_t before = collector.frameCount();
    EXPECT_TRUE(waitUntil([&] { return collector.frameCount() >= before + 2; }, kPatience))
        << "the stream did not go on after a damaged frame";
    EXPECT_TRUE(collector.errors().empty());

    ASSERT_TRUE(mCamera->setControlValue(fatal, 1));
    ASSERT_TRUE(waitUntil([&] { return !collector.errors().empty(); }, kPatience)) << "no error after the fault";
    EXPECT_FALSE(mCamera->isStreaming());
    mCamera->stopStream();
    const auto errors = collector.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, EIO) << errors[0].message;
    mLoop.runOnce();
    EXPECT_EQ(mChanges, 0) << "the camera is still there";

    // Stopped, the camera streams again.
    Collector again;
    ASSERT_TRUE(mCamera->startStream({640, 480}, again.callbacks()));
    EXPECT_TRUE(waitUntil([&] { return again.frameCount() >= 2; }, kPatience));
    mCamera->stopStream();
    EXPECT_TRUE(again.errors().empty());
}

// vivid's "Disconnect" pulls the device away as an unplugged camera: the
// stream ends with one device-gone error and the backend lists again. Once
// the last user has let go, vivid brings the node back, so the tests after
// this one find it as the VM loaded it.
TEST_F(VividBackend, DisconnectWhileStreamingEndsTheStreamAsGone) {
    ASSERT_TRUE(mCamera->open());
    const std::uint32_t disconnect = controlNamed("Disconnect");
    ASSERT_TRUE(disconnect);
    const std::string uniqueID = mCamera->description().uniqueID;

    Collector collector;
    ASSERT_TRUE(mCamera->startStream({640, 480}, collector.callbacks()));
    ASSERT_TRUE(waitUntil([&] { return collector.frameCount() >= 2; }, kPatience));
    ASSERT_TRUE(mCamera->setControlValue(disconnect, 1));

    ASSERT_TRUE(waitUntil([&] { return !collector.errors().empty(); }, kPatience)) << "no error after Disconnect";
    EXPECT_TRUE(runUntil(mLoop, [&] { return mChanges > 0; }, kPatience)) << "the backend was not told";
    EXPECT_FALSE(mCamera->isStreaming());
    mCamera->stopStream();
    const auto errors = collector.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, kDeviceGoneError) << errors[0].message;

    mCamera->close();
    EXPECT_TRUE(waitUntil([&] { return testing::findVividNode(mIo) == mPath; }, kPatience))
        << mPath << " did not come back after its last user closed it";
    auto cameras = mBackend->cameras();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->description().uniqueID, uniqueID);
    EXPECT_TRUE(cameras[0]->open()) << "the camera opens again once back";
}

}  // namespace
}  // namespace capture
