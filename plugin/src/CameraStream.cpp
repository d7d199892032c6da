// The stream: its thread and frame timer, the frame of each tick and its
// properties.
#include "CameraStream.h"

#include <cmath>
#include <limits>

#include "CameraDevice.h"
#include "CameraPlugIn.h"
#include "PlugInGlobals.h"
#include "ReceiverBridge.h"
#include "foundation/SystemLog.h"
#include "shared/KestromLogger.h"
#include "sys/Precedence.h"

// Delivers video frames to the host at a steady rate and answers the stream's properties. start()
// launches a thread whose run loop fires a repeating timer; each tick takes the device's state
// mutex, fetches the receiver's picture or a blank one, stamps it, queues it and notifies the
// host. Frames flow only after initialize() has made the format list and copyBufferQueue() has
// stored a callback. The state mutex guards frames and formats, mStreamThreadMutex guards thread,
// loop and timer; where both are held, the state mutex comes first. stopThread() belongs before
// teardown().
std::atomic<std::uint8_t> gFrameRateIndex{1};
// Points at a RunLoop on the stream thread's stack, so it is valid only while threadMain() runs;
// that function sets it and clears it before the loop is destroyed.
std::atomic<foundation::RunLoop*> gStreamRunLoop{nullptr};

namespace {

foundation::Duration seconds(float s) {
    // duration_cast truncates toward zero to the clock's unit.
    return std::chrono::duration_cast<foundation::Duration>(std::chrono::duration<double>(double(s)));
}

// A rate a host may set: finite and at least one frame a second (the timer
// runs at the rate's whole part, so anything less would be a rate of 0).
// The timer is made from the whole rate, so it must fit an int.
bool isUsableFrameRate(double rate) {
    // For example, 29.97 passes and later gives a timer rate of 29, while 0.5 would truncate to 0
    // and is refused.
    return std::isfinite(rate) && rate >= 1.0 && rate < double(std::numeric_limits<int>::max());
}

void clearIfOurs(foundation::RunLoop* loop) {
    // If another stream has stored its loop since, the exchange fails and that loop stays. A
    // separate variable is needed because a failed exchange overwrites it.
    foundation::RunLoop* expected = loop;
    gStreamRunLoop.compare_exchange_strong(expected, nullptr);
}

}  // namespace

// Masking the index with 1 keeps it within the two entries 0 and 1 whatever the global holds; 3,
// for instance, selects entry 1. The rate is copied here, so a later change of the index does not
// alter this stream's current rate.
CameraStream::CameraStream(DalObjectID objectId, CameraPlugIn& plugIn, CameraDevice& device)
    : PlugInObject(objectId, kDalClassStream, plugIn),
      mDevice(device),
      mSends2vuy(plugIn.options().variant.sends2vuy),
      mHostTimeKey(plugIn.options().variant.hostTimeAttachmentKey),
      mClock(plugIn.clock()),
      mHostClock(plugIn.hostClock()),
      mCurrentFrameRate(kFrameRates[gFrameRateIndex.load() & 1]) {}

CameraStream::~CameraStream() {
    // The thread uses this object's members, so it has to end before they are destroyed.
    // Destroying a std::thread that is still joinable would also terminate the process.
    stopThread();
    stop();
}

// The list is null before this call and again after teardown(), which is why frame and property
// code tests it.
void CameraStream::initialize() { mFormatList = std::make_unique<FormatList>(mSends2vuy); }

void CameraStream::teardown() {
    // Waits for a frame being produced; any later produceFrame() finds no list and returns.
    OwnerMutexGuard guard(&mDevice.stateMutex());
    mFormatList.reset();
}

// Nothing is copied: the host gets the address of a member, usable only as long as the stream
// lives. Until a callback is stored here produceFrame() delivers nothing, and passing null later
// stops delivery again.
CameraStream::SampleQueue* CameraStream::copyBufferQueue(DalQueueAlteredProc queueAltered, void* refCon) {
    mQueueAltered = queueAltered;
    mQueueAlteredRefCon = refCon;
    return &mQueue;
}

// ---------------------------------------------------------------- the thread

