// FakeCaptureBackend: fake cameras with a stream thread each, driven by the
// test.
#include "capture/testing/FakeCaptureBackend.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace capture::testing {

namespace {

// The lowest byte is the first letter, so the text comes out in reading order: V4L2_PIX_FMT_YUYV
// gives "YUYV".
std::string pixelFormatText(std::uint32_t fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>(fourcc >> shift & 0xFF);
    return text;
}

std::string sizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

FakeCaptureCameraSpec fakeCaptureCamera(const std::string& uniqueID, const std::string& name) {
    FakeCaptureCameraSpec spec;
    spec.description.uniqueID = uniqueID;
    spec.description.localizedName = name;
    spec.description.modelID = "VendorID_1133 ProductID_2085";
    spec.description.transport = kTransportUsb;
    spec.formats = {
        {V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}},
        {V4L2_PIX_FMT_YUYV, 1280, 720, {30, 15}},
        {V4L2_PIX_FMT_MJPEG, 1920, 1080, {30}},
    };
    V4l2Control brightness;
    brightness.id = V4L2_CID_BRIGHTNESS;
    brightness.type = V4L2_CTRL_TYPE_INTEGER;
    brightness.name = "Brightness";
    brightness.minimum = 0;
    brightness.maximum = 255;
    brightness.step = 1;
    brightness.defaultValue = 128;
    spec.controls = {{brightness, 128}};
    return spec;
}

// Rows are tightly packed: YUYV at 640 x 480 gives 1280 bytes a line and 614400 in all, NV12
// 460800. A new format that is not 2 bytes a pixel needs a case of its own, or the default sizes
// it wrongly.
FrameLayout fakeFrameLayout(const CameraFormat& format) {
    FrameLayout layout;
    layout.fourcc = format.pixelFormat;
    layout.width = format.width;
    layout.height = format.height;
    switch (format.pixelFormat) {
        case V4L2_PIX_FMT_NV12:
            layout.bytesPerLine = format.width;
            layout.sizeImage = format.width * format.height * 3 / 2;
            break;
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XBGR32:
            layout.bytesPerLine = format.width * 4;
            layout.sizeImage = layout.bytesPerLine * format.height;
            break;
        case V4L2_PIX_FMT_RGB24:
            layout.bytesPerLine = format.width * 3;
            layout.sizeImage = layout.bytesPerLine * format.height;
            break;
        case V4L2_PIX_FMT_MJPEG:
            // Compressed data has no rows, hence 0. The size is an upper bound: 1920 x 1080 gives
            // 4147200 bytes, of which fakeFrameBytes fills a sixteenth, 259200.
            layout.bytesPerLine = 0;
            layout.sizeImage = format.width * format.height * 2;
            break;
        default:  // YUYV, UYVY
            layout.bytesPerLine = format.width * 2;
            layout.sizeImage = layout.bytesPerLine * format.height;
            break;
    }
    return layout;
}

std::vector<std::uint8_t> fakeFrameBytes(const CameraFormat& format, std::uint8_t fill) {
    const FrameLayout layout = fakeFrameLayout(format);
    // A compressed frame is shorter than its bound (and no valid picture).
    const std::size_t size = format.pixelFormat == V4L2_PIX_FMT_MJPEG ? layout.sizeImage / 16 : layout.sizeImage;
    return std::vector<std::uint8_t>(size, fill);
}

// Counts the frames still referenced, across streams.
struct FakeCaptureCamera::FrameCounter {
    // Atomic because the last reference to a frame may go on whichever thread holds it, without
    // mMutex.
    std::atomic<int> alive{0};
};

namespace {

// A frame's bytes; the counter goes down when the last reference goes.
struct FakeFrameBacking {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<std::atomic<int>> alive;
    // Balances the fetch_add in makeFrame, so a backing must have its counter set before it can
    // go.
    ~FakeFrameBacking() { alive->fetch_sub(1); }
};

}  // namespace

FakeCaptureCamera::FakeCaptureCamera(FakeCaptureCameraSpec spec)
    : mSpec(std::move(spec)), mFrames(std::make_shared<FrameCounter>()) {}

