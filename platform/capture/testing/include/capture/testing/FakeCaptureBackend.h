// FakeCaptureBackend: a table-driven capture backend for tests of what
// stands on Backend (devices, the registry, sessions, the camera patch). It
// lists fake cameras, each with a description, formats with frame rates,
// controls with values and faults (an open error with its code, a start the
// camera refuses as busy, a runtime error on demand, a clean aperture other
// than the frame's size), and it plays hot-plug (a camera added, removed,
// changed or replaced by a new object under the same uniqueID), each
// followed by the change handler, posted on the backend's loop.
//
// While a camera streams it owns a stream thread of its own: frames that the
// test pushes are delivered from there, so callbacks really run on another
// thread. Each frame's backing is counted, so a test sees when the last
// reference to a frame went.
//
// Owner: the test, or a Registry that the test gave it to (keep a raw
// pointer). Thread rules: any thread (FakeCaptureCamera locks its own
// state; callbacks run without that lock held).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/Backend.h"
#include "foundation/RunLoop.h"

namespace capture::testing {

struct FakeCaptureControl {
    V4l2Control control;
    std::int32_t value = 0;
};

struct FakeCaptureCameraSpec {
    CameraDescription description;
    // The first is current until the test or a stream picks another.
    std::vector<CameraFormat> formats;
    std::vector<FakeCaptureControl> controls;
    // open() fails with this.
    std::optional<CaptureError> openError;
    // startStream() is refused as another program's (kDeviceBusyError), as
    // V4L2 refuses it: reported to the error callback and answered.
    bool startRefused = false;
    // The part of each frame that holds picture; 0 x 0: the whole frame.
    double cleanApertureWidth = 0;
    double cleanApertureHeight = 0;
};

// A camera with formats YUYV 640x480 and 1280x720 at 30 and 15 fps, MJPEG
// 1920x1080 at 30 fps, and a brightness control.
FakeCaptureCameraSpec fakeCaptureCamera(const std::string& uniqueID, const std::string& name = "Fake Camera");

// A frame's bytes in a format's layout, every byte `fill`.
std::vector<std::uint8_t> fakeFrameBytes(const CameraFormat& format, std::uint8_t fill);
FrameLayout fakeFrameLayout(const CameraFormat& format);

class FakeCaptureCamera final : public BackendCamera {
public:
    explicit FakeCaptureCamera(FakeCaptureCameraSpec spec);
    ~FakeCaptureCamera() override;

    // BackendCamera.
    CameraDescription description() const override;
    foundation::Result<void> open() override;
    std::optional<CaptureError> openWithError() override;
    void close() override;
    bool isOpen() const override;
    foundation::Result<std::vector<CameraFormat>> formats() override;
    foundation::Result<CameraFormat> currentFormat() override;
    foundation::Result<void> setCurrentFormat(const CameraFormat& format) override;
    foundation::Result<double> currentFrameRate() override;
    foundation::Result<std::vector<V4l2Control>> controls() override;
    foundation::Result<std::int32_t> controlValue(std::uint32_t id) override;
    foundation::Result<void> setControlValue(std::uint32_t id, std::int32_t value) override;
    foundation::Result<StreamFormat> startStream(const StreamRequest& request, StreamCallbacks callbacks) override;
    void stopStream() override;
    bool isStreaming() const override;

    // The table row as it is now (faults, control values).
    FakeCaptureCameraSpec spec() const;
    // Faults and attributes, from the next call (or frame) on.
    void setOpenError(std::optional<CaptureError> error);
    void setStartRefused(bool refused);
    void setCleanAperture(double width, double height);
    void setDescription(const CameraDescription& description);
    // The camera went away: opens fail with kDeviceGoneError and a stream
    // ends with a runtime error of that code.
    void markGone();

