// The agent controller's picture adjustments and geometry: the setters and
// their inputs, the rotation's quarter-turn rule, pan, tilt and zoom into
// position and scale, the mirror, and the properties by name.
#include "engine/AppControllerAdjustments.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/AppController.h"
#include "engine/Locks.h"
#include "engine/LumivoFrameSender.h"
#include "shared/KestromLogger.h"

namespace controller {

namespace {

// Turns picture settings into named inputs on the renderer and keeps the matching widgets in step.
// The usual path stores a value under mLock, releases the lock, writes the input and then reports
// a user's change to the preset. Values set by name are checked first and then join that path.
// Pan, tilt and zoom sit in atomics instead, and panTiltZoomChanged combines them into position
// and scale. mDrawLock keeps the inputs of one picture change together and is taken before mLock,
// never after it. Widget work runs on the main loop, posted there when the caller is on another
// thread.
constexpr std::array<AdjustmentInfo, 7> kAdjustments = {{
    {"softwareWhiteBalance", "wblevel", 0.0f},
    {"exposure", "exposure", 0.0f},
    {"saturation", "Saturation", 0.0f},
    {"contrast", "Contrast", 0.0f},
    {"gamma", "gamma", 0.5f},
    {"sharpness", "sharplevel", 0.0f},
    {"tint", "tintlevel", 0.0f},
}};

// The cast works by number alone, so PictureSlider must begin with the same entries in the same
// order as Adjustment. Reordering either enum would move the wrong slider.
constexpr PictureSlider sliderOf(Adjustment adjustment) { return PictureSlider(int(adjustment)); }

std::optional<Adjustment> adjustmentNamed(const std::string& property) {
    // The index found here becomes the enum value, and adjustmentInfo goes the other way, so the
    // rows of kAdjustments must stay in the order of Adjustment. The match is exact and
    // case-sensitive, and it uses the property name, not the input key: "contrast" is found,
    // "Contrast" is not.
    for (std::size_t i = 0; i < kAdjustments.size(); ++i)
        if (property == kAdjustments[i].property) return Adjustment(i);
    return std::nullopt;
}

// The remainder by 360, truncated toward zero (-450 gives -90).
int wrapDegrees(int degrees) { return degrees % 360; }

}  // namespace

const AdjustmentInfo& adjustmentInfo(Adjustment adjustment) { return kAdjustments[std::size_t(adjustment)]; }

// mLock guards all of these fields. The adjustments array is indexed by Adjustment, so it needs
// one slot for each row of kAdjustments.
struct PictureAdjustments::State {
    std::array<float, 7> adjustments{};
    float whiteBalance = 0;
    float focus = 0;
    float brightness = 0;
    int rotation = 0;
    int lastRotation = 0;
    float rotateZoomRegion = 0;
    bool mirror = false;
    // As the controller's wake-up leaves them.
    float scale = 2.0f;
    // Multiplied into scale before the "Scale" input is written. At 1 it leaves the zoom's scale
    // as it is.
    float rotScale = 1.0f;
    bool rotateAspect = false;
};

PictureAdjustments::PictureAdjustments(Context context)
    : mContext(std::move(context)), mState(std::make_unique<State>()) {}

PictureAdjustments::~PictureAdjustments() = default;

// With no renderer the value is simply dropped here. What the caller stored in the state stays, so
// it can still be read back, but nothing in this method sends it again later.
void PictureAdjustments::writeInput(const char* key, const foundation::Value& value) {
    if (!mContext.renderer) return;
    if (Renderer* renderer = mContext.renderer()) renderer->setInputValue(key, value);
}

// Only a user's change reaches the preset. A refresh passes Mark::Refresh, so showing values that
// were loaded does not count as an edit.
void PictureAdjustments::markModified(Mark mark) {
    if (mark == Mark::UserChange && mContext.presetModified) mContext.presetModified();
}

// On the main thread the update has run by the time this returns; from any other thread it runs
// later. An update must therefore capture its values by copy and not refer to the caller's locals.
void PictureAdjustments::onWidgets(std::function<void(PictureWidgets&)> update) {
    PictureWidgets* widgets = mContext.widgets;
    if (!widgets) return;
    if (mContext.mainLoop->isCurrent()) {
        update(*widgets);
        return;
    }
    // The widgets are the main thread's; the caller does not wait for them.
    mContext.mainLoop->post([alive = std::weak_ptr<int>(mAlive), widgets, update = std::move(update)] {
        // The token expires with this object, so an update still queued at that point is dropped.
        // The widgets are held by plain pointer and must outlive this object.
        if (alive.lock()) update(*widgets);
    });
}

// ---- Software adjustments ----

void PictureAdjustments::setAdjustment(Adjustment adjustment, float value) {
    setAdjustment(adjustment, value, Mark::UserChange);
}

void PictureAdjustments::setAdjustment(Adjustment adjustment, float value, Mark mark) {
    {
        std::lock_guard lock(mLock);
        float& stored = mState->adjustments[std::size_t(adjustment)];
        // An unchanged value ends here, with no input written and the preset not marked. The inner
        // block ends before writeInput, so mLock is not held while the renderer is called.
        if (stored == value) return;
        stored = value;
    }
    writeInput(adjustmentInfo(adjustment).inputKey, foundation::Value(value));
    markModified(mark);
}

float PictureAdjustments::adjustment(Adjustment adjustment) const {
    std::lock_guard lock(mLock);
    return mState->adjustments[std::size_t(adjustment)];
}

// Unlike setAdjustment, this neither compares with nor updates the stored value: each move of the
// slider writes the input and marks the preset.
void PictureAdjustments::sliderMoved(Adjustment adjustment, float value) {
    writeInput(adjustmentInfo(adjustment).inputKey, foundation::Value(value));
    markModified(Mark::UserChange);
}

// Moves the slider widget and then writes the input itself, so the input changes even where there
// are no widgets. The value comes from the table: 0.5 for gamma, 0 for the other six.
void PictureAdjustments::resetPressed(Adjustment adjustment) {
    const float value = adjustmentInfo(adjustment).resetValue;
    onWidgets([adjustment, value](PictureWidgets& w) { w.setSliderValue(sliderOf(adjustment), value); });
    sliderMoved(adjustment, value);
}

void PictureAdjustments::recenter(int tag) {
    static constexpr std::array<PictureSlider, 9> kByTag = {
        PictureSlider::Exposure, PictureSlider::SoftwareWhiteBalance, PictureSlider::Saturation,
        PictureSlider::Contrast, PictureSlider::Gamma,                PictureSlider::Focus,
        PictureSlider::Tint,     PictureSlider::Sharpness,            PictureSlider::HardwareExposure,
    };
    // Tags count from 1, so tag 1 is index 0 (Exposure) and tag 9 is index 8 (HardwareExposure).
    // Tag 0, negative tags and tags above 9 are ignored. Only the widget is moved here; no input
    // is written.
    if (tag < 1 || tag > int(kByTag.size())) return;
    const PictureSlider slider = kByTag[std::size_t(tag - 1)];
    const float value = slider == PictureSlider::Focus ? 0.5f : 0.0f;
    onWidgets([slider, value](PictureWidgets& w) { w.setSliderValue(slider, value); });
}

// ---- Rotation ----

bool PictureAdjustments::isQuarterTurn(int degrees) {
    // -90 and -270 are the same turns as 270 and 90.
    const int r = (wrapDegrees(degrees) + 360) % 360;
    // Each band reaches 44 degrees either side of 90 or 270, so 45 and 135 do not count while 46
    // and 134 do. For -90 the line above gives 270, which falls in the second band.
    return (r >= 46 && r <= 134) || (r >= 226 && r <= 314);
}

void PictureAdjustments::setRotation(int degrees) { setRotation(degrees, Mark::UserChange); }

void PictureAdjustments::setRotation(int degrees, Mark mark) {
    std::function<void(PictureWidgets&)> widgets;
    {
        // Held over both the state change and the input writes, so that another rotation or a pan,
        // tilt or zoom change cannot mix its inputs with these. mLock is taken inside it and
        // released before writeRotation, which takes mLock itself.
        std::lock_guard draw(mDrawLock);
        {
            std::lock_guard lock(mLock);
            if (degrees == mState->rotation) return;
            mState->lastRotation = mState->rotation;
            mState->rotation = wrapDegrees(degrees);
        }
        widgets = writeRotation();
    }
    // Not under the draw lock: a widget may draw the picture's thumbnail.
    onWidgets(std::move(widgets));
    markModified(mark);
}

int PictureAdjustments::rotation() const {
    std::lock_guard lock(mLock);
    return mState->rotation;
}

int PictureAdjustments::lastRotation() const {
    std::lock_guard lock(mLock);
    return mState->lastRotation;
}

// Sends the stored rotation to the renderer and widgets again without changing it. lastRotation
// stays as it was and the preset is not marked.
void PictureAdjustments::setupRotation() { onWidgets(writeRotation()); }

// Works out everything under mLock, writes the inputs after releasing it, and returns the widget
// part for the caller to run. Returning it lets setRotation drop mDrawLock before any widget is
// touched.
std::function<void(PictureWidgets&)> PictureAdjustments::writeRotation() {
    int r = 0;
    bool rotateAspect = false;
    // Stays empty for a quarter turn with rotateZoomRegion at 0. The navigator and its widget then
    // keep the orientation they have, which is different from being told false.
    std::optional<bool> drawVertical;
    float scale = 0;
    {
        std::lock_guard lock(mLock);
        State& s = *mState;
        r = s.rotation;
        if (isQuarterTurn(r)) {
            s.rotateAspect = true;
            if (s.rotateZoomRegion != 0) drawVertical = true;
        } else {
            s.rotScale = 1.0f;
            s.rotateAspect = false;
            drawVertical = false;
        }
        rotateAspect = s.rotateAspect;
        scale = s.scale * s.rotScale;
    }
    writeInput("Rotation", foundation::Value(r));
    writeInput("RotateAspect", foundation::Value(rotateAspect));
    writeInput("Scale", foundation::Value(scale));
    if (NavigatorLink* navigator = mNavigator.load(); navigator && drawVertical)
        navigator->setDrawVertical(*drawVertical);
    // Captures copies because it may run later on the main loop, after this call's locals are
    // gone. The button is highlighted for any rotation other than 0.
    return [r, drawVertical](PictureWidgets& w) {
        if (drawVertical) w.setNavigatorDrawVertical(*drawVertical);
        w.setRotateButtonHighlighted(r != 0);
    };
}

// Moves to a multiple of the step instead of just adding it. At 100 with a step of 90, 100 % 90 is
// 10, d is 80 and the result is 180; at 90, d is 90 and the result is also 180.
void PictureAdjustments::rotateByStep(int stepDegrees) {
    // A step of 0 would make the remainder below divide by zero.
    if (stepDegrees == 0) return;
    const bool mirrored =
        mContext.shouldFlip && mContext.shouldFlip() && mContext.forZandoro && mContext.forZandoro();
    const int step = mirrored ? -stepDegrees : stepDegrees;
    const int c = rotation();
    int d = step - c % step;
    // Keeps the turn positive. At 90 with a step of -90, d is -90 and becomes 270; the sum of 360
    // is then wrapped to 0 by setRotation.
    if (d < 0) d += 360;
    setRotation(c + d);
}

void PictureAdjustments::rotateTo(int degrees) { setRotation(degrees); }

// ---- Pan, tilt and zoom ----

void PictureAdjustments::panTiltZoomChanged() {
    // The fallback size matters only for its shape, since just the ratio of height to width is
    // used. A width of 0 skips the ratio and uses the same factor for both axes.
    const Size size = mContext.rendererSize ? mContext.rendererSize() : Size{640, 480};
    const float pan = mPan.load(), tilt = mTilt.load(), zoom = mZoom.load();
    // The scale is 2 at zoom 1 and 1 at zoom 2. With 640 by 480 and zoom 1, s is 2 and a is 1.5,
    // so a pan and tilt of 0.25 give x = 0.5 and y = 0.375. A pan and tilt of 0.5 give 0 for both
    // at any zoom.
    const float s = 2.0f / zoom;
    const float a = size.width > 0 ? float(size.height / size.width * double(s)) : s;
    const float x = float((0.5 - double(pan)) * double(s));
    const float y = float(double(a) * (0.5 - double(tilt)));
    std::lock_guard draw(mDrawLock);
    writeInput("X_Position", foundation::Value(x));
    writeInput("Y_Position", foundation::Value(y));
    {
        std::lock_guard lock(mLock);
        mState->scale = s;
    }
    // Must follow the store above, because setScale reads the scale back from the state and
    // combines it with rotScale.
    setScale();
}

// Only stores the two values. The position inputs keep their old values until panTiltZoomChanged
// next runs.
void PictureAdjustments::setPanTilt(float pan, float tilt) {
    mPan.store(pan);
    mTilt.store(tilt);
}

void PictureAdjustments::setPan(float pan) { setGeometry("pan", pan); }

void PictureAdjustments::setTilt(float tilt) { setGeometry("tilt", tilt); }

// The zoom must be above 0, because panTiltZoomChanged divides by it. Values set by name are
// checked for this in setValue; a direct call is not checked.
void PictureAdjustments::setZoom(float zoom) { setGeometry("zoom", zoom); }

// Any key other than "pan" or "tilt" lands in the zoom, so callers must pass one of the three
// names. The value is stored before anyone is told, so whoever is told can already read it.
// Exactly one is told: the navigator first, else the callback, else panTiltZoomChanged directly.
void PictureAdjustments::setGeometry(const std::string& key, float value) {
    std::atomic<float>& field = key == "pan" ? mPan : key == "tilt" ? mTilt : mZoom;
    field.store(value);
    if (NavigatorLink* navigator = mNavigator.load())
        navigator->geometryChanged(key);
    else if (mContext.geometryChanged)
        mContext.geometryChanged(key);
    else
        panTiltZoomChanged();
}

void PictureAdjustments::navigatorNeedsDisplay() {
    if (NavigatorLink* navigator = mNavigator.load()) navigator->needsDisplay();
}

void PictureAdjustments::setAppShowsMirrored(bool mirrored) {
    if (NavigatorLink* navigator = mNavigator.load()) navigator->setAppShowsMirrored(mirrored);
}

void PictureAdjustments::setScale() {
    float scale = 0;
    {
        std::lock_guard lock(mLock);
        scale = mState->scale * mState->rotScale;
    }
    writeInput("Scale", foundation::Value(scale));
}

void PictureAdjustments::setIs169(bool is169) {
    if (NavigatorLink* navigator = mNavigator.load()) navigator->setIs169(is169);
    onWidgets([is169](PictureWidgets& w) { w.setNavigatorIs169(is169); });
}

// ---- The hardware rows ----

void PictureAdjustments::cameraFeaturesChanged(const foundation::Notification& notification) {
    if (mContext.hardwareRows) mContext.hardwareRows->cameraFeaturesChanged(notification);
}

void PictureAdjustments::observeRenderer(Renderer& renderer) {
    if (mContext.hardwareRows) mContext.hardwareRows->observeRenderer(renderer);
}

void PictureAdjustments::grabLatestHardwareSettings() {
    if (mContext.hardwareRows) mContext.hardwareRows->grabLatestHardwareSettings();
}

void PictureAdjustments::setValsFor(const std::string& valueKey, float value, bool locked) {
    if (mContext.hardwareRows) mContext.hardwareRows->setValsFor(valueKey, value, locked);
}

// ---- Mirror ----

void PictureAdjustments::flip(bool on) { setMirror(on, Mark::UserChange); }

void PictureAdjustments::setMirrorButtonState(bool on) { flip(on); }

void PictureAdjustments::setMirror(bool on, Mark mark) {
    {
        std::lock_guard lock(mLock);
        mState->mirror = on;
    }
    onWidgets([on](PictureWidgets& w) {
        w.setMirrorButtonState(on);
        w.setMirrorButtonHighlighted(on);
    });
    // The refresh takes the state from the input; only the user's change
    // writes it.
    if (mark == Mark::Refresh) return;
    writeInput("flip_horizontal", foundation::Value(on));
    markModified(mark);
}

bool PictureAdjustments::mirrorButtonState() const {
    std::lock_guard lock(mLock);
    return mState->mirror;
}

// ---- By name ----

foundation::Value PictureAdjustments::valueForKey(const std::string& key) const {
    // Held for the whole lookup, since most branches read the state. Pan, tilt and zoom are
    // atomics and do not need it. An unknown key is logged and gives an empty value.
    std::lock_guard lock(mLock);
    const State& s = *mState;
    if (auto adjustment = adjustmentNamed(key)) return foundation::Value(s.adjustments[std::size_t(*adjustment)]);
    if (key == "whiteBalance") return foundation::Value(s.whiteBalance);
    if (key == "focus") return foundation::Value(s.focus);
    if (key == "brightness") return foundation::Value(s.brightness);
    if (key == "rotation") return foundation::Value(s.rotation);
    if (key == "lastRotation") return foundation::Value(s.lastRotation);
    if (key == "pan") return foundation::Value(mPan.load());
    if (key == "tilt") return foundation::Value(mTilt.load());
    if (key == "zoom") return foundation::Value(mZoom.load());
    if (key == "rotateZoomRegion") return foundation::Value(s.rotateZoomRegion);
    if (key == "mirrorButtonState") return foundation::Value(s.mirror);
    KestromLog("Getting the %@ is not supported yet. Stop %@ing yourself!", key, key);
    return {};
}

void PictureAdjustments::setValueForKey(const foundation::Value& value, const std::string& key) {
    setValue(value, key, Mark::UserChange);
}

void PictureAdjustments::refreshValueForKey(const foundation::Value& value, const std::string& key) {
    setValue(value, key, Mark::Refresh);
}

void PictureAdjustments::setValue(const foundation::Value& value, const std::string& key, Mark mark) {
    if (key == "mirrorButtonState") {
        // A real boolean is taken first; otherwise a number counts as on when it is not 0, so 1
        // and 0.5 both switch the mirror on. A value that is neither is logged and changes
        // nothing.
        const std::optional<bool> on = value.isBool() ? value.getBool() : std::nullopt;
        const std::optional<double> number = value.getReal();
        if (!on && !number) {
            KestromLog("Ignoring %@ for %@: not a number", value, key);
            return;
        }
        setMirror(on ? *on : *number != 0, mark);
        return;
    }
    // A name must be in this list and also be handled further down. A property added only here
    // would be accepted and then dropped without a log line; one added only below would be refused
    // as unknown.
    static const char* const kNumeric[] = {
        "softwareWhiteBalance", "exposure", "saturation", "contrast", "gamma", "sharpness",
        "tint", "whiteBalance", "focus", "brightness", "rotation", "lastRotation",
        "pan", "tilt", "zoom", "rotateZoomRegion",
    };
    bool known = false;
    for (const char* name : kNumeric) known = known || key == name;
    if (!known) {
        KestromLog("Setting the %@ is not supported yet. Stop %@ing yourself!", key, key);
        return;
    }
    const std::optional<double> number = value.getReal();
    // A NaN or infinity would reach the picture as garbage (a zoom of
    // infinity makes the scale 0), and a zoom of 0 or below divides by zero
    // or turns the picture inside out.
    if (!number || !std::isfinite(*number) || !std::isfinite(float(*number))) {
        KestromLog("Ignoring %@ for %@: not a finite number", value, key);
        return;
    }
    const float f = float(*number);
    if (key == "zoom" && f <= 0) {
        KestromLog("Ignoring zoom %@: a zoom must be above 0", value);
        return;
    }
    if (auto adjustment = adjustmentNamed(key)) return setAdjustment(*adjustment, f, mark);
    // Converting a double outside the range of int is undefined, so such values are refused before
    // the casts below. Within range the cast drops the fraction: 89.9 becomes 89.
    if ((key == "rotation" || key == "lastRotation") && std::fabs(*number) >= 2147483647.0) {
        KestromLog("Ignoring %@ for %@: out of range", value, key);
        return;
    }
    if (key == "rotation") return setRotation(int(*number), mark);
    if (key == "pan" || key == "tilt" || key == "zoom") return setGeometry(key, f);
    // Taken only now because the setters called above lock mLock themselves. The names left here
    // are just stored; no input is written and the preset is not marked.
    std::lock_guard lock(mLock);
    State& s = *mState;
    if (key == "whiteBalance")
        s.whiteBalance = f;
    else if (key == "focus")
        s.focus = f;
    else if (key == "brightness")
        s.brightness = f;
    else if (key == "lastRotation")
        s.lastRotation = int(*number);
    else if (key == "rotateZoomRegion")
        s.rotateZoomRegion = f;
}

}  // namespace controller

