// The whole capture road as the agent builds it, Registry::makeSystem on
// the real system, against the kernel's virtual capture driver (vivid): the
// registry lists its capture node, a session streams it at two sizes
// without sequence gaps, and vivid's fault injection reaches the session as
// one runtime-error notice (a disconnect also as the registry's
// disconnected notice), after which the node comes back. Labelled v4l2:
// they run in the VM of tools/v4l2vm/run, where vivid is loaded with one
// capture node and no udev daemon runs, so hot-plug is off and the registry
// learns of the disconnect from the stream. Elsewhere every test skips.
#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/Registry.h"
#include "capture/Session.h"
#include "capture/V4l2Device.h"
#include "capture/V4l2Io.h"
#include "capture/testing/VividNode.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using foundation::test::runUntil;
using foundation::test::waitUntil;
using testing::kVividPatience;

constexpr std::size_t kFrames = 30;

// What the output's delegate saw, on the stream thread.
class Delegate : public VideoOutputDelegate {
public:
    struct Call {
        std::uint64_t sequence;
        std::uint32_t width, height, pixelFormat;
        ConnectionFormat format;
    };

    void captureOutputDidOutputVideoFrame(VideoOutput&, const PixelBufferRef& frame,
                                          const Connection& connection) override {
        std::lock_guard lock(mMutex);
        mCalls.push_back({frame->sequence(), frame->width(), frame->height(), frame->pixelFormat(), connection.format});
    }
    std::vector<Call> take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mCalls, {});
    }
    std::size_t count() {
        std::lock_guard lock(mMutex);
        return mCalls.size();
    }

private:
    std::mutex mMutex;
    std::vector<Call> mCalls;
};

// The registry's and the sessions' notices, in order.
class Notices {
public:
    struct Seen {
        std::string name;
        const void* object;
        std::string uniqueID;
        std::int64_t code;
        std::string message;
    };
    explicit Notices(foundation::NotificationCenter& center) {
        mObservation = center.addObserver("", [this](const foundation::Notification& n) {
            const std::string* id = n.userInfo["uniqueID"].getString();
            const std::string* message = n.userInfo["ErrorMessage"].getString();
            std::lock_guard lock(mMutex);
            mSeen.push_back({n.name, n.object, id ? *id : "", n.userInfo["ErrorCode"].getInteger().value_or(0),
                             message ? *message : ""});
        });
    }
    std::vector<Seen> take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mSeen, {});
    }
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mMutex);
        std::size_t n = 0;
        for (const auto& s : mSeen) n += s.name == name;
        return n;
    }

private:
    std::mutex mMutex;
    std::vector<Seen> mSeen;
    foundation::Observation mObservation;
};

class VividSystem : public ::testing::Test {
protected:
    void SetUp() override {
        mPath = testing::findVividNode(mIo);
        if (mPath.empty()) GTEST_SKIP() << testing::kNoVividNode;
        auto device = V4l2Device::open(mIo, mPath);
        ASSERT_TRUE(device) << device.message();
        mBusInfo = device->busInfo();
        Registry::SystemOptions options;
        options.hotplug = false;
        mRegistry = Registry::makeSystem(mLoop, mCenter, options);
        mOutput->setDelegate(&mDelegate);
    }
    void TearDown() override {
        mSession.reset();
        for (const auto& device : mOpened) device->close();
    }

    std::shared_ptr<Device> vivid() {
        auto device = mRegistry->deviceWithUniqueID("v4l2:" + mBusInfo);
        EXPECT_TRUE(device) << "v4l2:" << mBusInfo << " is not listed";
        return device;
    }

    // A session of the device, opened here, into mOutput at width x height.
    void assemble(const std::shared_ptr<Device>& device, std::uint32_t width, std::uint32_t height) {
        auto opened = device->open();
        ASSERT_FALSE(opened) << opened->message;
        mOpened.push_back(device);
        mOutput->setPixelBufferAttributes({width, height, true});
        mSession = std::make_unique<Session>(mLoop, mCenter);
        ASSERT_FALSE(mSession->addInput(device));
        ASSERT_FALSE(mSession->addOutput(mOutput));
    }

