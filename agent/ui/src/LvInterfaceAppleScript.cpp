// The scripts' renderer object: unit conversion, the checks on what comes
// from outside, and the camera inputs behind the mirrored properties.
#include "ui/LvInterfaceAppleScript.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "foundation/Format.h"
#include "shared/KestromLogger.h"

namespace ui {
namespace {

using foundation::Value;

// The script units: only "min" and "max" take part in the conversion.
const std::map<std::string, PropertyRange, std::less<>>& appleScriptRangeDict() {
    // The ends are given as min then max, and pan and tilt run backwards: script 100 is the
    // model's 0 and script 0 is its 1. Properties without a row of their own use "default", -1 to
    // 1.
    static const std::map<std::string, PropertyRange, std::less<>> ranges = {
        {"rotation", {1, 0, 360, true, true}}, {"pan", {1, 100, 0, false, true}},
        {"tilt", {1, 100, 0, false, true}}, {"zoom", {0.25f, 1, 100, false}},
        {"whiteBalance", {50, -5000, 5000, false, true}}, {"default", {0.01f, -1, 1, false}},
    };
    return ranges;
}

constexpr char kBrightness[] = "brightness";
constexpr char kCompositionIdentifier[] = "compositionIdentifier";

// Where a mirrored camera value acts: the camera input and whether the
// camera has that control.
struct CameraInput {
    const char* key;
    const char* input;
    const char* control;  // for the refusal's text
    // A pointer to the renderer's query method, so one table row can name the check that
    // cameraRefusal later calls on the current renderer.
    bool (controller::Renderer::*has)() const;
};
// Keys outside this table change the delegate alone. Brightness is tied to the exposure control
// here, while the key "exposure" has no row and so reaches no camera input.
constexpr CameraInput kCameraInputs[] = {
    {"whiteBalance", "inputWhiteBalance", "white-balance", &controller::Renderer::haveWB},
    {"focus", "inputFocus", "focus", &controller::Renderer::haveFocus},
    {kBrightness, "inputBrightness", "exposure", &controller::Renderer::haveExposure},
};

const CameraInput* cameraInputFor(const std::string& key) {
    for (const CameraInput& c : kCameraInputs)
        if (key == c.key) return &c;
    return nullptr;
}

ipc::BusError invalid(std::string message) { return {ipc::kBusErrorInvalidArgs, std::move(message)}; }

}  // namespace

// Each of these names has a row in defaultPropertyMap. The conversion between script and model
// units depends on that; a name added here needs a row there as well.
const std::vector<std::string>& steppingPropertyNames() {
    static const std::vector<std::string> names = {"rotation", "pan",      "tilt",  "zoom",  "whiteBalance", "exposure",
                                                   "contrast", "saturation", "focus", "gamma", "tint",        "sharpness"};
    return names;
}

std::optional<PropertyRange> propertyMapRow(const std::string& property) {
    // Copied once from the defaults, so a map installed with setPropertyMapDict does not change
    // the script conversion.
    static const foundation::Dictionary map = LvInterfaceController::defaultPropertyMap();
    auto it = map.find(property);
    if (it == map.end() || !it->second.getDictionary()) return std::nullopt;
    const foundation::Dictionary& row = *it->second.getDictionary();
    auto number = [&row](const char* key) {
        auto e = row.find(key);
        // A row without this key reads as 0 instead of failing.
        return e == row.end() ? 0.0f : float(e->second.toReal());
    };
    auto loop = row.find("loop-around");
    auto type = row.find("type");
    PropertyRange r;
    r.increment = number("increment");
    r.min = number("min");
    r.max = number("max");
    r.loopAround = loop != row.end() && loop->second.toBool();
    r.integral = type != row.end() && type->second == Value("int");
    return r;
}

PropertyRange appleScriptRangeRow(const std::string& property) {
    const auto& ranges = appleScriptRangeDict();
    if (auto it = ranges.find(property); it != ranges.end()) return it->second;
    return ranges.at("default");
}

std::optional<ObjectSpecifier> videoDeviceSpecifier(const std::string& uniqueID) {
    if (uniqueID.empty()) return std::nullopt;
    ObjectSpecifier s;
    s.key = "video devices";
    s.form = ObjectSpecifier::Form::UniqueID;
    s.name = uniqueID;
    return s;
}

std::optional<ObjectSpecifier> hardwareParameterSpecifier(const std::string& rowName,
                                                          const std::optional<std::string>& selectedDevice) {
    // A parameter can only be named inside a device, so without a selected device, or with an
    // empty id, there is no specifier at all.
    if (rowName.empty() || !selectedDevice) return std::nullopt;
    std::optional<ObjectSpecifier> device = videoDeviceSpecifier(*selectedDevice);
    if (!device) return std::nullopt;
    ObjectSpecifier s;
    s.key = "hardware parameters";
    s.form = ObjectSpecifier::Form::Name;
    s.name = rowName;
    // Nests the device as the container, which reads as: the parameter with this name, of the
    // video device with this id.
    s.container = std::make_shared<const ObjectSpecifier>(std::move(*device));
    return s;
}

// The delegate must not be null. It is dereferenced for the base class before the context is moved
// into the member.
LvInterfaceAppleScript::LvInterfaceAppleScript(Context context)
    : LvInterfaceController(*context.delegate), mContext(std::move(context)) {}

const std::vector<std::string>& LvInterfaceAppleScript::scriptableKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = steppingPropertyNames();
        k.emplace_back(kBrightness);
        k.emplace_back(kCompositionIdentifier);
        return k;
    }();
    return keys;
}

