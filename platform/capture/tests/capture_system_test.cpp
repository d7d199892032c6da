// The whole capture road as the agent builds it, Registry::makeSystem,
// over the scripted fake driver and a fixture /dev and /sys: the cameras
// listed with their identities (the test pattern after them when asked
// for), a session delivering frames over the driver's own buffers at the
// size its output asks for, a busy camera and an unplug as runtime-error
// notices, the unplugged camera leaving the registry and coming back under
// its old uniqueID.
#include "capture/Registry.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/Convert.h"
#include "capture/Session.h"
#include "capture/TestPatternBackend.h"
#include "capture/testing/FakeV4l2Driver.h"
#include "capture/testing/JpegEncode.h"
#include "capture/testing/UsbSysfsFixture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using foundation::test::runUntil;
using foundation::test::waitUntil;
using testing::FakeV4l2Driver;
using testing::FakeV4l2Node;
using testing::fakeV4l2Camera;

// The USB camera of the fixture: a known vendor and product on port 2 of bus 1.
constexpr char kUsbUniqueID[] = "0x01200000046d0825";

// Every notice of the registry and of sessions, in the order they came.
class Notices {
public:
    struct Seen {
        std::string name;
        const void* object;
        std::string uniqueID;  // registry notices
        std::int64_t code;     // runtime errors
        std::thread::id thread;
    };

    explicit Notices(foundation::NotificationCenter& center) {
        mObservation = center.addObserver("", [this](const foundation::Notification& n) {
            const std::string* id = n.userInfo["uniqueID"].getString();
            std::lock_guard lock(mMutex);
            mSeen.push_back({n.name, n.object, id ? *id : "", n.userInfo["ErrorCode"].getInteger().value_or(0),
                             std::this_thread::get_id()});
        });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mMutex);
        std::size_t n = 0;
        for (const auto& s : mSeen) n += s.name == name;
        return n;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
    }

private:
    std::mutex mMutex;
    std::vector<Seen> mSeen;
    foundation::Observation mObservation;
};

// What the output's delegate saw, on the stream thread. It keeps the frames
// it is told to keep, and converts each to BGRA when told to, as the
// camera patch does.
class Delegate : public VideoOutputDelegate {
public:
    struct Call {
        std::thread::id thread;
        PixelBufferRef frame;  // kept ones only
        std::uint32_t width, height, pixelFormat;
        std::size_t bytes;
        std::uint8_t firstByte;
        std::uint64_t sequence;
        ConnectionFormat format;
        std::optional<std::string> refusal;  // when converting: why it was refused
        std::vector<std::uint8_t> centre;    // when converting: the BGRA pixel in the middle
    };

    bool convert = false;  // set before the session starts

    void captureOutputDidOutputVideoFrame(VideoOutput&, const PixelBufferRef& frame,
                                          const Connection& connection) override {
        Call call{std::this_thread::get_id(), nullptr, frame->width(), frame->height(), frame->pixelFormat(),
                  frame->bytes().size(), frame->bytes().empty() ? std::uint8_t(0) : frame->bytes()[0],
                  frame->sequence(), connection.format, std::nullopt, {}};
        if (convert) {
            std::vector<std::uint8_t> bgra(std::size_t(frame->width()) * frame->height() * 4);
            if (auto converted = frame->convertToBgra(mConverter, bgra.data(), frame->width() * 4); !converted) {
                call.refusal = converted.message();
            } else {
                const std::size_t at = (std::size_t(frame->height() / 2) * frame->width() + frame->width() / 2) * 4;
                call.centre.assign(bgra.begin() + at, bgra.begin() + at + 4);
            }
        }
        std::lock_guard lock(mMutex);
        if (mKeep > 0) {
            --mKeep;
            call.frame = frame;
        }
        mCalls.push_back(std::move(call));
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    std::size_t count() {
        std::lock_guard lock(mMutex);
        return mCalls.size();
    }
    void setKeep(std::size_t frames) {
        std::lock_guard lock(mMutex);
        mKeep = frames;
    }
    void dropFrames() {
        std::lock_guard lock(mMutex);
        for (auto& call : mCalls) call.frame.reset();
    }

private:
    Converter mConverter;  // stream thread only
    std::mutex mMutex;
    std::size_t mKeep = 0;  // guarded by mMutex: frames still to keep
    std::vector<Call> mCalls;
};

class CaptureSystemTest : public ::testing::Test {
protected:
    std::string node(int number) const { return mRoot.path() + "/dev/video" + std::to_string(number); }

