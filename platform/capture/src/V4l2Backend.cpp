/*
 * Turns the video nodes under /dev into cameras and runs their formats, controls and streams. A
 * listing opens the nodes in number order, gives each an identity and keeps one camera object per
 * identity. A camera needs open() before startStream(), while its format and control calls also
 * work when closed, on a node opened for that one call. Frames go from the stream's thread through
 * StreamState to the client's callbacks, and errors take the same way. News of a changed listing
 * reaches the client's handler through BackendShared, which the backend holds strongly and the
 * cameras weakly. Cameras keep a reference to the V4l2Io, so it must outlive them.
 */
#include "capture/V4l2Backend.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/CaptureTypes.h"
#include "capture/UsbLocator.h"
#include "capture/V4l2Device.h"
#include "capture/V4l2Stream.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"

namespace capture {

namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Result;

// The formats the converter turns into BGRA; a camera offers only these.
bool isReadableFormat(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XBGR32:
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_MJPEG: return true;
        default: return false;
    }
}

// The sizes offered out of a range: the usual ones that lie on it, and its
// largest.
constexpr std::pair<std::uint32_t, std::uint32_t> kCommonSizes[] = {
    {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};

// Whether a value can be reached from minimum in whole steps. The range check comes first, so the
// unsigned subtraction cannot wrap. With minimum 120 and step 16, 1080 lies on the range (960 % 16
// is 0) but 720 does not (600 % 16 is 8). A step of 0 or 1 accepts each value in the range, which
// also keeps the modulo from dividing by zero.
bool onRange(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step) {
    if (value < minimum || value > maximum) return false;
    return step <= 1 || (value - minimum) % step == 0;
}

// Flattens the driver's answer into plain sizes, in the order they were found. That order matters
// later: chooseFormat() takes the earlier entry when two are equally good.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sizesOf(const std::vector<V4l2FrameSize>& sizes) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    // Drops sizes with a zero side and sizes already listed, so a largest size of 1920x1080 that
    // is also a common one appears once.
    auto add = [&](std::uint32_t w, std::uint32_t h) {
        if (w && h && std::find(out.begin(), out.end(), std::pair{w, h}) == out.end()) out.emplace_back(w, h);
    };
    for (const auto& s : sizes) {
        if (s.kind == V4l2FrameSize::Kind::Discrete) {
            add(s.width, s.height);
            continue;
        }
        // The step of a continuous range is not consulted: any whole number of pixels between the
        // ends will do.
        const bool continuous = s.kind == V4l2FrameSize::Kind::Continuous;
        for (auto [w, h] : kCommonSizes) {
            if (onRange(w, s.width, s.maxWidth, continuous ? 1 : s.stepWidth) &&
                onRange(h, s.height, s.maxHeight, continuous ? 1 : s.stepHeight))
                add(w, h);
        }
        // Added even when it is no common size, so that a range holding none of those still yields
        // one entry.
        add(s.maxWidth, s.maxHeight);
    }
    return out;
}

// Turns seconds per frame into frames per second: 1/30 gives 30, and 1001/30000 gives about 29.97.
// A zero numerator would divide by zero, so it gives 0, which ratesOf() leaves out.
double rateOf(V4l2Fraction interval) {
    return interval.numerator ? double(interval.denominator) / double(interval.numerator) : 0;
}

// Rates in the order of the intervals, without duplicates. Exact comparison is enough for equal
// fractions: 1/30 and 2/60 both divide to exactly 30.
std::vector<double> ratesOf(const std::vector<V4l2FrameInterval>& intervals) {
    std::vector<double> out;
    auto add = [&](double rate) {
        if (rate > 0 && std::find(out.begin(), out.end(), rate) == out.end()) out.push_back(rate);
    };
    for (const auto& i : intervals) {
        add(rateOf(i.interval));
        // A range: its fastest (the shortest interval, above) and slowest end.
        if (i.kind != V4l2FrameInterval::Kind::Discrete) add(rateOf(i.maximum));
    }
    return out;
}

