// SGPatchPlugIn: the camera patch of the root composition ("Advanced Video
// Input"). Its class side keeps the camera list and the aspect codes each
// camera can deliver; an instance owns the capture session on the chosen
// camera, stores the newest frame the capture thread delivers, corrects the
// camera's format after the first frame, retries failed starts after 2.0 s
// and stops with a 3.0 s hold of the last picture, without it, or for sleep.
// In each composition frame (execute, SGPatchPlugInExecution.cpp) it turns
// its inputs into starts, restarts and stops handed to the main thread, runs
// the hardware step (SGPatchPlugInHardware.cpp) and sets its output picture:
// the newest camera frame, the last picture held, none, or the no-camera
// picture when the system has no camera at all.
//
// Owner: the renderer that loads the root composition (one instance, made on
// the render thread). The class side uses the capture registry the agent made
// (setCaptureRegistry) and the main run loop with its clock for every timer
// and every hand-over to the main thread.
//
// Threads: the render thread creates and executes the patch; the main thread
// builds, starts, stops and tears down sessions and runs the timers; the
// capture thread delivers frames; the thread that posts a notice runs its
// handler. Flags read on other threads are atomics; mCurrentBuffer is
// guarded by the patch's monitor (mBufferLock), held only for the swap;
// the session and its input by mSessionLock, which the capture thread never
// takes. Lock order: mSessionLock, then mStateLock; mBufferLock is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/Device.h"
#include "capture/PixelBuffer.h"
#include "capture/Registry.h"
#include "capture/Session.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "graph/Image.h"
#include "graph/Patch.h"

class QTKit3CaptureFeature;

// Notices the patch observes and posts (process-wide centre, no object).
inline constexpr char kStartCameraUpNowNotification[] = "StartCameraUpNow";
inline constexpr char kStopCameraNotification[] = "StopCamera";
inline constexpr char kStopCameraNoBlackNotification[] = "StopCameraNoBlack";
inline constexpr char kStartCameraNoBlackNotification[] = "StartCameraNoBlack";
inline constexpr char kGoingToSleepNotification[] = "LumivoGoingToSleep";
inline constexpr char kGoingToWakeNotification[] = "LumivoGoingToWake";
inline constexpr char kCaptureErrorNotification[] = "LumivoCaptureError";
inline constexpr char kQTKitStartedNotification[] = "Lumivo3QTKitStarted";
inline constexpr char kCaptureSizeChangedNotification[] = "CaptureSizeChanged";

// The user default that hides every camera.
inline constexpr char kNoCamerasKey[] = "NoCameras";
// The user default naming the picture file shown while there is no camera
// (read once per patch); without it the "standin" resource beside the
// composition.
inline constexpr char kStandInKey[] = "StandIn";

class SGPatchPlugIn final : public graph::Patch, public capture::VideoOutputDelegate {
public:
    // The class name compositions give the patch.
    static constexpr char kClassName[] = "SGPatchPlugIn";
    // Registers the class with the graph engine (once; again is no error).
    static foundation::Result<void> registerPatchClass();

    using DeviceList = std::vector<std::shared_ptr<capture::Device>>;
    using DeviceListRef = std::shared_ptr<const DeviceList>;
    using FeatureList = std::vector<std::shared_ptr<QTKit3CaptureFeature>>;

    // ---- Start status (signed 16-bit; 0 is success) ----
    static constexpr std::int16_t kNoSuchCamera = -333;
    static constexpr std::int16_t kOpenFailed = -343;
    static constexpr std::int16_t kAddInputFailed = -345;
    // A capture error's code as a start status: its low 16 bits, signed.
    static std::int16_t statusForErrorCode(int code) { return static_cast<std::int16_t>(code & 0xFFFF); }

    // ---- Aspect codes ----
    static constexpr std::int32_t kAspect4x3 = 13;
    static constexpr std::int32_t kAspect16x9 = 17;
    // Whether ratio lies strictly inside the code's window (13 or 17; any
    // other code has none).
    static bool ratioInWindow(double ratio, std::int32_t code);
    // 13, 17 or 0 for a ratio (the clean aperture of delivered frames).
    static std::int32_t aspectForRatio(double ratio);
    // The wanted code of a target size: 10 x width / height, truncated, in
    // single precision.
    static std::int32_t wantedAspect(std::int32_t width, std::int32_t height);
    // Whether a media subtype (four-character code) is one the capture
    // layer's converter reads: only sizes in these count for a camera's codes.
    static bool isProbePixelFormat(std::uint32_t mediaSubType);