    // A node the driver answers for, and its file in the fixture /dev.
    void plug(FakeV4l2Node config) { testing::plugWithNodeFile(mDriver, std::move(config)); }
    // The USB camera at video0, with its sysfs.
    FakeV4l2Node usbCamera() {
        testing::makeUsbCameraSysfs(mRoot.path(), "1-2", "1", "2", "046d", "0825", "video0");
        FakeV4l2Node config = fakeV4l2Camera(node(0));
        config.busInfo = "usb-0000:00:14.0-2";
        return config;
    }

    void makeRegistry(bool testPattern = false) {
        Registry::SystemOptions options;
        options.io = &mDriver;
        options.rootPrefix = mRoot.path();
        options.hotplug = false;
        options.testPatternCamera = testPattern;
        mRegistry = Registry::makeSystem(mLoop, mCenter, options);
    }

    std::shared_ptr<Device> only() {
        auto devices = mRegistry->inputDevices(MediaType::Video);
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : devices.front();
    }

    // A session of the device, opened here, into mOutput at width x height.
    std::unique_ptr<Session> sessionOf(const std::shared_ptr<Device>& device, std::uint32_t width,
                                       std::uint32_t height) {
        EXPECT_FALSE(device->open());
        mOutput->setDelegate(&mDelegate);
        mOutput->setPixelBufferAttributes({width, height, true});
        auto session = std::make_unique<Session>(mLoop, mCenter);
        EXPECT_FALSE(session->addInput(device));
        EXPECT_FALSE(session->addOutput(mOutput));
        return session;
    }

