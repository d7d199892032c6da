// UVCCameraControl: the picture controls of a USB Video Class camera,
// reached by class-specific requests to its video-control interface rather
// than through the capture framework. Values are normalised to 0..1 over
// the range the camera reports; one vendor's exposure goes through a fixed
// table of steps instead.
//
// The camera is found by its USB location (capture::UsbLocator) and
// reached through a capture::UvcTransport. Every failed request is logged
// through the process logger and reads as 0.
//
// Thread rules: any thread; requests are synchronous and go to the camera
// one at a time. Owner: the camera hardware features, one controller per
// opened camera; the controller owns its transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/UsbLocator.h"
#include "capture/UvcTransport.h"

// One control: unit function (1 = camera terminal, 2 = processing unit),
// control selector, data length in bytes.
struct UVCControlInfo {
    std::int32_t unit;
    std::int32_t selector;
    std::int32_t size;
};

// The controls, by row: 0 automatic exposure mode, 1 exposure time
// (absolute), 2 brightness, 3 contrast, 4 gain, 5 saturation, 6 sharpness,
// 7 white balance temperature, 8 its automatic mode, 9 focus (absolute),
// 10 automatic focus.
extern const UVCControlInfo uvc_controls[11];

struct UVCControlRange {
    std::int32_t min;
    std::int32_t max;
};

class UVCCameraControl {
public:
    // Makes the transport for the located camera; none leaves the
    // controller without an interface.
    using TransportOpener = std::function<std::unique_ptr<capture::UvcTransport>(const capture::UsbDeviceInfo&)>;

    // initWithLocationID: finds the camera at the location on this system.
    explicit UVCCameraControl(std::uint32_t locationID);
    // The same with the devices of locator, reached through opener. The
    // controller exists even when no device has the location, then with no
    // interface, no units and identifiers 0.
    UVCCameraControl(std::uint32_t locationID, const capture::UsbLocator& locator, const TransportOpener& opener);
    UVCCameraControl(const UVCCameraControl&) = delete;
    UVCCameraControl& operator=(const UVCCameraControl&) = delete;

    // One request on the default pipe, the interface number combined into
    // the low byte of wIndex. A not-responding camera gets one more attempt.
    bool sendControlRequest(capture::UsbSetupPacket setup, std::span<std::uint8_t> data);
    // A set-current request carrying value's low length bytes (of a 32-bit
    // copy).
    bool setData(std::int64_t value, std::int32_t length, std::int32_t selector, std::int32_t unit);
    // A get request of the given code; shorter data is zero-extended; 0
    // when the request fails.
    std::int64_t getDataFor(std::uint8_t request, std::int32_t length, std::int32_t selector, std::int32_t unit);
    UVCControlRange getRangeForControl(const UVCControlInfo& control);
    // (v - a) / (b - a) x (d - c) + c; c when a equals b (an empty range).
    static float mapValue(float v, float a, float b, float c, float d);
    float getValueForControl(const UVCControlInfo& control);
    bool setValue(float value, const UVCControlInfo& control);

    bool hasAutoExposure();
    bool hasAutoWhiteBalance();
    void _enumUnits();
    std::int32_t unitIdForFunction(std::int32_t function) const;

    bool setExposure(float value);
    float getExposure();
    bool setGain(float value);
    float getGain();
    bool setBrightness(float value);
    float getBrightness();
    bool setContrast(float value);
    float getContrast();
    bool setSaturation(float value);
    float getSaturation();
    bool setSharpness(float value);
    float getSharpness();
    bool setWhiteBalance(float value);
    float getWhiteBalance();
    bool setFocus(float value);
    float getFocus();
    bool setAutoWhiteBalance(bool on);
    bool getAutoWhiteBalance();
    bool setAutoFocus(bool on);
    bool getAutoFocus();
    bool setAutoExposure(bool on);
    bool getAutoExposure();

    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    std::uint32_t vendorID() const { return mVendorID; }
    void setVendorID(std::uint32_t id) { mVendorID = id; }
    std::uint32_t productID() const { return mProductID; }
    void setProductID(std::uint32_t id) { mProductID = id; }

private:
    mutable std::mutex mNameLock;
    std::optional<std::string> mName;  // guarded by mNameLock
    std::unique_ptr<capture::UvcTransport> mInterface;  // null when none
    std::mutex mInterfaceLock;  // one request at a time on the transport
    std::uint8_t mInterfaceNumber = 0;
    std::vector<std::uint8_t> mDescriptors;  // the interface's class-specific descriptors
    std::int32_t unit_map[8] = {};
    std::uint32_t mVendorID = 0;
    std::uint32_t mProductID = 0;
};
