// The hardware rows' controller: building the rows for the camera, and the
// camera's values flowing back into the rows and the locked inputs.
#include "ui/HardwareParametersController.h"

#include <cassert>
#include <cmath>
#include <utility>

#include "shared/KestromLogger.h"

namespace ui {

namespace {

// Below this a reported value counts as absent.
constexpr double kSmallestValue = 0.001;

// Keeps three outcomes apart: true, false, and no truth value at all. A number counts as true
// unless it is zero, so 1.0 gives true and 0 gives false. The empty result lets
// updateLockToCurrent leave a lock alone instead of clearing it.
std::optional<bool> truthOf(const foundation::Value& value) {
    if (value.isBool()) return value.getBool();
    if (auto n = value.getReal()) return *n != 0;
    return std::nullopt;
}

}  // namespace

// The rows are looked up through a lambda at delivery time, so a value queued before a rebuild
// lands on the rows that exist when it arrives. The rows reach the renderer the same way, asking
// again at each use instead of keeping a pointer.
HardwareParametersController::HardwareParametersController(Context context)
    : mContext(std::move(context)), mValues(*mContext.mainLoop, [this] { return mView.get(); }) {
    assert(mContext.mainLoop);
    mRowsContext.renderer = [this] { return renderer(); };
    mRowsContext.presetModified = mContext.presetModified;
    mRowsContext.makeRow = mContext.makeRow;
}

HardwareParametersController::~HardwareParametersController() = default;

// The context's function wins whenever it is set, even if it returns null; the observed renderer
// is only the fallback for a context without one.
controller::Renderer* HardwareParametersController::renderer() const {
    return mContext.renderer ? mContext.renderer() : mObserved.load();
}

void HardwareParametersController::cameraFeaturesChanged(const foundation::Notification&) {
    mContext.mainLoop->post([this, alive = std::weak_ptr<int>(mAlive)] {
        // The posted task can run after the controller is gone. The weak token has expired by
        // then, so the task ends before it touches any member.
        if (!alive.lock()) return;
        setupHardwareParametersView();
        if (mContext.updateWindow) mContext.updateWindow();
    });
}

void HardwareParametersController::setupHardwareParametersView() {
    assert(mContext.mainLoop->isCurrent());
    HardwareCapabilities capabilities;
    if (controller::Renderer* r = renderer()) {
        capabilities.exposureLock = r->haveExposureLock();
        capabilities.exposure = r->haveExposure();
        capabilities.whiteBalance = r->haveWB();
        capabilities.focus = r->haveFocus();
    }
    // Built in full while mView still holds the old rows. With no capability there are no rows and
    // the minimum size is left unset, which sends control into the branch that clears the window.
    auto view = std::make_unique<HardwareParametersView>(capabilities, mRowsContext);
    // The window lets go of the old rows before they are destroyed.
    if (view->minimumSize().isEmpty()) {
        if (mContext.showRows) mContext.showRows(nullptr);
        mView.reset();
    } else {
        if (mContext.showRows) mContext.showRows(view.get());
        mView = std::move(view);
    }
}

void HardwareParametersController::observeRenderer(controller::Renderer& renderer) {
    // Stored before the observers are registered, because their callbacks carry no value and find
    // the renderer again through renderer().
    mObserved.store(&renderer);
    struct Watch {
        const char* keyPath;
        void (HardwareParametersController::*update)();
    };
    static constexpr Watch kWatches[] = {
        {"patch.outputBrightness.value", &HardwareParametersController::updateExposureToCurrent},
        {"patch.outputFocus.value", &HardwareParametersController::updateFocusToCurrent},
        {"patch.outputWhiteBalance.value", &HardwareParametersController::updateWhiteBalanceToCurrent},
        {"patch.outputExposureLocked.value", &HardwareParametersController::updateExposureLockToCurrent},
        {"patch.outputWhiteBalanceLocked.value", &HardwareParametersController::updateWhiteBalanceLockToCurrent},
        {"patch.outputFocusLocked.value", &HardwareParametersController::updateFocusLockToCurrent},
    };
    for (const Watch& w : kWatches) {
        // The member pointer is copied into the callback, which outlives the loop variable. An
        // output that cannot be observed is logged and passed over, so the remaining ones are
        // still wired up.
        if (!renderer.observeValue(w.keyPath, [this, update = w.update] { (this->*update)(); }))
            KestromLog("cannot observe %s: the root composition lacks it", w.keyPath);
    }
}

void HardwareParametersController::grabLatestHardwareSettings() {
    KestromLog("grabLatestHardwareSettings");
    updateWhiteBalanceToCurrent();
    updateFocusToCurrent();
    updateExposureToCurrent();
    updateExposureLockToCurrent();
}

// Goes straight to the rows instead of through the queue in mValues, hence the main loop
// requirement. Without rows the values are dropped.
void HardwareParametersController::setValsFor(const std::string& valueKey, float value, bool locked) {
    assert(mContext.mainLoop->isCurrent());
    if (mView) mView->setValsFor(valueKey, value, locked);
}

// Moves one camera value into its row and, while the camera reports that setting as locked, into
// the matching input too. In automatic mode only the slider follows the camera, so the input and
// the preset's modified mark stay untouched.
void HardwareParametersController::updateToCurrent(const char* outputKey, const char* valueKey,
                                                   const char* lockedKey, void (*log)(double value)) {
    controller::Renderer* r = renderer();
    if (!r) return;
    const foundation::Value output = r->outputValue(outputKey);
    const std::optional<double> number = output.getReal();
    const float v = number ? float(*number) : 0.0f;
    // A missing number becomes 0 and is dropped with the small ones: 0.0005 stops here, 0.4 goes
    // on. NaN needs its own test because it compares false with everything and would pass the
    // minimum.
    if (!number || std::isnan(v) || v < kSmallestValue) return;
    log(double(v));
    mValues.setValFor(valueKey, v);
    if (truthOf(r->outputValue(lockedKey)).value_or(false)) {
        // Writes the value as the renderer reported it, not the float made for the slider.
        r->setInputValue(valueKey, output);
        if (mContext.presetModified) mContext.presetModified(true);
    }
}

void HardwareParametersController::updateLockToCurrent(const char* outputKey, const char* valueKey,
                                                       const char* lockInput) {
    controller::Renderer* r = renderer();
    if (!r) return;
    const foundation::Value output = r->outputValue(outputKey);
    const std::optional<bool> locked = truthOf(output);
    // Tests whether there is an answer, not what it is: a reported false still goes on and unlocks
    // the row.
    if (!locked) return;
    mValues.setLockedFor(valueKey, *locked);
    // A null lockInput means that only the row's switch follows the camera. Otherwise the input
    // receives a plain bool, even if the output was a number.
    if (lockInput) r->setInputValue(lockInput, foundation::Value(*locked));
}

void HardwareParametersController::updateExposureToCurrent() {
    updateToCurrent("outputBrightness", "inputBrightness", "outputExposureLocked",
                    [](double v) { KestromLog("updateExposureToCurrent: %f", v); });
}

void HardwareParametersController::updateWhiteBalanceToCurrent() {
    updateToCurrent("outputWhiteBalance", "inputWhiteBalance", "outputWhiteBalanceLocked",
                    [](double v) { KestromLog("updateWhiteBalanceToCurrent: %f", v); });
}

void HardwareParametersController::updateFocusToCurrent() {
    updateToCurrent("outputFocus", "inputFocus", "outputFocusLocked",
                    [](double v) { KestromLog("updateFocusToCurrent: %f", v); });
}

// The camera's exposure lock only moves the switch: the exposure input's
// lock stays as the user left it.
void HardwareParametersController::updateExposureLockToCurrent() {
    updateLockToCurrent("outputExposureLocked", "inputBrightness", nullptr);
}

void HardwareParametersController::updateWhiteBalanceLockToCurrent() {
    updateLockToCurrent("outputWhiteBalanceLocked", "inputWhiteBalance", "inputWhiteBalanceLock");
}

void HardwareParametersController::updateFocusLockToCurrent() {
    updateLockToCurrent("outputFocusLocked", "inputFocus", "inputFocusLock");
}

}  // namespace ui