    // Declared first, gone last: the cameras use the driver to the end.
    FakeV4l2Driver mDriver;
    foundation::test::TempDir mRoot;
    foundation::RunLoop mLoop;
    foundation::NotificationCenter mCenter;
    Notices mNotices{mCenter};
    Delegate mDelegate;
    std::shared_ptr<VideoOutput> mOutput = std::make_shared<VideoOutput>();
    std::unique_ptr<Registry> mRegistry;
};

TEST_F(CaptureSystemTest, ListsTheCaptureNodesWithTheirIdentitiesThenTheTestPatternWhenAsked) {
    plug(usbCamera());
    // The camera's metadata node, as uvcvideo makes one beside each capture
    // node; a bus of its own so that only its capabilities can leave it out.
    FakeV4l2Node metadata = fakeV4l2Camera(node(1));
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    metadata.busInfo = "platform:metadata";
    plug(metadata);
    FakeV4l2Node builtIn = fakeV4l2Camera(node(2));
    builtIn.driver = "vivid";
    builtIn.card = "Test Card";
    builtIn.busInfo = "platform:vivid-000";
    plug(builtIn);

    struct Listed {
        std::string uniqueID, name, model;
        std::uint32_t transport;
    };
    const std::vector<Listed> cameras = {
        {kUsbUniqueID, "Fake Camera", "VendorID_1133 ProductID_2085", kTransportUsb},
        {"v4l2:platform:vivid-000", "Test Card", "v4l2:vivid:Test Card", kTransportBuiltIn},
    };
    for (bool testPattern : {false, true}) {
        SCOPED_TRACE(testPattern ? "with the test pattern" : "without the test pattern");
        makeRegistry(testPattern);
        std::vector<Listed> expected = cameras;
        if (testPattern) expected.push_back({kTestPatternUniqueID, kTestPatternName, kTestPatternModelID, kTransportBuiltIn});
        const auto devices = mRegistry->inputDevices(MediaType::Video);
        std::vector<Listed> listed;
        for (const auto& device : devices) {
            listed.push_back(
                {device->uniqueID(), device->localizedDisplayName(), device->modelUniqueID(), device->transport()});
            EXPECT_NE(device->deviceID(), 0u) << device->uniqueID();
            EXPECT_TRUE(device->isConnected());
            EXPECT_FALSE(device->isOpen());
            EXPECT_EQ(mRegistry->deviceWithUniqueID(device->uniqueID()), device);
        }
        EXPECT_EQ(listed.size(), expected.size());
        for (std::size_t i = 0; i < std::min(listed.size(), expected.size()); ++i) {
            EXPECT_EQ(listed[i].uniqueID, expected[i].uniqueID) << i;
            EXPECT_EQ(listed[i].name, expected[i].name) << i;
            EXPECT_EQ(listed[i].model, expected[i].model) << i;
            EXPECT_EQ(listed[i].transport, expected[i].transport) << i;
        }
        EXPECT_EQ(mDriver.openFds(), 0u) << "listing leaves no node open";
        mRegistry.reset();
    }
}

TEST_F(CaptureSystemTest, ASessionDeliversTheDriversBuffersToTheDelegate) {
    plug(usbCamera());
    makeRegistry();
    auto device = only();
    ASSERT_TRUE(device);
    auto session = sessionOf(device, 640, 480);
    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    auto connections = mOutput->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].format.mediaSubType, fourCharCode("YUYV"));
    EXPECT_EQ(connections[0].format.width, 640);
    EXPECT_EQ(connections[0].format.height, 480);
    EXPECT_EQ(connections[0].format.cleanApertureWidth, 640);
    EXPECT_EQ(connections[0].format.cleanApertureHeight, 480);
    ASSERT_EQ(mDriver.queuedBuffers(node(0)), 4u);

    // Two frames held, two let go at once.
    mDelegate.setKeep(2);
    mDriver.queueFrames(node(0), 4);
    ASSERT_TRUE(waitUntil([&] { return mDelegate.count() == 4; }));
    // The held frames keep their buffers; the others went back to the driver.
    EXPECT_TRUE(waitUntil([&] { return mDriver.queuedBuffers(node(0)) == 2; })) << mDriver.queuedBuffers(node(0));
    {
        // A copy that holds the kept frames too, until the end of the block.
        const auto calls = mDelegate.calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(calls[i].thread, std::this_thread::get_id());
            EXPECT_EQ(calls[i].width, 640u);
            EXPECT_EQ(calls[i].height, 480u);
            EXPECT_EQ(calls[i].pixelFormat, std::uint32_t(V4L2_PIX_FMT_YUYV));
            EXPECT_EQ(calls[i].bytes, 640u * 480 * 2);
            EXPECT_EQ(calls[i].sequence, i);
            // The driver's pattern: every byte the sequence's low byte.
            EXPECT_EQ(calls[i].firstByte, std::uint8_t(i));
            EXPECT_EQ(calls[i].format.mediaSubType, fourCharCode("YUYV"));
            EXPECT_EQ(calls[i].format.cleanApertureWidth, 640);
        }
        // Held frames lie over buffers the driver has not filled again since.
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(calls[i].frame);
            const auto bytes = calls[i].frame->bytes();
            EXPECT_EQ(bytes.front(), std::uint8_t(i));
            EXPECT_EQ(bytes.back(), std::uint8_t(i));
        }
    }

    mDelegate.dropFrames();
    EXPECT_EQ(mDriver.queuedBuffers(node(0)), 4u) << "the last release re-queues the buffer";
    mDriver.queueFrames(node(0), 1);
    EXPECT_TRUE(waitUntil([&] { return mDelegate.count() == 5; })) << "the stream goes on";
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(mOutput->connections().empty());
    device->close();
    EXPECT_EQ(mDriver.liveMappings(), 0u);
    EXPECT_EQ(mDriver.openFds(), 0u);
}