// Asks the driver in three levels: pixel formats, sizes of each, intervals of each size. One
// failing query fails the whole list, so a caller gets no partial list that looks complete. An
// empty list is a success and means that no readable format is offered.
Result<std::vector<CameraFormat>> formatsOf(V4l2Device& device) {
    auto descriptions = device.formats();
    if (!descriptions) return descriptions.error();
    std::vector<CameraFormat> out;
    for (const auto& d : *descriptions) {
        if (!isReadableFormat(d.pixelFormat)) continue;
        auto sizes = device.frameSizes(d.pixelFormat);
        if (!sizes) return sizes.error();
        for (auto [w, h] : sizesOf(*sizes)) {
            auto intervals = device.frameIntervals(d.pixelFormat, w, h);
            if (!intervals) return intervals.error();
            out.push_back({d.pixelFormat, w, h, ratesOf(*intervals)});
        }
    }
    return out;
}

// The fewest bytes a frame of an uncompressed format needs, as the
// converter reads it; 0 for compressed ones (checked when decoded).
std::size_t minimumFrameBytes(const V4l2Format& format) {
    if (format.pixelFormat == V4L2_PIX_FMT_MJPEG || format.bytesPerLine == 0) return 0;
    // NV12 keeps a half-height plane of colour after the brightness plane, rounded up for odd
    // heights: 480 rows count as 720, and 5 rows as 5 + 3 = 8. At 640 bytes per line, 640x480 thus
    // needs 460800 bytes.
    const std::size_t rows =
        format.pixelFormat == V4L2_PIX_FMT_NV12 ? std::size_t(format.height) + (format.height + 1) / 2 : format.height;
    // Widened before multiplying, so that a large line length from the driver does not overflow 32
    // bits where std::size_t is wider.
    return std::size_t(format.bytesPerLine) * rows;
}

FrameLayout layoutOf(const V4l2Format& format) {
    return {format.pixelFormat, format.width, format.height, format.bytesPerLine, format.sizeImage};
}

// Decides by the prefix of the driver's bus string alone. For describe() the "usb-" case matters
// only when the USB device was not found in sysfs.
std::uint32_t transportForBus(const std::string& busInfo) {
    if (busInfo.starts_with("platform:")) return kTransportBuiltIn;
    if (busInfo.starts_with("PCI:") || busInfo.starts_with("pci-")) return kTransportPci;
    if (busInfo.starts_with("usb-")) return kTransportUsb;
    return kTransportUnknown;
}

// The USB device a node belongs to: its device link leads to the USB
// interface, whose parent folder is the device.
std::optional<UsbDeviceInfo> usbDeviceOfNode(const std::string& root, const std::string& nodeName) {
    std::error_code ec;
    // canonical() follows the links to the real folder. An interface folder such as 1-2:1.0 sits
    // inside its device's folder 1-2, hence the step to the parent below.
    const fs::path interface = fs::canonical(fs::path(root + "/sys/class/video4linux") / nodeName / "device", ec);
    if (ec) return std::nullopt;
    const fs::path device = interface.parent_path();
    for (auto& info : UsbLocator(root).devices()) {
        std::error_code inner;
        // Both sides are canonical paths, so two different links to one device still compare
        // equal. A device whose path no longer resolves is passed over.
        if (fs::canonical(info.sysfsPath, inner) == device && !inner) return std::move(info);
    }
    return std::nullopt;
}

// Builds the identity that cameras() uses to tell cameras apart. A USB camera is named by
// location, vendor and product, which its several nodes share. A USB camera missing from sysfs
// falls through to the driver's strings, like a camera on another bus.
CameraDescription describe(const V4l2Device& device, const std::string& root, const std::string& nodeName) {
    CameraDescription d;
    d.localizedName = device.card();
    if (device.busInfo().starts_with("usb-")) {
        if (auto usb = usbDeviceOfNode(root, nodeName)) {
            d.uniqueID = usbCameraUniqueId(usb->locationId, usb->vendorId, usb->productId);
            d.modelID = foundation::format("VendorID_%u ProductID_%u", unsigned(usb->vendorId),
                                           unsigned(usb->productId));
            d.transport = kTransportUsb;
            return d;
        }
    }
    // Only the bus string goes in, not the node name, so nodes that report the same bus string
    // count as one camera.
    d.uniqueID = "v4l2:" + device.busInfo();
    d.modelID = "v4l2:" + device.driver() + ":" + device.card();
    d.transport = transportForBus(device.busInfo());
    return d;
}

