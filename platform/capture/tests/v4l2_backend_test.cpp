// The V4L2 backend over the scripted fake driver and a fixture /dev and
// /sys: which nodes list and under which identity, the formats offered, the
// format a stream picks, frames that give their buffer back with their last
// reference, frames that are dropped, and failures (a busy camera, one
// unplugged mid-stream) that end a stream without a crash or a hang.
#include "capture/V4l2Backend.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/testing/FakeV4l2Driver.h"
#include "capture/testing/UsbSysfsFixture.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using foundation::test::runUntil;
using foundation::test::waitUntil;
using testing::FakeV4l2Driver;
using testing::FakeV4l2FormatEntry;
using testing::FakeV4l2Node;
using testing::fakeV4l2Camera;

// A hot-plug source the test fires by hand.
class ManualHotplug final : public HotplugSource {
public:
    // The slot belongs to the test and has to outlive this object. The backend takes ownership of
    // the source, so the slot is how the test still reaches the handler.
    explicit ManualHotplug(HotplugSource::Handler* slot) : mSlot(slot) {}
    void setHandler(Handler handler) override { *mSlot = std::move(handler); }

private:
    HotplugSource::Handler* mSlot;
};

// What a stream's callbacks saw, from the stream thread.
class StreamSink {
public:
    bool hold = false;  // keep every frame instead of letting it go at once

    // The callbacks hold a plain pointer to the sink, so the stream has to end before the sink is
    // destroyed. Each callback takes the lock for its whole run, so a reader sees a frame's
    // entries in all the vectors or in none.
    StreamCallbacks callbacks() {
        return {[this](const PixelBufferRef& frame, const StreamFormat& format) {
                    std::lock_guard lock(mMutex);
                    mFrames.push_back(frame);
                    mFormats.push_back(format);
                    // This empties the stored copy alone. The caller's reference still keeps the
                    // pixels alive for the two lines below, and the buffer goes back once that one
                    // is gone too.
                    if (!hold) mFrames.back().reset();
                    mSizes.push_back({frame->width(), frame->height(), frame->pixelFormat()});
                    mFirstBytes.push_back(frame->bytes().empty() ? 0 : frame->bytes()[0]);
                },
                [this](const CaptureError& error) {
                    std::lock_guard lock(mMutex);
                    mErrors.push_back(error);
                }};
    }

    // Counts the sizes and not the frames, so the number stays right after dropFrames(). Once it
    // reaches n, the other vectors have their n entries as well.
    std::size_t frameCount() const {
        std::lock_guard lock(mMutex);
        return mSizes.size();
    }
    std::vector<CaptureError> errors() const {
        std::lock_guard lock(mMutex);
        return mErrors;
    }
    std::vector<StreamFormat> formats() const {
        std::lock_guard lock(mMutex);
        return mFormats;
    }
    std::vector<std::uint8_t> firstBytes() const {
        std::lock_guard lock(mMutex);
        return mFirstBytes;
    }
    struct Size {
        std::uint32_t width, height, pixelFormat;
        bool operator==(const Size&) const = default;
    };
    std::vector<Size> sizes() const {
        std::lock_guard lock(mMutex);
        return mSizes;
    }
    // Releases the held references on the calling thread, so the buffers are queued again by the
    // time this returns.
    void dropFrames() {
        std::lock_guard lock(mMutex);
        mFrames.clear();
    }

private:
    // Mutable, so that the const getters can lock it; they return copies because the stream thread
    // may append at any moment.
    mutable std::mutex mMutex;
    std::vector<PixelBufferRef> mFrames;
    std::vector<StreamFormat> mFormats;
    std::vector<Size> mSizes;
    std::vector<std::uint8_t> mFirstBytes;
    std::vector<CaptureError> mErrors;
};

// A test plugs fake nodes, calls makeBackend(), takes a camera from the listing and streams into a
// StreamSink, with the driver handing out frames on request. Hot-plug events are fired through
// mHotplug, while changes that a stream notices are posted to mLoop and wait there until the test
// turns it.
class V4l2BackendTest : public ::testing::Test {
protected:
    // The path lies under the temporary root, and the driver knows the node by this same path, so
    // the scan of the fixture directory and the fake driver agree on names.
    std::string node(int number) const { return mRoot.path() + "/dev/video" + std::to_string(number); }