    V4l2Io& mIo = V4l2Io::system();
    foundation::RunLoop mLoop;
    foundation::NotificationCenter mCenter;
    Notices mNotices{mCenter};
    std::string mPath;
    std::string mBusInfo;
    std::unique_ptr<Registry> mRegistry;
    Delegate mDelegate;
    std::shared_ptr<VideoOutput> mOutput = std::make_shared<VideoOutput>();
    std::unique_ptr<Session> mSession;
    std::vector<std::shared_ptr<Device>> mOpened;  // closed at the end
};

TEST_F(VividSystem, ListsVividsCaptureNode) {
    const auto devices = mRegistry->inputDevices(MediaType::Video);
    ASSERT_EQ(devices.size(), 1u) << "one vivid capture node and no test pattern";
    const auto& device = devices[0];
    EXPECT_TRUE(mBusInfo.starts_with("platform:")) << mBusInfo;
    EXPECT_EQ(device->uniqueID(), "v4l2:" + mBusInfo);
    EXPECT_EQ(device->transport(), kTransportBuiltIn);
    EXPECT_TRUE(device->modelUniqueID().starts_with("v4l2:vivid:")) << device->modelUniqueID();
    EXPECT_FALSE(device->localizedDisplayName().empty());
    EXPECT_NE(device->deviceID(), 0u);
    EXPECT_TRUE(device->isConnected());
    EXPECT_FALSE(device->isOpen());
}

// One session, restarted at the second size.
TEST_F(VividSystem, ASessionStreamsBothSizesWithoutSequenceGaps) {
    auto device = vivid();
    ASSERT_TRUE(device);
    ASSERT_NO_FATAL_FAILURE(assemble(device, 640, 480));
    for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{640, 480}, {1280, 720}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        auto slowed = testing::slowVividDown(mIo, mPath, width, height);
        ASSERT_TRUE(slowed) << slowed.message();
        mOutput->setPixelBufferAttributes({width, height, true});
        mSession->startRunning();
        ASSERT_TRUE(mSession->isRunning());
        const auto connections = mOutput->connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].format.mediaSubType, fourCharCode("YUYV"));
        EXPECT_EQ(connections[0].format.width, std::int32_t(width));
        EXPECT_EQ(connections[0].format.height, std::int32_t(height));
        EXPECT_EQ(connections[0].format.cleanApertureWidth, double(width));
        EXPECT_EQ(connections[0].format.cleanApertureHeight, double(height));

        EXPECT_TRUE(waitUntil([&] { return mDelegate.count() >= kFrames; }, kVividPatience))
            << mDelegate.count() << " frames";
        mSession->stopRunning();
        EXPECT_FALSE(mSession->isRunning());
        EXPECT_TRUE(mOutput->connections().empty());
        const auto calls = mDelegate.take();
        ASSERT_GE(calls.size(), kFrames);
        std::vector<std::uint64_t> sequences;
        for (const auto& call : calls) {
            sequences.push_back(call.sequence);
            EXPECT_EQ(call.width, width);
            EXPECT_EQ(call.height, height);
            EXPECT_EQ(call.pixelFormat, std::uint32_t(V4L2_PIX_FMT_YUYV));
            EXPECT_EQ(call.format.mediaSubType, fourCharCode("YUYV"));
            EXPECT_EQ(call.format.width, std::int32_t(width));
            EXPECT_EQ(call.format.height, std::int32_t(height));
        }
        EXPECT_EQ(testing::sequenceGaps(sequences), std::vector<std::uint64_t>{}) << "sequence numbers after a gap";
    }
    mLoop.runOnce();
    EXPECT_EQ(mNotices.count(kSessionRuntimeErrorNotification), 0u);
}