void CameraStream::start() {
    std::thread previous;
    {
        OwnerMutexGuard guard(&mStreamThreadMutex);
        // Only a running stream is left alone. After stopThread() was called from a tick, mRunning
        // is false while mThread is still joinable, and the code below collects that old thread.
        if (mRunning.load()) {
            foundation::systemLog("Lumivo: in running, asked for start: the stream goes on as it is");
            return;
        }
        previous = std::move(mThread);
    }
    // A thread whose loop was stopped from its own tick ends by itself; it
    // takes the stream-thread mutex on its way out.
    if (previous.joinable()) previous.join();
    std::future<void> started;
    {
        OwnerMutexGuard guard(&mStreamThreadMutex);
        auto ready = std::make_shared<std::promise<void>>();
        started = ready->get_future();
        // Created under the mutex that threadMain() takes first, so mThread is assigned before the
        // new thread records its loop. The wait below comes after the mutex is released; waiting
        // while holding it would block both threads.
        mThread = std::thread([this, ready] { threadMain(ready); });
    }
    // The thread's loop is known before anyone can stop it.
    started.wait();
}

void CameraStream::threadMain(std::shared_ptr<std::promise<void>> ready) {
    sys::setFixedPrecedence();
    // Lives on this thread's stack; the other threads reach it only through mThreadLoop and
    // gStreamRunLoop, which are cleared before it goes.
    foundation::RunLoop loop(mClock);
    {
        OwnerMutexGuard guard(&mStreamThreadMutex);
        mThreadLoop = &loop;
        gStreamRunLoop.store(&loop);
        // Must precede the timer call, since makeFrameTimerLocked() does nothing while the stream
        // is not running.
        mRunning.store(true);
        makeFrameTimerLocked(int(mCurrentFrameRate));
    }
    // Reset before the listener is installed, so announcements of an earlier run do not influence
    // this one.
    mPhaseLock.reset();
    ReceiverSetFrameListener(this, [this] { mPhaseLock.frameAnnounced(mClock.now()); });
    ready->set_value();
    loop.run();
    // Waits for an announcement under way: none reaches a stream that has gone.
    ReceiverClearFrameListener(this);
    // Timer and pointers are cleared in one locked step while the loop still exists. The guard is
    // declared after the loop and so released before the loop is destroyed, and a later
    // stopThread() sees a null mThreadLoop.
    OwnerMutexGuard guard(&mStreamThreadMutex);
    mRunning.store(false);
    if (mFrameTimer) mFrameTimer->invalidate();
    mFrameTimer.reset();
    mThreadLoop = nullptr;
    clearIfOurs(&loop);
}

void CameraStream::stopThread() {
    std::thread thread;
    {
        OwnerMutexGuard guard(&mStreamThreadMutex);
        // Cleared before the loop is stopped, so a tick that still fires returns at once.
        mRunning.store(false);
        if (mThreadLoop) mThreadLoop->stop();
        // From the stream thread itself (a host's callback): it ends after
        // this tick, and the next start or the destructor joins it.
        if (!mThread.joinable() || mThread.get_id() == std::this_thread::get_id()) return;
        thread = std::move(mThread);
    }
    // Joined outside the lock, because threadMain() takes the same mutex on its way out. The
    // caller must not hold the device's state mutex either, as a tick may be waiting for it.
    thread.join();
}

// Closes only the receiver's connections and leaves the thread running; ending the thread is the
// job of stopThread(). No exception gets out, which lets the destructor call it.
void CameraStream::stop() {
    try {
        ReceiverCloseConnections();
    } catch (...) {
        // The stop report is a courtesy; the agent's watchdog covers its loss.
    }
}