    // A node the driver answers for, and its file in the fixture /dev.
    void plug(FakeV4l2Node config) { testing::plugWithNodeFile(mDriver, std::move(config)); }
    // Without a bus info, the number makes one up that is unique. This matters because nodes with
    // the same bus info are listed as one camera.
    FakeV4l2Node camera(int number, std::string busInfo = "") const {
        FakeV4l2Node config = fakeV4l2Camera(node(number));
        config.busInfo = busInfo.empty() ? "platform:fake-" + std::to_string(number) : busInfo;
        return config;
    }

    // The fixture sysfs of one USB camera at bus/devpath whose interface 0
    // carries the video node.
    void usbCamera(const std::string& name, const std::string& bus, const std::string& devpath,
                   const std::string& vendor, const std::string& product, const std::string& videoNode) {
        testing::makeUsbCameraSysfs(mRoot.path(), name, bus, devpath, vendor, product, videoNode);
    }

    void makeBackend() {
        V4l2BackendOptions options;
        // Points the backend's /dev and /sys at the fixture, so cameras of the machine running the
        // tests do not show up.
        options.rootPrefix = mRoot.path();
        options.hotplug = std::make_unique<ManualHotplug>(&mHotplug);
        mBackend = makeV4l2Backend(mDriver, mLoop, std::move(options));
        // Counts the notifications and does not list again; a test does that itself to see what
        // changed.
        mBackend->setChangeHandler([this] { ++mChanges; });
    }

    std::vector<std::string> listedIds() {
        std::vector<std::string> ids;
        for (const auto& c : mBackend->cameras()) ids.push_back(c->description().uniqueID);
        return ids;
    }
    // An unexpected count is recorded without stopping the test. With no camera the result is
    // null; with several it is the first.
    std::shared_ptr<BackendCamera> only() {
        auto cameras = mBackend->cameras();
        EXPECT_EQ(cameras.size(), 1u);
        return cameras.empty() ? nullptr : cameras.front();
    }
    // The calls of one kind on a node.
    std::vector<std::uint32_t> arguments(const std::string& path, const std::string& name) const {
        std::vector<std::uint32_t> out;
        // Refused calls are left out, so the result is what the driver accepted, in the order of
        // the calls.
        for (const auto& c : mDriver.calls())
            if (c.path == path && c.name == name && c.errnum == 0) out.push_back(c.argument);
        return out;
    }

    foundation::test::TempDir mRoot;
    FakeV4l2Driver mDriver;
    foundation::RunLoop mLoop;
    HotplugSource::Handler mHotplug;
    int mChanges = 0;
    // Declared last and so destroyed first, while the driver, the loop and the handler slot that
    // it was given still exist.
    std::unique_ptr<Backend> mBackend;
};

TEST_F(V4l2BackendTest, ListsCaptureNodesInNodeNumberOrderLeavingOutOthers) {
    plug(camera(10));
    plug(camera(2));
    // This node can stream but captures metadata and not video, so the streaming capability alone
    // must not get it listed.
    FakeV4l2Node metadata = camera(1);
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    plug(metadata);
    plug(camera(0));
    // A node file the driver does not answer for, and names that are no video node.
    std::ofstream(node(3)).put('\0');
    std::ofstream(mRoot.path() + "/dev/video-x").put('\0');
    std::ofstream(mRoot.path() + "/dev/vbi0").put('\0');
    makeBackend();

    // The nodes were plugged as 10, 2, 1, 0, and sorted as text video10 would come before video2.
    // The expected order therefore needs the number to be compared as a number.
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"v4l2:platform:fake-0", "v4l2:platform:fake-2",
                                                     "v4l2:platform:fake-10"}));
    // Listing leaves nothing open.
    EXPECT_EQ(mDriver.openFds(), 0u);
}

TEST_F(V4l2BackendTest, TwoNodesOfOneCameraListAsTheFirst) {
    plug(camera(0, "usb-0000:00:14.0-1"));
    plug(camera(1, "usb-0000:00:14.0-1"));
    makeBackend();
    auto cameras = mBackend->cameras();
    ASSERT_EQ(cameras.size(), 1u);
    ASSERT_TRUE(cameras[0]->open());
    // The latest recorded call belongs to the open just made, so its path tells which of the two
    // nodes the camera stands for.
    EXPECT_EQ(mDriver.calls().back().path, node(0));
}