// The number of a node named "videoN"; none for other names.
std::optional<unsigned> nodeNumber(const std::string& name) {
    constexpr std::string_view kPrefix = "video";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
    unsigned number = 0;
    const char* begin = name.data() + kPrefix.size();
    const char* end = name.data() + name.size();
    auto [last, ec] = std::from_chars(begin, end, number);
    // The digits must reach the end of the name: "video10" gives 10, while "video1a" and a number
    // too large for unsigned give none.
    if (ec != std::errc() || last != end) return std::nullopt;
    return number;
}

// What the backend and its cameras share: a camera whose node went tells
// the backend through it, also from a stream thread, and also after the
// backend is gone (then nothing happens).
// Thread rules: any thread; everything under mMutex.
class BackendShared {
public:
    // The loop is borrowed: it must stay alive until detach() has returned.
    explicit BackendShared(foundation::RunLoop& loop) : mLoop(&loop) {}

    void setHandler(std::function<void()> handler) {
        std::lock_guard lock(mMutex);
        // A new function object is made instead of assigning into the old one, so a call still
        // running in callHandler() keeps the handler it started with.
        mHandler = std::make_shared<std::function<void()>>(std::move(handler));
    }
    // The change handler, at the loop's next turn.
    void postChange(const std::shared_ptr<BackendShared>& self) {
        // Posting under the lock makes detach() wait for a post in progress, so the loop is not
        // used once detach() has returned.
        std::lock_guard lock(mMutex);
        if (!mLoop) return;
        // The task holds only a weak pointer: if the shared part is gone by the time the loop gets
        // to it, nothing is called.
        mLoop->post([weak = std::weak_ptr<BackendShared>(self)] {
            if (auto shared = weak.lock()) shared->callHandler();
        });
    }
    void callHandler() {
        std::shared_ptr<std::function<void()>> handler;
        {
            std::lock_guard lock(mMutex);
            handler = mHandler;
        }
        // Called without the lock, because the handler may come back here, for example through
        // setHandler(), and std::mutex cannot be locked twice by one thread.
        if (handler && *handler) (*handler)();
    }
    // Cuts the ties to the loop and the handler. Tasks posted earlier may still run, but they find
    // no handler. A handler already copied out by callHandler() still runs to its end.
    void detach() {
        std::lock_guard lock(mMutex);
        mLoop = nullptr;
        mHandler.reset();
    }

private:
    std::mutex mMutex;
    foundation::RunLoop* mLoop;
    std::shared_ptr<std::function<void()>> mHandler;
};

// One node as a camera.
//
// Thread rules: every call takes mMutex, so the device is used by one
// thread at a time. The stream's poll thread takes only its StreamState's
// mutex (for the stream's format), never mMutex: stopStream() joins that
// thread while holding mMutex. isStreaming() takes only mStateMutex, so the
// stream's callbacks may ask it.
class V4l2Camera final : public BackendCamera {
public:
    // Only stores what the listing found and does not touch the node. The bus string is kept apart
    // from the description because openNode() compares it each time.
    V4l2Camera(V4l2Io& io, std::string path, std::string busInfo, CameraDescription description,
               std::weak_ptr<BackendShared> backend)
        : mIo(io),
          mPath(std::move(path)),
          mBusInfo(std::move(busInfo)),
          mDescription(std::move(description)),
          mBackend(std::move(backend)) {}

    ~V4l2Camera() override { close(); }

    const std::string& path() const { return mPath; }

    CameraDescription description() const override { return mDescription; }

    Result<void> open() override {
        std::lock_guard lock(mMutex);
        // Opening an open camera succeeds and changes nothing, so a running stream is left alone.
        if (mDevice) return {};
        auto device = openNode();
        if (!device) return device.error();
        mDevice.emplace(std::move(*device));
        return {};
    }

    void close() override {
        std::lock_guard lock(mMutex);
        // The stream goes first because it borrows mDevice. Resetting the device before that would
        // leave the poll thread with a closed node.
        stopLocked();
        mDevice.reset();
    }

    bool isOpen() const override {
        std::lock_guard lock(mMutex);
        return mDevice.has_value();
    }

    Result<std::vector<CameraFormat>> formats() override {
        std::lock_guard lock(mMutex);
        return withDevice<std::vector<CameraFormat>>([](V4l2Device& d) { return formatsOf(d); });
    }

