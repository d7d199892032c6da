// The hardware rows: each row's switch and slider, the rows' layout, and
// the camera's values handed from the render thread to the rows.
#include "ui/HardwareParametersView.h"

#include <cassert>
#include <utility>

#include "shared/KestromLogger.h"

namespace ui {

namespace {

constexpr char kExposureLock[] = "inputExposureLock";
constexpr char kBrightness[] = "inputBrightness";

// The room around the rows: 24 points on each side, 10 below the last.
constexpr double kSideMargin = 24.0;
constexpr double kBottomMargin = 10.0;

// Unlike a three-way test, this folds a value that is neither bool nor number into false, so an
// unset lock input reads as unlocked.
bool truth(const foundation::Value& value) {
    if (auto b = value.isBool() ? value.getBool() : std::nullopt) return *b;
    if (auto n = value.getReal()) return *n != 0;
    return false;
}

}  // namespace

// ---- A row ----

LVToggleSliderViewController::LVToggleSliderViewController(std::unique_ptr<ToggleSliderRowView> view)
    : mView(std::move(view)) {
    assert(mView);
}

// Binds a row to its inputs. The context is kept as a pointer and must outlive the row; a row
// without a value input keeps its switch but hides its slider.
void LVToggleSliderViewController::setupWithName(const std::string& name, const HardwareRowsContext* context,
                                                 const std::string& lockInput,
                                                 std::optional<std::string> valueInput) {
    mContext = context;
    mView->setLabel(name + ":");
    KestromLog("%@ slider %@ %@", name, lockInput, valueInput ? *valueInput : std::string("(null)"));
    mView->setSliderHidden(!valueInput);
    mLockInput = lockInput;
    // The move comes last because the log and the slider's visibility still read valueInput.
    mValueInput = std::move(valueInput);
    mView->setActions([this](bool plainButton) { slider(plainButton); }, [this] { lockButton(); });
}

// Takes off the colon that setupWithName added, so "Focus:" gives "Focus" again. An empty label is
// returned as it is.
std::string LVToggleSliderViewController::name() const {
    std::string text = mView->label();
    if (!text.empty()) text.pop_back();
    return text;
}

// Switch state 0 means locked and 1 means automatic, throughout this class. The switch has to be
// set before setup(), which derives the slider's state and the image from it.
void LVToggleSliderViewController::setVal(float value, bool isLocked) {
    mView->setSliderEnabled(true);
    mView->setSliderValue(value);
    mView->setSwitchState(isLocked ? 0 : 1);
    setup();
}

// Moves the slider without touching the lock. The slider is enabled while it takes the value, then
// goes back to what the switch dictates: usable at state 0, disabled otherwise.
void LVToggleSliderViewController::setVal(float value) {
    mView->setSliderEnabled(true);
    mView->setSliderValue(value);
    mView->setSliderEnabled(mView->switchState() == 0);
}

float LVToggleSliderViewController::val() const { return mView->sliderValue(); }

void LVToggleSliderViewController::setLocked(bool isLocked) {
    mView->setSwitchState(isLocked ? 0 : 1);
    setup();
}

bool LVToggleSliderViewController::locked() const { return mView->switchState() == 0; }

// Brings the slider and the image in line with the switch. It must follow every change of the
// switch state made here, or a locked row could keep a disabled slider.
void LVToggleSliderViewController::setup() {
    const bool isLocked = mView->switchState() == 0;
    mView->setSliderEnabled(isLocked);
    mView->setSwitchImage(isLocked ? "on" : "off");
}

// A plain button click means a reset: the slider jumps to 0 and 0 is written to the input,
// whatever the slider showed before. Otherwise the slider's own value is written.
void LVToggleSliderViewController::slider(bool plainButton) {
    float value = mView->sliderValue();
    if (plainButton) {
        mView->setSliderValue(0.0f);
        value = 0.0f;
    }
    setLevel(value);
}

void LVToggleSliderViewController::setLevel(float value) {
    // A row with only the exposure lock has no level to write.
    if (!mValueInput) return;
    if (controller::Renderer* r = renderer()) r->setInputValue(*mValueInput, foundation::Value(value));
    if (mContext && mContext->presetModified) mContext->presetModified(true);
}

// Reads the renderer's input, not the slider, so the two can differ while the camera drives an
// automatic row. Without a renderer, a value input or a number in it, the level is 0.
float LVToggleSliderViewController::level() const {
    controller::Renderer* r = renderer();
    if (!r || !mValueInput) return 0.0f;
    return float(r->inputValue(*mValueInput).getReal().value_or(0.0));
}

// The switch state is read as it stands when the action arrives: 1 asks for automatic and so
// writes false to the lock input, 0 writes true.
void LVToggleSliderViewController::lockButton() {
    setAutomatic(mView->switchState() == 1);
    setup();
}

void LVToggleSliderViewController::setAutomatic(bool isAutomatic) {
    if (controller::Renderer* r = renderer()) r->setInputValue(mLockInput, foundation::Value(!isAutomatic));
    if (mContext && mContext->presetModified) mContext->presetModified(true);
}

// Without a renderer a row counts as automatic.
bool LVToggleSliderViewController::automatic() const {
    controller::Renderer* r = renderer();
    return !(r && truth(r->inputValue(mLockInput)));
}

controller::Renderer* LVToggleSliderViewController::renderer() const {
    return mContext && mContext->renderer ? mContext->renderer() : nullptr;
}

// ---- The rows ----

HardwareParametersView::HardwareParametersView(const HardwareCapabilities& capabilities,
                                               HardwareRowsContext context)
    : mContext(std::move(context)) {
    if (capabilities.exposureLock)
        addControlsFor("Exposure", kExposureLock,
                       capabilities.exposure ? std::optional<std::string>(kBrightness) : std::nullopt);
    if (capabilities.whiteBalance) addControlsFor("White Balance", "inputWhiteBalanceLock", "inputWhiteBalance");
    if (capabilities.focus) addControlsFor("Focus", "inputFocusLock", "inputFocus");

    // The first row's width stands for all of them. Three rows of 300 by 30 give a width of 300 +
    // 48 = 348 and a height of 90 + 10 = 100.
    if (!mHardwareParameters.empty() && mTotalHeight > 0) {
        mMinSize.width = mHardwareParameters.front()->view().bounds().width + 2 * kSideMargin;
        mMinSize.height = mTotalHeight + kBottomMargin;
    }
    // From the last row up, so the first sits at the top and the rows follow
    // one another without gaps.
    double y = mMinSize.height - kBottomMargin;
    // With those three rows y starts at 90, so Focus lands at 60, White Balance at 30 and Exposure
    // at 0.
    for (auto it = mHardwareParameters.rbegin(); it != mHardwareParameters.rend(); ++it) {
        y -= (*it)->view().bounds().height;
        (*it)->view().setOrigin({kSideMargin, y});
    }
}

LVToggleSliderViewController& HardwareParametersView::addControlsFor(const std::string& name,
                                                                     const std::string& lockInput,
                                                                     std::optional<std::string> valueInput) {
    auto row = std::make_unique<LVToggleSliderViewController>(mContext.makeRow());
    // The row keeps the address of this view's own mContext, so the view must stay where it was
    // built for as long as its rows live.
    row->setupWithName(name, &mContext, lockInput, std::move(valueInput));
    mTotalHeight += row->view().bounds().height;
    mHardwareParameters.push_back(std::move(row));
    return *mHardwareParameters.back();
}

// Finds the row for a value key. An exposure row that has only a lock stores no value key, so a
// brightness key is matched to it by its lock input and lockOnly tells the caller that there is no
// level to set.
LVToggleSliderViewController* HardwareParametersView::rowFor(const std::string& valueKey, bool& lockOnly) const {
    lockOnly = false;
    for (const auto& row : mHardwareParameters) {
        // An empty optional never equals a string, so a lock-only row cannot match here.
        if (row->valueInput() == valueKey) return row.get();
        if (!row->valueInput() && row->lockedInput() == kExposureLock && valueKey == kBrightness) {
            lockOnly = true;
            return row.get();
        }
    }
    return nullptr;
}

void HardwareParametersView::setValsFor(const std::string& valueKey, float value, bool isLocked) {
    bool lockOnly = false;
    LVToggleSliderViewController* row = rowFor(valueKey, lockOnly);
    if (!row) return;
    if (lockOnly)
        row->setLocked(isLocked);
    else
        row->setVal(value, isLocked);
}

// Searches by value input alone, so a brightness level for a lock-only exposure row is dropped,
// while setLockedFor still reaches that row through rowFor.
void HardwareParametersView::setValFor(const std::string& valueKey, float value) {
    for (const auto& row : mHardwareParameters) {
        if (row->valueInput() == valueKey) {
            row->setVal(value);
            return;
        }
    }
}

void HardwareParametersView::setLockedFor(const std::string& valueKey, bool isLocked) {
    bool lockOnly = false;
    if (LVToggleSliderViewController* row = rowFor(valueKey, lockOnly)) row->setLocked(isLocked);
}

// ---- The camera's values on their way to the rows ----

HardwareValues::HardwareValues(foundation::RunLoop& mainLoop, std::function<HardwareParametersView*()> view)
    : mMainLoop(mainLoop), mView(std::move(view)) {}

// Call with mLock held. The reference points into a vector and holds only until the next entry is
// added, so callers use it at once.
HardwareValues::Pending& HardwareValues::pendingFor(const std::string& key) {
    for (Pending& p : mPending)
        if (p.key == key) return p;
    mPending.push_back({key, std::nullopt, std::nullopt});
    return mPending.back();
}

// Call with mLock held, which guards the flag. One posted refresh serves everything queued before
// it runs: levels 0.2, 0.3 and 0.4 for one key cost a single task, and only 0.4 reaches the
// slider.
void HardwareValues::queueRefresh() {
    if (mRefreshQueued) return;
    mRefreshQueued = true;
    mMainLoop.post([this, alive = std::weak_ptr<int>(mAlive)] {
        if (alive.lock()) refresh();
    });
}

void HardwareValues::setValFor(const std::string& valueKey, float value) {
    std::lock_guard lock(mLock);
    pendingFor(valueKey).value = value;
    queueRefresh();
}

void HardwareValues::setLockedFor(const std::string& valueKey, bool isLocked) {
    std::lock_guard lock(mLock);
    // Value and lock are separate optionals, so a lock report does not wipe out a level still
    // waiting under the same key.
    pendingFor(valueKey).locked = isLocked;
    queueRefresh();
}

void HardwareValues::refresh() {
    assert(mMainLoop.isCurrent());
    std::vector<Pending> pending;
    {
        // The batch and the flag change hands under one lock. A value arriving afterwards finds
        // the flag clear and posts its own refresh. The rows are then updated without the lock, so
        // the camera's side need not wait for the interface.
        std::lock_guard lock(mLock);
        pending.swap(mPending);
        mRefreshQueued = false;
    }
    HardwareParametersView* view = mView ? mView() : nullptr;
    // With no rows on show the batch is discarded, not kept for a later view.
    if (!view) return;
    // The value before the lock: the lock's set-up leaves the slider usable
    // exactly when locked, whichever came first from the camera.
    for (const Pending& p : pending) {
        if (p.value) view->setValFor(p.key, *p.value);
        if (p.locked) view->setLockedFor(p.key, *p.locked);
    }
}

}  // namespace ui