TEST_F(V4l2BackendTest, UsbCamerasAreNamedByPortVendorAndProduct) {
    // Two cameras of one model, on ports 1 and 2.4 of bus 1.
    usbCamera("1-1", "1", "1", "046d", "0825", "video0");
    // Same vendor and product as the first camera; the port is what tells the two apart.
    usbCamera("1-2.4", "1", "2.4", "046d", "0825", "video2");
    plug(camera(0, "usb-0000:00:14.0-1"));
    plug(camera(2, "usb-0000:00:14.0-2.4"));
    makeBackend();

    auto cameras = mBackend->cameras();
    ASSERT_EQ(cameras.size(), 2u);
    const CameraDescription first = cameras[0]->description();
    // The id joins the location and the two USB ids. Bus 1 gives 01, and the port path fills six
    // hex digits from the left: port 1 is 100000 and ports 2.4 are 240000. Then come 046d and 0825
    // as they stand in sysfs.
    EXPECT_EQ(first.uniqueID, "0x01100000046d0825");
    // The model id has the same numbers in decimal: 0x046d is 1133 and 0x0825 is 2085.
    EXPECT_EQ(first.modelID, "VendorID_1133 ProductID_2085");
    EXPECT_EQ(first.transport, kTransportUsb);
    EXPECT_EQ(first.localizedName, "Fake Camera");
    EXPECT_EQ(cameras[1]->description().uniqueID, "0x01240000046d0825");
    EXPECT_EQ(cameras[1]->description().modelID, first.modelID);

    // The first camera, replugged into the same port, comes back as another
    // node with the same identity.
    mDriver.unplug(node(0));
    fs::remove(node(0));
    fs::remove_all(mRoot.path() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    usbCamera("1-1", "1", "1", "046d", "0825", "video5");
    plug(camera(5, "usb-0000:00:14.0-1"));
    // No hot-plug event was fired, so cameras() has to look at the nodes afresh. The order is now
    // reversed because it follows the node numbers, 2 before 5, and not the ids.
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"0x01240000046d0825", "0x01100000046d0825"}));
}

TEST_F(V4l2BackendTest, OtherNodesAreNamedByBusInfo) {
    struct Case {
        const char* busInfo;
        std::uint32_t transport;
    };
    // The transport comes from the start of the bus info, with PCI accepted in both spellings. The
    // USB entry shows the fallback: without sysfs it takes its id from the bus info like the
    // others, yet it still counts as USB.
    const Case cases[] = {
        {"platform:vivid-000", kTransportBuiltIn},
        {"PCI:0000:03:00.0", kTransportPci},
        {"pci-0000:03:00.0", kTransportPci},
        {"usb-0000:00:14.0-9", kTransportUsb},  // no sysfs entry for it
        {"virtual", kTransportUnknown},
    };
    int number = 0;
    for (const auto& c : cases) {
        // The number rises with each case, so the listing, which follows node numbers, lines up
        // with the table and index i fits both.
        FakeV4l2Node config = camera(number++, c.busInfo);
        config.driver = "vivid";
        config.card = "Test Card";
        plug(config);
    }
    makeBackend();
    auto cameras = mBackend->cameras();
    ASSERT_EQ(cameras.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const CameraDescription d = cameras[i]->description();
        EXPECT_EQ(d.uniqueID, std::string("v4l2:") + cases[i].busInfo);
        EXPECT_EQ(d.modelID, "v4l2:vivid:Test Card");
        EXPECT_EQ(d.localizedName, "Test Card");
        EXPECT_EQ(d.transport, cases[i].transport) << cases[i].busInfo;
    }
}

TEST_F(V4l2BackendTest, HotplugEventsLeadToTheChangeHandler) {
    plug(camera(0));
    makeBackend();
    ASSERT_EQ(listedIds().size(), 1u);
    // Checks that the backend has registered its handler; calling an empty one would throw.
    ASSERT_TRUE(mHotplug);

    plug(camera(1));
    mHotplug({HotplugEvent::Action::Add, node(1)});
    // The handler has already run here, inside the call above, without a turn of the loop.
    EXPECT_EQ(mChanges, 1);
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"v4l2:platform:fake-0", "v4l2:platform:fake-1"}));

    mDriver.unplug(node(0));
    mHotplug({HotplugEvent::Action::Remove, node(0)});
    EXPECT_EQ(mChanges, 2);
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"v4l2:platform:fake-1"}));
}