    // The size choice of a start: the widest entry of a camera's format list
    // ([width, height, subtype text, subtype] each) in the wanted code's
    // window and no taller than maxHeight; none when no entry qualifies. Logs
    // each candidate ("maybe ...").
    struct Size {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool operator==(const Size&) const = default;
    };
    static std::optional<Size> chooseCaptureSize(const foundation::Array& formats, std::int32_t wanted,
                                                 std::int32_t maxHeight);

    // ---- Class side (process-wide) ----
    // The agent's camera registry, set at start-up before any instance or
    // query; tests set their own. Null: no cameras. Any thread.
    static void setCaptureRegistry(capture::Registry* registry);
    // The defaults read for "NoCameras" and the editions; null: the
    // program's own. Any thread, before use.
    static void setUserDefaults(foundation::UserDefaults* defaults);
    static foundation::UserDefaults& userDefaults();
    // The chosen camera's unique identifier, the key of the aspect-code
    // cache (written by the camera choice). Any thread.
    static void setSelectedCamUniqueID(std::optional<std::string> uniqueID);
    static std::optional<std::string> selectedCamUniqueID();

    // The camera list: video devices, then muxed ones, unless "NoCameras";
    // the second partner edition keeps only its own cameras. The list is an
    // immutable snapshot, swapped whole by a refresh, so a reader never sees
    // a rebuild half done. refresh: main thread; without refresh any thread.
    static DeviceListRef globalQTCaptureDeviceList(bool refresh);

    // The aspect codes of the chosen camera, from the cache, which the main
    // thread fills on first use per camera (directly when called there).
    // Any thread, but it may wait for the main thread: at most 2.0 s of the
    // main loop's clock, then it answers [13, 17]. Never call it while
    // holding a lock the main thread takes (the frame server asks before it
    // takes its table lock).
    static std::vector<std::int32_t> availableFormats();
    // Main thread: fills the cache entry of the chosen camera.
    static void cacheAvailableFormatsOnMainThread();
    // Tests: forgets the camera list and the cache.
    static void resetClassStateForTesting();

    // ---- Ports (the values the composition keeps) ----
    struct Inputs {
        double inputBrightness = 0;
        double inputFocus = 0;
        bool inputFocusLock = false;
        bool inputExposureLock = false;
        double inputWhiteBalance = 0;
        bool inputWhiteBalanceLock = false;
        bool inputEnabled = false;
        bool inputOtherSource = false;
        bool inputCameraPaused = false;
        std::string inputDevice;
        std::uint32_t inputTargetWidth = 0;
        std::uint32_t inputTargetHeight = 0;
    };
    struct Outputs {
        std::uint32_t outputDigitizer = 0;
        std::uint32_t outputTDevice = 0;
        bool outputDeviceSupportsFocus = false;
        bool outputDeviceSupportsExposureLock = false;
        bool outputDeviceSupportsExposure = false;
        bool outputDeviceSupportsWhiteBalanceLock = false;
        bool outputDeviceSupportsWhiteBalance = false;
        bool outputFocusLocked = false;
        bool outputExposureLocked = false;
        double outputBrightness = -1.0;
        double outputFocus = -1.0;
        bool outputWhiteBalanceLocked = false;
        double outputWhiteBalance = -1.0;
        double outputVideoWidth = 0;
        double outputVideoHeight = 0;
    };

    // Render thread. Observes "StartCameraUpNow" at once and hands the other
    // observers to the main thread without waiting.
    SGPatchPlugIn();
    // Stops observing, ends the timers' and hand-overs' reach into the
    // instance (one already running finishes first) and releases the session.
    ~SGPatchPlugIn() override;
    SGPatchPlugIn(const SGPatchPlugIn&) = delete;
    SGPatchPlugIn& operator=(const SGPatchPlugIn&) = delete;

    // The input values of this execution and which of them changed in it
    // (keys as the port names). execute() takes them from the graph's ports;
    // tests set them here and run executeFrame(). Any thread.
    void setInputs(const Inputs& inputs, std::set<std::string> changedKeys = {});
    Inputs inputs() const;
    bool didValueForInputKeyChange(std::string_view key) const;
    Outputs outputs() const;
    // The output picture of the last execution (null: none).
    graph::Image outputImage() const;

    // ---- One composition frame (SGPatchPlugInExecution.cpp) ----
    // graph::Patch: takes the inputs from the ports, runs executeFrame and
    // sets the output ports. Render thread; always true.
    bool execute(graph::ExecutionContext& context, double time, const foundation::Value& arguments) override;
    // The decisions and the picture for the inputs set now. A context
    // without GL makes the camera picture in memory instead of a texture.
    void executeFrame(graph::ExecutionContext& context);
    // Resolves the "standin" resource beside the composition.
    foundation::Result<void> setup(const foundation::Dictionary& settings, graph::SetupContext& context) override;