    Result<CameraFormat> currentFormat() override {
        std::lock_guard lock(mMutex);
        return withDevice<CameraFormat>([](V4l2Device& d) -> Result<CameraFormat> {
            auto format = d.format();
            if (!format) return format.error();
            // Failing to list the intervals does not fail the call: the format is still known, and
            // its rates are left empty.
            auto intervals = d.frameIntervals(format->pixelFormat, format->width, format->height);
            return CameraFormat{format->pixelFormat, format->width, format->height,
                                intervals ? ratesOf(*intervals) : std::vector<double>{}};
        });
    }

    // Accepts only a format that formatsOf() lists, then either restarts the running stream in it
    // or sets it on the device. On a closed camera the node is opened twice, once for the list and
    // once for the change.
    Result<void> setCurrentFormat(const CameraFormat& format) override {
        std::lock_guard lock(mMutex);
        auto offered = withDevice<std::vector<CameraFormat>>([](V4l2Device& d) { return formatsOf(d); });
        if (!offered) return offered.error();
        auto it = std::find_if(offered->begin(), offered->end(),
                               [&](const CameraFormat& f) { return f.sameFormat(format); });
        if (it == offered->end())
            return Error{mPath + " offers no " + pixelFormatText(format.pixelFormat) + " " +
                         std::to_string(format.width) + "x" + std::to_string(format.height)};
        // The listed entry is passed on, not the caller's, so that the stream's format carries the
        // rates the driver reported.
        if (mStream && mStream->state() == V4l2Stream::State::Streaming) return restartLocked(*it);
        return withDevice<void>([&](V4l2Device& d) -> Result<void> {
            auto set = d.setFormat(format.width, format.height, format.pixelFormat);
            if (!set) return set.error();
            return {};
        });
    }

    // Gives 0 when the driver reports an interval with a zero numerator.
    Result<double> currentFrameRate() override {
        std::lock_guard lock(mMutex);
        return withDevice<double>([](V4l2Device& d) -> Result<double> {
            auto interval = d.frameInterval();
            if (!interval) return interval.error();
            return rateOf(*interval);
        });
    }

    Result<std::vector<V4l2Control>> controls() override {
        std::lock_guard lock(mMutex);
        return withDevice<std::vector<V4l2Control>>([](V4l2Device& d) { return d.controls(); });
    }

    Result<std::int32_t> controlValue(std::uint32_t id) override {
        std::lock_guard lock(mMutex);
        return withDevice<std::int32_t>([id](V4l2Device& d) { return d.control(id); });
    }

    Result<void> setControlValue(std::uint32_t id, std::int32_t value) override {
        std::lock_guard lock(mMutex);
        return withDevice<void>([id, value](V4l2Device& d) { return d.setControl(id, value); });
    }

    // Picks a format, sets it, then starts the stream with callbacks that share one StreamState.
    // The returned format is built from what the driver granted, which can differ from the size
    // asked for.
    Result<StreamFormat> startStream(const StreamRequest& request, StreamCallbacks callbacks) override {
        std::lock_guard lock(mMutex);
        if (!mDevice) return Error{"cannot stream from " + mPath + ": the camera is not open"};
        // A stream that ended by itself still counts here, although isStreaming() is false by
        // then: stopStream() must clear it before the next start.
        if (mStream) return Error{"cannot stream from " + mPath + ": it streams already"};
        auto offered = formatsOf(*mDevice);
        if (!offered) return offered.error();
        auto current = mDevice->format();
        if (!current) return current.error();
        // No size asked for: the usual one.
        StreamRequest wanted = request;
        // One zero side is enough to drop the whole request: 640x0 is treated like no size at all.
        if (wanted.width == 0 || wanted.height == 0) wanted = StreamRequest{};
        // Points into offered, so that list must stay alive and unchanged while chosen is in use.
        const CameraFormat* chosen = chooseFormat(*offered, current->pixelFormat, wanted);
        if (!chosen) return Error{"cannot stream from " + mPath + ": it offers no format"};
        auto set = mDevice->setFormat(chosen->width, chosen->height, chosen->pixelFormat);
        if (!set) return set.error();

        auto state = std::make_shared<StreamState>();
        state->callbacks = std::move(callbacks);
        state->format = streamFormatOf(*set, *chosen);
        state->path = mPath;
        state->backend = mBackend;
        // Both callbacks hold the state by shared pointer and not the camera, so a late callback
        // finds it alive and needs none of the camera's locks.
        auto stream = std::make_unique<V4l2Stream>(
            *mDevice, [state](std::shared_ptr<const V4l2Frame> frame) { state->deliver(std::move(frame)); },
            [state](const V4l2StreamError& error) { state->fail(error); });
        {
            // Published before start(), because a callback can arrive while start() is still
            // running and ask isStreaming(), which reads this state.
            std::lock_guard stateLock(mStateMutex);
            mStreamState = state;
        }
        mStreaming = true;
        if (auto started = stream->start(V4l2Stream::kMinimumBuffers); !started) {
            // Undoes the two settings made ahead of start(), so that the camera stays open, counts
            // as idle and can be asked to stream again.
            mStreaming = false;
            std::lock_guard stateLock(mStateMutex);
            mStreamState.reset();
            return started.error();
        }
        // Kept only after a successful start: a set mStream therefore means that a stream was
        // started and not yet stopped.
        mStream = std::move(stream);
        std::lock_guard streamLock(state->mutex);
        return state->format;
    }