TEST_F(V4l2BackendTest, AListedCameraStaysTheSameObject) {
    plug(camera(0));
    makeBackend();
    auto first = only();
    ASSERT_TRUE(first->open());
    // Compares the pointers: a second listing has to hand out the camera that is already open,
    // since a new object would know nothing of the open node.
    EXPECT_EQ(only(), first);
}

TEST_F(V4l2BackendTest, FormatsAreTheReadableOnesWithTheirSizesAndRates) {
    FakeV4l2Node config = camera(0);
    config.formats.push_back({V4L2_PIX_FMT_H264, "H.264", {{640, 480, {{1, 30}}}}, {}, 0});  // not readable
    FakeV4l2FormatEntry ranged{V4L2_PIX_FMT_NV12, "Y/CbCr 4:2:0", {}, {}, 0};
    // Widths run from 160 to 1280 by 16 and heights from 120 to 720 by 8. 640x480 is on the range
    // because 160 + 30 * 16 = 640 and 120 + 45 * 8 = 480. 1280x720 is both a common size and the
    // largest, and is listed once.
    ranged.stepwise = FakeV4l2FormatEntry::Range{160, 1280, 16, 120, 720, 8};
    config.formats.push_back(ranged);
    FakeV4l2FormatEntry coarse{V4L2_PIX_FMT_RGB24, "RGB3", {}, {}, 0};
    // Widths go in hundreds here, so 320, 640 and 1280 do not fit, and the largest size is the one
    // that remains.
    coarse.stepwise = FakeV4l2FormatEntry::Range{100, 1000, 100, 100, 1000, 20};
    config.formats.push_back(coarse);
    plug(config);
    makeBackend();
    auto cam = only();

    // Closed: the node opens for the call only.
    auto formats = cam->formats();
    ASSERT_TRUE(formats) << formats.message();
    EXPECT_FALSE(cam->isOpen());
    EXPECT_EQ(mDriver.openFds(), 0u);
    // Rates stay in the order of the driver: falling for the first format, rising for the MJPEG
    // one. Ranged formats have none, because the fixture gives no intervals for them.
    const std::vector<CameraFormat> expected = {
        {V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}},
        {V4L2_PIX_FMT_YUYV, 320, 240, {30}},
        {V4L2_PIX_FMT_MJPEG, 1280, 720, {30, 60}},
        // The common sizes that lie on the range, then its largest.
        {V4L2_PIX_FMT_NV12, 320, 240, {}},
        {V4L2_PIX_FMT_NV12, 640, 480, {}},
        {V4L2_PIX_FMT_NV12, 1280, 720, {}},
        {V4L2_PIX_FMT_RGB24, 1000, 1000, {}},
    };
    EXPECT_EQ(*formats, expected);

    // The same open.
    ASSERT_TRUE(cam->open());
    auto again = cam->formats();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, expected);
    // An open camera answers through the descriptor it already has, and must not close it as the
    // closed camera did after its call.
    EXPECT_EQ(mDriver.openFds(), 1u);

    auto current = cam->currentFormat();
    ASSERT_TRUE(current) << current.message();
    // The comparison includes the rates, so the current pixel format and size have to be matched
    // with the entry of the list that carries them.
    EXPECT_EQ(*current, expected[0]);
    auto rate = cam->currentFrameRate();
    ASSERT_TRUE(rate);
    EXPECT_DOUBLE_EQ(*rate, 30);

    ASSERT_TRUE(cam->setCurrentFormat(expected[2]));
    current = cam->currentFormat();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, expected[2]);
    EXPECT_FALSE(cam->setCurrentFormat({V4L2_PIX_FMT_YUYV, 800, 600, {}})) << "not a format offered";
}

TEST_F(V4l2BackendTest, ControlsWorkOpenOrClosed) {
    plug(camera(0));
    makeBackend();
    auto cam = only();
    auto controls = cam->controls();
    ASSERT_TRUE(controls);
    ASSERT_EQ(controls->size(), 1u);
    EXPECT_EQ((*controls)[0].id, std::uint32_t(V4L2_CID_BRIGHTNESS));
    // Set while the camera is closed and read back after the open: the value has to reach the
    // device, not just the object.
    ASSERT_TRUE(cam->setControlValue(V4L2_CID_BRIGHTNESS, 200));
    ASSERT_TRUE(cam->open());
    auto value = cam->controlValue(V4L2_CID_BRIGHTNESS);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 200);
    EXPECT_FALSE(cam->controlValue(V4L2_CID_CONTRAST));
}

