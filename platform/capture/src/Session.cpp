// capture::Session and VideoOutput: one camera's stream into one output's
// delegate, and the runtime-error notice when the stream fails.
#include "capture/Session.h"

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <utility>

#include "foundation/Value.h"

namespace capture {

void VideoOutput::setDelegate(VideoOutputDelegate* delegate) {
    std::lock_guard lock(mMutex);
    mDelegate = delegate;
}

VideoOutputDelegate* VideoOutput::delegate() const {
    std::lock_guard lock(mMutex);
    return mDelegate;
}

void VideoOutput::setPixelBufferAttributes(const PixelBufferAttributes& attributes) {
    std::lock_guard lock(mMutex);
    mAttributes = attributes;
}

PixelBufferAttributes VideoOutput::pixelBufferAttributes() const {
    std::lock_guard lock(mMutex);
    return mAttributes;
}

std::vector<Connection> VideoOutput::connections() const {
    std::lock_guard lock(mMutex);
    if (!mConnection) return {};
    return {*mConnection};
}

void VideoOutput::setConnection(std::optional<Connection> connection) {
    std::lock_guard lock(mMutex);
    mConnection = std::move(connection);
}

namespace {

Connection connectionFor(const StreamFormat& stream) {
    Connection connection;
    connection.format.mediaSubType = mediaSubTypeForPixelFormat(stream.format.pixelFormat);
    connection.format.width = static_cast<std::int32_t>(stream.format.width);
    connection.format.height = static_cast<std::int32_t>(stream.format.height);
    // A backend that names no clean aperture has picture in the whole frame.
    const bool hasAperture = stream.cleanApertureWidth > 0 && stream.cleanApertureHeight > 0;
    connection.format.cleanApertureWidth = hasAperture ? stream.cleanApertureWidth : double(stream.format.width);
    connection.format.cleanApertureHeight = hasAperture ? stream.cleanApertureHeight : double(stream.format.height);
    return connection;
}

bool sameFormat(const ConnectionFormat& a, const ConnectionFormat& b) {
    return a.mediaSubType == b.mediaSubType && a.width == b.width && a.height == b.height &&
           a.cleanApertureWidth == b.cleanApertureWidth && a.cleanApertureHeight == b.cleanApertureHeight;
}

}  // namespace

// What the stream thread's callbacks and the posted notices reach. The
// stream's callbacks and a pending notice each hold a reference, so this
// outlives the session.
//
// Lock order: frameMutex, then the output's lock, then mutex (neither of
// ours is held while a notice is posted; frameMutex is held while the
// delegate runs).
struct Session::Shared {
    foundation::NotificationCenter* center = nullptr;

    std::mutex mutex;
    Session* session = nullptr;  // guarded by mutex; null once the session is gone
    int posting = 0;             // guarded by mutex: notices being posted now
    std::thread::id postingThread;
    std::condition_variable postingDone;

    // Held while a frame goes to the delegate, so that a stop waits for a
    // delegate call in progress and lets none start after it.
    std::mutex frameMutex;
    std::uint64_t run = 0;            // guarded by frameMutex: the streaming run, 0 = none
    bool errorReported = false;       // guarded by frameMutex: the current run's failure went out
    std::optional<ConnectionFormat> lastFormat;  // guarded by frameMutex

    // The session's thread only: the camera has a stream of ours to stop.
    bool streamStarted = false;

    // Loop thread: posts the notice unless the session is gone.
    void deliverError(const CaptureError& error) {
        Session* target = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!session) return;
            target = session;
            ++posting;
            postingThread = std::this_thread::get_id();
        }
        foundation::Dictionary info{{"ErrorCode", foundation::Value(error.code)},
                                    {"ErrorMessage", foundation::Value(error.message)}};
        center->post(kSessionRuntimeErrorNotification, foundation::Value(std::move(info)), target);
        {
            std::lock_guard lock(mutex);
            --posting;
        }
        postingDone.notify_all();
    }
};

Session::Session(foundation::RunLoop& loop, foundation::NotificationCenter& center)
    : mLoop(loop), mCenter(center), mShared(std::make_shared<Shared>()) {
    mShared->center = &mCenter;
    mShared->session = this;
}

