// V4l2Stream: mmap streaming from one V4l2Device. Frames come out of the
// driver's own buffers without a copy: each is handed on as a shared
// V4l2Frame, and the driver gets its buffer back (QBUF) when the last
// reference to the frame goes.
//
// Owner: whoever streams; it borrows the device, which must outlive it.
//
// Thread rules: start(), stop(), restart() and the destructor are
// thread-bound (the home thread). While streaming, one poll thread per
// stream dequeues frames and calls the frame callback, and the error
// callback for failures while streaming; neither callback may call stop()
// or restart(). A frame may be released on any thread, also after the
// stream failed, after stop or after the device is gone: it then only gives
// its mapping back.
//
// States: Stopped -> start -> Streaming -> stop -> Stopped; Streaming ->
// restart -> Streaming (the same buffers count, a new format); a failure
// while streaming (the device unplugged, an I/O error) ends the poll thread
// and leaves the stream Failed until stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/V4l2Device.h"
#include "foundation/Result.h"
#include "foundation/UniqueFd.h"

namespace capture {

namespace detail {
class V4l2BufferSet;
class V4l2Mapping;
}

// The runtime error code for a device that another program holds (EBUSY
// when asking for buffers or starting the stream).
inline constexpr int kV4l2DeviceBusyError = 1301;

struct V4l2StreamError {
    enum class Kind {
        DeviceBusy,  // at start or restart; code is kV4l2DeviceBusyError
        StreamEnded, // while streaming: the device went away or failed; the stream is Failed
    };
    Kind kind = Kind::StreamEnded;
    int code = 0;
    int errnum = 0;
    std::string message;
};

// One captured frame over the driver's buffer; read it, never write it.
// Thread rules: any thread.
class V4l2Frame {
public:
    V4l2Frame(std::shared_ptr<detail::V4l2BufferSet> buffers, std::uint32_t index, std::uint32_t bytesUsed,
              std::uint32_t sequence, std::uint32_t flags = 0);
    // Gives the buffer back to the driver if the stream that made the frame
    // still streams.
    ~V4l2Frame();
    V4l2Frame(const V4l2Frame&) = delete;
    V4l2Frame& operator=(const V4l2Frame&) = delete;

    const std::uint8_t* data() const { return mData; }
    std::uint32_t bytesUsed() const { return mBytesUsed; }
    // The driver's frame counter; it skips the frames the driver dropped.
    std::uint32_t sequence() const { return mSequence; }
    std::uint32_t bufferIndex() const { return mIndex; }
    // The buffer's V4L2_BUF_FLAG_* bits as dequeued; V4L2_BUF_FLAG_ERROR
    // marks a frame the driver could not fill cleanly.
    std::uint32_t flags() const { return mFlags; }
    const V4l2Format& format() const;

private:
    std::shared_ptr<detail::V4l2BufferSet> mBuffers;
    std::uint32_t mIndex;
    std::uint32_t mBytesUsed;
    std::uint32_t mSequence;
    std::uint32_t mFlags;
    std::shared_ptr<detail::V4l2Mapping> mMapping;
    const std::uint8_t* mData;
};

class V4l2Stream {
public:
    enum class State { Stopped, Streaming, Failed };
    using FrameCallback = std::function<void(std::shared_ptr<const V4l2Frame>)>;
    using ErrorCallback = std::function<void(const V4l2StreamError&)>;

    static constexpr std::uint32_t kMinimumBuffers = 4;

    V4l2Stream(V4l2Device& device, FrameCallback onFrame, ErrorCallback onError);
    ~V4l2Stream();
    V4l2Stream(const V4l2Stream&) = delete;
    V4l2Stream& operator=(const V4l2Stream&) = delete;

    // Asks for bufferCount (at least kMinimumBuffers) mmap buffers, maps and
    // queues them all, starts streaming and the poll thread, in the format
    // the device has now. On failure nothing is left allocated; a busy
    // device is also reported to the error callback.
    foundation::Result<void> start(std::uint32_t bufferCount = kMinimumBuffers);
    // Wakes and joins the poll thread, stops streaming and frees the
    // driver's buffers; frames still held keep their mappings until
    // released. Harmless when not streaming.
    void stop();
    // Streams on in another format: STREAMOFF, REQBUFS 0, S_FMT, new
    // buffers, STREAMON. On failure the stream is Stopped.
    foundation::Result<V4l2Format> restart(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat);

    State state() const { return mState.load(); }
    // The format of the current (or last) buffers.
    const V4l2Format& format() const { return mFormat; }
    // Any thread. Frames handed on, and frames the driver's sequence skipped,
    // since the last start.
    std::uint64_t framesDelivered() const { return mFramesDelivered.load(); }
    std::uint64_t sequenceGaps() const { return mSequenceGaps.load(); }

private:
    foundation::Result<void> startStreaming(std::uint32_t bufferCount);
    void stopStreaming();
    foundation::Result<void> refuse(const char* call) const;
    void pollLoop();
    // Poll thread: false when the stream ended.
    bool dequeueOne(bool errorSignalled);
    void endWithError(int errnum, const std::string& what);
    void reportBusy(const std::string& message);

    V4l2Device& mDevice;
    FrameCallback mOnFrame;
    ErrorCallback mOnError;
    std::atomic<State> mState{State::Stopped};
    V4l2Format mFormat;
    std::uint32_t mBufferCount = kMinimumBuffers;
    std::shared_ptr<detail::V4l2BufferSet> mBuffers;
    foundation::UniqueFd mWakeFd;  // eventfd in the poll set; written to stop the poll thread
    std::atomic<bool> mStopping{false};
    std::thread mPollThread;
    // Poll thread only while it runs.
    bool mHaveSequence = false;
    std::uint32_t mLastSequence = 0;
    std::atomic<std::uint64_t> mFramesDelivered{0};
    std::atomic<std::uint64_t> mSequenceGaps{0};
};

const char* toString(V4l2Stream::State state);

}  // namespace capture