// Ends the stream thread, as destroying a joinable std::thread would terminate the program. The
// join comes after the lock is released because the thread needs mMutex to finish the frame in
// hand. The last reference must not go inside a stream callback: the thread would join itself.
FakeCaptureCamera::~FakeCaptureCamera() {
    {
        std::lock_guard lock(mMutex);
        mStopRequested = true;
    }
    mChanged.notify_all();
    if (mStreamThread.joinable()) mStreamThread.join();
}

CameraDescription FakeCaptureCamera::description() const {
    std::lock_guard lock(mMutex);
    return mSpec.description;
}

foundation::Result<void> FakeCaptureCamera::open() {
    if (auto error = openWithError()) return foundation::Error{error->message};
    return {};
}

// The call is logged before it can fail, so refused attempts show in calls() too. A camera that is
// gone fails as gone even when an open error is set.
std::optional<CaptureError> FakeCaptureCamera::openWithError() {
    std::lock_guard lock(mMutex);
    mCalls.push_back("open");
    if (mGone) return CaptureError{kDeviceGoneError, "cannot open " + mSpec.description.localizedName + ": gone"};
    if (mSpec.openError) return mSpec.openError;
    mOpen = true;
    return std::nullopt;
}

void FakeCaptureCamera::close() {
    log("close");
    // A closed camera streams no more.
    {
        // mOpen falls before the stream ends, so a startStream that comes in between is refused as
        // not open.
        std::lock_guard lock(mMutex);
        mOpen = false;
    }
    endStream();
}

// Shared by close and stopStream, and harmless without a stream. The thread finishes the callback
// it is in, then sees mStopRequested and leaves, so the stream thread makes no callback once this
// returns; events still queued are dropped. Not for use inside a stream callback, where the thread
// would join itself.
void FakeCaptureCamera::endStream() {
    {
        std::lock_guard lock(mMutex);
        mStopRequested = true;
    }
    mChanged.notify_all();
    if (mStreamThread.joinable()) mStreamThread.join();
    {
        std::lock_guard lock(mMutex);
        mStreaming = false;
        mEvents.clear();
    }
    // Wakes a deliverFrame waiting on another thread; it sees mStreaming false and stops waiting.
    mChanged.notify_all();
}

bool FakeCaptureCamera::isOpen() const {
    std::lock_guard lock(mMutex);
    return mOpen;
}

foundation::Result<std::vector<CameraFormat>> FakeCaptureCamera::formats() {
    std::lock_guard lock(mMutex);
    return mSpec.formats;
}

foundation::Result<CameraFormat> FakeCaptureCamera::currentFormat() {
    std::lock_guard lock(mMutex);
    // mCurrent indexes formats, so an empty list must be turned away first.
    if (mSpec.formats.empty()) return foundation::Error{mSpec.description.localizedName + " has no formats"};
    return mSpec.formats[mCurrent];
}

// A format that is not offered is an error and leaves the current one as it was. A change during a
// stream takes effect with the next event, because streamLoop reads the format afresh for each.
foundation::Result<void> FakeCaptureCamera::setCurrentFormat(const CameraFormat& format) {
    std::lock_guard lock(mMutex);
    mCalls.push_back("setCurrentFormat " + pixelFormatText(format.pixelFormat) + " " +
                     sizeText(format.width, format.height));
    for (std::size_t i = 0; i < mSpec.formats.size(); ++i) {
        if (mSpec.formats[i].sameFormat(format)) {
            mCurrent = i;
            return {};
        }
    }
    return foundation::Error{mSpec.description.localizedName + " does not offer " +
                             pixelFormatText(format.pixelFormat) + " " + sizeText(format.width, format.height)};
}

foundation::Result<double> FakeCaptureCamera::currentFrameRate() {
    std::lock_guard lock(mMutex);
    if (mSpec.formats.empty() || mSpec.formats[mCurrent].frameRates.empty()) {
        return foundation::Error{mSpec.description.localizedName + " has no frame rate"};
    }
    return mSpec.formats[mCurrent].frameRates.front();
}