// The fake camera offers 1280x720 only as MJPG. A frame that holds a real
// JPEG converts; one cut short is refused with a text saying so.
TEST_F(CaptureSystemTest, AHighDefinitionSessionStreamsMjpegThatConvertsToBgra) {
    std::vector<std::uint8_t> picture(std::size_t(1280) * 720 * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = 200;      // B
        picture[i + 1] = 100;  // G
        picture[i + 2] = 40;   // R
        picture[i + 3] = 255;
    }
    const std::vector<std::uint8_t> jpeg = testing::encodeJpeg(picture, 1280, 720, TJSAMP_422);
    mDriver.setPattern([&jpeg](std::span<std::uint8_t> bytes, std::uint32_t) {
        std::fill(bytes.begin(), bytes.end(), 0);
        std::copy_n(jpeg.begin(), std::min(jpeg.size(), bytes.size()), bytes.begin());
    });
    plug(usbCamera());
    makeRegistry();
    auto device = only();
    ASSERT_TRUE(device);
    mDelegate.convert = true;
    auto session = sessionOf(device, 1280, 720);
    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    const auto connections = mOutput->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].format.mediaSubType, fourCharCode("MJPG"));
    EXPECT_EQ(connections[0].format.width, 1280);
    EXPECT_EQ(connections[0].format.height, 720);
    EXPECT_EQ(connections[0].format.cleanApertureWidth, 1280);
    EXPECT_EQ(connections[0].format.cleanApertureHeight, 720);

    struct Case {
        const char* what;
        std::size_t bytesUsed;
        bool converts;
    };
    const Case cases[] = {{"a whole JPEG", jpeg.size(), true}, {"half a JPEG", jpeg.size() / 2, false}};
    std::size_t frames = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeV4l2Faults faults;
        faults.shortBytesUsed = std::uint32_t(c.bytesUsed);
        mDriver.setFaults(node(0), faults);
        mDriver.queueFrames(node(0), 1);
        ASSERT_TRUE(waitUntil([&] { return mDelegate.count() == frames + 1; }));
        const auto call = mDelegate.calls()[frames++];
        EXPECT_EQ(call.pixelFormat, std::uint32_t(V4L2_PIX_FMT_MJPEG));
        EXPECT_EQ(call.width, 1280u);
        EXPECT_EQ(call.height, 720u);
        EXPECT_EQ(call.bytes, c.bytesUsed);
        EXPECT_EQ(call.format.mediaSubType, fourCharCode("MJPG"));
        if (c.converts) {
            ASSERT_FALSE(call.refusal) << *call.refusal;
            ASSERT_EQ(call.centre.size(), 4u);
            const int want[] = {200, 100, 40, 255};
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(call.centre[i], want[i], 4) << "channel " << i;
        } else {
            ASSERT_TRUE(call.refusal);
            EXPECT_NE(call.refusal->find("corrupt MJPEG frame"), std::string::npos) << *call.refusal;
        }
    }
    EXPECT_TRUE(session->isRunning()) << "a refused frame does not end the stream";
    session->stopRunning();
}

