// AppController: the agent's process-wide hub. It makes the logger first
// thing, wakes the controllers, installs the sleep and wake handling,
// registers the composition patch classes, creates the render locks, the
// observers and, last, the frame server. Nothing renders until a client
// pings: the first "ClientsChanged" with clients starts the render thread
// (once per process), which makes the GL context and the renderer and runs
// the render loop. It then follows video start and stop, sleep and wake,
// and answers the edition switches. It turns the aspect the clients ask for,
// or the one the user forces, into the render size, and keeps the
// forced-aspect item of the corner and status menus
// (AppControllerRenderSize.cpp).
//
// Owner: the program's main(); one instance per process, which owns the
// frame server, the renderer, its GL context, the remote and scripting
// controllers and every link of AppControllerLinks.h for the life of the
// process.
//
// Threads. Construction, awakeFromNib, applicationDidFinishLaunching and
// destruction: the main thread (the thread of the main run loop). Handlers
// move to the main thread where they touch the controller's state;
// "LumivoVideoDidStart" is handled on the render thread. The render thread
// is started once and carries setupRenderer and the render loop; it waits
// for finishSetup on the main thread. Queries say their thread below.
// Destruction (tests only; the agent never destroys it) joins the render
// thread, so its loop must have returned.
//
// Locks. mAspectLock serialises the aspect changes, which arrive on the main
// thread, the frame server's connection threads and the capture thread: a
// change reads and writes gCurrentAspect, mRendererSize and the renderer's
// size request as one step. Lock order: mAspectLock first, then the frame
// server's table lock (a leaf), the GL lock, mDrawLock and the renderer's
// own lock (Locks.h). So changeAspect must never be called while mDrawLock,
// the GL lock or the table lock is held (the frame server posts its notices
// after releasing its lock; the capture thread posts "CaptureSizeChanged"
// outside any frame).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "engine/MenuModel.h"
#include "engine/ProcessEntry.h"
#include "foundation/Bundle.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "graph/Composition.h"
#include "graph/PublishedPorts.h"
#include "ipc/DistributedNotificationCenter.h"
#include "shared/KestromLogger.h"

class LumivoFrameSender;

namespace gl {
class GLContext;
}

namespace controller {
class LegacyCams;
class PictureWidgets;
}

namespace sys {
class PowerEvents;
class PowerSource;
}  // namespace sys

class AppController {
public:
    // What the controller is built on and talks to. The agent uses the
    // defaults; tests replace them.
    struct Options {
        AgentBuild build = AgentBuild::Bit64;
        foundation::UserDefaults* defaults = nullptr;  // null: the program's own domain
        const foundation::Bundle* bundle = nullptr;    // null: the main bundle
        foundation::RunLoop* mainLoop = nullptr;       // null: RunLoop::main(); its clock drives the timers
        foundation::NotificationCenter* notificationCenter = nullptr;     // null: the default centre
        ipc::DistributedNotificationCenter* distributedCenter = nullptr;  // null: the default centre
        // Whether a windowing system is there; unset: DISPLAY or
        // WAYLAND_DISPLAY is set.
        std::optional<bool> hasDisplay;
        // Why there is no display when hasDisplay is false (for the log);
        // empty: neither variable is set.
        std::string noDisplayReason;
        // The frame server, made last at launch. Empty: the production one.
        std::function<std::unique_ptr<LumivoFrameSender>()> makeFrameSender;
        // The source of sleep and wake messages. Empty: logind's.
        std::function<std::unique_ptr<sys::PowerSource>()> makePowerSource;
        // Registers one composition patch class by name. Empty: none of the
        // four classes is built yet, so there is nothing to register.
        std::function<foundation::Result<void>(const std::string& className)> registerPatchClass;
        // The render thread's GL context. Empty: gl::GLContext::create().
        std::function<foundation::Result<std::unique_ptr<gl::GLContext>>()> makeGLContext;
        // The renderer on that context and the root composition's path ("" when
        // the bundle has none). Empty: this build has no renderer yet.
        std::function<foundation::Result<std::unique_ptr<controller::Renderer>>(gl::GLContext&,
                                                                                  const std::string& compositionPath)>
            makeRenderer;
        // The aspect codes the chosen camera offers. Empty: the capture
        // patch's.
        std::function<std::vector<std::int32_t>()> availableFormats;
        // The keyboard modifiers held now (kOptionKeyMask among them). Empty:
        // none (this platform has no global modifier state to read).
        std::function<unsigned()> currentKeyModifiers;
        // Ends the process with a status (the renderer could not be set up).
        // Empty: flush the log and the defaults, then exit.
        std::function<void(int status)> exitProcess;
        // Quits the application the ordinary way (legacy-camera mode's
        // switch). Empty: stop the main loop.
        std::function<void()> quit;
        // How long one legacy-camera scout run may take. Unset: 10 s.
        std::optional<std::chrono::milliseconds> scoutTimeLimit;