foundation::Result<std::vector<V4l2Control>> FakeCaptureCamera::controls() {
    std::lock_guard lock(mMutex);
    std::vector<V4l2Control> controls;
    for (const auto& entry : mSpec.controls) controls.push_back(entry.control);
    return controls;
}

foundation::Result<std::int32_t> FakeCaptureCamera::controlValue(std::uint32_t id) {
    std::lock_guard lock(mMutex);
    for (const auto& entry : mSpec.controls) {
        if (entry.control.id == id) return entry.value;
    }
    return foundation::Error{mSpec.description.localizedName + " has no control " + std::to_string(id)};
}

// A value outside the range is refused, not clamped, and the old one stays: the default Brightness
// takes 255 but not 256. The step is not checked.
foundation::Result<void> FakeCaptureCamera::setControlValue(std::uint32_t id, std::int32_t value) {
    std::lock_guard lock(mMutex);
    mCalls.push_back("setControlValue " + std::to_string(id) + " " + std::to_string(value));
    for (auto& entry : mSpec.controls) {
        if (entry.control.id != id) continue;
        if (value < entry.control.minimum || value > entry.control.maximum) {
            return foundation::Error{"control " + std::to_string(id) + " of " + mSpec.description.localizedName +
                                     ": " + std::to_string(value) + " is out of range"};
        }
        entry.value = value;
        return {};
    }
    return foundation::Error{mSpec.description.localizedName + " has no control " + std::to_string(id)};
}

// Checks the camera's state, picks a format, resets the stream's counters and starts the thread,
// all under one hold of mMutex so that nothing changes in between. The call is logged and its
// request kept even when the start is refused.
foundation::Result<StreamFormat> FakeCaptureCamera::startStream(const StreamRequest& request,
                                                                StreamCallbacks callbacks) {
    // A stream that ended with an error left its thread to join.
    {
        std::unique_lock lock(mMutex);
        // On an error streamLoop clears mStreaming but cannot join itself. Assigning to a joinable
        // std::thread would terminate, so the old one is joined first, without the lock because
        // its onError may still call into this camera. A restart must therefore not come from
        // within that callback.
        if (!mStreaming && mStreamThread.joinable()) {
            lock.unlock();
            mStreamThread.join();
        }
    }
    std::unique_lock lock(mMutex);
    mCalls.push_back("startStream " + sizeText(request.width, request.height));
    mLastRequest = request;
    const std::string& name = mSpec.description.localizedName;
    if (mGone) return foundation::Error{"cannot start " + name + ": gone"};
    if (!mOpen) return foundation::Error{"cannot start " + name + ": not open"};
    if (mStreaming) return foundation::Error{"cannot start " + name + ": it streams already"};
    if (mSpec.startRefused) {
        const std::string message = "cannot start " + name + ": Device or resource busy";
        // The callback may ask the camera for its state, which takes mMutex, so it runs unlocked.
        // The message is built before that because name refers into mSpec.
        lock.unlock();
        if (callbacks.onError) callbacks.onError(CaptureError{kDeviceBusyError, message});
        return foundation::Error{message};
    }
    const std::uint32_t current = mSpec.formats.empty() ? 0 : mSpec.formats[mCurrent].pixelFormat;
    const auto chosen = chooseStreamFormat(mSpec.formats, current, request);
    if (!chosen) return foundation::Error{"cannot start " + name + ": no formats"};
    for (std::size_t i = 0; i < mSpec.formats.size(); ++i) {
        if (mSpec.formats[i].sameFormat(*chosen)) {
            mCurrent = i;
            break;
        }
    }
    mStreaming = true;
    mStopRequested = false;
    mEvents.clear();
    // mQueued and mHandled count the events of one stream and must start level, as deliverFrame
    // compares them. mDelivered is left alone and counts on across streams.
    mQueued = 0;
    mHandled = 0;
    mSequence = 0;
    const StreamFormat format = streamFormatLocked();
    // Copied before the callbacks move into the thread; deliverStaleFrame calls it even after the
    // stream has ended.
    mLastOnFrame = callbacks.onFrame;
    mStreamThread = std::thread([this, callbacks = std::move(callbacks)]() mutable { streamLoop(std::move(callbacks)); });
    return format;
}