// Current YUYV; the camera offers YUYV 640x480 and 320x240, MJPG 640x480
// and 1280x720.
TEST_F(V4l2BackendTest, StreamsPickTheFormatByTheRule) {
    struct Case {
        std::uint32_t currentPixelFormat;
        StreamRequest request;
        CameraFormat expected;
    };
    // An exact size wins. Among formats of that size the current pixel format comes first, then
    // the order of the list. Otherwise the nearest size is taken: 1200x700 goes to 1280x720, and
    // 330x250 to 320x240. In the last case the current size is 320x240 but 640x480 is expected, so
    // a request without a size does not mean the current one.
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, {640, 480}, {V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}}},
        {V4L2_PIX_FMT_MJPEG, {640, 480}, {V4L2_PIX_FMT_MJPEG, 640, 480, {30}}},  // the current pixel format
        {V4L2_PIX_FMT_YUYV, {1280, 720}, {V4L2_PIX_FMT_MJPEG, 1280, 720, {30, 60}}},  // the first of the size
        {V4L2_PIX_FMT_YUYV, {1200, 700}, {V4L2_PIX_FMT_MJPEG, 1280, 720, {30, 60}}},  // the nearest size
        {V4L2_PIX_FMT_YUYV, {330, 250}, {V4L2_PIX_FMT_YUYV, 320, 240, {30}}},
        {V4L2_PIX_FMT_MJPEG, {600, 470}, {V4L2_PIX_FMT_MJPEG, 640, 480, {30}}},  // nearest, current first
        {V4L2_PIX_FMT_YUYV, {0, 0}, {V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}}},  // no size: the usual one
    };
    FakeV4l2Node config = camera(0);
    config.formats = {
        {V4L2_PIX_FMT_YUYV, "YUYV", {{640, 480, {{1, 30}, {1, 15}}}, {320, 240, {{1, 30}}}}, {}, 0},
        {V4L2_PIX_FMT_MJPEG, "MJPG", {{640, 480, {{1, 30}}}, {1280, 720, {{1, 30}, {1, 60}}}}, {}, 0},
    };
    plug(config);
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    for (const auto& c : cases) {
        // For MJPEG the current size is 1280x720 while its cases ask for about 640x480. The
        // current format thus lends the choice its pixel format and not its size.
        const CameraFormat current = c.currentPixelFormat == V4L2_PIX_FMT_YUYV
                                         ? CameraFormat{V4L2_PIX_FMT_YUYV, 320, 240, {}}
                                         : CameraFormat{V4L2_PIX_FMT_MJPEG, 1280, 720, {}};
        ASSERT_TRUE(cam->setCurrentFormat(current));
        StreamSink sink;
        auto started = cam->startStream(c.request, sink.callbacks());
        ASSERT_TRUE(started) << started.message();
        EXPECT_EQ(started->format, c.expected) << c.request.width << "x" << c.request.height;
        // The clean aperture is the whole frame.
        EXPECT_EQ(started->cleanApertureWidth, c.expected.width);
        EXPECT_EQ(started->cleanApertureHeight, c.expected.height);
        EXPECT_TRUE(cam->isStreaming());
        // Has to come before the end of the round, because the sink that the callbacks point to is
        // destroyed there.
        cam->stopStream();
        EXPECT_FALSE(cam->isStreaming());
    }
}

TEST_F(V4l2BackendTest, FramesLieOverTheDriversBuffersUntilTheirLastReferenceGoes) {
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    StreamSink sink;
    sink.hold = true;
    auto started = cam->startStream({640, 480}, sink.callbacks());
    ASSERT_TRUE(started) << started.message();
    const auto requested = arguments(node(0), "REQBUFS");
    ASSERT_FALSE(requested.empty());
    EXPECT_GE(requested.back(), 4u);
    // All four buffers are with the driver before the first frame arrives.
    EXPECT_EQ(mDriver.queuedBuffers(node(0)), 4u);

    mDriver.queueFrames(node(0), 2);
    ASSERT_TRUE(waitUntil([&] { return sink.frameCount() == 2; }));
    EXPECT_EQ(sink.firstBytes(), (std::vector<std::uint8_t>{0, 1}));  // the driver's own bytes
    EXPECT_EQ(sink.sizes()[0], (StreamSink::Size{640, 480, V4L2_PIX_FMT_YUYV}));
    // Two of the four buffers are out, one for each held frame. A stream that queued them again at
    // once would let the driver write over pixels still in use.
    EXPECT_EQ(mDriver.queuedBuffers(node(0)), 2u) << "held frames keep their buffers";

    sink.dropFrames();
    EXPECT_EQ(mDriver.queuedBuffers(node(0)), 4u) << "the last release gives the buffers back";
    cam->stopStream();
    cam->close();
    // The frames have been released by now, so after the close no mapping may be left.
    EXPECT_EQ(mDriver.liveMappings(), 0u);
    EXPECT_EQ(mDriver.openFds(), 0u);
}

