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

// The stepping engine's property map, in model units.
const std::map<std::string, PropertyRange, std::less<>>& propertyMap() {
    static const std::map<std::string, PropertyRange, std::less<>> map = {
        {"rotation", {1, 0, 360, true, true}}, {"pan", {0.01f, 0, 1, false}},
        {"tilt", {0.01f, 0, 1, false}},       {"zoom", {0.01f, 1, 0.1f, false}},
        {"whiteBalance", {0.01f, -0.3f, 0.3f, false}}, {"exposure", {0.01f, -2, 2, false}},
        {"contrast", {0.01f, -0.1f, 0.1f, false}},     {"saturation", {0.01f, -2, 2, false}},
        {"focus", {0.01f, 0, 1, false}},      {"gamma", {0.01f, 0, 1, false}},
        {"tint", {0.01f, -0.3f, 0.3f, false}}, {"sharpness", {0.01f, -0.5f, 0.5f, false}},
    };
    return map;
}

// The script units: only "min" and "max" take part in the conversion.
const std::map<std::string, PropertyRange, std::less<>>& appleScriptRangeDict() {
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
    bool (controller::Renderer::*has)() const;
};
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

// The absolute step's range handling: clamped to the row's range, or
// wrapped once for a row that loops around.
float applyRange(const PropertyRange& m, float v) {
    if (m.min < m.max) {
        if (v > m.max) return m.loopAround ? v - m.max : m.max;
        if (v < m.min) return m.loopAround ? v + m.max : m.min;
    } else if (m.min > m.max) {
        if (v < m.max) return m.max;
        if (v > m.min) return m.min;
    }
    return v;
}

ipc::BusError invalid(std::string message) { return {ipc::kBusErrorInvalidArgs, std::move(message)}; }

}  // namespace

const std::vector<std::string>& steppingPropertyNames() {
    static const std::vector<std::string> names = {"rotation", "pan",      "tilt",  "zoom",  "whiteBalance", "exposure",
                                                   "contrast", "saturation", "focus", "gamma", "tint",        "sharpness"};
    return names;
}

std::optional<PropertyRange> propertyMapRow(const std::string& property) {
    const auto& map = propertyMap();
    if (auto it = map.find(property); it != map.end()) return it->second;
    return std::nullopt;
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
    if (rowName.empty() || !selectedDevice) return std::nullopt;
    std::optional<ObjectSpecifier> device = videoDeviceSpecifier(*selectedDevice);
    if (!device) return std::nullopt;
    ObjectSpecifier s;
    s.key = "hardware parameters";
    s.form = ObjectSpecifier::Form::Name;
    s.name = rowName;
    s.container = std::make_shared<const ObjectSpecifier>(std::move(*device));
    return s;
}

LvInterfaceAppleScript::LvInterfaceAppleScript(Context context) : mContext(std::move(context)) {}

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
        return identifier.isString() ? identifier : Value(std::string());
    }
    const Value x = mContext.delegate->valueForKey(key);
    if (!x.isNumber() || x.isBool()) return x;
    const std::optional<PropertyRange> m = propertyMapRow(key);
    // brightness has no map row: it reads as it is.
    if (!m) return Value(float(x.toReal()));
    const PropertyRange r = appleScriptRangeRow(key);
    return Value(mapValue(float(x.toReal()), m->min, m->max, r.min, r.max));
}

std::optional<ipc::BusError> LvInterfaceAppleScript::setValueForUndefinedKey(const Value& value,
                                                                            const std::string& key) {
    const auto& keys = scriptableKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        return ipc::BusError{ipc::kBusErrorUnknownProperty, foundation::format("a renderer has no property \"%s\"", key)};
    if (isReadOnly(key))
        return ipc::BusError{ipc::kBusErrorPropertyReadOnly, foundation::format("%s is read-only", key)};
    if (!value.isReal() && !value.isInteger())
        return invalid(foundation::format("%s takes a number, not %s", key, value.description()));
    const double y = value.toReal();
    if (!std::isfinite(y) || !std::isfinite(float(y)))
        return invalid(foundation::format("%s takes a finite number, not %s", key, value.description()));

    const std::optional<PropertyRange> m = propertyMapRow(key);
    if (!m) {
        // brightness: read as it is, so written as it is, onto the camera's
        // 0 to 1 exposure value.
        const float level = std::clamp(float(y), 0.0f, 1.0f);
        if (std::optional<ipc::BusError> refused = writeCameraInput(key, level)) return refused;
        mContext.delegate->setValueForKey(Value(level), key);
        return std::nullopt;
    }
    const PropertyRange r = appleScriptRangeRow(key);
    float converted = mapValue(float(y), r.min, r.max, m->min, m->max);
    // The float arithmetic can land a whole number just below itself
    // (330 as 329.99998), which the integer property would truncate.
    if (m->integral) converted = std::round(converted);
    const float v = applyRange(*m, converted);
    if (std::optional<ipc::BusError> refused = writeCameraInput(key, v)) return refused;
    step(key, v);
    return std::nullopt;
}

void LvInterfaceAppleScript::step(const std::string& key, float modelValue) {
    if (mContext.performControllerButtonPress) {
        mContext.performControllerButtonPress(
            Value(foundation::Dictionary{{"property", Value(key)}, {"absolute-value", Value(modelValue)}}));
        return;
    }
    mContext.delegate->setValueForKey(Value(modelValue), key);
}

std::optional<ipc::BusError> LvInterfaceAppleScript::writeCameraInput(const std::string& key, float modelValue) {
    const CameraInput* camera = cameraInputFor(key);
    if (!camera) return std::nullopt;
    controller::Renderer* r = mContext.renderer ? mContext.renderer() : nullptr;
    if (!r || !(r->*camera->has)())
        return ipc::BusError{ipc::kBusErrorFailed,
                             foundation::format("%s cannot be set: the selected camera has no %s control", key,
                                                camera->control)};
    // The camera's inputs take 0 to 1; the model's range maps onto that.
    float level = modelValue;
    if (const std::optional<PropertyRange> m = propertyMapRow(key)) level = mapValue(modelValue, m->min, m->max, 0, 1);
    level = std::clamp(level, 0.0f, 1.0f);
    KestromLog("script sets %@ to %f (camera input %@)", Value(key), double(level), Value(camera->input));
    r->setInputValue(camera->input, Value(level));
    return std::nullopt;
}

std::optional<ObjectSpecifier> LvInterfaceAppleScript::objectSpecifier(
    const std::vector<const LvInterfaceAppleScript*>& renderers) const {
    const auto it = std::find(renderers.begin(), renderers.end(), this);
    if (it == renderers.end()) return std::nullopt;
    ObjectSpecifier s;
    s.key = "renderers";
    s.form = ObjectSpecifier::Form::Index;
    s.index = std::size_t(it - renderers.begin());
    return s;
}

}  // namespace ui