bool LvInterfaceAppleScript::isReadOnly(const std::string& key) { return key == kCompositionIdentifier; }

// Linear and without clamping, and either range may run backwards. Script pan 75 becomes (75 -
// 100) / (0 - 100) = 0.25 in the model. The two source ends must differ, or the division is by
// zero.
float LvInterfaceAppleScript::mapValue(float v, float fromMin, float fromMax, float toMin, float toMax) {
    return (v - fromMin) / (fromMax - fromMin) * (toMax - toMin) + toMin;
}

ScriptValue LvInterfaceAppleScript::valueForUndefinedKey(const std::string& key) const {
    const auto& keys = scriptableKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        return ipc::BusError{ipc::kBusErrorUnknownProperty, foundation::format("a renderer has no property \"%s\"", key)};
    if (key == kCompositionIdentifier) {
        controller::Renderer* r = mContext.renderer ? mContext.renderer() : nullptr;
        const Value identifier = r ? r->inputValue(kCompositionIdentifier) : Value();
        // Without a renderer, or with an input that is no string, a script reads an empty string
        // and gets no error.
        return identifier.isString() ? identifier : Value(std::string());
    }
    const Value x = mContext.delegate->valueForKey(key);
    // Values that are no numbers, null included, and bools go back unconverted.
    if (!x.isNumber() || x.isBool()) return x;
    const std::optional<PropertyRange> m = propertyMapRow(key);
    // brightness has no map row: it reads as it is.
    if (!m) return Value(float(x.toReal()));
    const PropertyRange r = appleScriptRangeRow(key);
    // Model range to script range: zoom 0.55 lies halfway from 1 to 0.1 and reads as 50.5 on the
    // script's 1 to 100.
    return Value(mapValue(float(x.toReal()), m->min, m->max, r.min, r.max));
}