TEST_F(CaptureSystemTest, ABusyCameraIsOneRuntimeError1301) {
    struct Case {
        const char* what;
        testing::FakeV4l2Faults faults;
    };
    testing::FakeV4l2Faults atReqbufs;
    atReqbufs.reqbufsErrno = EBUSY;
    testing::FakeV4l2Faults atStreamon;
    atStreamon.streamonErrno = EBUSY;
    const Case cases[] = {{"REQBUFS", atReqbufs}, {"STREAMON", atStreamon}};
    plug(usbCamera());
    makeRegistry();
    auto device = only();
    ASSERT_TRUE(device);
    auto session = sessionOf(device, 640, 480);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mNotices.clear();
        mDriver.setFaults(node(0), c.faults);
        session->startRunning();
        EXPECT_FALSE(session->isRunning());
        EXPECT_TRUE(mOutput->connections().empty());
        ASSERT_TRUE(runUntil(mLoop, [&] { return mNotices.count(kSessionRuntimeErrorNotification) > 0; }));
        // Whatever else is pending on the loop comes out too.
        mLoop.runOnce();
        const auto seen = mNotices.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].name, kSessionRuntimeErrorNotification);
        EXPECT_EQ(seen[0].object, session.get());
        EXPECT_EQ(seen[0].code, kDeviceBusyError);
        EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
        EXPECT_TRUE(mRegistry->deviceWithUniqueID(kUsbUniqueID)) << "a busy camera stays listed";

        // Once the other program lets go, the session starts.
        mDriver.setFaults(node(0), {});
        session->startRunning();
        EXPECT_TRUE(session->isRunning());
        const std::size_t before = mDelegate.count();
        mDriver.queueFrames(node(0), 1);
        EXPECT_TRUE(waitUntil([&] { return mDelegate.count() == before + 1; }));
        session->stopRunning();
    }
}

// Unplugged while streaming: one runtime error, the registry told through
// the backend (hot-plug being off here), the old device gone for good; the
// camera plugged back into the same port is a new device with the old id.
TEST_F(CaptureSystemTest, AnUnpluggedCameraLeavesTheRegistryAndComesBackUnderItsId) {
    plug(usbCamera());
    makeRegistry();
    auto device = only();
    ASSERT_TRUE(device);
    const std::uint32_t oldDeviceID = device->deviceID();
    auto session = sessionOf(device, 640, 480);
    session->startRunning();
    mDriver.queueFrames(node(0), 1);
    ASSERT_TRUE(waitUntil([&] { return mDelegate.count() == 1; }));
    mNotices.clear();

    mDriver.unplug(node(0));
    ASSERT_TRUE(runUntil(mLoop, [&] { return mNotices.count(kSessionRuntimeErrorNotification) > 0; }));
    mLoop.runOnce();
    const auto seen = mNotices.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The listing changed before the session's error went out: a camera
    // patch that looks the device up on the notice finds it gone.
    EXPECT_EQ(seen[0].name, kDeviceWasDisconnectedNotification);
    EXPECT_EQ(seen[0].object, device.get());
    EXPECT_EQ(seen[0].uniqueID, kUsbUniqueID);
    EXPECT_EQ(seen[1].name, kSessionRuntimeErrorNotification);
    EXPECT_EQ(seen[1].object, session.get());
    EXPECT_EQ(seen[1].code, kDeviceGoneError);

    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(mOutput->connections().empty());
    EXPECT_TRUE(mRegistry->inputDevices(MediaType::Video).empty());
    EXPECT_FALSE(mRegistry->deviceWithUniqueID(kUsbUniqueID));
    EXPECT_FALSE(device->isConnected());
    session->stopRunning();
    session.reset();
    device->close();
    auto reopened = device->open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->code, kDeviceGoneError);
    EXPECT_EQ(mDriver.openFds(), 0u);

    // Back into the same port, as the same node.
    mNotices.clear();
    plug(usbCamera());
    mRegistry->refresh();
    const auto back = mNotices.seen();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, kDeviceWasConnectedNotification);
    EXPECT_EQ(back[0].uniqueID, kUsbUniqueID);
    auto again = only();
    ASSERT_TRUE(again);
    EXPECT_EQ(back[0].object, again.get());
    EXPECT_NE(again, device);
    EXPECT_NE(again->deviceID(), oldDeviceID);
    EXPECT_EQ(again->uniqueID(), kUsbUniqueID);
    EXPECT_TRUE(again->isConnected());
    EXPECT_FALSE(device->isConnected()) << "the old device stays gone";

    // And it streams.
    auto next = sessionOf(again, 640, 480);
    next->startRunning();
    ASSERT_TRUE(next->isRunning());
    mDriver.queueFrames(node(0), 1);
    EXPECT_TRUE(waitUntil([&] { return mDelegate.count() == 2; }));
    next->stopRunning();
    again->close();
}

}  // namespace
}  // namespace capture
