// QTKit3CaptureFeature: a hardware feature of the camera the capture patch
// has opened, and, on its class side, that camera's context (its
// device-layer object, identity, transport, feature table and USB Video
// Class controller) and the device-property functions every feature and the
// capture patch reach the camera through.
//
// Device properties: process-wide function slots, bound once by load()
// before any other use: to the compiled-in device-property functions
// (capture/DeviceProperties.h) in the current or the older calling form, or
// left unbound (every user then skips its call). Their users are in
// QTKit3CaptureFeatureProperties.cpp.
//
// The camera context: made whole by setQTDevice() and swapped in at once,
// so a reader sees the old camera or the new one, never a mix. Each context
// has one mutex, held around every device access through it, so the render
// thread, the main thread's timers and a camera change never drive the
// device at once.
//
// Thread rules: load() before any thread uses the class; everything else any
// thread (the main thread opens cameras, the render thread reads back and
// applies values, timers run on the main run loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/DeviceProperties.h"
#include "engine/LV3AVidSetting.h"
#include "engine/UVCCameraControl.h"
#include "foundation/Value.h"

class QTKit3CaptureFeature final : public LV3AVidSetting,
                                   public std::enable_shared_from_this<QTKit3CaptureFeature> {
public:
    static constexpr int kClassVersion = 1;

    // ---- Device-property function slots (null until bound) ----
    using PropertyAddress = capture::properties::PropertyAddress;
    using ObjectID = std::uint32_t;
    using SetPropertyDataFn = std::int32_t (*)(ObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                               std::uint32_t, const void*);
    using NewGetPropertyDataFn = std::int32_t (*)(ObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                                  std::uint32_t, std::uint32_t*, void*);
    using OldGetPropertyDataFn = std::int32_t (*)(ObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                                  std::uint32_t*, void*);
    using GetPropertyDataSizeFn = std::int32_t (*)(ObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                                   std::uint32_t*);
    using HasPropertyFn = bool (*)(ObjectID, const PropertyAddress*);
    using IsPropertySettableFn = std::int32_t (*)(ObjectID, const PropertyAddress*, bool*);
    using FormatDescriptionRef = const capture::properties::FormatDescription*;
    using GetDimensionsFn = capture::properties::VideoDimensions (*)(FormatDescriptionRef);
    using GetMediaSubTypeFn = std::uint32_t (*)(FormatDescriptionRef);

    struct PropertySlots {
        SetPropertyDataFn TundraObjectSetPropertyData = nullptr;
        NewGetPropertyDataFn NewObjectGetPropertyData = nullptr;
        OldGetPropertyDataFn OldObjectGetPropertyData = nullptr;
        GetPropertyDataSizeFn TundraObjectGetPropertyDataSize = nullptr;
        HasPropertyFn TundraObjectHasProperty = nullptr;
        IsPropertySettableFn TundraObjectIsPropertySettable = nullptr;
        GetDimensionsFn FigVideoFormatDescriptionGetDimensions = nullptr;
        GetMediaSubTypeFn FigFormatDescriptionGetMediaSubType = nullptr;
        bool onCMIO = false;  // the current form was bound
    };

    enum class Binding {
        Current,  // the compiled-in functions in the current calling form
        Older,    // the same in the older form (the in/out-size get)
        Unbound,  // none: every user skips its call
    };

    // +load. Binds the slots; the agent calls it once at start-up, tests
    // as they need.
    static void load(Binding binding = Binding::Current);
    // Tests: slots of their own (a scripted device layer).
    static void setSlots(const PropertySlots& slots);
    static const PropertySlots& slots();

    // The uniform get: ioDataSize in is the room in data, out the bytes
    // delivered; 0 and nothing touched when no form of the get is bound.
    static std::int32_t TundraObjectGetPropertyData(ObjectID object, const PropertyAddress* address,
                                                    std::uint32_t qualifierSize, const void* qualifier,
                                                    std::uint32_t* ioDataSize, void* data);
    // The n-th control object (from 0) of the class on the current camera; 0
    // = none.
    static std::uint32_t getTIDFor(std::uint32_t classCode, std::int32_t n);
    // One entry per format of the device's first input stream: [width,
    // height, subtype text, subtype]; the current format's size where asked.
    static foundation::Array getSupportedFormatsForGraph(ObjectID device, std::int32_t* currentWidth = nullptr,
                                                         std::int32_t* currentHeight = nullptr);
    // Makes the stream's current format one of that size (and the current
    // subtype), with a log line either way.
    static void fixFormatForGraph(ObjectID device, std::int32_t width, std::int32_t height);
    // The frame rates of the first input stream; the current one where asked.
    static foundation::Array getSupportedFrameRatesForGraph(ObjectID device, double* currentRate = nullptr);

    // ---- The camera context ----
    // The camera the capture patch opened: stores it, drops the controller
    // and rebuilds the feature table (cameraChanged).
    static void setQTDevice(std::uint32_t device, const std::string& uniqueID, const std::string& displayName);
    static void cameraChanged();
    static void resetFeatures() {}
    // The features of the table, in its key order; with defaults each gets
    // its table defaults, without each reads the device.
    static std::vector<std::shared_ptr<QTKit3CaptureFeature>> getFeatureListDefaults(bool applyDefaults);
    // The camera's USB Video Class controller, made on first use; null for
    // a camera without a USB location.
    static std::shared_ptr<UVCCameraControl> getCameraControl();
    static std::uint32_t TundraStyleComponentType();
    static std::uint32_t SGStyleComponentType();
    // The device-layer object of the camera (gQTCDevice); 0 = none.
    static std::uint32_t currentDevice();
    // The table now (code -> description), null before the first camera.
    static std::optional<foundation::Dictionary> featureTable();

    // Tests: how USB Video Class controllers are made for a location
    // (default: UVCCameraControl on this system's USB devices); returning
    // null means "failed".
    using CameraControlMaker = std::function<std::shared_ptr<UVCCameraControl>(std::uint32_t location)>;
    static void setCameraControlMaker(CameraControlMaker maker);

    // ---- A feature ----
    static std::shared_ptr<QTKit3CaptureFeature> aFeature(const std::string& code);
    static std::shared_ptr<QTKit3CaptureFeature> aFeature(const std::string& code,
                                                          const foundation::Dictionary& params);
    explicit QTKit3CaptureFeature(std::string code);
    QTKit3CaptureFeature(std::string code, const foundation::Dictionary& params);
    // Copying: the same code and currentParams, then the mode and state.
    std::shared_ptr<QTKit3CaptureFeature> copy() const;
    // Keyed coding: "mCode", "value", "auto", "onoff".
    foundation::Dictionary encodeWithCoder() const;
    static std::shared_ptr<QTKit3CaptureFeature> initWithCoder(const foundation::Dictionary& coded);

    const std::string& code() const { return mCode; }
    std::uint32_t getTID(std::int32_t n = 0) const;
    bool isEqual(const LV3AVidSetting& other) const;
    int caseInsensitiveCompare(const QTKit3CaptureFeature& other) const;
    // The timer keeps the feature alive: only a feature held by a
    // std::shared_ptr (as aFeature makes them) is wiggled.
    void wiggle();
    void updateIt();

    // LV3AVidSetting
    std::string getFeatureName() const override;
    bool canDoOnOff() const override;
    bool canDoManualAuto() const override;
    bool canDoTune() const override;
    bool hasRawControl() const override { return false; }
    float getMin() const override;
    float getMax() const override;
    bool isOn() const override;
    bool isAuto() const override;
    float currentValue() const override;
    void changeValue(const void* target, float value) override;
    void changeSetOnOff(const void* target, bool on) override;
    void changeSetAutoManual(const void* target, bool isAuto) override;
    void doTune(const void* target) override;
    void changeStateWithFeature(const void* target, const LV3AVidSetting& other) override;
    bool available() const override;
    std::string getFeatureDisplayName() const override { return getFeatureName(); }
    std::string description() const override;
    void refreshFeature(const void* ignored) override;
    void checkAvailability(const void* ignored) override;
    bool refreshMe() const override { return false; }
    foundation::Dictionary defaultParams() const override { return {}; }
    void setDefaultParams(const foundation::Dictionary&) override {}
    bool hasValue() const override;

private:
    mutable std::mutex mMutex;  // the fields below
    bool mAvailable = true;
    bool mIsOn = false;
    bool mIsAuto = true;
    float mCurrentValue = 0.0f;
    std::string mCode;
};
