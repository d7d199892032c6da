// The camera patch's hardware step: the composition's exposure, focus and
// white-balance inputs go to the open camera's features, and the camera's
// own values come back into the hardware outputs.
//
// A camera needs a moment after it starts before it takes settings (and the
// start itself puts its exposure to automatic), so for the first 3.0 s, and
// while no camera runs at all, the inputs are only queued and then applied
// together. Reading a control back is a device round trip, so each is read
// at most every 2.5 s; and not right after exposure was made manual, when
// the camera would still report the automatic value it is leaving.
//
// Cameras whose table names the exposure lock "ExposureLockiSight" (the
// FireWire kind) have neither "Exposure Lock" nor "Exposure", so the
// capability fields keep both exposure sub-steps away from them: their
// exposure is not driven from here.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/QTKit3CaptureFeature.h"
#include "engine/SGPatchPlugIn.h"
#include "shared/KestromLogger.h"

using namespace std::chrono_literals;

namespace {

// How long after a start the camera is left alone.
constexpr foundation::Duration kHardwareStartWindow = 3000ms;
constexpr double kHardwareStartWindowSeconds = 3.0;
// The shortest time between two read-backs.
constexpr foundation::Duration kReadBackPeriod = 2500ms;
// How far the camera's exposure may stray from a manual input before the
// output shows the camera's value instead of the input's.
constexpr double kExposureTolerance = 0.1;

// The inputs queued during the window whether or not they changed, in this
// order: the modes and values the camera must be given once it takes them.
constexpr const char* kAlwaysQueued[] = {"inputExposureLock", "inputFocusLock", "inputFocus",
                                         "inputWhiteBalanceLock", "inputWhiteBalance"};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void SGPatchPlugIn::hardwareStep(foundation::TimePoint now) {
    const Inputs in = inputs();
    const std::optional<foundation::TimePoint> started = cameraStartedTime();

    if (!started || now < *started + kHardwareStartWindow) {
        const bool brightnessChanged = didValueForInputKeyChange("inputBrightness");
        std::lock_guard lock(mStateLock);
        if (brightnessChanged) mHardwareNeedsDelayedApply.emplace_back("inputBrightness");
        for (const char* name : kAlwaysQueued)
            if (!contains(mHardwareNeedsDelayedApply, name)) mHardwareNeedsDelayedApply.emplace_back(name);
        return;
    }
    // The queue waits for the session the next start makes.
    if (!hasCaptureSession()) return;

    bool readback = false;
    std::vector<std::string> queue;
    {
        std::lock_guard lock(mStateLock);
        if (!mLastSettingUpdate || now - *mLastSettingUpdate > kReadBackPeriod) {
            mLastSettingUpdate = now;
            readback = true;
        }
        queue = mHardwareNeedsDelayedApply;
    }
    const auto due = [&](std::string_view name) { return didValueForInputKeyChange(name) || contains(queue, name); };
    const auto setOutputs = [this](auto&& change) {
        std::lock_guard lock(mPortLock);
        change(mOutputs);
    };

    if (!queue.empty()) {
        foundation::Array names;
        for (const std::string& name : queue) names.emplace_back(name);
        const foundation::Value namesValue(std::move(names));
        KestromLog("%f seconds later. going to apply %@", kHardwareStartWindowSeconds, namesValue);
    }

    // Exposure lock. A lock made manual from the queue also sends the
    // exposure value (lockFollows), though that input did not change.
    bool lockFollows = false;
    if (mSupportsExposureLock.load()) {
        const std::shared_ptr<QTKit3CaptureFeature> lock = findFeature("Exposure Lock");
        if (due("inputExposureLock")) {
            lockFollows = contains(queue, "inputExposureLock") && in.inputExposureLock;
            KestromLog("inputExposureLock changed to: %d", in.inputExposureLock);
            if (lock) {
                lock->changeSetAutoManual(this, !in.inputExposureLock);
                if (in.inputExposureLock) {
                    // The camera still reports the automatic exposure it
                    // leaves: the next read-back comes a full period later.
                    std::lock_guard state(mStateLock);
                    mLastSettingUpdate = now;
                    readback = false;
                }
            }
            setOutputs([&](Outputs& out) { out.outputExposureLocked = in.inputExposureLock; });
        }
        if (readback && lock) {
            lock->refreshFeature(nullptr);
            const bool locked = !lock->isAuto();
            setOutputs([&](Outputs& out) { out.outputExposureLocked = locked; });
        }
    }

    // Focus: the mode, then the value (only a manual focus takes one).
    if (mSupportsFocus.load()) {
        const std::shared_ptr<QTKit3CaptureFeature> focus = findFeature("Focus");
        if (due("inputFocusLock")) {
            KestromLog("inputFocusLock changed");
            if (focus) focus->changeSetAutoManual(this, !in.inputFocusLock);
        }
        if (due("inputFocus") && in.inputFocusLock) {
            KestromLog("inputFocus changed to %f", in.inputFocus);
            if (focus) focus->changeValue(this, static_cast<float>(in.inputFocus));
        }
        if (readback && focus) {
            focus->refreshFeature(nullptr);
            const double value = focus->currentValue();
            const bool locked = !focus->isAuto();
            setOutputs([&](Outputs& out) {
                out.outputFocus = value;
                out.outputFocusLocked = locked;
            });
        }
    }

    // Exposure value. While manual, the output keeps the input unless the
    // camera strayed further than the tolerance, so a slider is not pulled
    // around by the camera's rounding.
    if (mSupportsExposure.load()) {
        const std::shared_ptr<QTKit3CaptureFeature> exposure = findFeature("Exposure");
        bool applied = false;
        if (due("inputBrightness") || lockFollows) {
            KestromLog("inputBrightness changed to: %f", in.inputBrightness);
            if (in.inputExposureLock && exposure) {
                exposure->changeValue(this, static_cast<float>(in.inputBrightness));
                applied = true;
            }
        }
        if (readback && exposure) {
            exposure->refreshFeature(nullptr);
            const double camera = exposure->currentValue();
            double shown = camera;
            if (in.inputExposureLock) {
                const float difference = static_cast<float>(std::fabs(camera - in.inputBrightness));
                if (applied || difference <= kExposureTolerance) shown = in.inputBrightness;
            } else {
                KestromLog("outputBrightness: %f", camera);
            }
            setOutputs([&](Outputs& out) { out.outputBrightness = shown; });
        }
    }

    // White balance: the mode, then the value (only while manual).
    if (mSupportsWhiteBalance.load()) {
        if (due("inputWhiteBalanceLock")) {
            KestromLog("inputWhiteBalanceLock changed %d", in.inputWhiteBalanceLock);
            if (auto lock = findFeature("White Balance Lock"))
                lock->changeSetAutoManual(this, !in.inputWhiteBalanceLock);
        }
        if (due("inputWhiteBalance") && in.inputWhiteBalanceLock) {
            KestromLog("inputWhiteBalance changed");
            if (auto balance = findFeature("White Balance"))
                balance->changeValue(this, static_cast<float>(in.inputWhiteBalance));
        }
        if (readback) {
            if (auto balance = findFeature("White Balance")) {
                balance->refreshFeature(nullptr);
                const double value = balance->currentValue();
                setOutputs([&](Outputs& out) { out.outputWhiteBalance = value; });
            }
            if (auto lock = findFeature("White Balance Lock")) {
                lock->refreshFeature(nullptr);
                const bool locked = !lock->isAuto();
                setOutputs([&](Outputs& out) { out.outputWhiteBalanceLocked = locked; });
            }
        }
    }

    std::lock_guard lock(mStateLock);
    mHardwareNeedsDelayedApply.clear();
}
