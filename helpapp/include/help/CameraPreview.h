// CameraPreview: the help app's live preview as a camera host. It loads the
// camera plug-ins of a folder through the device layer's host loader (which
// tells them the help app's bundle identifier), opens the device with the
// given unique identifier, takes its stream's queue and starts the stream.
// Each sample buffer is turned into an RGB picture and released at once on
// the plug-in's thread (no buffer outlives the plug-in that made it); the
// newest picture reaches the main thread, older ones that were not shown
// yet are dropped.
//
// Owner: the panel. Thread rules: construct, start, stop and destroy on the
// main thread (the loop given, which the device layer posts to); willDisplay
// runs on the plug-in's thread for every frame, frameReady on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"

namespace help {

// The virtual camera's unique identifier.
inline constexpr const char* kVirtualCameraUid = "Lumivo";

struct PreviewFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3, rows top first
};

class CameraPreview {
public:
    using WillDisplay = std::function<void()>;
    using FrameReady = std::function<void(const PreviewFrame&)>;

    CameraPreview(foundation::RunLoop& mainLoop, std::string bundleIdentifier);
    ~CameraPreview();
    CameraPreview(const CameraPreview&) = delete;
    CameraPreview& operator=(const CameraPreview&) = delete;

    // Loads the plug-ins and starts the device's stream; the reason when
    // there is no such device or it does not start.
    foundation::Result<void> start(const std::string& plugInFolder, const std::string& uid, WillDisplay willDisplay,
                                   FrameReady frameReady);
    bool isRunning() const { return mRunning; }
    // Stops the stream and unloads the plug-ins; no callback runs after it.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
    bool mRunning = false;
};

}  // namespace help