    void stopStream() override {
        std::lock_guard lock(mMutex);
        stopLocked();
    }

    // False as soon as the stream has reported its end, even though mStreaming stays true until
    // stopStream() or close().
    bool isStreaming() const override { return mStreaming.load() && !streamEnded(); }

private:
    // What the stream thread reaches; lives as long as the stream's
    // callbacks.
    struct StreamState {
        StreamCallbacks callbacks;
        std::string path;
        std::weak_ptr<BackendShared> backend;
        std::atomic<bool> ended{false};
        std::mutex mutex;
        StreamFormat format;  // guarded by mutex

        // Runs for each frame on the stream's thread. Damaged and short frames are logged and
        // dropped without ending the stream; the others go to the client together with the
        // stream's format.
        void deliver(std::shared_ptr<const V4l2Frame> frame) {
            const V4l2Format& v4l2 = frame->format();
            if (frame->flags() & V4L2_BUF_FLAG_ERROR) {
                foundation::systemLog("dropped frame " + std::to_string(frame->sequence()) + " of " + path +
                                      ": the driver marked it as damaged");
                return;
            }
            // For compressed formats the need is 0, so they pass whatever their length. A 640x480
            // YUYV frame at 1280 bytes per line needs 614400 bytes; one with 600000 is dropped
            // here, before a reader could run past its end.
            if (const std::size_t need = minimumFrameBytes(v4l2); frame->bytesUsed() < need) {
                foundation::systemLog("dropped frame " + std::to_string(frame->sequence()) + " of " + path +
                                      ": short frame: " + std::to_string(frame->bytesUsed()) + " of " +
                                      std::to_string(need) + " bytes");
                return;
            }
            // Copied under the lock so that onFrame runs without it: a slow client then does not
            // hold up restartLocked(), which writes the format under this mutex.
            StreamFormat now;
            {
                std::lock_guard lock(mutex);
                now = format;
            }
            if (!callbacks.onFrame) return;
            // The span and the sequence number are taken before the frame is moved away below,
            // since frame is empty afterwards. The bytes are not copied: the buffer is handed the
            // frame as their owner.
            const std::span<const std::uint8_t> bytes(frame->data(), frame->bytesUsed());
            const std::uint64_t sequence = frame->sequence();
            auto buffer = std::make_shared<const PixelBuffer>(layoutOf(v4l2), bytes,
                                                              std::shared_ptr<const void>(std::move(frame)), sequence);
            callbacks.onFrame(buffer, now);
        }

        // Maps a stream error to the client's codes. A busy device comes first, whatever its
        // errnum, then a device that has gone. Other errors keep their errno, and one without a
        // number becomes EIO, so the client does not see 0.
        void fail(const V4l2StreamError& error) {
            CaptureError reported;
            if (error.kind == V4l2StreamError::Kind::DeviceBusy)
                reported = {kDeviceBusyError, error.message};
            else if (error.errnum == ENODEV)
                reported = {kDeviceGoneError, error.message};
            else
                reported = {error.errnum ? error.errnum : EIO, error.message};
            // A node that went away leaves the listing: the backend lists
            // again (posted before the report, so it is on its way by then).
            if (error.kind == V4l2StreamError::Kind::StreamEnded && error.errnum == ENODEV) {
                if (auto shared = backend.lock()) shared->postChange(shared);
            }
            report(reported);
        }