    // ---- Session machinery ----
    // Main thread (or a wake or start notice's thread): start, reporting a
    // failure ("LumivoCaptureError", the retry).
    void startGrabbing();
    // Builds and starts the session; the start status.
    std::int16_t doSeqGrab();
    // Main thread: tear-down, then start.
    void restartGrabbing();
    // Any thread: hands the stop with the 3.0 s hold to the main thread.
    void stopGrabbing();
    void dostopGrabbing();
    // Posting thread: hands the stop without hold to the main thread, then
    // sleeps 0.5 s of the main loop's clock.
    void stopGrabbingNoBlack();
    void dostopGrabbingNoBlack();
    // Posting thread: start.
    void startGrabbingNoBlack();
    // Posting thread.
    void goingToSleep();
    void goingToWake();
    // Any thread: hands the 2.0 s retry timer to the main thread.
    void setTryAgainTimer();
    void doSetTryAgainTimer();
    // Main and render thread: tears the session down.
    void stopSession();
    // Main and render thread: drops the newest frame.
    void freeBuffers();
    // Render and main thread: takes a changed target size; whether it
    // differs from the one in use.
    bool checkWidthAndHeight();
    // Main and render thread: the open camera's feature of that name.
    std::shared_ptr<QTKit3CaptureFeature> findFeature(std::string_view name) const;
    // Posting thread: "StartCameraUpNow".
    void startupNow(const foundation::Notification& notice);
    // Posting thread: the session's runtime error.
    void handleNotification(const foundation::Notification& notice);

    // graph::Patch, render thread.
    bool startExecution(graph::ExecutionContext& context) override;
    void stopExecution(graph::ExecutionContext& context) override;

    // ---- The hardware step (SGPatchPlugInHardware.cpp) ----
    // Render thread, once per execution, after the target-size check and
    // before the start and stop decisions. Carries the hardware inputs
    // (exposure, focus, white balance, each with its automatic/manual
    // switch) to the open camera's features and reads the camera's values
    // back into the hardware outputs. now: the time the execution took once
    // at its start, on the main loop's clock (the clock of the start time).
    // During the 3.0 s after a start, and while no camera runs, inputs are
    // only queued; the first execution after that window with a session
    // applies the queue. Read-back at most every 2.5 s, and never in the
    // execution that has just made exposure manual.
    void hardwareStep(foundation::TimePoint now);

    // capture::VideoOutputDelegate; capture thread.
    void captureOutputDidOutputVideoFrame(capture::VideoOutput& output, const capture::PixelBufferRef& frame,
                                          const capture::Connection& connection) override;

    // ---- State the execution and the hardware step read (any thread) ----
    bool hasCaptureSession() const { return mHasSession.load(); }
    bool isSessionRunning() const;
    bool isHolding() const { return mHolding.load(); }  // blackTimer is set
    bool waiting() const { return mWaiting.load(); }
    void setWaiting(bool waiting) { mWaiting.store(waiting); }
    bool waitingNoBlack() const { return mWaitingNoBlack.load(); }
    bool stoppedForSleep() const { return mStoppedForSleep.load(); }
    bool fixedFormat() const { return mFixedFormat.load(); }
    bool grabRestartingForSizeChange() const { return mGrabRestartingForSizeChange.load(); }
    std::int32_t widthToUse() const { return mWidthToUse.load(); }
    std::int32_t heightToUse() const { return mHeightToUse.load(); }
    std::int32_t actualWidth() const { return mActualWidth.load(); }
    std::int32_t actualHeight() const { return mActualHeight.load(); }
    bool firstExec() const { return mFirstExec.load(); }
    void setFirstExec(bool first) { mFirstExec.store(first); }
    std::optional<std::string> deviceUniqueID() const;
    void setDeviceUniqueID(std::optional<std::string> uniqueID);
    std::optional<foundation::TimePoint> cameraStartedTime() const;
    // The open camera's capabilities.
    bool supportsFocus() const { return mSupportsFocus.load(); }
    bool supportsExposureLock() const { return mSupportsExposureLock.load(); }
    bool supportsExposure() const { return mSupportsExposure.load(); }
    bool supportsWhiteBalanceLock() const { return mSupportsWhiteBalanceLock.load(); }
    bool supportsWhiteBalance() const { return mSupportsWhiteBalance.load(); }
    // The newest frame, under the monitor.
    capture::PixelBufferRef currentBuffer() const;
    // mHardwareSettings: the open camera's features.
    FeatureList mHardwareSettings() const;
    void setMHardwareSettings(FeatureList features);
    // The hardware inputs queued for a later apply; emptied at each tear-down.
    std::vector<std::string> hardwareNeedsDelayedApply() const;
    void setHardwareNeedsDelayedApply(std::vector<std::string> names);
    std::optional<foundation::TimePoint> lastSettingUpdate() const;
    void setLastSettingUpdate(std::optional<foundation::TimePoint> when);

private:
    struct Guard;
    struct Conversion;
    // The execution's two picture paths and the no-camera picture.
    void pictureWithSessionCheck(graph::ExecutionContext& context);
    void pictureFromCamera(graph::ExecutionContext& context);
    void pictureWithoutSession(graph::ExecutionContext& context);
    graph::Image convert(graph::ExecutionContext& context, const capture::PixelBufferRef& frame);
    const graph::Image& noCameraPicture(graph::ExecutionContext& context);
    void setOutputImage(graph::Image image);
    void addPorts();
    // fn on the main thread at its next turn, unless the patch has gone.
    void onMain(std::function<void()> fn);
    void addMainThreadObservers();
    void blackNow(std::uint64_t generation);
    void tryAgain();
    // Waits on the main loop's clock until deadline (virtual in tests).
    void sleepUntil(foundation::TimePoint deadline) const;