        // The links; null ones get the default that does nothing.
        std::unique_ptr<controller::SettingsWindow> settingsWindow;
        // Makes the settings window when none is given, from within the
        // controller's construction: it may keep the controller but must not
        // call it before the controller's wake-up. Empty: no window.
        std::function<std::unique_ptr<controller::SettingsWindow>(AppController&)> makeSettingsWindow;
        std::unique_ptr<controller::EffectPicker> effectPicker;
        std::unique_ptr<controller::Presets> presets;
        std::unique_ptr<controller::CameraChoice> cameraChoice;
        std::unique_ptr<controller::SettingsPersistence> settingsPersistence;
        std::unique_ptr<controller::MediaSharing> mediaSharing;
        std::unique_ptr<controller::PictureControls> pictureControls;
        std::unique_ptr<controller::PictureProperties> pictureProperties;
        // The window's adjustment controls, asked for once the window is
        // made. Empty or null: none.
        std::function<controller::PictureWidgets*()> pictureWidgets;
        // The camera's hardware rows, asked for with the window's controls.
        // Empty or null: none.
        std::function<controller::PictureControls*()> hardwareRows;
        // Makes the current effect's parameters panel. Empty: the agent
        // shows none.
        std::function<std::unique_ptr<controller::ParametersPanel>(controller::ParametersPanelSpec)>
            makeParametersPanel;
        // Made at wake-up with the controller as their delegate.
        std::function<std::unique_ptr<controller::InterfaceController>(AppController&)> makeRemoteController;
        std::function<std::unique_ptr<controller::InterfaceController>(AppController&)> makeScriptingController;
    };

