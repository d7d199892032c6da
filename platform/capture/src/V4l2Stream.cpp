/*
 * Streams video from a V4L2 device through memory-mapped buffers and hands each filled one to a
 * callback without copying it. Starting maps and queues the buffers, turns streaming on and
 * launches a poll thread, which dequeues each buffer, wraps it in a frame and calls back. A frame
 * shares the buffer set and its mapping, and its destructor queues the buffer again while the set
 * is live. Stopping joins the thread and retires the set, so frames held longer stay readable.
 * After a failure the thread ends by itself, but stop() must still run before the next start.
 */
#include "capture/V4l2Stream.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/SystemLog.h"

namespace capture {

namespace {

using foundation::Error;
using foundation::Result;

// The longest the poll thread waits before it looks at the stop flag again,
// so a lost wake-up can delay stop() by this much but never hang it.
constexpr int kPollSliceMs = 200;

}  // namespace

namespace detail {

// One buffer's mapping; unmapped when the last of the stream and the frames
// over it lets go.
class V4l2Mapping {
public:
    V4l2Mapping(V4l2Io& io, void* address, std::size_t length) : mIo(io), mAddress(address), mLength(length) {}
    ~V4l2Mapping() { mIo.munmap(mAddress, mLength); }
    V4l2Mapping(const V4l2Mapping&) = delete;
    V4l2Mapping& operator=(const V4l2Mapping&) = delete;
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(mAddress); }

private:
    // A reference, so the V4l2Io must outlive the last frame, which may be released long after the
    // stream stopped.
    V4l2Io& mIo;
    void* mAddress;
    std::size_t mLength;
};

// The driver's buffers of one start, shared by the stream and every frame
// it handed on; once retired it queues nothing more and holds no mapping,
// so only the frames still held keep theirs.
// Thread rules: any thread; mLive, mMappings and the QBUF are under mMutex.
class V4l2BufferSet {
public:
    V4l2BufferSet(V4l2Io& io, int fd, V4l2Format format) : mIo(io), mFd(fd), mFormat(format) {}
    V4l2BufferSet(const V4l2BufferSet&) = delete;
    V4l2BufferSet& operator=(const V4l2BufferSet&) = delete;

    void add(std::shared_ptr<V4l2Mapping> mapping) {
        std::lock_guard lock(mMutex);
        mMappings.push_back(std::move(mapping));
    }
    std::size_t size() const {
        std::lock_guard lock(mMutex);
        return mMappings.size();
    }
    // Null once retired.
    std::shared_ptr<V4l2Mapping> mapping(std::uint32_t index) const {
        std::lock_guard lock(mMutex);
        return index < mMappings.size() ? mMappings[index] : nullptr;
    }
    const V4l2Format& format() const { return mFormat; }

    // 0 or the errno.
    int queue(std::uint32_t index) {
        std::lock_guard lock(mMutex);
        return queueLocked(index);
    }
    // A released frame's buffer goes back to the driver while the stream
    // that made it streams; afterwards the fd may be closed or reused.
    void requeue(std::uint32_t index) {
        // The lock covers both the mLive check and the ioctl. retire() therefore waits for a
        // re-queue in progress, and once it returns no re-queue can reach mFd, whose number may by
        // then belong to another open file.
        std::lock_guard lock(mMutex);
        if (!mLive) return;
        if (int e = queueLocked(index))
            foundation::systemLog("cannot re-queue V4L2 buffer " + std::to_string(index) + ": " + std::strerror(e));
    }
    void retire() {
        // Destroyed after the inner scope ends, so munmap runs without mMutex held. A second call
        // finds nothing to swap out, which lets stopStreaming() retire a set that endWithError()
        // already retired.
        std::vector<std::shared_ptr<V4l2Mapping>> mappings;
        {
            std::lock_guard lock(mMutex);
            mLive = false;
            mappings.swap(mMappings);
        }
        // Unmapped here unless a frame holds one.
    }

private:
    int queueLocked(std::uint32_t index) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = index;
        // EIO stands in when errno is 0, because a 0 result would read as success.
        if (mIo.ioctl(mFd, VIDIOC_QBUF, &buf) < 0) return errno ? errno : EIO;
        return 0;
    }

    V4l2Io& mIo;
    const int mFd;
    const V4l2Format mFormat;
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<V4l2Mapping>> mMappings;  // guarded by mMutex
    bool mLive = true;                                     // guarded by mMutex
};

}  // namespace detail