TEST_F(V4l2BackendTest, ShortAndDamagedFramesAreDroppedWithALogLine) {
    struct Case {
        testing::FakeV4l2Faults faults;
        const char* logged;
    };
    testing::FakeV4l2Faults shortFrames;
    // YUYV takes two bytes a pixel, so a full frame is 614400 bytes and this is 307200.
    shortFrames.shortBytesUsed = 640 * 480;  // half a YUYV frame
    testing::FakeV4l2Faults damaged;
    damaged.errorFlag = true;
    const Case cases[] = {{shortFrames, "short frame"}, {damaged, "damaged"}};
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    for (const auto& c : cases) {
        foundation::test::SystemLogCapture log;
        StreamSink sink;
        ASSERT_TRUE(cam->startStream({640, 480}, sink.callbacks()));
        // Set after the start, so the fault meets frames of a running stream. The log capture is
        // new in each round, which keeps the lines of the previous case out of the count.
        mDriver.setFaults(node(0), c.faults);
        mDriver.queueFrames(node(0), 3);
        // One line is expected for each of the three frames. Waiting for the lines also makes sure
        // that the frames have been handled before the sink is found empty.
        ASSERT_TRUE(waitUntil([&] { return log.linesContaining(c.logged).size() == 3; })) << c.logged;
        EXPECT_EQ(sink.frameCount(), 0u);
        // Dropped frames give their buffers back, and the stream goes on.
        EXPECT_TRUE(waitUntil([&] { return mDriver.queuedBuffers(node(0)) == 4; }));
        mDriver.setFaults(node(0), {});
        mDriver.queueFrames(node(0), 1);
        EXPECT_TRUE(waitUntil([&] { return sink.frameCount() == 1; })) << c.logged;
        // A dropped frame is logged but is no stream error; an error would mean that the stream
        // has ended.
        EXPECT_TRUE(sink.errors().empty());
        cam->stopStream();
    }
}

TEST_F(V4l2BackendTest, ABusyCameraFailsToStartWithDeviceBusy) {
    struct Case {
        const char* what;
        testing::FakeV4l2Faults faults;
    };
    testing::FakeV4l2Faults atReqbufs;
    atReqbufs.reqbufsErrno = EBUSY;
    // STREAMON comes after the buffers are requested and queued, so a failure there has more to
    // undo than one at REQBUFS.
    testing::FakeV4l2Faults atStreamon;
    atStreamon.streamonErrno = EBUSY;
    const Case cases[] = {{"REQBUFS", atReqbufs}, {"STREAMON", atStreamon}};
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    for (const auto& c : cases) {
        mDriver.setFaults(node(0), c.faults);
        StreamSink sink;
        EXPECT_FALSE(cam->startStream({640, 480}, sink.callbacks())) << c.what;
        // The failure is told twice: startStream() returns it, and the error callback gets it
        // exactly once.
        const auto errors = sink.errors();
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].code, kDeviceBusyError);
        EXPECT_FALSE(cam->isStreaming());
        // Nothing is left half started: once free, it streams.
        mDriver.setFaults(node(0), {});
        StreamSink next;
        // Succeeds just if the failed attempt gave back its buffers and its streaming state.
        ASSERT_TRUE(cam->startStream({640, 480}, next.callbacks())) << c.what;
        cam->stopStream();
    }
}