    // init: the logger (its file sink from "LogToFile"), the first log line,
    // the construction-time observers.
    AppController();
    explicit AppController(Options options);
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // ---- Life of the application (main thread) ----
    void awakeFromNib();
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}

    // ---- Effects (AppControllerEffects.cpp; main thread) ----
    // The current effect's file path; none before the first selection.
    std::optional<std::string> compositionID() const;
    // Selects the effect of that path in the picker (as a restored setting
    // does), which comes back through selectedComposition.
    void setCompositionID(const std::string& path);
    // Applies an effect: it becomes the current one, the root composition
    // loads it with its position centred, the picture holds until its
    // parameters panel is rebuilt, and a click marks the preset modified.
    void selectedComposition(std::shared_ptr<const graph::Composition> entry, bool userClicked);
    std::shared_ptr<const graph::Composition> currentEffectsComposition() const { return mCurrentEffectsComposition; }
    // The loaded effect's published ports, or null.
    std::shared_ptr<graph::PublishedPorts> getSubPatchPatch() const;
    // Releases the picture hold 0.01 s from now (doStartDisplaying).
    void startDisplaying();
    void doStartDisplaying();

    // ---- Process-wide answers (any thread) ----
    // The controller, from the end of launch on; null before.
    static AppController* appController();
    // Main thread: the settings-window pane of the controller (-1 when there
    // is none).
    static int currentMode();
    // Edition switches: on when the defaults key ("Zandoro", "Fennora") is
    // true or a marker file ("zandoro", "fennora") is among the bundle's
    // resources. Evaluated at each call.
    static bool forZandoro(const foundation::UserDefaults& defaults = foundation::UserDefaults::standard(),
                           const foundation::Bundle& bundle = foundation::Bundle::main());
    static bool forFenno(const foundation::UserDefaults& defaults = foundation::UserDefaults::standard(),
                         const foundation::Bundle& bundle = foundation::Bundle::main());
    // "LogToFile", "UseRemote" (false when absent), "AspectOverride" (0 when absent).
    static bool shouldDebugLog(const foundation::UserDefaults& defaults = foundation::UserDefaults::standard());
    static bool useRemote(const foundation::UserDefaults& defaults = foundation::UserDefaults::standard());
    static std::int64_t currentAspectMode(
        const foundation::UserDefaults& defaults = foundation::UserDefaults::standard());

    // ---- Render size and forced aspect ----
    // Menu tags: the camera item, the forced-aspect item, the debug-log item
    // among the three debug items; the forced-aspect submenu's items carry
    // the modes 0 (none), 1 (4:3) and 2 (16:9).
    static constexpr int kCameraItemTag = 1234;
    static constexpr int kForceAspectItemTag = 7174;
    static constexpr int kDebugLogItemTag = 3141;
    // The Option key among the keyboard modifiers.
    static constexpr unsigned kOptionKeyMask = 2048;

    // Any thread: applies the aspect code the frame server says the clients
    // want ("AppRequestedFormatWidthChanged", and each client change).
    void appRequestedFormatWidthChanged();
    // Any thread (main, a frame-server connection thread, the capture
    // thread), under mAspectLock: sets the render size for the code (13 or
    // 17) and the forced mode. Other codes are logged and ignored.
    void changeAspect(std::int32_t newAspect);

    // Main thread: the delegate call of the corner and status menus before
    // they open (other menus are left alone).
    void menuNeedsUpdate(controller::Menu& menu);
    void addAspectOptionToMenu(controller::Menu& menu);
    void updateAspectRatioMenu();
    void updateAspectRatioMenuInMenu(controller::Menu& menu);
    // The action of the forced-aspect items: stores the item's tag as the
    // forced mode ("AspectOverride").
    void changeForceAspect(const controller::MenuItem& item);
    void explainAboutAspectRatioForcing();
    // Main thread: the menus (the window layer fills in their other items).
    controller::Menu& cornerMenu() { return mCornerMenu; }
    controller::Menu& statusbarPopupMenu() { return mStatusbarPopupMenu; }
    const controller::Menu& aspectRatioMenu() const { return mAspectRatioMenu; }

    // ---- Queries ----
    // Any thread: the picture's properties by name (the remote, scripting
    // and the refresh from the composition's inputs drive them). Does
    // nothing when a picture-controls link without them was given.
    controller::PictureProperties& pictureProperties() const;
    // Main thread: the renderer once set up, else null.
    controller::Renderer* renderer() const { return _renderer.get(); }
    // The presets link (any thread for presetModified) and the settings
    // link (main thread).
    controller::Presets& presets() const { return *mPresets; }
    controller::SettingsPersistence& settingsPersistence() const { return *mSettingsPersistence; }
    // Any thread: the size the renderer is asked to render.
    controller::Size rendererSize() const;
    // Any thread, from the end of launch on.
    LumivoFrameSender* frameSender() const { return mFrameSender.get(); }
    LumivoAgentKestromLogger& logger() const { return mLogger; }
    // Any thread: video is going out to clients.
    bool isRunning() const { return _isRunning.load(); }
    // Main thread: the system is about to sleep.
    bool goingToSleepNow() const { return mGoingToSleep; }
    // Main thread: whether the render thread was started.
    bool timerThreadStarted() const { return mTimerThreadStarted; }
    // Main thread: an error message is pending for the settings window.
    bool showError() const { return mShowError; }
    void setShowError(bool pending) { mShowError = pending; }

    // Main thread: the settings window (the link; one that does nothing
    // when the agent has none), and the forwarding of the client's mirror
    // preference to the renderer and the navigator.
    controller::SettingsWindow& settingsWindow() const { return *mSettingsWindow; }
    void updateMirroredness();
    // Whether the agent runs without a display (no windows).
    bool headless() const { return mHeadless; }
    const foundation::Bundle& bundle() const { return mBundle; }
    foundation::UserDefaults& defaults() const { return mDefaults; }
    foundation::RunLoop& mainLoop() const { return mMainLoop; }
    controller::EffectPicker& effectPicker() const { return *mEffectPicker; }
    controller::CameraChoice& cameraChoice() const { return *mCameraChoice; }
    // The legacy cameras (AppControllerLegacyCams.cpp); null when a camera
    // choice of the caller's own was given.
    controller::LegacyCams* legacyCams() const { return mLegacyCams.get(); }
    // Main thread: the settings the picture had when the first client came
    // (null before), which the built-in presets start from.
    const foundation::Value& normalSettingsValue() const { return normalSettings; }

    // ---- The effect's parameters panel (AppControllerUpdatePatch.cpp) ----
    // Main thread, "UpdatePatch": builds the panel of the effect the root
    // composition has now loaded (filled from its stored parameters), or
    // retries every 1.0 s while the effect is still loading, and releases
    // the display hold once no retry is pending.
    void doUpdatePatch();
    // Main thread: the current panel, or null.
    controller::ParametersPanel* parametersPanel() const { return mCustomParametersView.get(); }
    // How many 1.0 s retries an effect whose ports never appear gets.
    static constexpr int kMaxUpdatePatchRetries = 30;

    // ---- Called by the menus and the remote (main thread) ----
    // Starts or stops the remote to follow "UseRemote".
    void remotePrefChanged();
    // Whether the remote controller has found remote hardware.
    bool foundRemote() const;