Session::~Session() {
    stopRunning();
    std::unique_lock lock(mShared->mutex);
    mShared->session = nullptr;
    // A notice being posted on another thread names this session: wait for
    // it. One on this thread (an observer that drops the session) ends
    // after this returns and touches nothing of it.
    const auto self = std::this_thread::get_id();
    mShared->postingDone.wait(lock,
                              [&] { return mShared->posting == 0 || mShared->postingThread == self; });
}

std::optional<CaptureError> Session::addInput(std::shared_ptr<Device> device) {
    if (!device) return CaptureError{EINVAL, "cannot add an input: no device"};
    if (mInput) {
        return CaptureError{EINVAL, "cannot add " + device->localizedDisplayName() +
                                        " as input: the session has an input already"};
    }
    if (!device->isConnected()) {
        return CaptureError{kDeviceGoneError,
                            "cannot add " + device->localizedDisplayName() + " as input: it is no longer connected"};
    }
    if (!device->isOpen()) {
        return CaptureError{EINVAL, "cannot add " + device->localizedDisplayName() + " as input: it is not open"};
    }
    mInput = std::move(device);
    return std::nullopt;
}

void Session::removeInput() {
    stopRunning();
    mInput.reset();
}

std::optional<CaptureError> Session::addOutput(std::shared_ptr<VideoOutput> output) {
    if (!output) return CaptureError{EINVAL, "cannot add an output: no output"};
    if (mOutput) return CaptureError{EINVAL, "cannot add an output: the session has one already"};
    mOutput = std::move(output);
    return std::nullopt;
}

void Session::startRunning() {
    if (!mInput || !mOutput || mRunning.load()) return;
    // A stream that ended with an error is still the camera's until stopped.
    stopRunning();

    static std::atomic<std::uint64_t> nextRun{1};
    const std::uint64_t run = nextRun.fetch_add(1);
    {
        std::lock_guard lock(mShared->frameMutex);
        mShared->run = run;
        mShared->errorReported = false;
        mShared->lastFormat.reset();
    }
    mRunning.store(true);
    mShared->streamStarted = true;

    const PixelBufferAttributes attributes = mOutput->pixelBufferAttributes();
    StreamRequest request;
    if (attributes.width != 0 && attributes.height != 0) {
        request.width = attributes.width;
        request.height = attributes.height;
    }

    std::shared_ptr<Shared> shared = mShared;
    std::shared_ptr<VideoOutput> output = mOutput;
    foundation::RunLoop* loop = &mLoop;
    // Stream thread, or the calling thread for a start the camera refuses:
    // the first failure of the run stops it and goes out as a notice.
    auto fail = [shared, output, loop, run](const CaptureError& error) {
        {
            std::lock_guard lock(shared->frameMutex);
            if (shared->run != run || shared->errorReported) return;
            shared->errorReported = true;
            shared->run = 0;
            output->setConnection(std::nullopt);
            std::lock_guard sessionLock(shared->mutex);
            if (shared->session) shared->session->mRunning.store(false);
        }
        loop->post([shared, error] { shared->deliverError(error); });
    };

    StreamCallbacks callbacks;
    callbacks.onFrame = [shared, output, run](const PixelBufferRef& frame, const StreamFormat& format) {
        std::lock_guard lock(shared->frameMutex);
        if (shared->run != run) return;
        const Connection connection = connectionFor(format);
        if (!shared->lastFormat || !sameFormat(*shared->lastFormat, connection.format)) {
            shared->lastFormat = connection.format;
            output->setConnection(connection);
        }
        if (VideoOutputDelegate* delegate = output->delegate()) {
            delegate->captureOutputDidOutputVideoFrame(*output, frame, connection);
        }
    };
    callbacks.onError = fail;

    auto started = mInput->camera().startStream(request, std::move(callbacks));
    if (!started) {
        fail(CaptureError{EIO, started.message()});
        return;
    }
    std::lock_guard lock(mShared->frameMutex);
    if (mShared->run == run && !mShared->lastFormat) {
        const Connection connection = connectionFor(*started);
        mShared->lastFormat = connection.format;
        mOutput->setConnection(connection);
    }
}

void Session::stopRunning() {
    {
        std::lock_guard lock(mShared->frameMutex);
        mShared->run = 0;
    }
    if (mShared->streamStarted) {
        mShared->streamStarted = false;
        if (mInput) mInput->camera().stopStream();
    }
    if (mOutput) mOutput->setConnection(std::nullopt);
    mRunning.store(false);
}

}  // namespace capture