void CameraStream::makeFrameTimerLocked(int rate) {
    // The caller holds mStreamThreadMutex. Without a running loop there is nothing to arm, and a
    // rate set in the meantime is picked up from mCurrentFrameRate when threadMain() starts. The
    // test on rate also keeps the division below from dividing by 0.
    if (!mRunning.load() || !mThreadLoop || rate <= 0) return;
    // Without this the old timer would go on firing next to the new one.
    if (mFrameTimer) mFrameTimer->invalidate();
    // 1 / rate in double precision, rounded to single precision (1/30 s is
    // 0.033333335 s); a tenth of that as tolerance.
    const float interval = float(1.0 / double(rate));
    // At rate 30 the timer repeats about every 33.3 ms with a tolerance of about 3.3 ms.
    mFrameTimer = mThreadLoop->addTimer(
        seconds(interval), foundation::TimerRepeat::Repeating, [this](foundation::Timer& timer) { tick(timer); },
        seconds(interval * 0.1f));
    // Brings the first tick forward to now instead of one interval later, both at the start and
    // after a rate change.
    mFrameTimer->setFireDate(mClock.now());
}

// Runs on the stream thread without mStreamThreadMutex, so a host callback made from here can call
// stopThread() or set the frame rate. The phase lock may shift the next firing: a shift of -2 ms
// turns a wait of 33 ms into 31 ms.
void CameraStream::tick(foundation::Timer& timer) {
    if (!mRunning.load()) return;
    // The timer is already armed for its next firing, which this moves.
    if (const auto shift = mPhaseLock.adjustmentAtTick(mClock.now(), timer.interval());
        shift != foundation::Duration::zero())
        timer.setFireDate(timer.fireDate() + shift);
    // Held for the whole frame, so property calls that take the same mutex cannot change the
    // format halfway through.
    OwnerMutexGuard guard(&mDevice.stateMutex());
    try {
        produceFrame();
    } catch (...) {
        // This frame is lost; the next tick starts afresh.
    }
}

// ---------------------------------------------------------------- frames

std::shared_ptr<media::PixelBuffer> CameraStream::makeBlankFrame() const {
    // The caller has already checked that the format list exists.
    const auto width = std::uint32_t(mFormatList->mCurrentWidth);
    const auto height = std::uint32_t(mFormatList->mCurrentheight);
    auto made = media::PixelBuffer::create(width, height, mSends2vuy ? media::kPixelFormat2vuy : media::kPixelFormatBGRA);
    // The caller then keeps a null mBlankFrame and tries again at the next tick.
    if (!made) return nullptr;
    std::shared_ptr<media::PixelBuffer> blank = std::move(made.value());
    if (mSends2vuy) {
        // Chroma 128, luma 0: the pattern 80 00 throughout.
        for (std::uint32_t row = 0; row < height; ++row) {
            // Advances by bytesPerRow rather than width * 2, since rows may be padded. A row 1280
            // pixels wide gets 2560 bytes written and any padding is left alone.
            std::uint8_t* p = blank->writableBaseAddress() + row * blank->bytesPerRow();
            for (std::uint32_t x = 0; x < width; ++x, p += 2) {
                p[0] = 0x80;
                p[1] = 0x00;
            }
        }
    }
    return blank;
}