        // The stream's one error report.
        void report(const CaptureError& error) {
            // The first caller wins and later reports are dropped, whichever thread they come
            // from. The flag is set before onError runs, so a client that asks isStreaming() from
            // there gets false.
            if (ended.exchange(true)) return;
            foundation::systemLog("the stream of " + path + " ended: " + error.message);
            if (callbacks.onError) callbacks.onError(error);
        }
    };

    bool streamEnded() const {
        std::lock_guard lock(mStateMutex);
        return mStreamState && mStreamState->ended.load();
    }

    static StreamFormat streamFormatOf(const V4l2Format& granted, const CameraFormat& chosen) {
        StreamFormat format;
        // The rates belong to the chosen format. If the driver granted another size or pixel
        // format, they say nothing about it and the list stays empty.
        format.format = {granted.pixelFormat, granted.width, granted.height,
                         chosen.sameFormat({granted.pixelFormat, granted.width, granted.height, {}})
                             ? chosen.frameRates
                             : std::vector<double>{}};
        // V4L2 has no picture area apart from the frame: all of it is picture.
        format.cleanApertureWidth = granted.width;
        format.cleanApertureHeight = granted.height;
        return format;
    }

    // The format rule: the current pixel format at the size asked for, else
    // the first format of that size, else the nearest size offered (the
    // current pixel format first among equals).
    static const CameraFormat* chooseFormat(const std::vector<CameraFormat>& offered, std::uint32_t currentPixelFormat,
                                            const StreamRequest& request) {
        const CameraFormat* firstOfSize = nullptr;
        for (const auto& f : offered) {
            if (f.width != request.width || f.height != request.height) continue;
            if (f.pixelFormat == currentPixelFormat) return &f;
            if (!firstOfSize) firstOfSize = &f;
        }
        if (firstOfSize) return firstOfSize;
        const CameraFormat* nearest = nullptr;
        auto distance = [&](const CameraFormat& f) {
            // Sum of the differences in width and height. For a request of 1000x600, 640x480 is
            // 360 + 120 = 480 away and 1280x720 is 280 + 120 = 400, so the latter wins. The sides
            // are made signed first, because an unsigned difference would wrap for sizes smaller
            // than the request.
            return std::labs(long(f.width) - long(request.width)) + std::labs(long(f.height) - long(request.height));
        };
        for (const auto& f : offered) {
            // On equal distance the earlier entry stays, unless only the later one has the current
            // pixel format.
            if (!nearest || distance(f) < distance(*nearest) ||
                (distance(f) == distance(*nearest) && f.pixelFormat == currentPixelFormat &&
                 nearest->pixelFormat != currentPixelFormat))
                nearest = &f;
        }
        return nearest;
    }

    // Opens the node and checks that it is still this camera (a node number
    // can pass to another camera after a replug).
    Result<V4l2Device> openNode() const {
        auto device = V4l2Device::open(mIo, mPath);
        if (!device) return device.error();
        // The node is closed again on this return, as the device object owns it.
        if (device->busInfo() != mBusInfo)
            return Error{"cannot open " + mDescription.localizedName + ": " + mPath + " is another camera now"};
        return device;
    }

    // fn over the open device, or over the node opened for the call.
    template <class T, class Fn>
    Result<T> withDevice(Fn&& fn) {
        if (mDevice) return fn(*mDevice);
        auto device = openNode();
        if (!device) return device.error();
        return fn(*device);
    }

    // Call with mMutex held and mStream set; mStreamState is then set too. It may be read here
    // without mStateMutex, because writing it takes both mutexes.
    Result<void> restartLocked(const CameraFormat& format) {
        auto granted = mStream->restart(format.width, format.height, format.pixelFormat);
        if (!granted) {
            // The stream is over: say so once (a busy device has said so already).
            mStreamState->report({EIO, granted.message()});
            return granted.error();
        }
        std::lock_guard lock(mStreamState->mutex);
        mStreamState->format = streamFormatOf(*granted, format);
        return {};
    }

    // Call with mMutex held; does nothing harmful when no stream runs. The stream is stopped and
    // destroyed before the state is let go, so callbacks during the stop still see the state that
    // isStreaming() reads.
    void stopLocked() {
        if (mStream) mStream->stop();
        mStream.reset();
        mStreaming = false;
        std::lock_guard lock(mStateMutex);
        mStreamState.reset();
    }