void FakeCaptureCamera::stopStream() {
    {
        std::lock_guard lock(mMutex);
        mCalls.push_back("stopStream");
    }
    endStream();
}

bool FakeCaptureCamera::isStreaming() const {
    std::lock_guard lock(mMutex);
    return mStreaming;
}

// A copy of the present state, with control values and errors set so far; replaceCamera builds the
// successor from it.
FakeCaptureCameraSpec FakeCaptureCamera::spec() const {
    std::lock_guard lock(mMutex);
    return mSpec;
}

void FakeCaptureCamera::setOpenError(std::optional<CaptureError> error) {
    std::lock_guard lock(mMutex);
    mSpec.openError = std::move(error);
}

void FakeCaptureCamera::setStartRefused(bool refused) {
    std::lock_guard lock(mMutex);
    mSpec.startRefused = refused;
}

// Takes effect when both sides are above 0; otherwise the stream reports its frame size. A running
// stream shows it from the next frame.
void FakeCaptureCamera::setCleanAperture(double width, double height) {
    std::lock_guard lock(mMutex);
    mSpec.cleanApertureWidth = width;
    mSpec.cleanApertureHeight = height;
}

void FakeCaptureCamera::setDescription(const CameraDescription& description) {
    std::lock_guard lock(mMutex);
    mSpec.description = description;
}

// From here on open and startStream fail. A running stream gets one last event, the error, in
// place of the frames still queued, and streamLoop then ends it. Without a stream no event is
// queued.
void FakeCaptureCamera::markGone() {
    {
        std::lock_guard lock(mMutex);
        mGone = true;
        if (!mStreaming) return;
        mEvents.clear();
        mEvents.push_back({std::nullopt, CaptureError{kDeviceGoneError, mSpec.description.localizedName + " went away"}});
        ++mQueued;
    }
    mChanged.notify_all();
}

// Returns without waiting for the callback. The lock is given up before queue takes it again, so
// queue checks once more that the stream runs.
bool FakeCaptureCamera::pushFrame(std::uint8_t fill) {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(mMutex);
        if (!mStreaming) return false;
        bytes = fakeFrameBytes(mSpec.formats[mCurrent], fill);
    }
    return queue({std::move(bytes), std::nullopt});
}

bool FakeCaptureCamera::pushFrame(std::vector<std::uint8_t> bytes) { return queue({std::move(bytes), std::nullopt}); }

// Like pushFrame, but returns after the frame's callback has. With two events queued and none
// handled yet, target is 3, so it waits for those two as well. Calling it from a stream callback
// would hang, as the thread would wait for itself.
bool FakeCaptureCamera::deliverFrame(std::uint8_t fill) {
    std::unique_lock lock(mMutex);
    if (!mStreaming) return false;
    mEvents.push_back({fakeFrameBytes(mSpec.formats[mCurrent], fill), std::nullopt});
    const std::uint64_t target = ++mQueued;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mHandled >= target || !mStreaming; });
    return mHandled >= target;
}

// The error waits behind the frames already queued, unlike that of markGone, which drops them.
bool FakeCaptureCamera::failStream(const CaptureError& error) { return queue({std::nullopt, error}); }

bool FakeCaptureCamera::queue(Event event) {
    {
        std::lock_guard lock(mMutex);
        if (!mStreaming) return false;
        mEvents.push_back(std::move(event));
        ++mQueued;
    }
    mChanged.notify_all();
    return true;
}

int FakeCaptureCamera::framesAlive() const { return mFrames->alive.load(); }

std::uint64_t FakeCaptureCamera::framesDelivered() const {
    std::lock_guard lock(mMutex);
    return mDelivered;
}

std::optional<StreamRequest> FakeCaptureCamera::lastRequest() const {
    std::lock_guard lock(mMutex);
    return mLastRequest;
}

std::vector<std::string> FakeCaptureCamera::calls() const {
    std::lock_guard lock(mMutex);
    return mCalls;
}

// Takes mMutex itself, so methods that already hold it add to mCalls directly.
void FakeCaptureCamera::log(std::string call) {
    std::lock_guard lock(mMutex);
    mCalls.push_back(std::move(call));
}