// ---- The agent's own adjustments ----

controller::PictureProperties& AppController::pictureProperties() const {
    // A properties link given in the options, else the picture controls'
    // own (the adjustments), else the default that does nothing.
    static controller::PictureProperties none;
    // The reference returned may belong to the options link, to the picture controls or to the
    // shared static object, so a caller should ask again instead of keeping it across a change of
    // controls.
    if (mPictureProperties) return *mPictureProperties;
    auto* properties = dynamic_cast<controller::PictureProperties*>(mPictureControls.get());
    return properties ? *properties : none;
}

// The callbacks capture this and the context points at mMainLoop, so the adjustments must not
// outlive the controller. The renderer is looked up on each call, so a later change of renderer is
// picked up without building the link again.
std::unique_ptr<controller::PictureControls> AppController::makePictureAdjustments() {
    controller::PictureAdjustments::Context c;
    c.mainLoop = &mMainLoop;
    c.renderer = [this] { return mChoiceRenderer.load(); };
    c.rendererSize = [this] { return rendererSize(); };
    c.presetModified = [this] { mPresets->presetModified(true); };  // made before this link
    c.shouldFlip = [this] { return mFrameSender && mFrameSender->shouldFlip(); };
    c.forZandoro = [this] { return forZandoro(mDefaults, mBundle); };
    if (mOptions.pictureWidgets) c.widgets = mOptions.pictureWidgets();
    if (mOptions.hardwareRows) c.hardwareRows = mOptions.hardwareRows();
    return std::make_unique<controller::PictureAdjustments>(std::move(c));
}