// The set must still be live here, or mapping() returns null and mMapping->data() dereferences it.
// dequeueOne() meets this: it runs on the poll thread, and a streaming set is retired only by that
// thread or after its join.
V4l2Frame::V4l2Frame(std::shared_ptr<detail::V4l2BufferSet> buffers, std::uint32_t index, std::uint32_t bytesUsed,
                     std::uint32_t sequence, std::uint32_t flags)
    : mBuffers(std::move(buffers)),
      mIndex(index),
      mBytesUsed(bytesUsed),
      mSequence(sequence),
      mFlags(flags),
      mMapping(mBuffers->mapping(index)),
      mData(mMapping->data()) {}

// From here on the driver may overwrite the bytes, so no pointer into them may outlive the frame.
V4l2Frame::~V4l2Frame() { mBuffers->requeue(mIndex); }

const V4l2Format& V4l2Frame::format() const { return mBuffers->format(); }

const char* toString(V4l2Stream::State state) {
    switch (state) {
        case V4l2Stream::State::Stopped: return "Stopped";
        case V4l2Stream::State::Streaming: return "Streaming";
        case V4l2Stream::State::Failed: return "Failed";
    }
    return "?";
}

V4l2Stream::V4l2Stream(V4l2Device& device, FrameCallback onFrame, ErrorCallback onError)
    : mDevice(device), mOnFrame(std::move(onFrame)), mOnError(std::move(onError)) {}

V4l2Stream::~V4l2Stream() { stop(); }

Result<void> V4l2Stream::refuse(const char* call) const {
    std::string message = std::string("V4L2 stream on ") + mDevice.path() + ": in " + toString(state()) +
                          ", asked for " + call;
    foundation::systemLog(message);
    return Error{std::move(message)};
}

Result<void> V4l2Stream::start(std::uint32_t bufferCount) {
    if (state() != State::Stopped) return refuse("start");
    auto format = mDevice.format();
    if (!format) return format.error();
    mFormat = *format;
    mBufferCount = std::max(bufferCount, kMinimumBuffers);
    return startStreaming(mBufferCount);
}

void V4l2Stream::stop() {
    if (state() == State::Stopped) return;
    stopStreaming();
}

Result<V4l2Format> V4l2Stream::restart(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat) {
    if (state() != State::Streaming) return refuse("restart").error();
    // The buffers go first, because V4L2 drivers commonly refuse a new format while buffers are
    // allocated. If setFormat() or the new start then fails, the stream is left Stopped and does
    // not return to the old format.
    stopStreaming();
    auto format = mDevice.setFormat(width, height, pixelFormat);
    if (!format) return format.error();
    mFormat = *format;
    if (auto started = startStreaming(mBufferCount); !started) return started.error();
    return mFormat;
}

// Runs on the thread that starts the stream, while endWithError() reports from the poll thread.
// The caller learns of a busy device twice: here and in the returned error.
void V4l2Stream::reportBusy(const std::string& message) {
    if (mOnError) mOnError({V4l2StreamError::Kind::DeviceBusy, kV4l2DeviceBusyError, EBUSY, message});
}

Result<void> V4l2Stream::startStreaming(std::uint32_t bufferCount) {
    auto freeDriverBuffers = [this] {
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        none.count = 0;
        (void)mDevice.request(VIDIOC_REQBUFS, &none);
    };

    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    req.count = bufferCount;
    if (int e = mDevice.request(VIDIOC_REQBUFS, &req)) {
        std::string message = mDevice.failure("cannot get " + std::to_string(bufferCount) + " buffers", e);
        if (e == EBUSY) reportBusy(message);
        return Error{std::move(message)};
    }
    // The driver writes the number it granted into req.count, which can differ from the request,
    // so the loops below go by it and not by bufferCount.
    if (req.count < kMinimumBuffers) {
        freeDriverBuffers();
        return Error{"cannot get " + std::to_string(kMinimumBuffers) + " buffers on " + mDevice.path() +
                     ": the driver gives " + std::to_string(req.count)};
    }

    auto buffers = std::make_shared<detail::V4l2BufferSet>(mDevice.io(), mDevice.fd(), mFormat);
    auto abandon = [&](std::string message) -> Result<void> {
        // No frame exists yet, so retiring unmaps every buffer before REQBUFS 0 asks the driver to
        // free them.
        buffers->retire();
        buffers.reset();
        freeDriverBuffers();
        return Error{std::move(message)};
    };
    for (std::uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (int e = mDevice.request(VIDIOC_QUERYBUF, &buf))
            return abandon(mDevice.failure("cannot query buffer " + std::to_string(i), e));
        void* address = mDevice.io().mmap(nullptr, buf.length, PROT_READ, MAP_SHARED, mDevice.fd(), buf.m.offset);
        if (address == MAP_FAILED)
            return abandon(mDevice.failure("cannot map buffer " + std::to_string(i), errno));
        buffers->add(std::make_shared<detail::V4l2Mapping>(mDevice.io(), address, buf.length));
    }
    for (std::uint32_t i = 0; i < req.count; ++i) {
        if (int e = buffers->queue(i)) return abandon(mDevice.failure("cannot queue buffer " + std::to_string(i), e));
    }

    foundation::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return abandon(mDevice.failure("cannot make the poll thread's wake-up", errno));

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = mDevice.request(VIDIOC_STREAMON, &type)) {
        std::string message = mDevice.failure("cannot start streaming", e);
        if (e == EBUSY) reportBusy(message);
        return abandon(std::move(message));
    }

    // The members are set before the thread starts, since pollLoop() reads mBuffers and mWakeFd
    // without a lock, and an mStopping left true by the last stop would end it at once.
    mBuffers = std::move(buffers);
    mWakeFd = std::move(wake);
    mStopping = false;
    mHaveSequence = false;
    mFramesDelivered = 0;
    mSequenceGaps = 0;
    mState = State::Streaming;
    mPollThread = std::thread([this] { pollLoop(); });
    return {};
}