// The caller holds mMutex and has made sure that there is at least one format.
StreamFormat FakeCaptureCamera::streamFormatLocked() const {
    StreamFormat format;
    format.format = mSpec.formats[mCurrent];
    const bool hasAperture = mSpec.cleanApertureWidth > 0 && mSpec.cleanApertureHeight > 0;
    format.cleanApertureWidth = hasAperture ? mSpec.cleanApertureWidth : format.format.width;
    format.cleanApertureHeight = hasAperture ? mSpec.cleanApertureHeight : format.format.height;
    return format;
}

PixelBufferRef FakeCaptureCamera::makeFrame(std::vector<std::uint8_t> bytes, const StreamFormat& format,
                                            std::uint64_t sequence) {
    // The alive counter is shared with the backings, which may outlive the
    // camera.
    auto backing = std::make_shared<FakeFrameBacking>();
    backing->bytes = std::move(bytes);
    // Points at the counter but owns the FrameCounter around it, through shared_ptr's aliasing
    // constructor.
    backing->alive = std::shared_ptr<std::atomic<int>>(mFrames, &mFrames->alive);
    backing->alive->fetch_add(1);
    // Taken while backing is still set; moving the pointer later leaves the bytes where they are,
    // so the view stays good while the owner lives.
    const std::span<const std::uint8_t> view(backing->bytes);
    return std::make_shared<const PixelBuffer>(fakeFrameLayout(format.format), view,
                                               std::shared_ptr<const void>(std::move(backing)), sequence);
}

// Calls the last stream's onFrame from a thread of its own, whether or not that stream still runs,
// and returns once the callback has. The frame has sequence 0 and does not count as delivered.
// False when no onFrame was ever kept.
bool FakeCaptureCamera::deliverStaleFrame(std::uint8_t fill) {
    std::function<void(const PixelBufferRef&, const StreamFormat&)> onFrame;
    StreamFormat format;
    {
        std::lock_guard lock(mMutex);
        if (!mLastOnFrame) return false;
        onFrame = mLastOnFrame;
        format = streamFormatLocked();
    }
    auto frame = makeFrame(fakeFrameBytes(format.format, fill), format, 0);
    std::thread late([&] { onFrame(frame, format); });
    late.join();
    return true;
}

// Takes one event at a time under mMutex and runs its callback with the mutex free, so a callback
// can query the camera. Leaves on a stop request, which goes before queued events, or after the
// first error.
void FakeCaptureCamera::streamLoop(StreamCallbacks callbacks) {
    for (;;) {
        Event event;
        StreamFormat format;
        std::uint64_t sequence = 0;
        {
            std::unique_lock lock(mMutex);
            mChanged.wait(lock, [&] { return mStopRequested || !mEvents.empty(); });
            if (mStopRequested) return;
            event = std::move(mEvents.front());
            mEvents.pop_front();
            format = streamFormatLocked();
            if (event.error) {
                // The stream has ended by the time the callback hears of it.
                mStreaming = false;
                mEvents.clear();
                ++mHandled;
            } else {
                sequence = mSequence++;
            }
        }
        if (event.error) {
            // Waiters in deliverFrame learn of the end before onError runs, however long that
            // takes.
            mChanged.notify_all();
            if (callbacks.onError) callbacks.onError(*event.error);
            return;
        }
        {
            // This scope drops the thread's own reference before the frame counts as handled, so
            // after deliverFrame the frame is in framesAlive only if something else kept it.
            auto frame = makeFrame(std::move(*event.bytes), format, sequence);
            if (callbacks.onFrame) callbacks.onFrame(frame, format);
        }
        {
            std::lock_guard lock(mMutex);
            ++mHandled;
            ++mDelivered;
        }
        mChanged.notify_all();
    }
}

// The backend: its list and its change handler.
struct FakeCaptureBackend::State {
    foundation::RunLoop* loop = nullptr;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<FakeCaptureCamera>> cameras;  // guarded by mutex
    std::function<void()> handler;                             // guarded by mutex
    int changesHandled = 0;                                    // guarded by mutex

