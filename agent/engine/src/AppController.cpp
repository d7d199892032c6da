// The agent controller: start-up, the first client, video, sleep and wake.
#include "engine/AppController.h"

#include <pthread.h>

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "capture/Registry.h"
#include "engine/AgentExit.h"
#include "engine/AppControllerLegacyCams.h"
#include "engine/Globals.h"
#include "engine/Locks.h"
#include "engine/LumivoFrameSender.h"
#include "engine/QZRealtimeThreadPriority.h"
#include "foundation/SystemLog.h"
#include "gl/GLContext.h"
#include "graph/CompositionRepository.h"
#include "sharing/ServerDescription.h"
#include "sharing/ServerDirectory.h"
#include "sys/PowerEvents.h"

using namespace std::chrono_literals;

namespace {

// Set at the end of launch and cleared by the destructor; until then the static answers see no
// controller.
std::atomic<AppController*> sharedAppController{nullptr};

// The main thread takes mLoopLock once per process and keeps it.
std::atomic<bool> gLoopLockTaken{false};

// In registration order.
constexpr const char* kPatchClasses[] = {"LVQuickTimePluginPlugIn", "SGPatchPlugIn", "SluiceClientQCPlugIn",
                                         "InterceptImageQCPlugin"};

// Replaces a null link by a default-made T, so the members filled through it can be called without
// null checks.
template <class T>
std::unique_ptr<T> orDefault(std::unique_ptr<T> link) {
    return link ? std::move(link) : std::make_unique<T>();
}

// A variable that is set but empty counts as no display: DISPLAY="" alone gives false.
bool displayFromEnvironment() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

// ---- Construction ----

AppController::AppController() : AppController(Options{}) {}

// The initialisers read mOptions, and some of them mHeadless, so these must be declared before the
// members that use them: members are initialised in the order of their declaration, not in the
// order of this list. Links are moved out of mOptions here and are null there afterwards.
AppController::AppController(Options options)
    : mOptions(std::move(options)),
      mDefaults(mOptions.defaults ? *mOptions.defaults : foundation::UserDefaults::standard()),
      mBundle(mOptions.bundle ? *mOptions.bundle : foundation::Bundle::main()),
      mMainLoop(mOptions.mainLoop ? *mOptions.mainLoop : foundation::RunLoop::main()),
      mCenter(mOptions.notificationCenter ? *mOptions.notificationCenter
                                          : foundation::NotificationCenter::defaultCenter()),
      mDistributed(mOptions.distributedCenter),
      mHeadless(!mOptions.hasDisplay.value_or(displayFromEnvironment())),
      mLogger(LumivoAgentKestromLogger::createDefaultLoggerToFileToStdOut(shouldDebugLog(mDefaults), false)),
      mEffectPicker(orDefault(std::move(mOptions.effectPicker))),
      mPresets(orDefault(std::move(mOptions.presets))),
      mSettingsWindow(makeSettingsWindow()),
      mPictureProperties(std::move(mOptions.pictureProperties)),
      mCameraChoice(mOptions.cameraChoice ? std::move(mOptions.cameraChoice) : makeCameraChoice()),
      mSettingsPersistence(mOptions.settingsPersistence ? std::move(mOptions.settingsPersistence) : makeSettings()),
      mMediaSharing(orDefault(std::move(mOptions.mediaSharing))),
      mPictureControls(mOptions.pictureControls ? std::move(mOptions.pictureControls) : makePictureAdjustments()),
      mAspectRatioMenu(makeAspectRatioMenu()) {
    mLegacyCams = makeLegacyCams();
    const std::string version = mBundle.shortVersion();
    KestromLog("Lumivo version %@ starting up (%s mode)", version, buildModeName(mOptions.build));

    // The handlers hold a plain this. They are valid because the destructor removes the
    // observations before anything else goes.
    observe("LVFinishUpdate", [this](const foundation::Notification&) { videoEnding(); });
    observe("LVPluginPush", [this](const foundation::Notification& n) { mMediaSharing->lvPluginPush(n); });
    observe("LVPluginDestroy", [this](const foundation::Notification& n) { mMediaSharing->lvPluginDestroy(n); });
    observe("MovieScrubUpdate", [this](const foundation::Notification& n) { mMediaSharing->movieScrubUpdate(n); });
    observe("MediaThumbReady", [this](const foundation::Notification& n) { mMediaSharing->mediaThumbReady(n); });
    observe("CaptureSizeChanged", [this](const foundation::Notification& n) {
        // The capture thread, outside any frame.
        changeAspect(std::int32_t(n.userInfo["newAspect"].toInteger()));
    });

    // The frame-sharing servers of the session are camera sources too: a
    // change of their list refreshes the camera list. The process's
    // directory reports changes on the default centre.
    for (const char* notice : {sharing::SluiceServerAnnounceNotification, sharing::SluiceServerUpdateNotification,
                               sharing::SluiceServerRetireNotification}) {
        observe(notice, [this](const foundation::Notification&) {
            // The refresh is queued, so the camera list is touched on the main loop whatever
            // thread reports the change.
            queueOnMain([this] { mCameraChoice->refreshDevices(); });
        });
    }
    // Called for its effect: it brings the process's directory into being so that its notices
    // start. With a centre of the caller's own those notices would not arrive here, so it is left
    // out.
    if (!mOptions.notificationCenter) sharing::ServerDirectory::sharedDirectory();
}

// The order matters. Observations go first so that no notice starts new work, then the timers,
// then the render thread is joined, because timerThread uses this object and its members until it
// returns. Destroying a thread that is still joinable would terminate the process.
AppController::~AppController() {
    mDistributedObservations.clear();
    mObservations.clear();
    if (mActiveAppTimer) mActiveAppTimer->invalidate();
    if (mUpdatePatchRetry) mUpdatePatchRetry->invalidate();
    if (mRenderThread.joinable()) mRenderThread.join();
    // The shared pointer is cleared only if it still names this controller; a later one that took
    // its place stays. The exchange writes to its first argument on a mismatch, hence the local
    // copy.
    AppController* self = this;
    sharedAppController.compare_exchange_strong(self, nullptr);
}

void AppController::observe(const char* name, std::function<void(const foundation::Notification&)> handler) {
    mObservations.push_back(mCenter.addObserver(name, std::move(handler)));
}

// A window passed in wins, then the factory's if there is a display. The plain SettingsWindow
// stands in otherwise, also when the factory returns null, so mSettingsWindow is not null.
std::unique_ptr<controller::SettingsWindow> AppController::makeSettingsWindow() {
    if (mOptions.settingsWindow) return std::move(mOptions.settingsWindow);
    if (mOptions.makeSettingsWindow && !mHeadless) {
        if (auto window = mOptions.makeSettingsWindow(*this)) return window;
    }
    return std::make_unique<controller::SettingsWindow>();
}

void AppController::updateMirroredness() {
    // Without a frame sender the picture counts as not mirrored. The controls are told even before
    // a renderer exists.
    const bool flip = mFrameSender && mFrameSender->shouldFlip();
    mPictureControls->setAppShowsMirrored(flip);
    if (_renderer) _renderer->setFlipped(flip);
}

// ---- Window wake-up ----

void AppController::awakeFromNib() {
    assert(mMainLoop.isCurrent());
    if (mHeadless) {
        // The agent still serves its clients; the windows need a display.
        if (mOptions.noDisplayReason.empty())
            KestromErrorLog("settings window unavailable: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
        else
            KestromErrorLog("settings window unavailable: %@", mOptions.noDisplayReason);
    } else {
        mSettingsWindow->awakeFromNib();
    }

    // The remote stays off until video runs and "UseRemote" asks for it.
    _appleRemoteController = mOptions.makeRemoteController ? mOptions.makeRemoteController(*this) : nullptr;
    // A missing factory and one that returned null end the same way: with a default controller
    // that the calls below can use.
    _appleRemoteController = orDefault(std::move(_appleRemoteController));
    _appleRemoteController->stopRemoteControl();
    _appleScriptController = mOptions.makeScriptingController ? mOptions.makeScriptingController(*this) : nullptr;
    _appleScriptController = orDefault(std::move(_appleScriptController));


    mPictureControls->setRotation(0);
    mPictureControls->setRotateImage();

    if (!mHeadless) {
        // Keeps the settings window beside the frontmost application; with
        // no window there is nothing to keep, and the idle agent stays idle.
        std::weak_ptr<int> alive = mAlive;
        mActiveAppTimer = mMainLoop.addTimer(500ms, foundation::TimerRepeat::Repeating,
                                             [this, alive](foundation::Timer&) {
                                                 if (alive.lock()) mSettingsWindow->checkActiveApp(true);
                                             });
        mSettingsWindow->setupAutoHideMenu();
    }
}

// ---- Launch end ----

void AppController::applicationDidFinishLaunching() {
    // The order is part of the contract: the shared pointer, the patch classes and the observers
    // must be in place before the frame sender exists, since its first client sets off the whole
    // start of the renderer.
    assert(mMainLoop.isCurrent());
    mDefaults.setBool("AppleScrollAnimationEnabled", true);
    mDefaults.synchronize();

    mGoingToSleep = false;
    gForcedAspect = std::int32_t(currentAspectMode(mDefaults));
    sharedAppController = this;

    installSleepNote();
    registerPatchClasses();
    registerBuiltinCompositions();

    normalSettings = foundation::Value();

    // exchange returns the former value, so only the first launch in the process takes the lock; a
    // second controller would find true and skip it.
    if (!gLoopLockTaken.exchange(true)) mLoopLock.lock();  // never unlocked

    observe("ClientsChanged", [this](const foundation::Notification&) {
        // Any thread (a frame-server connection thread, the main thread).
        queueOnMain([this] { clientsChangedOnMain(); });
    });
    // Not queued, unlike ClientsChanged: haveClientsChanged asserts the main loop, so this notice
    // has to be posted there.
    observe("LumivoHaveClientsChanged", [this](const foundation::Notification&) { haveClientsChanged(); });
    observe("LumivoVideoWillStop", [this](const foundation::Notification&) { videoWillStop(); });
    observe("LumivoVideoDidStart", [this](const foundation::Notification&) { videoDidStart(); });
    observe("LumivoCameraFeaturesChanged",
            [this](const foundation::Notification& n) { mPictureControls->cameraFeaturesChanged(n); });
    observe("UpdatePatch", [this](const foundation::Notification&) { doUpdatePatch(); });
    // The capture registry posts these on the main loop.
    for (const char* notice : {capture::kDeviceWasConnectedNotification, capture::kDeviceWasDisconnectedNotification})
        observe(notice, [this](const foundation::Notification& n) { mCameraChoice->devicesDidChange(n); });
    observe(capture::kDeviceAttributeDidChangeNotification,
            [this](const foundation::Notification& n) { mCameraChoice->deviceAttributeDidChange(n); });
    observe("Lumivo3QTKitStarted", [this](const foundation::Notification& n) { mCameraChoice->qtkitStarted(n); });
    observe("LumivoCaptureError", [this](const foundation::Notification& n) { mCameraChoice->qtCaptureError(n); });
    // The picker marks its cells first; then the effect is applied.
    observe("CompositionChanged", [this](const foundation::Notification& n) {
        mEffectPicker->compositionChanged(n);
        selectedComposition(mEffectPicker->compositionOf(n), n.userInfo["UserClicked"].toBool());
    });
    observe("AppRequestedFormatWidthChanged",
            [this](const foundation::Notification&) { appRequestedFormatWidthChanged(); });

    observeDistributed();

    // Last: from here on clients can reach the agent.
    mFrameSender = mOptions.makeFrameSender ? mOptions.makeFrameSender() : std::make_unique<LumivoFrameSender>();
    // A client that connects at once only queues clientsChangedOnMain. The main thread is still
    // busy in this method, so the flag is reset before that work can look at it.
    mTimerThreadStarted = false;
}

void AppController::installSleepNote() {
    std::unique_ptr<sys::PowerSource> source =
        mOptions.makePowerSource ? mOptions.makePowerSource()
                                 : sys::makeLogindPowerSource("LumivoAgent", "stops the camera before sleep");
    // PowerEvents acknowledges every message once this handler returns.
    mPowerConnection = std::make_unique<sys::PowerEvents>(std::move(source), mMainLoop, [this](sys::PowerMessage m) {
        // WillSleep is acknowledged when the handler returns, so whatever must happen before the
        // machine sleeps has to be finished inside goingToSleep and not be queued.
        switch (m) {
            case sys::PowerMessage::WillSleep: goingToSleep(); break;
            case sys::PowerMessage::HasPoweredOn: goingToWake(); break;
            case sys::PowerMessage::Other: break;
        }
    });
}

void AppController::registerPatchClasses() {
    // Without a registration hook no patch class is registered, and that is not an error.
    if (!mOptions.registerPatchClass) return;
    // Each on its own: one that fails leaves the others registered.
    for (const char* name : kPatchClasses) {
        std::string why;
        try {
            // A failure may come back as a Result or be thrown. Both end in why and are logged
            // alike, so the word "Exception" in the log can also stand for a returned error.
            foundation::Result<void> registered = mOptions.registerPatchClass(name);
            if (registered) continue;
            why = registered.message();
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "unknown exception";
        }
        KestromLog("Exception while registering %s", name);
        KestromLog("%s: %@", name, why);
    }
}

void AppController::registerBuiltinCompositions() {
    const std::string folder = mBundle.resourcePath() + "/Builtin";
    // A composition that cannot be added is reported in skipped and logged; the rest of the folder
    // is still added.
    const graph::CompositionRepository::FolderScan scan = graph::CompositionRepository::shared().addFolder(folder);
    for (const foundation::Error& skipped : scan.skipped)
        KestromLog("built-in composition skipped: %@", skipped.message);
    KestromLog("%d built-in compositions from %@", int(scan.added), folder);
}

void AppController::observeDistributed() {
    // startRunningMainThread posts through mDistributed without a null check, so the default
    // centre has to be filled in here, before video can start.
    if (!mDistributed) mDistributed = &ipc::DistributedNotificationCenter::defaultCenter();
    auto add = [this](const char* name, std::function<void()> handler) {
        // The notice's content is dropped, as these handlers need only the name. Passing mMainLoop
        // has them delivered there.
        mDistributedObservations.push_back(mDistributed->addObserver(
            name, [handler = std::move(handler)](const ipc::DistributedNotification&) { handler(); }, mMainLoop));
    };
    add("LumivoPluginLoaded", [] {});
    add("LumivoPopWindow", [this] { externalPopWindow(); });
    add("LumivoSaveThePrefs", [this] { mSettingsPersistence->saveThePrefs(); });
    add("LumivoRefreshFromPrefs", [this] { mSettingsPersistence->refreshFromPrefs(); });
}

void AppController::externalPopWindow() {
    KestromLog("externalPopWindow:");
    // A window that is not minimised to the status bar is left alone.
    if (mSettingsWindow->weWereMinimizedToStatusBar()) mSettingsWindow->openButton();
}

void AppController::videoEnding() {
    mDefaults.setBool("UpdateComplete", true);
    mDefaults.synchronize();
}

// ---- The first client ----

void AppController::clientsChangedOnMain() {
    assert(mMainLoop.isCurrent());
    // Runs for arrivals and departures alike; without clients left only the window check below is
    // done.
    if (mFrameSender && mFrameSender->haveClients()) {
        // The size first: the render thread starts the camera and builds the
        // first texture at the size the clients asked for, not at the one
        // of the controller's creation.
        appRequestedFormatWidthChanged();
        // The flag decides, not the state of the thread: timerThread does not clear it on return,
        // so a set-up that failed is not tried again by the next client. Assigning to
        // mRenderThread while it is joinable would terminate the process.
        if (!mTimerThreadStarted) {
            mTimerThreadStarted = true;
            mRenderThread = std::thread([this] { timerThread(); });
        }
    }
    KestromLog("AppController ClientsChanged");
    mSettingsWindow->checkActiveApp(false);
}

void AppController::timerThread() {
    ::pthread_setname_np(::pthread_self(), "render");
    QZRealtimeThreadPriority::setRealtimePriority();
    // After a failed set-up the thread ends here, and the destructor's join returns at once.
    if (!setupRenderer()) return;
    // The loop runs on the thread that made the context and the renderer, so the GL work stays on
    // one thread.
    _renderer->timerThreadLoop();
}

// Runs on the render thread. It makes the context and the renderer, starts the camera, sizes the
// renderer and finally waits for finishSetup on the main loop. True means that the render loop may
// start.
bool AppController::setupRenderer() {
    KestromLog("setupRenderer");
    // A bundle without the composition gives an empty path, which is passed on; refusing it is
    // left to the renderer factory.
    const std::string compositionPath = mBundle.pathForResource("Composition", "qtz").value_or("");
    KestromLog("before NSOpenGLPixelFormat");
    KestromLog("before NSOpenGLContext");
    foundation::Result<std::unique_ptr<gl::GLContext>> context =
        mOptions.makeGLContext ? mOptions.makeGLContext() : gl::GLContext::create();
    if (!context) {
        failSetup("Cannot create OpenGL context", context.message());
        return false;
    }
    _openGLContext = std::move(context).value();
    KestromLog("after NSOpenGLContext");

    // Holds three cases apart: empty when there is no renderer factory, an error when the factory
    // failed, and a renderer otherwise. The first leaves the agent running, the second ends it.
    std::optional<foundation::Result<std::unique_ptr<controller::Renderer>>> made;
    if (mOptions.makeRenderer) {
        made.emplace(mOptions.makeRenderer(*_openGLContext, compositionPath));
        if (*made) {
            _renderer = std::move(*made).value();
            // Published before startupCamera, so that it is already visible to whatever the camera
            // start sets going.
            mChoiceRenderer.store(_renderer.get());
        }
    }
    // Comes before the checks on the renderer, so the camera choice is started even when there is
    // nothing to render with.
    mCameraChoice->startupCamera();
    const std::optional<std::string> device = mCameraChoice->selectedVideoDevice();
    // A frame-sharing source needs no capture device, and without clients the camera stays off, so
    // the notice is posted only for a chosen device that somebody is waiting for.
    if (mFrameSender->haveClients() && device && !mCameraChoice->selectedSluice()) {
        // clientsChangedOnMain updated the requested size before it started this thread. With a
        // size of 1280 x 720, for example, the notice carries width 1280 and height 720.
        const controller::Size size = rendererSize();
        foundation::Dictionary info;
        info.emplace("device", foundation::Value(*device));
        info.emplace("width", foundation::Value(std::int64_t(size.width)));
        info.emplace("height", foundation::Value(std::int64_t(size.height)));
        mCenter.post("StartCameraUpNow", foundation::Value(std::move(info)));
    }
    KestromLog("after initWithOpenGLContext");
    if (!made) {
        // Not a failure of this process: no renderer is built into it yet.
        // The frame server goes on answering its clients.
        KestromErrorLog("no renderer available yet: clients are answered, nothing is rendered");
        return false;
    }
    if (!_renderer) {
        failSetup("Cannot create QCRenderer", made->message());
        return false;
    }

    // The sender and the context are handed over before initMe, so the renderer has both when it
    // initialises.
    _renderer->setFrameSender(*mFrameSender);
    _renderer->setContext(*_openGLContext);
    {
        // A change that comes while the renderer starts is either in the
        // size initMe takes or goes to the renderer afterwards.
        std::lock_guard aspect(mAspectLock);
        _renderer->initMe(mRendererSize);
        mSizedRenderer = _renderer.get();
    }
    KestromLog("after initMe");
    mPictureControls->observeRenderer(*_renderer);
    KestromLog("done with setup called finishSetup on main thread");
    // Blocks this thread until finishSetup has run, so no frame is rendered before the window has
    // its mode and position. The main thread must not wait for the render thread meanwhile, or
    // both would stand still.
    return mMainLoop.postAndWait([this] { finishSetup(); });
}

void AppController::failSetup(const char* what, const std::string& why) {
    // An agent that cannot render would answer pings for ever and never
    // quit; a fresh process may do better, and the service manager starts
    // one when this one ends with a failure.
    std::function<void(int)> exitProcess = mOptions.exitProcess;
    // The delayed work takes copies and this reference rather than this. afterDelay still drops it
    // if the controller is destroyed within the second.
    foundation::UserDefaults& defaults = mDefaults;
    // Scheduled on the main loop, so the render thread can return false and end while the main
    // loop carries out the exit.
    afterDelay(1s, [exitProcess, &defaults] {
        if (exitProcess) {
            exitProcess(1);
            return;
        }
        // Other threads (the frame server's) are still running.
        endAgentProcess(1, &defaults);
    });
    KestromLog("%s", what);
    foundation::systemLog(std::string(what) + " (" + why +
                          "): ending the agent in 1 s with status 1 so that a fresh one starts");
}

// Puts the window into the mode last used. The stored value is read before setMode(0), so the
// reset cannot influence it. With nothing stored the modes run 0, then 1; with 2 stored, 0, then
// 2; with 0 stored, only 0.
void AppController::finishSetup() {
    assert(mMainLoop.isCurrent());
    KestromLog("finishSetup");
    const foundation::Value lastMode = mDefaults.objectForKey("LastModeChoice");
    // The error flag is held back during the reset to mode 0 and restored before the real mode is
    // set, so a pending error survives the reset and is not acted on by it.
    const bool showError = mShowError;
    mShowError = false;
    mSettingsWindow->setMode(0);
    mShowError = showError;
    if (!lastMode.isNull()) {
        const int mode = int(mDefaults.integerForKey("LastModeChoice"));
        if (mode != 0) mSettingsWindow->setMode(mode);
        // The flag is tested now, but the message is shown 100 ms later, after this method has
        // finished with the mode and the window position.
        if (mShowError) afterDelay(100ms, [this] { mSettingsWindow->showErrorMessage(); });
    } else {
        mSettingsWindow->setMode(1);
    }
    mSettingsWindow->hideShowErrorMessage();
    mSettingsWindow->restoreWindowPosition();
    // It began to observe "ClientsChanged" after the first one was posted.
    _renderer->clientsChanged();
}

// ---- Clients arrive or leave ----

void AppController::haveClientsChanged() {
    assert(mMainLoop.isCurrent());
    // Asks the renderer, not the frame sender; until setupRenderer has made one, this counts as
    // having no clients.
    if (_renderer && _renderer->haveClients()) {
        // The settings in force are kept once, before videoWillStart restores the stored ones over
        // them. Later calls find the value set and leave it, so it is not overwritten with
        // restored settings.
        if (normalSettings.isNull()) {
            normalSettings = mSettingsPersistence->currentSettings();
            queueOnMain([this] { mPresets->setupPresetMenu(); });
        }
        mEffectPicker->doSetup(_openGLContext.get());
        videoWillStart();
        // A second restore on a later turn of the main loop, besides the immediate one in
        // videoWillStart.
        queueOnMain([this] { mSettingsPersistence->restoreSettings("_CurrentSettings_"); });
    } else {
        mEffectPicker->doUnsetup();
    }
    // Done for both branches, because the windows follow the departure of clients as well as their
    // arrival.
    queueOnMain([this] { mSettingsWindow->showOrHideOurWindows(true); });
    queueOnMain([this] { mSettingsWindow->saveWindowPosition(); });
}

void AppController::videoWillStart() {
    mPictureControls->navigatorNeedsDisplay();
    // The spinner runs until startRunningMainThread stops it, once video has really started.
    mSettingsWindow->startZoomSpinner();
    KestromLog("videoWillStart:Starting zoom spinner");
    mSettingsPersistence->restoreSettings("_CurrentSettings_");
}

// ---- Video start and stop ----

void AppController::videoWillStop() { setIsRunning(false); }

void AppController::videoDidStart() {
    // The render thread.
    KestromLog("videoDidStart");
    setIsRunning(true);
}

// Called from the render thread on start, so the window work is queued for the main loop. On stop
// the settings are saved at once, in the caller's thread, before _isRunning becomes false. On
// start _isRunning is true before the queued work has run.
void AppController::setIsRunning(bool running) {
    KestromLog("setIsRunning: %d", running);
    if (running) {
        queueOnMain([this] { startRunningMainThread(); });
    } else {
        mSettingsPersistence->saveCurrentSettings();
    }
    _isRunning = running;
}

void AppController::startRunningMainThread() {
    assert(mMainLoop.isCurrent());
    mSettingsWindow->stopZoomSpinner();
    KestromLog("startRunningMainThread: stopping zoom spinner");
    // Goes through the distributed centre and so reaches other processes, unlike the
    // LumivoVideoDidStart notice that led here.
    mDistributed->post("LumivoActuallyVideoStarted");
    if (useRemote(mDefaults)) _appleRemoteController->startRemoteControl();
    grabLatestHardwareSettingsAfterDelay();
}

void AppController::grabLatestHardwareSettingsAfterDelay() {
    // The hardware settings are read 3 s after the start and not within it; the timer returned by
    // afterDelay is not kept, so a stop in between does not cancel the reading.
    afterDelay(3s, [this] { mPictureControls->grabLatestHardwareSettings(); });
}

void AppController::remotePrefChanged() {
    assert(mMainLoop.isCurrent());
    if (useRemote(mDefaults))
        _appleRemoteController->startRemoteControl();
    else
        _appleRemoteController->stopRemoteControl();
}

// False until awakeFromNib has made the remote controller.
bool AppController::foundRemote() const {
    return _appleRemoteController && _appleRemoteController->foundRemote();
}

// ---- Sleep and wake ----

void AppController::goingToSleep() {
    assert(mMainLoop.isCurrent());
    KestromLog("goingToSleep");
    // Posted before the flag is set, so observers called during the post still find mGoingToSleep
    // false. goingToWake keeps the same order, and there they still find it true.
    mCenter.post("LumivoGoingToSleep");
    mGoingToSleep = true;
}

void AppController::goingToWake() {
    assert(mMainLoop.isCurrent());
    KestromLog("goingToWake");
    mCenter.post("LumivoGoingToWake");
    mGoingToSleep = false;
    // The camera list is refreshed half a second after the wake notice, apart from what its
    // observers do themselves.
    afterDelay(500ms, [this] { mCameraChoice->refreshDevices(); });
}

// ---- Process-wide answers ----

AppController* AppController::appController() { return sharedAppController.load(); }

// Gives -1 while no controller has finished launching, which callers must tell apart from mode 0.
int AppController::currentMode() {
    AppController* shared = sharedAppController.load();
    return shared ? shared->mSettingsWindow->currentMode() : -1;
}

bool AppController::shouldDebugLog(const foundation::UserDefaults& defaults) { return defaults.boolForKey("LogToFile"); }

bool AppController::useRemote(const foundation::UserDefaults& defaults) { return defaults.boolForKey("UseRemote"); }

std::int64_t AppController::currentAspectMode(const foundation::UserDefaults& defaults) {
    return defaults.integerForKey("AspectOverride");
}

// ---- Helpers ----

void AppController::queueOnMain(std::function<void()> work) {
    // work usually captures a plain this, so it may run only while the controller lives. mAlive
    // goes with the controller and the weak copy then expires, which turns work still in the queue
    // into nothing. The test holds only if the controller is destroyed on the main thread, where
    // this work runs.
    std::weak_ptr<int> alive = mAlive;
    mMainLoop.post([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
}

// One-shot timer with the same guard as queueOnMain. The returned reference lets a caller cancel
// it; ignoring it leaves the timer running.
foundation::TimerRef AppController::afterDelay(foundation::Duration delay, std::function<void()> work) {
    std::weak_ptr<int> alive = mAlive;
    return mMainLoop.addTimer(delay, foundation::TimerRepeat::Once, [alive, work = std::move(work)](foundation::Timer&) {
        if (alive.lock()) work();
    });
}