// vivid's fatal streaming error and its "Disconnect" button, pressed while a
// session streams: one runtime-error notice each, the session stopped. The
// disconnected camera leaves the registry; once its last user lets go,
// vivid brings the node back, and a refresh lists it again under its old
// uniqueID, so the tests after this one find it as the VM loaded it.
TEST_F(VividSystem, FaultInjectionIsOneRuntimeErrorAndADisconnectLeavesTheRegistry) {
    struct Case {
        const char* control;
        bool gone;
    };
    const Case cases[] = {{"Fatal Streaming Error", false}, {"Disconnect", true}};
    auto slowed = testing::slowVividDown(mIo, mPath, 640, 480);
    ASSERT_TRUE(slowed) << slowed.message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        auto device = vivid();
        ASSERT_TRUE(device);
        ASSERT_NO_FATAL_FAILURE(assemble(device, 640, 480));
        auto control = testing::vividControlNamed(device->camera(), c.control);
        ASSERT_TRUE(control) << control.message();
        mSession->startRunning();
        ASSERT_TRUE(mSession->isRunning());
        ASSERT_TRUE(waitUntil([&] { return mDelegate.count() >= 2; }, kVividPatience));
        mNotices.take();

        ASSERT_TRUE(device->camera().setControlValue(*control, 1));
        ASSERT_TRUE(runUntil(mLoop, [&] { return mNotices.count(kSessionRuntimeErrorNotification) > 0; },
                             kVividPatience))
            << "no runtime error after the fault";
        mLoop.runOnce();
        const auto seen = mNotices.take();
        std::vector<Notices::Seen> errors, disconnects, others;
        for (const auto& s : seen) {
            if (s.name == kSessionRuntimeErrorNotification)
                errors.push_back(s);
            else if (s.name == kDeviceWasDisconnectedNotification)
                disconnects.push_back(s);
            else
                others.push_back(s);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].object, mSession.get());
        EXPECT_NE(errors[0].code, 0) << errors[0].message;
        if (c.gone) {
            EXPECT_EQ(errors[0].code, kDeviceGoneError) << errors[0].message;
        }
        EXPECT_EQ(disconnects.size(), c.gone ? 1u : 0u);
        if (c.gone && !disconnects.empty()) {
            EXPECT_EQ(disconnects[0].object, device.get());
            EXPECT_EQ(disconnects[0].uniqueID, "v4l2:" + mBusInfo);
        }
        EXPECT_TRUE(others.empty()) << others.size() << " other notices, the first " << others[0].name;
        EXPECT_FALSE(mSession->isRunning());
        EXPECT_TRUE(mOutput->connections().empty());
        EXPECT_EQ(device->isConnected(), !c.gone);
        EXPECT_EQ(mRegistry->inputDevices(MediaType::Video).size(), c.gone ? 0u : 1u);

        // Stopping returns; the session and the device let go of the node.
        mSession->stopRunning();
        mSession.reset();
        device->close();
        mDelegate.take();
        if (!c.gone) continue;

        auto reopened = device->open();
        ASSERT_TRUE(reopened) << "a device that went stays gone";
        EXPECT_EQ(reopened->code, kDeviceGoneError);
        EXPECT_TRUE(waitUntil([&] { return testing::findVividNode(mIo) == mPath; }, kVividPatience))
            << mPath << " did not come back after its last user closed it";
        mRegistry->refresh();
        const auto back = mNotices.take();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].name, kDeviceWasConnectedNotification);
        EXPECT_EQ(back[0].uniqueID, "v4l2:" + mBusInfo);
        auto again = vivid();
        ASSERT_TRUE(again);
        EXPECT_NE(again, device);
        ASSERT_NO_FATAL_FAILURE(assemble(again, 640, 480));
        mSession->startRunning();
        EXPECT_TRUE(waitUntil([&] { return mDelegate.count() >= 2; }, kVividPatience)) << "it streams again";
        mSession->stopRunning();
    }
}

}  // namespace
}  // namespace capture
