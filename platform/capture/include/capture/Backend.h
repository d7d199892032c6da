// The seam between the capture layer's devices and sessions and what really
// reaches cameras: a Backend lists its cameras and says when that list may
// have changed; a BackendCamera opens, reports its formats and controls,
// and streams frames.
//
// Backends: V4L2 (makeV4l2Backend), the test-pattern camera
// (makeTestPatternBackend) and, in tests, the table-driven fake
// (capture::testing::FakeCaptureBackend).
//
// Controls are named in V4L2's terms (V4L2_CID_* ids, V4l2Control), the
// vocabulary every camera on this system speaks.
//
// Thread rules: a BackendCamera is safe to call from several threads at
// once (it serialises its own calls). Stream callbacks run on the backend's
// stream thread; they may not call stopStream(). A Backend's change handler
// runs on the run loop the backend was made with.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/CaptureTypes.h"
#include "capture/PixelBuffer.h"
#include "capture/V4l2Device.h"
#include "foundation/Result.h"

namespace capture {

// What a stream asks for: a size; the backend picks the format (below).
struct StreamRequest {
    std::uint32_t width = 640;
    std::uint32_t height = 480;
};

// What a running stream delivers in. cleanApertureWidth/Height is the part
// of each frame that holds picture (the frame's own size unless the camera
// says otherwise).
struct StreamFormat {
    CameraFormat format;
    double cleanApertureWidth = 0;
    double cleanApertureHeight = 0;
};

struct StreamCallbacks {
    // Every frame, with the format it came in.
    std::function<void(const PixelBufferRef& frame, const StreamFormat& format)> onFrame;
    // The stream failed while running (the camera went away, an I/O error)
    // or could not start (kDeviceBusyError). Called once; the stream has
    // ended when it is called.
    std::function<void(const CaptureError& error)> onError;
};

class BackendCamera {
public:
    virtual ~BackendCamera() = default;

    virtual CameraDescription description() const = 0;

    // Takes the camera for this process (for V4L2: opens its node).
    virtual foundation::Result<void> open() = 0;
    // open() with the code of a failure, for callers that report one (an
    // errno, kDeviceBusyError, kDeviceGoneError; never 0). The default runs
    // open() and answers EIO with its text; a backend that knows the cause
    // answers it.
    virtual std::optional<CaptureError> openWithError() {
        auto opened = open();
        if (opened) return std::nullopt;
        return CaptureError{EIO, opened.message()};
    }
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Formats, the current one and its frame rate work whether the camera is
    // open or not (a closed V4L2 camera opens its node for the call).
    virtual foundation::Result<std::vector<CameraFormat>> formats() = 0;
    virtual foundation::Result<CameraFormat> currentFormat() = 0;
    // Makes one of formats() current. While streaming, the stream goes on in
    // the new format (for V4L2: STREAMOFF, S_FMT, buffers queued again,
    // STREAMON).
    virtual foundation::Result<void> setCurrentFormat(const CameraFormat& format) = 0;
    virtual foundation::Result<double> currentFrameRate() = 0;

    virtual foundation::Result<std::vector<V4l2Control>> controls() = 0;
    virtual foundation::Result<std::int32_t> controlValue(std::uint32_t id) = 0;
    virtual foundation::Result<void> setControlValue(std::uint32_t id, std::int32_t value) = 0;

    // Starts streaming at the size asked for: the current pixel format when
    // the camera offers it at that size, else the first format of that
    // size, else the nearest size the camera offers. The camera must be
    // open; one stream at a time.
    virtual foundation::Result<StreamFormat> startStream(const StreamRequest& request,
                                                         StreamCallbacks callbacks) = 0;
    // Ends the stream and joins its thread; harmless when not streaming.
    // Frames still held stay valid.
    virtual void stopStream() = 0;
    virtual bool isStreaming() const = 0;
};

// The format rule of startStream() over a camera's formats: the current
// pixel format when it is offered at the size asked for, else the first
// format of that size, else, at the nearest size offered (least sum of the
// width and height differences; the earlier of equals), the current pixel
// format or the first there. None when formats is empty.
std::optional<CameraFormat> chooseStreamFormat(const std::vector<CameraFormat>& formats,
                                               std::uint32_t currentPixelFormat, const StreamRequest& request);

class Backend {
public:
    virtual ~Backend() = default;

    // The cameras now, in the backend's order. A camera that goes away and
    // comes back may be a new object with the same uniqueID.
    virtual std::vector<std::shared_ptr<BackendCamera>> cameras() = 0;

    // Called, on the backend's run loop, whenever cameras() may answer
    // something else (a camera plugged in or out, renamed, suspended, a
    // stream that found its camera gone).
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace capture