    // Posts a task that runs the handler on the loop. It holds a weak reference, so a task that
    // runs after the backend is gone does nothing.
    void postChange(const std::shared_ptr<State>& self) {
        std::weak_ptr<State> weak = self;
        loop->post([weak] {
            auto state = weak.lock();
            if (!state) return;
            std::function<void()> handler;
            {
                std::lock_guard lock(state->mutex);
                // Read when the task runs, so a handler set after the post still hears of the
                // change; copied, so that it can call cameras(), which takes this mutex.
                handler = state->handler;
            }
            if (handler) handler();
            std::lock_guard lock(state->mutex);
            // Counted after the handler returns, and without a handler too, so a test can wait
            // until a change was dealt with.
            ++state->changesHandled;
        });
    }
};

FakeCaptureBackend::FakeCaptureBackend(foundation::RunLoop& loop, std::vector<FakeCaptureCameraSpec> cameras)
    : mState(std::make_shared<State>()) {
    mState->loop = &loop;
    for (auto& spec : cameras) mState->cameras.push_back(std::make_shared<FakeCaptureCamera>(std::move(spec)));
}

FakeCaptureBackend::~FakeCaptureBackend() = default;

std::vector<std::shared_ptr<BackendCamera>> FakeCaptureBackend::cameras() {
    std::lock_guard lock(mState->mutex);
    return {mState->cameras.begin(), mState->cameras.end()};
}

void FakeCaptureBackend::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mState->mutex);
    mState->handler = std::move(handler);
}

// Null for an unknown id. Locks the list and then, through description(), the camera; camera code
// must not ask for the list's mutex while it holds its own.
std::shared_ptr<FakeCaptureCamera> FakeCaptureBackend::camera(const std::string& uniqueID) const {
    std::lock_guard lock(mState->mutex);
    for (const auto& camera : mState->cameras) {
        if (camera->description().uniqueID == uniqueID) return camera;
    }
    return nullptr;
}

// The list holds the camera before the change is posted, so the handler finds it there.
std::shared_ptr<FakeCaptureCamera> FakeCaptureBackend::addCamera(FakeCaptureCameraSpec spec) {
    auto camera = std::make_shared<FakeCaptureCamera>(std::move(spec));
    {
        std::lock_guard lock(mState->mutex);
        mState->cameras.push_back(camera);
    }
    mState->postChange(mState);
    return camera;
}

// An unknown id posts nothing. The camera leaves the list before its stream is told, so an error
// callback that reads cameras() no longer finds it.
void FakeCaptureBackend::removeCamera(const std::string& uniqueID) {
    std::shared_ptr<FakeCaptureCamera> gone = camera(uniqueID);
    if (!gone) return;
    {
        std::lock_guard lock(mState->mutex);
        std::erase(mState->cameras, gone);
    }
    gone->markGone();
    mState->postChange(mState);
}

// The change is posted even for an unknown id, so a handler can meet an unchanged list.
void FakeCaptureBackend::changeCamera(const std::string& uniqueID, const CameraDescription& description) {
    if (auto changed = camera(uniqueID)) changed->setDescription(description);
    mState->postChange(mState);
}

// Puts a new camera with the old one's spec in the same place of the list: same id, other object,
// with nothing of the old one's stream or call log. The old one goes as in removeCamera, but the
// handler gets one change for both.
std::shared_ptr<FakeCaptureCamera> FakeCaptureBackend::replaceCamera(const std::string& uniqueID) {
    std::shared_ptr<FakeCaptureCamera> old = camera(uniqueID);
    if (!old) return nullptr;
    auto fresh = std::make_shared<FakeCaptureCamera>(old->spec());
    {
        std::lock_guard lock(mState->mutex);
        std::replace(mState->cameras.begin(), mState->cameras.end(), old, fresh);
    }
    old->markGone();
    mState->postChange(mState);
    return fresh;
}

void FakeCaptureBackend::postChange() { mState->postChange(mState); }

int FakeCaptureBackend::changesHandled() const {
    std::lock_guard lock(mState->mutex);
    return mState->changesHandled;
}

}  // namespace capture::testing