TEST_F(V4l2BackendTest, AStreamThatFailsEndsWithOneErrorAndAGoneNodeLeavesTheListing) {
    struct Case {
        const char* what;
        bool unplug;
        int code;
    };
    const Case cases[] = {{"unplugged", true, kDeviceGoneError}, {"I/O error", false, EIO}};
    int number = 0;
    for (const auto& c : cases) {
        mChanges = 0;
        // Taken before the number is raised in the next line, so the path and the plugged node are
        // the same.
        const std::string path = node(number);
        plug(camera(number++));
        makeBackend();
        auto cameras = mBackend->cameras();
        // In the second round node 0 is already unplugged. Its file is still there, but the driver
        // no longer answers for it, so node 1 is the one camera listed.
        ASSERT_EQ(cameras.size(), 1u);
        auto cam = cameras[0];
        ASSERT_TRUE(cam->open());
        StreamSink sink;
        // Keeps a buffer referenced while the stream fails, so that its release comes after the
        // end of the stream.
        sink.hold = true;
        ASSERT_TRUE(cam->startStream({640, 480}, sink.callbacks()));
        mDriver.queueFrames(path, 1);
        ASSERT_TRUE(waitUntil([&] { return sink.frameCount() == 1; }));

        if (c.unplug) {
            mDriver.unplug(path);
        } else {
            testing::FakeV4l2Faults faults;
            faults.ioErrorAfterFrames = 0;
            mDriver.setFaults(path, faults);
            mDriver.queueFrames(path, 1);
        }
        ASSERT_TRUE(waitUntil([&] { return !sink.errors().empty(); })) << c.what;
        // Holds as soon as the error is visible, so a caller told of the error does not find the
        // stream still marked as running.
        EXPECT_FALSE(cam->isStreaming()) << c.what;
        // The change is posted before the error is reported.
        mLoop.runOnce();
        EXPECT_EQ(mChanges, c.unplug ? 1 : 0) << c.what;
        EXPECT_EQ(listedIds().size(), c.unplug ? 0u : 1u) << c.what;

        // Whatever comes after neither crashes nor hangs.
        EXPECT_EQ(cam->formats().ok(), !c.unplug) << c.what;
        cam->stopStream();
        // The last reference goes after the stream has ended, and in the first case after the
        // device is gone, so giving the buffer back has to cope with both.
        sink.dropFrames();
        cam->close();
        EXPECT_EQ(cam->open().ok(), !c.unplug) << c.what;
        cam->close();
        const auto errors = sink.errors();
        // Stopping and closing a stream that has already failed must not add a second error.
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0].code, c.code) << c.what;
        mBackend.reset();
    }
}

TEST_F(V4l2BackendTest, ACameraOutlivingItsBackendStillEndsItsStream) {
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    StreamSink sink;
    ASSERT_TRUE(cam->startStream({640, 480}, sink.callbacks()));
    // The camera is shared, so it lives on with its stream running although the backend that
    // listed it is gone.
    mBackend.reset();
    mDriver.unplug(node(0));
    ASSERT_TRUE(waitUntil([&] { return !sink.errors().empty(); }));
    EXPECT_EQ(sink.errors()[0].code, kDeviceGoneError);
    // Runs whatever may have been posted. With the backend gone, the handler must not be reached,
    // so the count stays at zero.
    mLoop.runOnce();
    EXPECT_EQ(mChanges, 0);
    cam->close();
}

TEST_F(V4l2BackendTest, ANewFormatWhileStreamingRestartsTheStreamInIt) {
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    StreamSink sink;
    ASSERT_TRUE(cam->startStream({640, 480}, sink.callbacks()));
    mDriver.queueFrames(node(0), 1);
    ASSERT_TRUE(waitUntil([&] { return sink.frameCount() == 1; }));

    // Forgets the calls of the first start, so the lists below hold just the restart.
    mDriver.clearCalls();
    // The rates are left empty although the offered format has 30 and 60: a format is matched by
    // its pixel format and size, and the full entry comes back with the frames.
    ASSERT_TRUE(cam->setCurrentFormat({V4L2_PIX_FMT_MJPEG, 1280, 720, {}}));
    std::vector<std::string> streamCalls;
    for (const auto& name : mDriver.callNames(node(0))) {
        // Other calls are filtered out, among them the dequeuing, whose number depends on the
        // timing of the stream thread.
        if (name == "STREAMOFF" || name == "REQBUFS" || name == "S_FMT" || name == "QBUF" || name == "STREAMON")
            streamCalls.push_back(name);
    }
    // The order matters, because a V4L2 driver may refuse S_FMT with EBUSY while buffers are
    // allocated. So the stream stops, REQBUFS with 0 frees the old buffers, the format is set, and
    // four new ones are requested and queued before STREAMON.
    EXPECT_EQ(streamCalls, (std::vector<std::string>{"STREAMOFF", "REQBUFS", "S_FMT", "REQBUFS", "QBUF", "QBUF",
                                                     "QBUF", "QBUF", "STREAMON"}));
    EXPECT_EQ(arguments(node(0), "S_FMT"), (std::vector<std::uint32_t>{V4L2_PIX_FMT_MJPEG}));
    EXPECT_EQ(arguments(node(0), "REQBUFS"), (std::vector<std::uint32_t>{0, 4}));

    mDriver.queueFrames(node(0), 1);
    ASSERT_TRUE(waitUntil([&] { return sink.frameCount() == 2; }));
    // Index 1 is the second frame, the first after the restart. It reaches the same callbacks, so
    // the receiver learns of the change from the format handed over with the frame.
    EXPECT_EQ(sink.sizes()[1], (StreamSink::Size{1280, 720, V4L2_PIX_FMT_MJPEG}));
    const StreamFormat after = sink.formats()[1];
    EXPECT_EQ(after.format, (CameraFormat{V4L2_PIX_FMT_MJPEG, 1280, 720, {30, 60}}));
    EXPECT_EQ(after.cleanApertureWidth, 1280);
    EXPECT_TRUE(cam->isStreaming());
    EXPECT_TRUE(sink.errors().empty());
    cam->stopStream();
}

