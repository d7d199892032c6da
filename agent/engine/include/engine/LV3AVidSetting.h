// LV3AVidSetting: one adjustable control of the current camera (focus,
// exposure, exposure lock, white balance...) seen through a uniform set of
// operations, each with a neutral answer here; QTKit3CaptureFeature is the
// kind that reaches a real camera.
//
// "target" arguments: when present (non-null) a change goes to the device;
// when null it is only recorded.
//
// Thread rules: as the kind that derives from it says.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Value.h"

class LV3AVidSetting {
public:
    static constexpr int kClassVersion = 1;

    virtual ~LV3AVidSetting() = default;

    virtual std::string getFeatureName() const { return {}; }
    virtual bool canDoOnOff() const { return false; }
    virtual bool canDoManualAuto() const { return false; }
    virtual bool canDoTune() const { return false; }
    virtual bool hasRawControl() const { return false; }
    virtual float getMin() const { return 0.0f; }
    virtual float getMax() const { return 100.0f; }
    virtual bool isOn() const { return false; }
    virtual bool isAuto() const { return false; }
    virtual float currentValue() const { return 0.0f; }
    virtual void changeValue(const void* /*target*/, float /*value*/) {}
    virtual void changeSetOnOff(const void* /*target*/, bool /*on*/) {}
    virtual void changeSetAutoManual(const void* /*target*/, bool /*isAuto*/) {}
    virtual void doTune(const void* /*target*/) {}
    virtual void changeStateWithFeature(const void* /*target*/, const LV3AVidSetting& /*other*/) {}
    virtual bool available() const { return false; }
    // With a range below 1.0, 0.0; else (value - min) / range x 100,
    // truncated toward zero.
    virtual float currentPercentValue() const;
    virtual std::string getFeatureDisplayName() const { return {}; }
    virtual std::string description() const;
    virtual void refreshFeature(const void* /*ignored*/) {}
    virtual void checkAvailability(const void* /*ignored*/) {}
    virtual void setDefaultValue(float /*value*/) {}
    virtual bool useSpecialDisplayNums() const { return false; }
    virtual std::int32_t specialDisplayNum() const { return 0; }
    virtual std::int32_t numTickMarks() const { return -1; }
    virtual bool refreshMe() const { return false; }
    virtual float refreshInterval() const { return 0.0f; }
    // {"value": currentValue}
    virtual foundation::Dictionary currentParams() const;
    // When hasValue: changeValue with the dictionary's "value".
    virtual void setParams(const void* target, const foundation::Dictionary& params);
    virtual foundation::Dictionary defaultParams() const;
    virtual void setDefaultParams(const foundation::Dictionary& /*params*/) {}
    virtual float defaultValue() const { return 0.0f; }
    virtual bool hasValue() const { return true; }
    virtual bool hasButton() const { return false; }
    virtual bool hasColorThing() const { return false; }
    virtual bool isZoom() const { return false; }
    virtual bool sliderEnabled() const { return true; }
};
