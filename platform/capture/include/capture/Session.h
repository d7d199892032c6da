// capture::Session: one camera (the input) streaming into one
// decompressed video output, whose delegate receives every frame on the
// stream's own thread, with the connection's format (its clean aperture).
//
// A failure of the running stream, and a start the camera refuses (another
// program holds it: kDeviceBusyError), stop the session and are posted as
// kSessionRuntimeErrorNotification on the session's run loop, object = the
// Session, user information {"ErrorCode": code, "ErrorMessage": text}.
//
// Owner: whoever captures (the camera patch); it holds its device and
// output. Thread rules: addInput, removeInput, addOutput, startRunning,
// stopRunning and the destructor on one thread at a time (the main thread,
// or a notice's posting thread); isRunning() any thread. The delegate runs
// on the stream thread and may not call back into the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/CaptureTypes.h"
#include "capture/Device.h"
#include "capture/PixelBuffer.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"

namespace capture {

inline constexpr char kSessionRuntimeErrorNotification[] = "CaptureSessionRuntimeErrorNotification";

// The format of a connection: what the camera delivers (media subtype as a
// four-character code, 'YUYV'; size) and the part of each frame that holds
// picture.
struct ConnectionFormat {
    std::uint32_t mediaSubType = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double cleanApertureWidth = 0;
    double cleanApertureHeight = 0;
};

struct Connection {
    ConnectionFormat format;
};

// Asked of the output: the size frames should come in (0 = the camera's
// choice, 640 x 480).
struct PixelBufferAttributes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool openGLCompatible = true;
};

class VideoOutput;

class VideoOutputDelegate {
public:
    virtual ~VideoOutputDelegate() = default;
    // Stream thread.
    virtual void captureOutputDidOutputVideoFrame(VideoOutput& output, const PixelBufferRef& frame,
                                                  const Connection& connection) = 0;
};

class VideoOutput {
public:
    // Before the session starts; the delegate must outlive the session's run.
    void setDelegate(VideoOutputDelegate* delegate);
    VideoOutputDelegate* delegate() const;
    void setPixelBufferAttributes(const PixelBufferAttributes& attributes);
    PixelBufferAttributes pixelBufferAttributes() const;
    // Any thread: one connection while a session streams into the output
    // (with the stream's format), none otherwise.
    std::vector<Connection> connections() const;

    // Session: the stream's format now, or none.
    void setConnection(std::optional<Connection> connection);

private:
    mutable std::mutex mMutex;
    VideoOutputDelegate* mDelegate = nullptr;
    PixelBufferAttributes mAttributes;
    std::optional<Connection> mConnection;
};

class Session {
public:
    explicit Session(foundation::RunLoop& loop = foundation::RunLoop::main(),
                     foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
    // Stops running.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The device must be open; a session takes one input.
    std::optional<CaptureError> addInput(std::shared_ptr<Device> device);
    void removeInput();
    // One output.
    std::optional<CaptureError> addOutput(std::shared_ptr<VideoOutput> output);

    // Starts the input's stream at the output's size. Harmless without an
    // input or output (nothing runs); a camera that refuses is posted as a
    // runtime error.
    void startRunning();
    // Stops the stream and joins its thread: no delegate call runs after it.
    void stopRunning();
    bool isRunning() const { return mRunning.load(); }

private:
    struct Shared;
    foundation::RunLoop& mLoop;
    foundation::NotificationCenter& mCenter;
    std::shared_ptr<Device> mInput;
    std::shared_ptr<VideoOutput> mOutput;
    std::atomic<bool> mRunning{false};
    // What the stream thread's callbacks reach; outlives the session while
    // a posted notice is pending.
    std::shared_ptr<Shared> mShared;
};

}  // namespace capture