    // Queues a frame for the stream thread: the stream's current format,
    // every byte `fill` (or the bytes given). False when not streaming.
    bool pushFrame(std::uint8_t fill = 0x80);
    bool pushFrame(std::vector<std::uint8_t> bytes);
    // pushFrame, then waits until its callback has returned; false when not
    // streaming or the stream ended first.
    bool deliverFrame(std::uint8_t fill = 0x80);
    // A misbehaving backend: calls the last stream's frame callback once
    // more, from a thread of its own, also after that stream stopped;
    // returns when the call has. False when no stream ever started.
    bool deliverStaleFrame(std::uint8_t fill = 0x80);
    // The stream fails with this error, on the stream thread (the error
    // callback runs once and the stream ends). False when not streaming.
    bool failStream(const CaptureError& error);

    // Frames whose last reference has not gone yet.
    int framesAlive() const;
    // Frames whose callback has returned, since this camera was made.
    std::uint64_t framesDelivered() const;
    // The size the last stream was asked for.
    std::optional<StreamRequest> lastRequest() const;
    // Calls in order: "open", "close", "startStream 640x480",
    // "stopStream", "setCurrentFormat YUYV 1280x720",
    // "setControlValue 9963776 5" (the id in decimal).
    std::vector<std::string> calls() const;

private:
    struct Event {
        std::optional<std::vector<std::uint8_t>> bytes;  // a frame
        std::optional<CaptureError> error;               // else a failure
    };
    struct FrameCounter;
    void streamLoop(StreamCallbacks callbacks);
    // Asks the stream thread to end, joins it and forgets pending events.
    void endStream();
    bool queue(Event event);
    void log(std::string call);
    StreamFormat streamFormatLocked() const;
    PixelBufferRef makeFrame(std::vector<std::uint8_t> bytes, const StreamFormat& format, std::uint64_t sequence);

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    FakeCaptureCameraSpec mSpec;      // guarded by mMutex
    std::size_t mCurrent = 0;         // guarded by mMutex: index into mSpec.formats
    bool mOpen = false;               // guarded by mMutex
    bool mGone = false;               // guarded by mMutex
    bool mStreaming = false;          // guarded by mMutex: the stream thread takes events
    bool mStopRequested = false;      // guarded by mMutex
    std::deque<Event> mEvents;        // guarded by mMutex
    std::uint64_t mQueued = 0;        // guarded by mMutex: events queued in this stream
    std::uint64_t mHandled = 0;       // guarded by mMutex: events handled in this stream
    std::uint64_t mSequence = 0;      // guarded by mMutex
    std::uint64_t mDelivered = 0;     // guarded by mMutex
    std::optional<StreamRequest> mLastRequest;  // guarded by mMutex
    std::function<void(const PixelBufferRef&, const StreamFormat&)> mLastOnFrame;  // guarded by mMutex
    std::vector<std::string> mCalls;  // guarded by mMutex
    std::shared_ptr<FrameCounter> mFrames;
    std::thread mStreamThread;        // the thread that calls start and stop owns it
};

class FakeCaptureBackend final : public Backend {
public:
    explicit FakeCaptureBackend(foundation::RunLoop& loop, std::vector<FakeCaptureCameraSpec> cameras = {});
    ~FakeCaptureBackend() override;

    std::vector<std::shared_ptr<BackendCamera>> cameras() override;
    void setChangeHandler(std::function<void()> handler) override;

    // The listed camera with that uniqueID, or null.
    std::shared_ptr<FakeCaptureCamera> camera(const std::string& uniqueID) const;

    // Hot-plug; each posts the change handler on the loop.
    std::shared_ptr<FakeCaptureCamera> addCamera(FakeCaptureCameraSpec spec);
    // The camera goes (markGone) and is no longer listed.
    void removeCamera(const std::string& uniqueID);
    // The listed camera's description changes (a rename, suspended).
    void changeCamera(const std::string& uniqueID, const CameraDescription& description);
    // The camera went and came back: a new object, same description, same
    // place in the list; the old one is gone.
    std::shared_ptr<FakeCaptureCamera> replaceCamera(const std::string& uniqueID);
    // Only the change handler, the list unchanged.
    void postChange();

    // How often the change handler has run.
    int changesHandled() const;

private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace capture::testing