void V4l2Stream::stopStreaming() {
    // Also true after a failure, when the loop has returned but its thread still needs the join. A
    // thread cannot join itself, so this must not run inside a callback on the poll thread.
    if (mPollThread.joinable()) {
        mStopping = true;
        const std::uint64_t one = 1;
        if (::write(mWakeFd.get(), &one, sizeof one) < 0) {
            // The poll slice still ends the wait.
        }
        mPollThread.join();
    }
    mWakeFd.reset();
    if (mBuffers) {
        // Retired before STREAMOFF, so a frame released during the shutdown cannot queue its
        // buffer again.
        mBuffers->retire();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        (void)mDevice.request(VIDIOC_STREAMOFF, &type);
        mBuffers.reset();
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        none.count = 0;
        (void)mDevice.request(VIDIOC_REQBUFS, &none);
    }
    mState = State::Stopped;
}

void V4l2Stream::pollLoop() {
    while (!mStopping) {
        pollfd fds[2] = {{mDevice.fd(), POLLIN, 0}, {mWakeFd.get(), POLLIN, 0}};
        const int r = mDevice.io().poll(fds, 2, kPollSliceMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            endWithError(errno, "cannot wait for frames");
            return;
        }
        if (mStopping || fds[1].revents) return;
        if (r == 0) continue;
        const short events = fds[0].revents;
        if (events & POLLNVAL) {
            endWithError(EBADF, "cannot wait for frames");
            return;
        }
        // POLLERR and POLLHUP go through the dequeue too, because the errno of DQBUF tells more
        // about the failure than the poll flags.
        if (events & (POLLIN | POLLERR | POLLHUP)) {
            if (!dequeueOne(events & (POLLERR | POLLHUP))) return;
        }
    }
}

bool V4l2Stream::dequeueOne(bool errorSignalled) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    const int e = mDevice.request(VIDIOC_DQBUF, &buf);
    // No buffer is filled. Without an error flag polling simply goes on; with one, poll() could
    // report the same error again at once, so the stream ends with EIO instead of spinning.
    if (e == EAGAIN) {
        if (!errorSignalled) return true;
        endWithError(EIO, "the stream failed");
        return false;
    }
    if (e) {
        endWithError(e, "cannot dequeue a frame");
        return false;
    }
    // An index past the mappings would give the frame a null mapping.
    if (buf.index >= mBuffers->size()) {
        endWithError(EIO, "the driver gave back unknown buffer " + std::to_string(buf.index) + ";");
        return false;
    }
    // Counts the frames skipped in between: after 7, sequence 10 is above 8 and adds 10 - 7 - 1 =
    // 2. The first frame of a start has nothing to compare with.
    if (mHaveSequence && buf.sequence > mLastSequence + 1) mSequenceGaps += buf.sequence - mLastSequence - 1;
    mHaveSequence = true;
    mLastSequence = buf.sequence;
    // The frame now owns the buffer's return: if nobody keeps a reference, it dies before this
    // method returns and the buffer is queued again. Frames that are kept hold theirs back, so
    // keeping them all leaves the driver none to fill.
    auto frame = std::make_shared<const V4l2Frame>(mBuffers, buf.index, buf.bytesused, buf.sequence, buf.flags);
    ++mFramesDelivered;
    if (mOnFrame) mOnFrame(std::move(frame));
    return true;
}

void V4l2Stream::endWithError(int errnum, const std::string& what) {
    // Nothing streams any more: frames released from now on only unmap.
    mBuffers->retire();
    // Set before the callback, so that it sees Failed. The driver's buffers stay allocated until
    // stop() sends STREAMOFF and REQBUFS 0.
    mState = State::Failed;
    if (mOnError) mOnError({V4l2StreamError::Kind::StreamEnded, 0, errnum, mDevice.failure(what, errnum)});
}

}  // namespace capture
