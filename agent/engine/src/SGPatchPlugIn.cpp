// The camera patch's class side and session machinery.
#include "engine/SGPatchPlugIn.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "capture/CaptureTypes.h"
#include "engine/AppController.h"
#include "engine/QTKit3CaptureFeature.h"
#include "foundation/Bundle.h"
#include "foundation/Format.h"
#include "shared/KestromLogger.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using namespace std::chrono_literals;

namespace {

// How long mHolding stays set after a stop before blackNow clears it.
constexpr foundation::Duration kHoldTime = 3000ms;
// How long mWaiting stays set after a capture error before tryAgain clears it.
constexpr foundation::Duration kRetryTime = 2000ms;
// How long stopGrabbingNoBlack keeps a thread other than the main one.
constexpr foundation::Duration kNoBlackSleep = 500ms;
// How long a caller waits for the main thread to fill the aspect-code cache.
constexpr foundation::Duration kMainThreadWait = 2000ms;

// The windows are the single-precision 1.3333333 and 1.7777777, each widened
// by 0.014 and compared in double precision.
constexpr double k13Low = double(1.3333333f) - 0.014;
// The 4:3 window runs from about 1.3193 to 1.3473: 640x480 (1.3333) is inside, 1280x1024 (1.25) is
// not.
constexpr double k13High = double(1.3333333f) + 0.014;
constexpr double k17Low = double(1.7777777f) - 0.014;
// The 16:9 window runs from about 1.7638 to 1.7918: 1366x768 (1.7786) is inside, 1280x800 (1.6) is
// not. The two windows do not overlap.
constexpr double k17High = double(1.7777777f) + 0.014;

// State shared by all patches. Each mutex covers its own field and is taken alone, without another
// of them held, so they need no order among themselves.
struct ClassState {
    std::atomic<capture::Registry*> registry{nullptr};
    std::atomic<foundation::UserDefaults*> defaults{nullptr};
    std::mutex selectedMutex;
    std::optional<std::string> selectedCamUniqueID;  // guarded by selectedMutex
    std::mutex listMutex;
    // Readers keep the list they were given even when a refresh replaces it, so a loop over it
    // needs no lock.
    SGPatchPlugIn::DeviceListRef deviceList;  // guarded by listMutex; swapped whole
    std::mutex cacheMutex;
    std::map<std::string, std::vector<std::int32_t>> formatCache;  // guarded by cacheMutex
};

// Not destroyed at exit, so a thread still running then does not reach a dead object.
ClassState& classState() {
    static ClassState* state = new ClassState;  // lives until the process ends
    return *state;
}

// The stored pointer is not owned here: the object must outlive its use. Null selects the standard
// defaults.
foundation::UserDefaults& defaults() {
    foundation::UserDefaults* chosen = classState().defaults.load();
    return chosen ? *chosen : foundation::UserDefaults::standard();
}

// Answers a copy, so the caller works without the lock. No value means the camera has not been
// probed; an empty list means it was probed and no aspect matched.
std::optional<std::vector<std::int32_t>> cachedFormats(const std::string& uniqueID) {
    ClassState& state = classState();
    std::lock_guard lock(state.cacheMutex);
    auto found = state.formatCache.find(uniqueID);
    if (found == state.formatCache.end()) return std::nullopt;
    return found->second;
}

Value codesValue(const std::vector<std::int32_t>& codes) {
    Array values;
    for (std::int32_t code : codes) values.emplace_back(code);
    return Value(std::move(values));
}

Value optionalText(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// A value that is no array, or is too short, reads as 0, which the callers treat as an unusable
// size and skip.
std::int32_t entryInt(const Value& entry, std::size_t index) {
    return entry.isArray() && entry.size() > index ? std::int32_t(entry.at(index).toInteger()) : 0;
}

// A media subtype as a log shows it: its characters above 40, else decimal.
std::string subTypeText(std::int64_t subType) {
    if (subType > 40) return capture::fourCharText(std::uint32_t(subType));
    return std::to_string(subType);
}

}  // namespace

// What the main loop's posts and timers reach: the instance, while it lives.
// Each runs under the mutex, so destruction waits for one in progress and
// lets no later one through.
struct SGPatchPlugIn::Guard {
    // Recursive, so a callback that leads to the patch's destruction on its own thread can enter
    // the destructor's lock again instead of waiting for itself.
    std::recursive_mutex mutex;
    bool alive = true;  // guarded by mutex
};

// ---- Aspect codes ----

bool SGPatchPlugIn::ratioInWindow(double ratio, std::int32_t code) {
    // Both bounds are exclusive, and a code other than these two matches no ratio.
    if (code == kAspect4x3) return ratio > k13Low && ratio < k13High;
    if (code == kAspect16x9) return ratio > k17Low && ratio < k17High;
    return false;
}

// Answers 0 for a ratio in neither window. Since the windows are disjoint, the order of the tests
// does not matter.
std::int32_t SGPatchPlugIn::aspectForRatio(double ratio) {
    if (ratioInWindow(ratio, kAspect4x3)) return kAspect4x3;
    if (ratioInWindow(ratio, kAspect16x9)) return kAspect16x9;
    return 0;
}

// Ten times the ratio, cut to an integer: 640x480 gives 13, 1280x720 gives 17 and 1280x800 gives
// 16. This is coarser than the windows: 1000x588 (1.7007) also gives 17. It only says which window
// the camera's formats are tested against.
std::int32_t SGPatchPlugIn::wantedAspect(std::int32_t width, std::int32_t height) {
    if (height == 0) return 0;
    const float tenths = float(width) / float(height) * 10.0f;
    return std::int32_t(tenths);
}

// Limits which formats count when cacheAvailableFormatsOnMainThread works out a camera's aspects.
// chooseCaptureSize does not apply this filter.
bool SGPatchPlugIn::isProbePixelFormat(std::uint32_t mediaSubType) {
    using capture::fourCharCode;
    static constexpr std::uint32_t kProbe[] = {fourCharCode("YUYV"), fourCharCode("UYVY"), fourCharCode("NV12"),
                                               fourCharCode("BGR4"), fourCharCode("XR24"), fourCharCode("RGB3"),
                                               fourCharCode("MJPG")};
    return std::find(std::begin(kProbe), std::end(kProbe), mediaSubType) != std::end(kProbe);
}

// Takes the widest size that lies in the wanted window and is no taller than maxHeight. For 16:9
// and 720, the list 640x360, 1920x1080, 1280x720 first chooses 640x360, passes over 1920x1080 as
// too tall and ends with 1280x720. Any other wanted code gives no choice.
std::optional<SGPatchPlugIn::Size> SGPatchPlugIn::chooseCaptureSize(const Array& formats, std::int32_t wanted,
                                                                    std::int32_t maxHeight) {
    std::optional<Size> choice;
    std::int32_t bestWidth = 0;
    for (const Value& entry : formats) {
        const std::int32_t w = entryInt(entry, 0);
        const std::int32_t h = entryInt(entry, 1);
        // Starting from 0, this also drops widths of 0 or less; of two fitting sizes with equal
        // width the first stays. The height test keeps the division below from dividing by zero.
        if (w <= bestWidth || h == 0) continue;
        const float ratio = float(w) / float(h);
        if (!((wanted == kAspect16x9 || wanted == kAspect4x3) && ratioInWindow(double(ratio), wanted))) continue;
        if (h > maxHeight) continue;
        choice = Size{w, h};
        // Raised only for an accepted size, so a wide format that was rejected does not shut out
        // narrower ones.
        bestWidth = w;
        const std::int64_t subType = entry.size() > 3 ? entry.at(3).toInteger() : 0;
        KestromLog("maybe %d x %d — %@", w, h, subTypeText(subType));
    }
    return choice;
}

// ---- Class side ----

void SGPatchPlugIn::setCaptureRegistry(capture::Registry* registry) { classState().registry.store(registry); }

// Keeps the bare pointer without owning it; null returns the class to the standard defaults.
void SGPatchPlugIn::setUserDefaults(foundation::UserDefaults* defaults) { classState().defaults.store(defaults); }

foundation::UserDefaults& SGPatchPlugIn::userDefaults() { return defaults(); }

void SGPatchPlugIn::setSelectedCamUniqueID(std::optional<std::string> uniqueID) {
    ClassState& state = classState();
    std::lock_guard lock(state.selectedMutex);
    state.selectedCamUniqueID = std::move(uniqueID);
}

std::optional<std::string> SGPatchPlugIn::selectedCamUniqueID() {
    ClassState& state = classState();
    std::lock_guard lock(state.selectedMutex);
    return state.selectedCamUniqueID;
}

// Builds the list with no lock held, so a slow enumeration does not block other readers. Two
// threads may therefore build at once; the later one's list stays. A stored list is not changed
// again, only replaced.
SGPatchPlugIn::DeviceListRef SGPatchPlugIn::globalQTCaptureDeviceList(bool refresh) {
    ClassState& state = classState();
    {
        std::lock_guard lock(state.listMutex);
        // An empty list is a cached answer too: a camera attached afterwards shows up only after a
        // refresh.
        if (state.deviceList && !refresh) return state.deviceList;
    }
    auto list = std::make_shared<DeviceList>();
    capture::Registry* registry = state.registry.load();
    // With cameras switched off in the defaults, or no registry set, the list is built empty,
    // which doSeqGrab reports as no cameras and not as an error.
    if (!defaults().boolForKey(kNoCamerasKey) && registry) {
        for (auto& device : registry->inputDevices(capture::MediaType::Video)) list->push_back(device);
        for (auto& device : registry->inputDevices(capture::MediaType::Muxed)) list->push_back(device);
    }
    if (AppController::forFenno(defaults())) {
        // Drops devices whose display name starts with neither prefix; the comparison is
        // case-sensitive.
        std::erase_if(*list, [](const std::shared_ptr<capture::Device>& device) {
            const std::string name = device->localizedDisplayName();
            return !name.starts_with("Fennora") && !name.starts_with("Qub");
        });
    }
    std::lock_guard lock(state.listMutex);
    state.deviceList = std::move(list);
    return state.deviceList;
}

// Answers from the cache if it can; otherwise the camera is probed on the main thread and the
// cache is read again. The probe hands back no result directly: the cache is the only path between
// the two.
std::vector<std::int32_t> SGPatchPlugIn::availableFormats() {
    const std::optional<std::string> chosen = selectedCamUniqueID();
    const Value chosenValue = optionalText(chosen);
    KestromLog("request for availableFormats for %@", chosenValue);
    // With no camera selected nothing can be probed, so both aspects are offered.
    if (!chosen) return {kAspect4x3, kAspect16x9};
    if (auto cached = cachedFormats(*chosen)) {
        const Value described = codesValue(*cached);
        KestromLog("availableFormats cached %@ => %@", chosenValue, described);
        return *cached;
    }

    foundation::RunLoop& main = foundation::RunLoop::main();
    // The main thread probes directly; waiting for its own queue would only run into the deadline.
    if (main.isCurrent()) {
        cacheAvailableFormatsOnMainThread();
    } else {
        // A bounded wait rather than postAndWait: a main thread that is
        // busy or blocked must not hold a frame-server thread for ever.
        struct Done {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
        };
        // Shared with the posted block, which may run after this caller has given up and returned.
        // Its probe still fills the cache for the next request.
        auto done = std::make_shared<Done>();
        main.post([done] {
            cacheAvailableFormatsOnMainThread();
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->changed.notify_all();
        });
        const foundation::Clock& clock = main.clock();
        const foundation::TimePoint deadline = clock.now() + kMainThreadWait;
        std::unique_lock lock(done->mutex);
        // In slices, so that a virtual clock moved by a test ends the wait too.
        while (!done->done && clock.now() < deadline) done->changed.wait_for(lock, 5ms);
    }
    // Looks up the camera chosen at the start, while the probe reads the selection anew. A changed
    // selection, a timeout, a missing device or a failed open all miss here and give both aspects.
    // That fallback is not cached, so the next request probes again.
    if (auto cached = cachedFormats(*chosen)) return *cached;
    KestromLog("huh?");
    return {kAspect4x3, kAspect16x9};
}

void SGPatchPlugIn::cacheAvailableFormatsOnMainThread() {
    const std::optional<std::string> chosen = selectedCamUniqueID();
    if (!chosen) return;
    const Value chosenValue(*chosen);
    std::shared_ptr<capture::Device> device;
    for (const auto& candidate : *globalQTCaptureDeviceList(false)) {
        const std::string uniqueID = candidate->uniqueID();
        KestromLog("availableFormats: %@ <=> %@", chosenValue, uniqueID);
        if (uniqueID == *chosen) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        KestromLog("availableFormats: SGPatch didn't find device we were looking for");
        return;
    }
    // A camera the running session has open stays open: closing it here
    // would end that session's stream.
    const bool wasOpen = device->isOpen();
    // open() answers an error when it fails. Nothing is cached then, so a camera that is busy now
    // can be probed later.
    if (!wasOpen && device->open()) return;
    // Read while the device is open; after the close just the number is used.
    const std::uint32_t deviceID = device->deviceID();
    if (!wasOpen) device->close();

    // A set, so that many sizes of one aspect yield one code, in ascending order: 640x480, 800x600
    // and 1280x720 give two codes.
    std::set<std::int32_t> codes;
    if (deviceID != 0) {
        for (const Value& entry : QTKit3CaptureFeature::getSupportedFormatsForGraph(deviceID)) {
            const std::int64_t subType = entry.size() > 3 ? entry.at(3).toInteger() : 0;
            if (!isProbePixelFormat(std::uint32_t(subType))) continue;
            const std::int32_t w = entryInt(entry, 0);
            const std::int32_t h = entryInt(entry, 1);
            if (h == 0) continue;
            // Divided in single precision and then widened, like the window bounds and the ratio
            // in chooseCaptureSize, so the same size is judged alike in both places.
            const double ratio = double(float(w) / float(h));
            if (ratioInWindow(ratio, kAspect4x3)) codes.insert(kAspect4x3);
            if (ratioInWindow(ratio, kAspect16x9)) codes.insert(kAspect16x9);
        }
    } else {
        KestromLog("supportedFormats: legacy cam. going SD");
        codes.insert(kAspect4x3);
    }
    const std::vector<std::int32_t> list(codes.begin(), codes.end());
    const Value described = codesValue(list);
    KestromLog("supportedFormats: %@", described);
    ClassState& state = classState();
    std::lock_guard lock(state.cacheMutex);
    // Stored even when empty: a camera with a device ID but no matching format is then answered
    // with an empty list and not probed again.
    state.formatCache[*chosen] = list;
}

// Forgets the device list and the probed formats. The registry, the defaults and the selected
// camera stay as they were set.
void SGPatchPlugIn::resetClassStateForTesting() {
    ClassState& state = classState();
    {
        std::lock_guard lock(state.listMutex);
        state.deviceList.reset();
    }
    std::lock_guard lock(state.cacheMutex);
    state.formatCache.clear();
}

// ---- Instance ----

SGPatchPlugIn::SGPatchPlugIn()
    : graph::Patch(graph::ExecutionMode::Provider, graph::TimeMode::TimeBase),
      mMainLoop(foundation::RunLoop::main()),
      mCenter(foundation::NotificationCenter::defaultCenter()),
      mGuard(std::make_shared<Guard>()) {
    addPorts();
    mStartUpNowObservation = mCenter.addObserver(
        kStartCameraUpNowNotification, [this](const foundation::Notification& notice) { startupNow(notice); });
    // Observed for the whole life of the patch; only the notices of the
    // session in use count (mObservedSession), so a tear-down never has to
    // remove an observer while its callback may be waiting for the session.
    mRuntimeErrorObservation =
        mCenter.addObserver(capture::kSessionRuntimeErrorNotification,
                            [this](const foundation::Notification& notice) { handleNotification(notice); });
    // Registered from the main loop, so the stop, start, sleep and wake notices are not heard
    // until the loop has run this post.
    onMain([this] { addMainThreadObservers(); });
}

// Shuts things off from the outside in: first the posts and timers, then the observers, then the
// session. Doing it in another order could let a callback start a session that nobody stops any
// more.
SGPatchPlugIn::~SGPatchPlugIn() {
    {
        // Waits for a main-loop callback in progress; later ones find alive false and do nothing.
        std::lock_guard lock(mGuard->mutex);
        mGuard->alive = false;
    }
    mStartUpNowObservation.reset();
    mRuntimeErrorObservation.reset();
    std::vector<foundation::Observation> observations;
    foundation::TimerRef hold;
    {
        std::lock_guard lock(mStateLock);
        // Moved out under the lock and released after it, because observer callbacks take
        // mStateLock themselves and releasing an observation may have to wait for one.
        observations.swap(mMainThreadObservations);
        hold = std::move(blackTimer);
    }
    observations.clear();
    if (hold) hold->invalidate();
    std::unique_ptr<capture::Session> session;
    std::shared_ptr<capture::Device> input;
    {
        std::lock_guard lock(mSessionLock);
        session = std::move(mCaptureSession);
        input = std::move(mCaptureVideoDeviceInput);
        mObservedSession = nullptr;
    }
    // Stopped before the camera is closed, and with mSessionLock free.
    if (session) session->stopRunning();
    if (input && input->isOpen()) input->close();
}

// Posts even when called on the main thread, so the caller goes on before fn has run. Capturing
// this in fn is sound because fn runs only while the guard says the patch is alive; the block
// keeps the guard itself alive.
void SGPatchPlugIn::onMain(std::function<void()> fn) {
    mMainLoop.post([guard = mGuard, fn = std::move(fn)] {
        std::lock_guard lock(guard->mutex);
        if (guard->alive) fn();
    });
}

void SGPatchPlugIn::addMainThreadObservers() {
    // Collected locally first, so that mStateLock is not held during the calls into the
    // notification centre.
    std::vector<foundation::Observation> observations;
    observations.push_back(mCenter.addObserver(kStopCameraNotification,
                                                [this](const foundation::Notification&) { stopGrabbing(); }));
    observations.push_back(mCenter.addObserver(kStopCameraNoBlackNotification,
                                                [this](const foundation::Notification&) { stopGrabbingNoBlack(); }));
    observations.push_back(mCenter.addObserver(kStartCameraNoBlackNotification,
                                                [this](const foundation::Notification&) { startGrabbingNoBlack(); }));
    observations.push_back(
        mCenter.addObserver(kGoingToSleepNotification, [this](const foundation::Notification&) { goingToSleep(); }));
    observations.push_back(
        mCenter.addObserver(kGoingToWakeNotification, [this](const foundation::Notification&) { goingToWake(); }));
    std::lock_guard lock(mStateLock);
    for (auto& observation : observations) mMainThreadObservations.push_back(std::move(observation));
}

// ---- Ports ----

void SGPatchPlugIn::setInputs(const Inputs& inputs, std::set<std::string> changedKeys) {
    // The values and the set of changed keys are replaced together, so checkWidthAndHeight does
    // not pair new keys with old values.
    std::lock_guard lock(mPortLock);
    mInputs = inputs;
    mChangedInputs = std::move(changedKeys);
}

SGPatchPlugIn::Inputs SGPatchPlugIn::inputs() const {
    std::lock_guard lock(mPortLock);
    return mInputs;
}

bool SGPatchPlugIn::didValueForInputKeyChange(std::string_view key) const {
    std::lock_guard lock(mPortLock);
    return mChangedInputs.contains(std::string(key));
}

SGPatchPlugIn::Outputs SGPatchPlugIn::outputs() const {
    std::lock_guard lock(mPortLock);
    return mOutputs;
}

// ---- Fields ----

std::optional<std::string> SGPatchPlugIn::deviceUniqueID() const {
    std::lock_guard lock(mStateLock);
    return mDeviceUniqueID;
}

void SGPatchPlugIn::setDeviceUniqueID(std::optional<std::string> uniqueID) {
    std::lock_guard lock(mStateLock);
    mDeviceUniqueID = std::move(uniqueID);
}

std::optional<foundation::TimePoint> SGPatchPlugIn::cameraStartedTime() const {
    std::lock_guard lock(mSessionLock);
    return mCameraStartedTime;
}

bool SGPatchPlugIn::isSessionRunning() const {
    std::lock_guard lock(mSessionLock);
    // A session that exists but has no camera or has stopped is not running; mHasSession tells
    // merely that one exists.
    return mCaptureSession && mCaptureSession->isRunning();
}

capture::PixelBufferRef SGPatchPlugIn::currentBuffer() const {
    std::lock_guard lock(mBufferLock);
    return mCurrentBuffer;
}

SGPatchPlugIn::FeatureList SGPatchPlugIn::mHardwareSettings() const {
    std::lock_guard lock(mStateLock);
    return mHardwareFeatures;
}

void SGPatchPlugIn::setMHardwareSettings(FeatureList features) {
    std::lock_guard lock(mStateLock);
    mHardwareFeatures = std::move(features);
}

std::vector<std::string> SGPatchPlugIn::hardwareNeedsDelayedApply() const {
    std::lock_guard lock(mStateLock);
    return mHardwareNeedsDelayedApply;
}

// stopSession empties this list, so names left from one session are not applied in the next.
void SGPatchPlugIn::setHardwareNeedsDelayedApply(std::vector<std::string> names) {
    std::lock_guard lock(mStateLock);
    mHardwareNeedsDelayedApply = std::move(names);
}

std::optional<foundation::TimePoint> SGPatchPlugIn::lastSettingUpdate() const {
    std::lock_guard lock(mStateLock);
    return mLastSettingUpdate;
}

void SGPatchPlugIn::setLastSettingUpdate(std::optional<foundation::TimePoint> when) {
    std::lock_guard lock(mStateLock);
    mLastSettingUpdate = when;
}

// ---- Session machinery ----

void SGPatchPlugIn::startGrabbing() {
    // Starts are refused between goingToSleep and goingToWake, without an error or a retry timer.
    if (mStoppedForSleep.load()) {
        KestromLog("startGrabbing not going to start because of mStoppedForSleep");
        return;
    }
    const std::int16_t status = doSeqGrab();
    // 0 also covers a session that already exists and an empty camera list; none of these posts an
    // error.
    if (status == 0) return;
    KestromLog("capture error: %d", status);
    // Raised before the notice goes out, so an observer that looks at the patch already sees it
    // waiting.
    mWaiting.store(true);
    mCenter.post(kCaptureErrorNotification, Value(Dictionary{{"Error", Value(std::int64_t(status))}}));
    setTryAgainTimer();
}

// Builds the session in steps inside a lambda, whose end releases mSessionLock before the started
// notice is posted. The lock comes first here and the port, state and buffer locks are taken under
// it, so code holding one of those must not ask for mSessionLock.
std::int16_t SGPatchPlugIn::doSeqGrab() {
    bool started = false;
    const std::int16_t status = [&]() -> std::int16_t {
        std::lock_guard lock(mSessionLock);
        // An existing session answers success without a started notice, so repeated starts are
        // harmless; a new camera or size needs stopSession first.
        if (mCaptureSession) return 0;
        // Must come before the two loads below, since it copies changed input sizes into the
        // values they read.
        checkWidthAndHeight();
        const std::int32_t width = mWidthToUse.load();
        const std::int32_t height = mHeightToUse.load();
        KestromLog("doSeqGrab: %dx%d", width, height);
        freeBuffers();
        mCaptureSession = std::make_unique<capture::Session>(mMainLoop, mCenter);
        mHasSession.store(true);

        const DeviceListRef list = globalQTCaptureDeviceList(false);
        // The session stays in place without an input, and later calls return at the check above
        // until stopSession removes it.
        if (list->empty()) {
            KestromLog("SGPatch no cams");
            return 0;
        }
        const std::optional<std::string> wantedID = deviceUniqueID();
        const Value wantedValue = optionalText(wantedID);
        std::shared_ptr<capture::Device> device;
        for (const auto& candidate : *list) {
            const std::string uniqueID = candidate->uniqueID();
            KestromLog("%@ <=> %@", wantedValue, uniqueID);
            // Without a wanted ID no candidate matches: there is no fallback to the first camera.
            if (wantedID && uniqueID == *wantedID) {
                device = candidate;
                break;
            }
        }
        if (!device) {
            KestromLog("SGPatch didn't find device we were looking for");
            // Takes mSessionLock again on this thread, so that lock has to allow re-entry. It also
            // removes the new session, without which a later attempt would take it for a running
            // one.
            stopSession();
            return kNoSuchCamera;
        }
        // A capture error of code 0 would carry no cause: it stands for the
        // platform's failure without an error object.
        if (auto error = device->open()) {
            stopSession();
            if (error->code == 0) return kOpenFailed;
            KestromLog("device open: %@", error->message);
            return statusForErrorCode(error->code);
        }
        // Recorded before addInput, so that stopSession finds the open camera and closes it if
        // adding fails.
        mCaptureVideoDeviceInput = device;
        if (auto error = mCaptureSession->addInput(device)) {
            stopSession();
            if (error->code == 0) return kAddInputFailed;
            KestromLog("addInput: %@", error->message);
            return statusForErrorCode(error->code);
        }

        const std::int32_t wanted = wantedAspect(width, height);
        KestromLog("Looking for a %d aspect ratio to use", wanted);
        capture::PixelBufferAttributes attributes;
        attributes.openGLCompatible = true;
        const std::uint32_t deviceID = device->deviceID();
        std::optional<Size> choice;
        if (deviceID != 0) {
            const Value formats(QTKit3CaptureFeature::getSupportedFormatsForGraph(deviceID));
            KestromLog("availableFormats: %@", formats);
            // The wanted height is the limit: for 1280x720 the search is for the widest 16:9 size
            // up to 720 lines. Width has no limit of its own.
            choice = chooseCaptureSize(*formats.getArray(), wanted, height);
        }
        if (choice) {
            KestromLog("decided on %d x %d", choice->width, choice->height);
            attributes.width = std::uint32_t(choice->width);
            attributes.height = std::uint32_t(choice->height);
        } else {
            // Reached when the camera has no device ID, when the aspect is neither 4:3 nor 16:9,
            // or when no format fits.
            KestromLog("didn't find a size. using VGA");
            attributes.width = 640;
            attributes.height = 480;
        }

        mVideoOutput = std::make_shared<capture::VideoOutput>();
        mVideoOutput->setDelegate(this);
        mVideoOutput->setPixelBufferAttributes(attributes);
        (void)mCaptureSession->addOutput(mVideoOutput);
        // Set before the start, so a runtime error raised while starting counts as this session's.
        // The handler waits for mSessionLock until the start is through.
        mObservedSession = mCaptureSession.get();
        // This and the device ID must be in place before startRunning: frames arrive on another
        // thread, and the first one runs the format check with both.
        mFixedFormat.store(false);
        mOpenDeviceID.store(deviceID);
        mCaptureSession->startRunning();

        {
            std::lock_guard ports(mPortLock);
            mOutputs.outputDigitizer = 0;
            mOutputs.outputTDevice = deviceID;
        }
        if (deviceID != 0) {
            const std::string uniqueID = device->uniqueID();
            // The feature class must point to this camera before its feature list is asked for,
            // and the list must be stored before findFeature can search it.
            QTKit3CaptureFeature::setQTDevice(deviceID, uniqueID, device->localizedDisplayName());
            setMHardwareSettings(QTKit3CaptureFeature::getFeatureListDefaults(false));
            const auto exposureLock = findFeature("Exposure Lock");
            mSupportsFocus.store(findFeature("Focus") != nullptr);
            mSupportsExposure.store(findFeature("Exposure") != nullptr);
            mSupportsWhiteBalance.store(findFeature("White Balance") != nullptr);
            mSupportsWhiteBalanceLock.store(findFeature("White Balance Lock") != nullptr);
            // A camera with an exposure control but no separate lock counts as supporting the lock
            // as well.
            mSupportsExposureLock.store(exposureLock != nullptr || mSupportsExposure.load());
            KestromLog("mSupportsFocus: %d mSupportsExposureLock: %d mSupportsWhiteBalance: %d",
                       mSupportsFocus.load(), mSupportsExposureLock.load(), mSupportsWhiteBalance.load());
            if (exposureLock) {
                exposureLock->refreshFeature(nullptr);
                // A lock already on auto is left alone, so the camera is sent no change it does
                // not need.
                if (!exposureLock->isAuto()) {
                    KestromLog("Setting exposure lock to auto");
                    exposureLock->changeSetAutoManual(this, true);
                }
            }
        } else {
            // Cameras here never carry a legacy sequence-grabber component,
            // so the digitizer output stays 0.
            mSupportsFocus.store(false);
            // stopSession does not reset these flags, so without this a camera lacking a device ID
            // would inherit those of the camera before it.
            mSupportsExposureLock.store(false);
            mSupportsExposure.store(false);
            mSupportsWhiteBalanceLock.store(false);
            mSupportsWhiteBalance.store(false);
        }
        mCameraStartedTime = mMainLoop.clock().now();
        // Lets frames report an unexpected size again; checkWidthAndHeight had silenced that while
        // the size was changing.
        mGrabRestartingForSizeChange.store(false);
        started = true;
        return 0;
    }();
    // Posted with no lock held: observers may ask the patch again.
    if (started) mCenter.post(kQTKitStartedNotification);
    return status;
}

// Works at once on the calling thread, unlike stopGrabbing. The old session has to go first, or
// doSeqGrab would return at its check for an existing one.
void SGPatchPlugIn::restartGrabbing() {
    KestromLog("restartGrabbing");
    stopSession();
    startGrabbing();
}

// Only posts: the session is still there when this returns.
void SGPatchPlugIn::stopGrabbing() {
    onMain([this] { dostopGrabbing(); });
}

void SGPatchPlugIn::dostopGrabbing() {
    KestromLog("stopGrabbing notification dostopGrabbing");
    // Tells overlapping holds apart. With stops at 0 s and 1 s, the first timer fires at 3 s with
    // an outdated number and is ignored; the second ends the hold at 4 s.
    const std::uint64_t generation = ++mHoldGeneration;
    mHolding.store(true);
    foundation::TimerRef timer =
        mMainLoop.addTimer(kHoldTime, foundation::TimerRepeat::Once, [guard = mGuard, this, generation](auto&) {
            std::lock_guard lock(guard->mutex);
            if (guard->alive) blackNow(generation);
        });
    {
        std::lock_guard lock(mStateLock);
        blackTimer = std::move(timer);
    }
    // Comes last, so the hold is already on when the session disappears.
    stopSession();
}

void SGPatchPlugIn::blackNow(std::uint64_t generation) {
    // A later stop started a hold of its own: that hold's timer ends it.
    if (generation != mHoldGeneration.load()) return;
    KestromLog("black now");
    {
        std::lock_guard lock(mStateLock);
        blackTimer.reset();
    }
    mHolding.store(false);
}

void SGPatchPlugIn::stopGrabbingNoBlack() {
    KestromLog("stopGrabbingNoBlack notification");
    onMain([this] { dostopGrabbingNoBlack(); });
    // The sleep gives the main thread the chance to tear the session down
    // before the posting thread goes on; on the main thread itself it could
    // only delay that tear-down.
    if (!mMainLoop.isCurrent()) sleepUntil(mMainLoop.clock().now() + kNoBlackSleep);
}

void SGPatchPlugIn::dostopGrabbingNoBlack() {
    KestromLog("stopGrabbingNoBlack on main thread");
    stopSession();
    // Set after the session has stopped, because each stored frame clears the flag and a last one
    // arriving during the stop would undo it.
    mWaitingNoBlack.store(true);
}

void SGPatchPlugIn::startGrabbingNoBlack() {
    KestromLog("startGrabbing notification");
    // Starts on the thread that runs the observer, without the detour through the main loop that
    // startupNow takes.
    startGrabbing();
}

void SGPatchPlugIn::goingToSleep() {
    // Set before the stop is posted, so a start that comes in between is already refused.
    mStoppedForSleep.store(true);
    stopGrabbing();
}

void SGPatchPlugIn::goingToWake() {
    // Cleared first, or startGrabbing would refuse. The camera comes back only if the inputs have
    // it enabled and not paused.
    mStoppedForSleep.store(false);
    const Inputs now = inputs();
    if (now.inputEnabled && !now.inputCameraPaused) startGrabbing();
}

void SGPatchPlugIn::setTryAgainTimer() {
    onMain([this] { doSetTryAgainTimer(); });
}

void SGPatchPlugIn::doSetTryAgainTimer() {
    // The timer is not kept, so nothing cancels it: every failure adds one of its own. The guard
    // keeps one that fires late from reaching a destroyed patch.
    mMainLoop.addTimer(kRetryTime, foundation::TimerRepeat::Once, [guard = mGuard, this](auto&) {
        std::lock_guard lock(guard->mutex);
        if (guard->alive) tryAgain();
    });
}

void SGPatchPlugIn::tryAgain() {
    KestromLog("tryAgain timer");
    // Only ends the waiting state; it does not start the camera by itself.
    mWaiting.store(false);
}

void SGPatchPlugIn::sleepUntil(foundation::TimePoint deadline) const {
    const foundation::Clock& clock = mMainLoop.clock();
    if (!clock.isVirtual()) {
        // Negative once the deadline has passed, in which case there is no sleep.
        const foundation::Duration left = deadline - clock.now();
        if (left > foundation::Duration::zero()) std::this_thread::sleep_for(left);
        return;
    }
    // A virtual clock moves only when the test advances it.
    while (clock.now() < deadline) std::this_thread::sleep_for(1ms);
}

// May be called with no session, and then just clears the start time and the delayed names. The
// last frame and the feature flags are left alone. It works on the calling thread and returns with
// the session gone.
void SGPatchPlugIn::stopSession() {
    KestromLog("stopSession");
    std::unique_ptr<capture::Session> session;
    {
        std::lock_guard lock(mSessionLock);
        if (mCaptureSession) {
            // Cleared first, so an error notice caused by the stop itself is not taken for a
            // failure of the session.
            mObservedSession = nullptr;
            // Stopped before the input goes, so no frame arrives for a
            // camera that is being closed.
            if (mCaptureSession->isRunning()) mCaptureSession->stopRunning();
            // A camera that is no longer open is neither removed nor closed; the references to it
            // are dropped all the same.
            if (mCaptureVideoDeviceInput && mCaptureVideoDeviceInput->isOpen()) {
                mCaptureSession->removeInput();
                mCaptureVideoDeviceInput->close();
            }
            session = std::move(mCaptureSession);
            mCaptureVideoDeviceInput.reset();
            mVideoOutput.reset();
            // Also cancels a format fix still waiting in the main loop, which compares this ID
            // before it touches the camera.
            mOpenDeviceID.store(0);
            mHasSession.store(false);
        }
        mCameraStartedTime.reset();
        std::lock_guard state(mStateLock);
        mHardwareNeedsDelayedApply.clear();
    }
    // Released outside the lock: a session's release waits for a runtime
    // notice being posted, whose handler takes the lock.
    session.reset();
}

// Called when a new session is built and not by stopSession, so the last frame stays readable from
// a stop until the next start.
void SGPatchPlugIn::freeBuffers() {
    std::lock_guard lock(mBufferLock);
    mCurrentBuffer.reset();
}

bool SGPatchPlugIn::checkWidthAndHeight() {
    // Without a changed size key nothing is touched, so a size set by startupNow survives a start.
    if (!didValueForInputKeyChange("inputTargetWidth") && !didValueForInputKeyChange("inputTargetHeight")) {
        return false;
    }
    // Set even when the new size equals the old one; it stays up until doSeqGrab gets a camera
    // running.
    mGrabRestartingForSizeChange.store(true);
    const Inputs now = inputs();
    KestromLog("width/height change to %tdx%td", std::ptrdiff_t(now.inputTargetWidth),
               std::ptrdiff_t(now.inputTargetHeight));
    // Compared before the stores below overwrite the old values, and in 64 bits, before the inputs
    // are narrowed.
    const bool changed = std::int64_t(now.inputTargetWidth) != mWidthToUse.load() ||
                         std::int64_t(now.inputTargetHeight) != mHeightToUse.load();
    // An input of 0 means no wish and leaves the stored value: with 1280x720 stored, inputs of 0
    // and 480 give 1280x480.
    if (now.inputTargetWidth != 0) mWidthToUse.store(std::int32_t(now.inputTargetWidth));
    if (now.inputTargetHeight != 0) mHeightToUse.store(std::int32_t(now.inputTargetHeight));
    return changed;
}

// Searches a copy of the list, so mStateLock is not held while features are asked for their names.
// Null entries are skipped and the first match wins.
std::shared_ptr<QTKit3CaptureFeature> SGPatchPlugIn::findFeature(std::string_view name) const {
    for (const auto& feature : mHardwareSettings()) {
        if (feature && feature->getFeatureName() == name) return feature;
    }
    return nullptr;
}

void SGPatchPlugIn::startupNow(const foundation::Notification& notice) {
    // A notice without a dictionary starts the camera with the device and size already stored. A
    // dictionary replaces all three, and one whose device is not a string clears the ID, after
    // which doSeqGrab matches no camera.
    if (notice.userInfo.isDictionary()) {
        const Value& device = notice.userInfo["device"];
        setDeviceUniqueID(device.isString() ? std::optional<std::string>(*device.getString()) : std::nullopt);
        mWidthToUse.store(std::int32_t(notice.userInfo["width"].toInteger()));
        mHeightToUse.store(std::int32_t(notice.userInfo["height"].toInteger()));
    }
    onMain([this] { startGrabbing(); });
}

void SGPatchPlugIn::handleNotification(const foundation::Notification& notice) {
    std::int32_t code = 0;
    {
        std::lock_guard lock(mSessionLock);
        // Compares identity, so notices of other patches' sessions, or of one this patch has
        // already given up, are ignored. The lock is kept until stopRunning, so the session cannot
        // be replaced between the check and the stop.
        if (!notice.object || notice.object != mObservedSession || !mCaptureSession) return;
        code = std::int32_t(notice.userInfo["ErrorCode"].toInteger());
        KestromLog("QTCaptureSessionRuntimeErrorNotification %@ (0x%x)", notice.userInfo, code);
        mCaptureSession->stopRunning();
    }
    mWaiting.store(true);
    // Posts the full tear-down, with its 3 s hold; mWaiting ends after the shorter 2 s of the
    // retry timer. Both calls and the notice below run with mSessionLock free, so observers can
    // use the patch.
    stopGrabbing();
    setTryAgainTimer();
    mCenter.post(kCaptureErrorNotification, Value(Dictionary{{"Error", Value(std::int64_t(code))}}));
}

bool SGPatchPlugIn::startExecution(graph::ExecutionContext&) {
    mFirstExec.store(true);
    return true;
}

// Tears down directly, without the hold or the black timer of stopGrabbing.
void SGPatchPlugIn::stopExecution(graph::ExecutionContext&) { stopSession(); }

void SGPatchPlugIn::captureOutputDidOutputVideoFrame(capture::VideoOutput& output, const capture::PixelBufferRef& frame,
                                                     const capture::Connection&) {
    // From here on, a session's first frame with a usable aperture decides whether the format
    // needs fixing, and later ones only watch for a size change. Without connections or with an
    // empty aperture, the frame is stored unchecked and the decision waits for the next one.
    if (!frame) return;
    const std::int32_t pw = std::int32_t(frame->width());
    const std::int32_t ph = std::int32_t(frame->height());
    mActualWidth.store(pw);
    mActualHeight.store(ph);
    const std::vector<capture::Connection> connections = output.connections();
    if (!connections.empty()) {
        const double cw = connections.front().format.cleanApertureWidth;
        const double ch = connections.front().format.cleanApertureHeight;
        const std::int32_t width = mWidthToUse.load();
        const std::int32_t height = mHeightToUse.load();
        if (cw > 0 && ch > 0) {
            if (mFixedFormat.load()) {
                // Only the width is compared. The notice goes out for each such frame, which is
                // still stored below.
                if (std::int32_t(cw) != width && !mGrabRestartingForSizeChange.load()) {
                    KestromLog("qt aperture size: %f x %f", cw, ch);
                    KestromLog("pix buffer size: %d x %d", pw, ph);
                    KestromLog("got different size!");
                    // An aperture of 960x720 gives the 4:3 code; a ratio outside both windows is
                    // reported as 0.
                    const std::int32_t code = aspectForRatio(cw / ch);
                    mCenter.post(kCaptureSizeChangedNotification,
                                 Value(Dictionary{{"newAspect", Value(std::int64_t(code))}}));
                }
            } else {
                // Set before the outcome is known, so the fix is tried at most once per session.
                mFixedFormat.store(true);
                KestromLog("qt aperture size: %f x %f", cw, ch);
                KestromLog("pix buffer size: %d x %d", pw, ph);
                // Covers a right width with a wrong height, in the aperture or in the buffer:
                // 640x360 where 640x480 was wanted. A wrong width in both is not fixed here; later
                // frames report the aperture's.
                if ((std::int32_t(cw) == width && std::int32_t(ch) != height) || (pw == width && ph != height)) {
                    KestromLog("Fixing");
                    const std::uint32_t deviceID = mOpenDeviceID.load();
                    if (deviceID != 0) {
                        // Not from this thread: a V4L2 camera changes the
                        // format of a running stream by restarting it, which
                        // joins the stream's thread.
                        onMain([this, deviceID, width, height] {
                            // The session may have ended or moved to another camera before the
                            // main loop gets here; a changed ID drops the fix.
                            if (mOpenDeviceID.load() == deviceID) {
                                QTKit3CaptureFeature::fixFormatForGraph(deviceID, width, height);
                            }
                        });
                        // Records the size the fix is meant to bring and drops this frame, so
                        // currentBuffer does not show the wrong height and mWaitingNoBlack stays
                        // set.
                        mActualWidth.store(width);
                        mActualHeight.store(height);
                        return;
                    }
                }
            }
        }
    }
    {
        std::lock_guard lock(mBufferLock);
        mCurrentBuffer = frame;
    }
    // Cleared after the frame is stored, so whoever sees the wait end finds the new frame in
    // currentBuffer.
    mWaitingNoBlack.store(false);
}