    V4l2Io& mIo;
    const std::string mPath;
    const std::string mBusInfo;
    const CameraDescription mDescription;
    const std::weak_ptr<BackendShared> mBackend;

    mutable std::mutex mMutex;
    std::optional<V4l2Device> mDevice;   // guarded by mMutex; while open
    std::unique_ptr<V4l2Stream> mStream; // guarded by mMutex; borrows mDevice
    std::atomic<bool> mStreaming{false};
    mutable std::mutex mStateMutex;  // for isStreaming(), which takes no mMutex
    std::shared_ptr<StreamState> mStreamState;  // set under mMutex and mStateMutex
};

class V4l2Backend final : public Backend {
public:
    V4l2Backend(V4l2Io& io, foundation::RunLoop& loop, V4l2BackendOptions options)
        : mIo(io),
          mRoot(std::move(options.rootPrefix)),
          mHotplug(std::move(options.hotplug)),
          mShared(std::make_shared<BackendShared>(loop)) {
        if (mHotplug) {
            // The handler captures the shared part instead of the backend. It calls the client
            // directly on the thread the source uses, while postChange() goes through the loop.
            mHotplug->setHandler([shared = mShared](const HotplugEvent&) { shared->callHandler(); });
        }
    }

    ~V4l2Backend() override {
        // The hotplug source goes first, so that it raises no new events into a shared part being
        // detached. Cameras that clients still hold can call postChange() later without effect.
        mHotplug.reset();
        mShared->detach();
    }

    // Makes a fresh listing at each call, reusing the camera objects of the last one where node
    // and description are unchanged. A client's open or streaming camera thus stays the same
    // object.
    std::vector<std::shared_ptr<BackendCamera>> cameras() override {
        std::lock_guard lock(mMutex);
        std::vector<std::pair<unsigned, std::string>> nodes;
        std::error_code ec;
        // With the error code given, a folder that cannot be opened yields no entries, and so an
        // empty listing instead of an exception.
        for (const auto& entry : fs::directory_iterator(fs::path(mRoot + "/dev"), ec)) {
            const std::string name = entry.path().filename().string();
            if (auto number = nodeNumber(name)) nodes.emplace_back(*number, name);
        }
        // Sorted by number, not by text, so video2 comes before video10. When several nodes share
        // an identity, the lowest number is the one listed.
        std::sort(nodes.begin(), nodes.end());

        std::vector<std::shared_ptr<V4l2Camera>> listed;
        std::set<std::string> ids;
        for (const auto& [number, name] : nodes) {
            const std::string path = mRoot + "/dev/" + name;
            // Opened only to identify the node; it closes at the end of this turn of the loop.
            auto device = V4l2Device::open(mIo, path);
            if (!device) continue;  // not a capture node, or gone meanwhile
            CameraDescription description = describe(*device, mRoot, name);
            if (!ids.insert(description.uniqueID).second) continue;  // another node of a camera listed
            std::shared_ptr<V4l2Camera> camera;
            for (const auto& known : mCameras) {
                // Path and description must both match: another camera that took over the same
                // node number gets an object of its own.
                if (known->path() == path && known->description() == description) camera = known;
            }
            if (!camera)
                camera = std::make_shared<V4l2Camera>(mIo, path, device->busInfo(), std::move(description), mShared);
            listed.push_back(std::move(camera));
        }
        // A camera that is no longer listed is let go here, but lives on while a client holds it.
        mCameras = listed;
        return {listed.begin(), listed.end()};
    }

    void setChangeHandler(std::function<void()> handler) override { mShared->setHandler(std::move(handler)); }

private:
    V4l2Io& mIo;
    const std::string mRoot;
    std::unique_ptr<HotplugSource> mHotplug;
    std::shared_ptr<BackendShared> mShared;
    std::mutex mMutex;
    std::vector<std::shared_ptr<V4l2Camera>> mCameras;  // guarded by mMutex: the last listing
};

}  // namespace

// Both references are kept, not copied: the loop must outlive the backend, and the V4l2Io also the
// cameras handed out.
std::unique_ptr<Backend> makeV4l2Backend(V4l2Io& io, foundation::RunLoop& loop, V4l2BackendOptions options) {
    return std::make_unique<V4l2Backend>(io, loop, std::move(options));
}

}  // namespace capture