void CameraStream::produceFrame() {
    // tick() already holds this mutex on the same thread, so OwnerMutex has to allow its owner to
    // lock it again.
    OwnerMutexGuard guard(&mDevice.stateMutex());
    if (!mFormatList) return;
    if (!mBlankFrame) mBlankFrame = makeBlankFrame();
    if (!mQueueAltered) return;

    std::shared_ptr<media::PixelBuffer> buffer = ReceiverGetSurface(HostIsTalkPlugin());
    // With no picture from the receiver the host still gets a frame, so the stream keeps its pace.
    if (!buffer) buffer = mBlankFrame;
    if (!buffer) return;

    const double rate = mCurrentFrameRate;
    media::SampleTiming timing;
    // One frame lasts kTimescale / rate units with the fraction dropped. The rate cannot be 0
    // here, because setPropertyData() refuses anything below 1.
    timing.duration = media::Time{std::int64_t(std::uint64_t(double(kTimescale) / rate)), kTimescale,
                                  media::Time::kValid};
    const std::uint64_t ns = mHostClock.nowNanoseconds();
    std::uint64_t stamped = ns;
    // The time is unsigned, so a clock reading smaller than the shift would wrap to a huge value;
    // it becomes 0 instead.
    if (HostNeedsEarlierTimestamps()) stamped = ns > kEarlierTimestampShiftNs ? ns - kEarlierTimestampShiftNs : 0;
    timing.presentationTimeStamp = media::Time{std::int64_t(double(stamped) / kNanosecondsPerUnit), kTimescale,
                                               media::Time::kValid | media::Time::kHasBeenRounded};
    timing.decodeTimeStamp = media::Time::invalid();

    buffer->attachments().setAll(media::rec709Attachments(), media::AttachmentMode::ShouldPropagate);

    const auto width = std::int32_t(buffer->width());
    const auto height = std::int32_t(buffer->height());
    // In strict mode a picture whose size differs from the current format is logged and dropped.
    // Otherwise it goes out at its own size.
    if (gStrictFrameSize.load() &&
        (width != mFormatList->mCurrentWidth || height != mFormatList->mCurrentheight)) {
        kestromlog("mFormatList->mCurrentWidth %d != ioPixelWidth %d || mFormatList->mCurrentheight %d != "
                   "ioPixelHeight %d\n",
                   mFormatList->mCurrentWidth, width, mFormatList->mCurrentheight, height);
        return;
    }

    // The description is looked up by the buffer's real size, so it matches the picture even when
    // the host chose another format.
    auto sample = media::SampleBuffer::createForImageBuffer(buffer, mFormatList->descriptionForSize(width, height),
                                                            timing, mSequenceNumber);
    if (!sample) return;
    std::unique_ptr<media::SampleBuffer> made = std::move(sample.value());
    // Carries the unshifted clock reading, even for hosts whose presentation time was moved
    // earlier above.
    made->attachments().set(mHostTimeKey, foundation::Value(std::int64_t(ns)), media::AttachmentMode::ShouldPropagate);
    // Taken before the move below, which leaves made empty; the callback receives this pointer to
    // identify the sample.
    media::SampleBuffer* token = made.get();
    // If the queue does not accept the sample, the host is not notified and the sequence number
    // stays, so the next frame reuses it.
    if (mQueue.enqueue(std::move(made)) != media::QueueStatus::Ok) return;
    mQueueAltered(objectId(), token, mQueueAlteredRefCon);
    ++mSequenceNumber;
}

// ---------------------------------------------------------------- properties

namespace {

// Has to stay in step with the switches in propertyDataSize() and propertyData(): a selector
// listed only here would be claimed by the stream but passed to the base class when read.
bool isStreamProperty(DalPropertySelector selector) {
    switch (selector) {
        case kDalObjectPropertyManufacturer:
        case kDalStreamPropertyDirection:
        case kDalStreamPropertyStartingChannel:
        case kDalStreamPropertyLatency:
        case kDalStreamPropertyTerminalType:
        case kDalStreamPropertyFrameRates:
        case kDalStreamPropertyFrameRate:
        case kDalStreamPropertyFormatDescription:
        case kDalStreamPropertyFormatDescriptions:
        case kDalStreamPropertyClock:
            return true;
        default:
            return false;
    }
}

// Dereferences without a test, so the caller must pass a description that is not null.
DalVideoFormat videoFormatOf(const FormatList::Description& description) {
    return DalVideoFormat{description->codecType(), description->dimensions().width, description->dimensions().height};
}

}  // namespace

bool CameraStream::hasProperty(const DalPropertyAddress& address) const {
    return isStreamProperty(address.selector) || PlugInObject::hasProperty(address);
}

bool CameraStream::isPropertySettable(const DalPropertyAddress& address) const {
    // Checked before the general refusal, as both are stream properties as well.
    if (address.selector == kDalStreamPropertyFrameRate || address.selector == kDalStreamPropertyFormatDescription)
        return true;
    if (isStreamProperty(address.selector)) return false;
    return PlugInObject::isPropertySettable(address);
}

