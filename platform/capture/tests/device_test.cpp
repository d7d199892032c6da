// capture::Device over a backend camera: its identity, open with the code of
// a failure, and a camera that went away.
#include "capture/Device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "capture/testing/FakeCaptureBackend.h"

namespace capture {
namespace {

using testing::FakeCaptureCamera;
using testing::fakeCaptureCamera;

// The camera is built from a spec and shared with the Device, and each getter is then compared
// with what the spec was given. Media type and suspension are changed first, so that the checks on
// them depend on this spec's own values.
TEST(Device, AnswersItsCamerasIdentity) {
    auto spec = fakeCaptureCamera("0x14100000046d0825", "Desk Camera");
    spec.description.mediaType = MediaType::Muxed;
    spec.description.suspended = true;
    Device device(std::make_shared<FakeCaptureCamera>(spec));
    EXPECT_EQ(device.uniqueID(), "0x14100000046d0825");
    EXPECT_EQ(device.localizedDisplayName(), "Desk Camera");
    // The expected model id holds the last eight hex digits of the unique id, read as two decimal
    // numbers: 0x046d is 1133 and 0x0825 is 2085.
    EXPECT_EQ(device.modelUniqueID(), "VendorID_1133 ProductID_2085");
    EXPECT_EQ(device.transport(), kTransportUsb);
    EXPECT_EQ(device.mediaType(), MediaType::Muxed);
    EXPECT_TRUE(device.isSuspended());
    EXPECT_TRUE(device.isConnected());
}

TEST(Device, GetsAnObjectIdOfItsOwn) {
    std::set<std::uint32_t> ids;
    // Each Device is destroyed at the end of its turn, so an id taken from the object's address or
    // from the devices still alive could repeat. The set keeps only distinct ids, so three turns
    // must leave three entries.
    for (int i = 0; i < 3; ++i) {
        Device device(std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("cam")));
        EXPECT_NE(device.deviceID(), 0u);
        ids.insert(device.deviceID());
    }
    EXPECT_EQ(ids.size(), 3u) << "ids are never reused";
}

TEST(Device, UpdatesItsDescriptionAndSaysWhetherItChanged) {
    auto spec = fakeCaptureCamera("cam", "Before");
    Device device(std::make_shared<FakeCaptureCamera>(spec));
    // An equal description has to answer false, so a caller can tell a real change from a repeated
    // report.
    EXPECT_FALSE(device.updateDescription(spec.description));
    auto renamed = spec.description;
    renamed.localizedName = "After";
    EXPECT_TRUE(device.updateDescription(renamed));
    EXPECT_EQ(device.localizedDisplayName(), "After");
    // Starting from the renamed copy leaves the suspended flag as the only difference, which shows
    // that a change of the flag alone counts.
    auto suspended = renamed;
    suspended.suspended = true;
    EXPECT_TRUE(device.updateDescription(suspended));
    EXPECT_TRUE(device.isSuspended());
}

TEST(Device, OpenAnswersTheCodeOfAFailure) {
    struct Case {
        const char* what;
        std::optional<CaptureError> cameraSays;
        // An empty value means that the open succeeds. It is kept apart from cameraSays because
        // the two differ in the last row, where code 0 goes in and EIO comes out.
        std::optional<int> expectedCode;
    };
    const Case cases[] = {
        {"opens", std::nullopt, std::nullopt},
        {"an errno", CaptureError{EACCES, "cannot open /dev/video0: Permission denied"}, EACCES},
        {"held by another program", CaptureError{kDeviceBusyError, "busy"}, kDeviceBusyError},
        {"a backend that knows no code", CaptureError{0, "it did not open"}, EIO},
    };
    for (const auto& c : cases) {
        auto spec = fakeCaptureCamera("cam");
        spec.openError = c.cameraSays;
        Device device(std::make_shared<FakeCaptureCamera>(spec));
        auto error = device.open();
        // Stops the test on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(error.has_value(), c.expectedCode.has_value()) << c.what;
        EXPECT_EQ(device.isOpen(), !c.expectedCode) << c.what;
        // The row that opens has no cameraSays either, so there is no code or message to compare.
        if (!error) continue;
        EXPECT_EQ(error->code, *c.expectedCode) << c.what;
        // The message passes through unchanged even where the code is replaced.
        EXPECT_EQ(error->message, c.cameraSays->message) << c.what;
    }
}

TEST(Device, ADisconnectedDeviceFailsToOpenAsGone) {
    auto camera = std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("cam", "Desk Camera"));
    Device device(camera);
    // The fake itself has no open error set, so the failure below comes from the Device's own
    // disconnected state.
    device.markDisconnected();
    EXPECT_FALSE(device.isConnected());
    auto error = device.open();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kDeviceGoneError);
    EXPECT_NE(error->message.find("Desk Camera"), std::string::npos) << error->message;
    EXPECT_TRUE(camera->calls().empty()) << "the camera is not asked";
    EXPECT_FALSE(device.isOpen());
}

TEST(Device, ClosesItsCamera) {
    auto camera = std::make_shared<FakeCaptureCamera>(fakeCaptureCamera("cam"));
    Device device(camera);
    // open() answers an optional error, so false here means success.
    ASSERT_FALSE(device.open());
    EXPECT_TRUE(camera->isOpen());
    device.close();
    EXPECT_FALSE(device.isOpen());
    // The Device hands back the very object it was given, not a copy.
    EXPECT_EQ(&device.camera(), camera.get());
}

// A backend camera that only says why it does not open: the default
// openWithError() of BackendCamera.
class RefusingCamera final : public BackendCamera {
public:
    CameraDescription description() const override { return {}; }
    // This error carries only a message and no code, so the EIO expected in the test below has to
    // be supplied on the way from here to the caller of Device::open().
    foundation::Result<void> open() override { return foundation::Error{"cannot open it"}; }
    void close() override {}
    bool isOpen() const override { return false; }
    // The calls from here on fail with a text different from open()'s, so the message compared in
    // the test below can only have come from open().
    foundation::Result<std::vector<CameraFormat>> formats() override { return foundation::Error{"none"}; }
    foundation::Result<CameraFormat> currentFormat() override { return foundation::Error{"none"}; }
    foundation::Result<void> setCurrentFormat(const CameraFormat&) override { return foundation::Error{"none"}; }
    foundation::Result<double> currentFrameRate() override { return foundation::Error{"none"}; }
    foundation::Result<std::vector<V4l2Control>> controls() override { return foundation::Error{"none"}; }
    foundation::Result<std::int32_t> controlValue(std::uint32_t) override { return foundation::Error{"none"}; }
    foundation::Result<void> setControlValue(std::uint32_t, std::int32_t) override {
        return foundation::Error{"none"};
    }
    foundation::Result<StreamFormat> startStream(const StreamRequest&, StreamCallbacks) override {
        return foundation::Error{"none"};
    }
    void stopStream() override {}
    bool isStreaming() const override { return false; }
};

TEST(Device, ABackendWithoutCodesFailsWithEio) {
    Device device(std::make_shared<RefusingCamera>());
    // Goes through Device to the inherited openWithError(), which reaches open() above. The text
    // must survive while a code is added to it.
    auto error = device.open();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EIO);
    EXPECT_EQ(error->message, "cannot open it");
}

}  // namespace
}  // namespace capture