private:
    // Construction, wake-up, launch.
    void observe(const char* name, std::function<void(const foundation::Notification&)> handler);
    std::unique_ptr<controller::SettingsWindow> makeSettingsWindow();
    void installSleepNote();
    void registerPatchClasses();
    // The bundle's "Builtin" folder into the process's composition repository.
    void registerBuiltinCompositions();
    void observeDistributed();
    controller::Menu makeAspectRatioMenu();

    // The first client.
    void clientsChangedOnMain();
    void timerThread();
    bool setupRenderer();
    void finishSetup();
    // Logs what failed and why, and ends the process 1 s later.
    void failSetup(const char* what, const std::string& why);

    // Clients, video, sleep.
    void haveClientsChanged();
    void videoWillStart();
    void videoWillStop();
    void videoDidStart();
    void setIsRunning(bool running);
    void startRunningMainThread();
    void grabLatestHardwareSettingsAfterDelay();
    void goingToSleep();
    void goingToWake();
    void externalPopWindow();
    void videoEnding();

    // Render size. With mAspectLock held: asks the renderer for the size
    // unless clients hold the current one.
    bool makeFormatChangeTo(controller::Size size);
    std::vector<std::int32_t> availableFormats() const;
    unsigned currentKeyModifiers() const;

    // The camera and source choice the agent uses when no other is given
    // (AppControllerCameraChoice.cpp).
    std::unique_ptr<controller::CameraChoice> makeCameraChoice();
    // The settings persistence likewise (AppControllerSettings.cpp).
    std::unique_ptr<controller::SettingsPersistence> makeSettings();
    // The adjustments and geometry the agent uses when no picture-controls
    // link is given (AppControllerAdjustments.cpp); also the properties by name.
    std::unique_ptr<controller::PictureControls> makePictureAdjustments();
    // The legacy cameras on the agent's own camera choice.
    std::unique_ptr<controller::LegacyCams> makeLegacyCams();

    // The effect's panel taken down, and the next try for an effect still
    // loading (or the end of the tries).
    void dropParametersPanel();
    void scheduleUpdatePatchRetry(const std::string& path);

    // Work for the main loop, and timers on it, dropped once the controller is gone.
    void queueOnMain(std::function<void()> work);
    foundation::TimerRef afterDelay(foundation::Duration delay, std::function<void()> work);

    Options mOptions;
    foundation::UserDefaults& mDefaults;
    const foundation::Bundle& mBundle;
    foundation::RunLoop& mMainLoop;
    foundation::NotificationCenter& mCenter;
    ipc::DistributedNotificationCenter* mDistributed;  // made on first use when not given
    const bool mHeadless;

    LumivoAgentKestromLogger& mLogger;

    // The links (never null).
    // The window is made after the picker and the presets, which it keeps.
    std::unique_ptr<controller::EffectPicker> mEffectPicker;
    std::unique_ptr<controller::Presets> mPresets;
    std::unique_ptr<controller::SettingsWindow> mSettingsWindow;
    std::unique_ptr<controller::PictureProperties> mPictureProperties;  // null: the picture controls' own
    std::unique_ptr<controller::CameraChoice> mCameraChoice;
    std::unique_ptr<controller::SettingsPersistence> mSettingsPersistence;
    std::unique_ptr<controller::MediaSharing> mMediaSharing;
    std::unique_ptr<controller::PictureControls> mPictureControls;
    // After the links it reaches, so that it ends (its scan joined) first.
    std::unique_ptr<controller::LegacyCams> mLegacyCams;
    std::unique_ptr<controller::InterfaceController> _appleRemoteController;
    std::unique_ptr<controller::InterfaceController> _appleScriptController;
    // The current effect, null until the first selection. Main thread.
    std::shared_ptr<const graph::Composition> mCurrentEffectsComposition;

    // Main thread only, unless said.
    controller::Menu mCornerMenu;
    controller::Menu mStatusbarPopupMenu;
    mutable std::mutex mAspectLock;
    controller::Size mRendererSize{640, 480};  // guarded by mAspectLock
    // The renderer once initMe has run with mRendererSize, else null; it then
    // gets every accepted size. Guarded by mAspectLock.
    controller::Renderer* mSizedRenderer = nullptr;
    // Template of the forced-aspect submenu (tags 0, 1, 2).
    const controller::Menu mAspectRatioMenu;
    bool mTimerThreadStarted = false;
    std::atomic<bool> _isRunning{false};  // written on the render thread and the main thread
    bool mGoingToSleep = false;
    bool mShowError = false;
    foundation::Value normalSettings;  // null until the first client
    foundation::TimerRef mActiveAppTimer;  // the 0.5 s frontmost-application check
    // The current effect's parameters panel (null: none) and the retries
    // for an effect still loading: the pending one, how many ran in a row,
    // and whether the notice being handled is one.
    std::unique_ptr<controller::ParametersPanel> mCustomParametersView;
    foundation::TimerRef mUpdatePatchRetry;
    int mUpdatePatchRetries = 0;
    bool mRetryingUpdatePatch = false;

    std::unique_ptr<sys::PowerEvents> mPowerConnection;
    std::unique_ptr<LumivoFrameSender> mFrameSender;

    // Made on the render thread before finishSetup, then read on the main
    // thread (the wait for finishSetup orders the two). The context outlives
    // the renderer that draws in it.
    std::unique_ptr<gl::GLContext> _openGLContext;
    std::unique_ptr<controller::Renderer> _renderer;
    // The same renderer for the camera choice, which reads it on the main
    // thread and the render thread; null until it is made.
    std::atomic<controller::Renderer*> mChoiceRenderer{nullptr};
    std::thread mRenderThread;

    // Checked by queued work and timers before they touch the controller.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);

    // Last: observers end before anything they reach goes.
    std::vector<foundation::Observation> mObservations;
    std::vector<ipc::DistributedObservation> mDistributedObservations;
};