std::uint32_t CameraStream::propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const {
    switch (address.selector) {
        case kDalObjectPropertyManufacturer:
            return std::uint32_t(textBytes(mDevice.manufacturer()).size());
        case kDalStreamPropertyDirection:
        case kDalStreamPropertyStartingChannel:
        case kDalStreamPropertyLatency:
        case kDalStreamPropertyTerminalType:
            return sizeof(std::uint32_t);
        case kDalStreamPropertyFrameRates:
        case kDalStreamPropertyFrameRate:
            // One double for either selector: the list of frame rates holds a single entry.
            return sizeof(double);
        case kDalStreamPropertyFormatDescription:
            return mFormatList ? sizeof(DalVideoFormat) : 0;
        case kDalStreamPropertyFormatDescriptions:
            // Counts the entries as they stand; three formats give 3 * sizeof(DalVideoFormat).
            // Without a list the size is 0, matching the empty answer of propertyData().
            return mFormatList ? std::uint32_t(mFormatList->descriptions().size() * sizeof(DalVideoFormat)) : 0;
        case kDalStreamPropertyClock:
            return sizeof(void*);
        default:
            return PlugInObject::propertyDataSize(address, qualifier);
    }
}

PropertyBytes CameraStream::propertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                         std::uint32_t dataSize) {
    switch (address.selector) {
        case kDalObjectPropertyManufacturer:
            return textBytes(mDevice.manufacturer());
        case kDalStreamPropertyDirection:
            return valueBytes(std::uint32_t(1));  // input
        case kDalStreamPropertyStartingChannel:
            return valueBytes(std::uint32_t(1));
        case kDalStreamPropertyLatency:
        case kDalStreamPropertyTerminalType:
            return valueBytes(std::uint32_t(0));
        case kDalStreamPropertyFrameRates:
            // The offered rate follows the global index at the time of the query, whereas
            // kDalStreamPropertyFrameRate reports what this stream currently uses.
            return valueBytes(kFrameRates[gFrameRateIndex.load() & 1]);
        case kDalStreamPropertyFrameRate:
            return valueBytes(mCurrentFrameRate);
        case kDalStreamPropertyFormatDescription:
            if (!mFormatList || !mFormatList->current()) return {};
            return valueBytes(videoFormatOf(mFormatList->current()));
        case kDalStreamPropertyFormatDescriptions: {
            if (!mFormatList) return {};
            // The list is rebuilt on each read before it is copied out, so this query can change
            // the stream's own list.
            mFormatList->rebuild(true);
            std::vector<DalVideoFormat> formats;
            for (const auto& d : mFormatList->descriptions()) formats.push_back(videoFormatOf(d));
            return arrayBytes(formats);
        }
        case kDalStreamPropertyClock: {
            // The answer is the address of the clock object, not a time.
            const void* clock = &mHostClock;
            return valueBytes(clock);
        }
        default:
            return PlugInObject::propertyData(address, qualifier, dataSize);
    }
}

void CameraStream::setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                   std::span<const std::uint8_t> data) {
    switch (address.selector) {
        case kDalStreamPropertyFrameRate: {
            const double rate = valueFrom<double>(data);
            // Zero, negative and non-finite rates would make a timer without
            // an interval: refused like a malformed value, never used.
            if (!isUsableFrameRate(rate)) throwStatus(kDalStatusBadPropertySize);
            // Stored before the timer is remade, and kept even when no thread runs. Frame
            // durations use the full value, while the timer uses its whole part.
            mCurrentFrameRate = rate;
            OwnerMutexGuard guard(&mStreamThreadMutex);
            makeFrameTimerLocked(int(rate));
            return;
        }
        case kDalStreamPropertyFormatDescription: {
            const DalVideoFormat format = valueFrom<DalVideoFormat>(data);
            if (!mFormatList) return;
            // Only width and height select the description; the codec type in the host's value is
            // not looked at. A size that yields no description is refused and the current format
            // stays.
            auto description = mFormatList->descriptionForSize(format.width, format.height);
            if (!description) throwStatus(kDalStatusBadPropertySize);
            mFormatList->setCurrent(std::move(description));
            return;
        }
        default:
            // Stream properties other than the two above are read-only; unknown selectors go on to
            // the base class.
            if (isStreamProperty(address.selector)) throwStatus(kDalStatusIllegalOperation);
            PlugInObject::setPropertyData(address, qualifier, data);
    }
}