    foundation::RunLoop& mMainLoop;
    foundation::NotificationCenter& mCenter;
    std::shared_ptr<Guard> mGuard;

    mutable std::mutex mPortLock;  // the ports
    Inputs mInputs;
    std::set<std::string> mChangedInputs;
    Outputs mOutputs;

    // mSessionLock guards the session, its input and output, the start time
    // and the observed session; the capture thread never takes it.
    mutable std::recursive_mutex mSessionLock;
    std::unique_ptr<capture::Session> mCaptureSession;
    std::shared_ptr<capture::Device> mCaptureVideoDeviceInput;
    std::shared_ptr<capture::VideoOutput> mVideoOutput;
    const void* mObservedSession = nullptr;
    std::optional<foundation::TimePoint> mCameraStartedTime;
    std::atomic<bool> mHasSession{false};
    // The session is the idle one of a start that found no camera.
    std::atomic<bool> mIdleSession{false};
    std::atomic<std::uint32_t> mOpenDeviceID{0};

    mutable std::mutex mBufferLock;  // the patch's monitor: mCurrentBuffer only
    capture::PixelBufferRef mCurrentBuffer;

    mutable std::mutex mStateLock;  // the fields below
    std::optional<std::string> mDeviceUniqueID;
    FeatureList mHardwareFeatures;
    std::vector<std::string> mHardwareNeedsDelayedApply;
    std::optional<foundation::TimePoint> mLastSettingUpdate;
    foundation::TimerRef blackTimer;

    std::atomic<bool> mFirstExec{true};
    std::atomic<bool> mWaiting{false};
    std::atomic<bool> mWaitingNoBlack{false};
    std::atomic<bool> mFixedFormat{false};
    std::atomic<bool> mStoppedForSleep{false};
    std::atomic<bool> mGrabRestartingForSizeChange{false};
    std::atomic<bool> mHolding{false};
    // Each stop with hold takes the next generation; only the timer of the
    // newest hold ends it, so an older timer never cuts a newer hold short.
    std::atomic<std::uint64_t> mHoldGeneration{0};
    std::atomic<bool> mSupportsFocus{false};
    std::atomic<bool> mSupportsExposureLock{false};
    std::atomic<bool> mSupportsExposure{false};
    std::atomic<bool> mSupportsWhiteBalanceLock{false};
    std::atomic<bool> mSupportsWhiteBalance{false};
    std::atomic<std::int32_t> mWidthToUse{640};
    std::atomic<std::int32_t> mHeightToUse{480};
    std::atomic<std::int32_t> mActualWidth{640};
    std::atomic<std::int32_t> mActualHeight{480};

    // Render thread: the conversion of camera frames to BGRA textures, the
    // no-camera picture and where its resource lies.
    std::shared_ptr<Conversion> mConversion;
    graph::Image mBlackImage;
    std::string mResourceFolder;
    mutable std::mutex mImageLock;  // mOutputImage, read by tests and the VM check
    graph::Image mOutputImage;

    foundation::Observation mStartUpNowObservation;
    foundation::Observation mRuntimeErrorObservation;
    std::vector<foundation::Observation> mMainThreadObservations;  // guarded by mStateLock
};
