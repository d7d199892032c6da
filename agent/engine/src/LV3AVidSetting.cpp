// LV3AVidSetting: the neutral answers of a camera hardware feature that are
// worked out rather than constant.
#include "engine/LV3AVidSetting.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/Format.h"

namespace {

// The name of the object's own kind, as a description shows it.
std::string className(const LV3AVidSetting& setting) {
    const char* mangled = typeid(setting).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, so it has to be released with free and not
    // delete.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

// Gives whole percent of the range, cut off rather than rounded: 128 between 0 and 255 is 50.2 and
// gives 50. A range below 1 gives 0, which also avoids dividing by zero. A current value outside
// the limits is not clamped.
float LV3AVidSetting::currentPercentValue() const {
    const float min = getMin();
    const float range = getMax() - min;
    if (range < 1.0f) return 0.0f;
    return std::trunc((currentValue() - min) / range * 100.0f);
}

std::string LV3AVidSetting::description() const {
    std::string text = foundation::format("%@: %@ %f", className(*this), getFeatureName(), currentValue());
    if (canDoOnOff()) text += foundation::format(" %s ", isOn() ? "(on)" : "(off)");
    if (canDoManualAuto()) text += foundation::format(" %s ", isAuto() ? "(auto)" : "(manual)");
    return text;
}

foundation::Dictionary LV3AVidSetting::currentParams() const { return {{"value", foundation::Value(currentValue())}}; }

// Takes the form that currentParams and defaultParams return, so their results can be passed back
// in. Without a "value" entry the setting is changed to 0, not left as it is; a setting that has
// no value ignores the call.
void LV3AVidSetting::setParams(const void* target, const foundation::Dictionary& params) {
    if (!hasValue()) return;
    auto value = params.find("value");
    const float v = value == params.end() ? 0.0f : static_cast<float>(value->second.toReal());
    changeValue(target, v);
}

foundation::Dictionary LV3AVidSetting::defaultParams() const { return {{"value", foundation::Value(defaultValue())}}; }