// A restart the camera refuses (another program took it between the
// stop and the new start) ends the stream with its one error.
TEST_F(V4l2BackendTest, ANewFormatTheCameraRefusesEndsTheStreamOnce) {
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    StreamSink sink;
    ASSERT_TRUE(cam->startStream({640, 480}, sink.callbacks()));
    testing::FakeV4l2Faults taken;
    taken.reqbufsErrno = EBUSY;
    // Set once the stream is running, so the first start succeeds and the restart is what fails.
    mDriver.setFaults(node(0), taken);
    // The refusal is returned here and also reported to the stream's error callback, because the
    // stream that was running is gone.
    EXPECT_FALSE(cam->setCurrentFormat({V4L2_PIX_FMT_MJPEG, 1280, 720, {}}));
    EXPECT_FALSE(cam->isStreaming());
    const auto errors = sink.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, kDeviceBusyError);
    cam->stopStream();
    EXPECT_EQ(sink.errors().size(), 1u);
}

// Calls from several threads while frames flow, and the camera unplugged in
// the middle of it all: every call answers (an error once it is gone), the
// stream ends once, nothing hangs.
TEST_F(V4l2BackendTest, CallsFromSeveralThreadsSurviveAnUnplug) {
    plug(camera(0));
    makeBackend();
    auto cam = only();
    ASSERT_TRUE(cam->open());
    StreamSink sink;
    ASSERT_TRUE(cam->startStream({640, 480}, sink.callbacks()));
    // Both are shared with the threads and read from the test's own thread, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!done) {
                switch (t) {
                    // The results are dropped because after the unplug these calls are expected to
                    // fail; what counts is that they return. The modulo keeps the value between 0
                    // and 199.
                    case 0: (void)cam->setControlValue(V4L2_CID_BRIGHTNESS, calls % 200); break;
                    case 1: (void)cam->formats(); break;
                    default: (void)cam->currentFormat(); break;
                }
                ++calls;
                // Every round queues a frame, so the flow goes on for as long as the calls do, and
                // attempts continue after the unplug.
                mDriver.queueFrames(node(0), 1);
            }
        });
    }
    // Makes sure that frames and calls have really overlapped before the camera is pulled.
    ASSERT_TRUE(waitUntil([&] { return sink.frameCount() >= 20 && calls >= 60; }));
    mDriver.unplug(node(0));
    EXPECT_TRUE(waitUntil([&] { return !sink.errors().empty(); }));
    const int atUnplug = calls;
    // The 30 further calls are a total over the three threads, so one stuck thread would not show
    // here. It would show at the join, which needs each thread's current call to return.
    EXPECT_TRUE(waitUntil([&] { return calls >= atUnplug + 30; })) << "calls stopped answering";
    // Has to be set before the joins, since the threads loop until they see it.
    done = true;
    for (auto& thread : threads) thread.join();
    cam->stopStream();
    cam->close();
    // Counted after the stop and the close, so an extra error from either of them would be
    // noticed.
    ASSERT_EQ(sink.errors().size(), 1u);
    EXPECT_EQ(sink.errors()[0].code, kDeviceGoneError);
    EXPECT_EQ(mDriver.openFds(), 0u);
}

}  // namespace
}  // namespace capture