std::optional<ipc::BusError> LvInterfaceAppleScript::setValueForUndefinedKey(const Value& value,
                                                                            const std::string& key) {
    // The checks run from the key to the value to the camera, and nothing is written before the
    // last one has passed. An empty result means the value was accepted.
    const auto& keys = scriptableKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        return ipc::BusError{ipc::kBusErrorUnknownProperty, foundation::format("a renderer has no property \"%s\"", key)};
    if (isReadOnly(key))
        return ipc::BusError{ipc::kBusErrorPropertyReadOnly, foundation::format("%s is read-only", key)};
    if (!value.isReal() && !value.isInteger())
        return invalid(foundation::format("%s takes a number, not %s", key, value.description()));
    const double y = value.toReal();
    // The second test catches numbers that fit a double but not a float: 1e300 would turn into
    // infinity in the conversion.
    if (!std::isfinite(y) || !std::isfinite(float(y)))
        return invalid(foundation::format("%s takes a finite number, not %s", key, value.description()));

    const std::optional<PropertyRange> m = propertyMapRow(key);
    if (!m) {
        // brightness: read as it is, so written as it is, onto the camera's
        // 0 to 1 exposure value.
        const float level = std::clamp(float(y), 0.0f, 1.0f);
        if (std::optional<ipc::BusError> refused = cameraRefusal(key)) return refused;
        writeCameraInput(key, level);
        // Stores the clamped level, so a later read returns what the camera input was given:
        // writing 1.5 reads back as 1.
        mContext.delegate->setValueForKey(Value(level), key);
        return std::nullopt;
    }
    // Asked before the press below, because the press already changes the delegate and a refusal
    // after it would leave the two out of step.
    if (std::optional<ipc::BusError> refused = cameraRefusal(key)) return refused;
    const PropertyRange r = appleScriptRangeRow(key);
    // White balance 2500 on the script's -5000 to 5000 becomes 0.15 on the model's -0.3 to 0.3.
    float converted = mapValue(float(y), r.min, r.max, m->min, m->max);
    // The float arithmetic can land a whole number just below itself
    // (330 as 329.99998), which the integer property would truncate.
    if (m->integral) converted = std::round(converted);
    // The engine clamps or wraps it and sets it on the delegate.
    performControllerButtonPress(
        Value(foundation::Dictionary{{"property", Value(key)}, {"absolute-value", Value(converted)}}));
    if (cameraInputFor(key)) {
        // Reads the value back because the engine may have limited it. White balance 9000 converts
        // to 0.54, is set as 0.3, and the camera must get the level for 0.3.
        const Value set = mContext.delegate->valueForKey(key);
        writeCameraInput(key, set.isNumber() ? float(set.toReal()) : converted);
    }
    return std::nullopt;
}

std::optional<ipc::BusError> LvInterfaceAppleScript::cameraRefusal(const std::string& key) const {
    const CameraInput* camera = cameraInputFor(key);
    if (!camera) return std::nullopt;
    // The renderer is asked for on every call and not kept. Having none counts as a camera without
    // the control, so the write is refused.
    controller::Renderer* r = mContext.renderer ? mContext.renderer() : nullptr;
    if (r && (r->*camera->has)()) return std::nullopt;
    return ipc::BusError{ipc::kBusErrorFailed,
                         foundation::format("%s cannot be set: the selected camera has no %s control", key,
                                            camera->control)};
}

void LvInterfaceAppleScript::writeCameraInput(const std::string& key, float modelValue) {
    const CameraInput* camera = cameraInputFor(key);
    controller::Renderer* r = mContext.renderer ? mContext.renderer() : nullptr;
    if (!camera || !r) return;
    // The camera's inputs take 0 to 1; the model's range maps onto that.
    float level = modelValue;
    // White balance 0.15 gives (0.15 + 0.3) / 0.6 = 0.75. Brightness has no row and is passed on
    // as the level it already is.
    if (const std::optional<PropertyRange> m = propertyMapRow(key)) level = mapValue(modelValue, m->min, m->max, 0, 1);
    // Keeps the input inside 0 to 1 even when rounding, or a value that was not limited earlier,
    // lands outside.
    level = std::clamp(level, 0.0f, 1.0f);
    KestromLog("script sets %@ to %f (camera input %@)", Value(key), double(level), Value(camera->input));
    r->setInputValue(camera->input, Value(level));
}

std::optional<ObjectSpecifier> LvInterfaceAppleScript::objectSpecifier(
    const std::vector<const LvInterfaceAppleScript*>& renderers) const {
    const auto it = std::find(renderers.begin(), renderers.end(), this);
    // A renderer that is not in the given list has no position to be named by.
    if (it == renderers.end()) return std::nullopt;
    ObjectSpecifier s;
    s.key = "renderers";
    s.form = ObjectSpecifier::Form::Index;
    // The index counts from 0 in the order of the given list, so it holds only as long as that
    // order does.
    s.index = std::size_t(it - renderers.begin());
    return s;
}

}  // namespace ui
