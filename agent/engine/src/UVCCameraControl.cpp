/*
 * Reads and writes a camera's picture settings through USB video class control requests. The
 * constructor finds the device, opens its control interface and maps unit functions to the
 * identifiers in the camera's descriptors; later requests depend on that state. Callers mostly
 * work with values from 0 to 1, which are scaled against the minimum and maximum the camera
 * reports at the time of the call. Reads and writes meet in sendControlRequest, which completes
 * the address, holds the interface lock and retries once when the device does not respond.
 */
#include "engine/UVCCameraControl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/UsbDescriptors.h"
#include "capture/UvcTransportForDevice.h"
#include "shared/KestromLogger.h"

using capture::UsbSetupPacket;
using capture::UvcStatus;

// Columns are unit function, selector and size in bytes. The unit is a function number, not the
// camera's own identifier; unitIdForFunction translates it when a request is built. The size
// becomes the request's length, so exposure time travels as four bytes and brightness as two.
const UVCControlInfo uvc_controls[11] = {
    {1, 2, 1},   // automatic exposure mode
    {1, 4, 4},   // exposure time, absolute
    {2, 2, 2},   // brightness
    {2, 3, 2},   // contrast
    {2, 4, 2},   // gain
    {2, 7, 2},   // saturation
    {2, 8, 2},   // sharpness
    {2, 10, 2},  // white balance temperature
    {2, 11, 1},  // white balance temperature, automatic
    {1, 6, 2},   // focus, absolute
    {1, 8, 1},   // focus, automatic
};

namespace {

// These names are tied to the table by position: inserting or moving a row there makes them
// address another control without a compile error.
constexpr const UVCControlInfo& kAutoExposure = uvc_controls[0];
constexpr const UVCControlInfo& kExposure = uvc_controls[1];
constexpr const UVCControlInfo& kBrightness = uvc_controls[2];
constexpr const UVCControlInfo& kContrast = uvc_controls[3];
constexpr const UVCControlInfo& kGain = uvc_controls[4];
constexpr const UVCControlInfo& kSaturation = uvc_controls[5];
constexpr const UVCControlInfo& kSharpness = uvc_controls[6];
constexpr const UVCControlInfo& kWhiteBalance = uvc_controls[7];
constexpr const UVCControlInfo& kAutoWhiteBalance = uvc_controls[8];
constexpr const UVCControlInfo& kFocus = uvc_controls[9];
constexpr const UVCControlInfo& kAutoFocus = uvc_controls[10];

// Unit functions with an identifier of their own (index into unit_map).
constexpr int kCameraTerminalFunction = 1;
constexpr int kProcessingUnitFunction = 2;
// Highest function number looked up in unit_map, which therefore needs at least eight entries.
constexpr std::int32_t kMaxUnitFunction = 7;

// Automatic-exposure mode bits.
constexpr std::int64_t kExposureManual = 0x01;
// The camera reports the modes it supports as a mask of these bits, while a write to the control
// sends a single one of them.
constexpr std::int64_t kExposureAuto = 0x02;
constexpr std::int64_t kExposureShutterPriority = 0x04;
constexpr std::int64_t kExposureAperturePriority = 0x08;

// The vendor whose exposure time is driven through fixed steps.
constexpr std::uint32_t kSteppedExposureVendor = 0x045E;
struct ExposureStep {
    float upTo;             // set: the first step whose bound the value does not exceed
    std::int32_t sent;      // device value sent
    std::int32_t readBelow; // get: the first step whose bound the value read is under
    float answered;         // normalised value answered
};
// Rows must stay in ascending order in both bounds, because both loops stop at the first match.
constexpr ExposureStep kExposureSteps[] = {
    {0.01f, 5, 6, 0.01f},      {0.2f, 9, 10, 0.2f},       {0.3f, 19, 20, 0.3f},    {0.4f, 39, 40, 0.4f},
    {0.5f, 78, 79, 0.5f},      {0.6f, 156, 157, 0.6f},    {0.7f, 312, 313, 0.7f},  {0.8f, 625, 626, 0.8f},
    {0.9f, 1250, 1251, 0.9f},
};
// Used when no row matches, which means a requested value above 0.9. Read back, 2500 is under none
// of the bounds and answers 1.0.
constexpr std::int32_t kLastExposureStepSent = 2500;
constexpr float kLastExposureStepAnswered = 1.0f;

// Brightness is singled out because its two bytes are signed; the callers use this to decide when
// to extend the sign.
bool isBrightness(const UVCControlInfo& control) {
    return control.unit == kBrightness.unit && control.selector == kBrightness.selector;
}

// Truncation toward zero after clamping to what an int32 holds, so no
// value (huge, infinite, NaN) makes the conversion undefined. NaN gives 0.
std::int32_t truncateToInt32(float value) {
    // Has to come first: comparisons with NaN are false, so it would pass both limits and reach
    // the cast.
    if (std::isnan(value)) return 0;
    // 2^31 is exact as a float; every float below it fits.
    constexpr float kLimit = 2147483648.0f;
    if (value >= kLimit) return std::numeric_limits<std::int32_t>::max();
    // Strictly less, since -2147483648 itself fits in an int32 and converts exactly.
    if (value < -kLimit) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace

UVCCameraControl::UVCCameraControl(std::uint32_t locationID)
    : UVCCameraControl(locationID, capture::UsbLocator(),
                       [](const capture::UsbDeviceInfo& device) { return capture::openUvcTransport(device); }) {}

// The locator and opener are passed in, so a caller can supply its own device list and transport.
// When no device matches the location, the object stays without an interface: writes then return
// false and raw reads give 0.
UVCCameraControl::UVCCameraControl(std::uint32_t locationID, const capture::UsbLocator& locator,
                                   const TransportOpener& opener) {
    auto device = locator.find(locationID);
    if (!device) return;
    // A device without a video control interface still gets its name and identifiers below, but no
    // transport.
    if (device->videoControlInterface) {
        mInterface = opener(*device);
        mInterfaceNumber = *device->videoControlInterface;
        mDescriptors = device->videoControlDescriptors;
    }
    // Needs the interface and descriptors set above; run earlier, it would leave the map at zero.
    _enumUnits();
    KestromLog("Camera Product Name is %@", device->productName.value_or("(null)"));
    KestromLog("Camera Product Name is %@ %@", device->vendorId, device->productId);
    // The vendor decides whether exposure goes through the fixed steps or through the reported
    // range.
    setVendorID(device->vendorId);
    setProductID(device->productId);
    if (device->productName) setName(device->productName);
}

// Takes the setup packet by value because it fills in the interface number. The lock covers the
// retry as well, so no other request comes between the two attempts.
bool UVCCameraControl::sendControlRequest(UsbSetupPacket setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mInterfaceLock);
    if (!mInterface) {
        KestromLog("CameraControl Error: No interface to send request");
        return false;
    }
    // The high byte keeps the unit identifier from the caller and the low byte becomes the
    // interface number: unit 3 on interface 1 gives 0x0301.
    setup.wIndex = static_cast<std::uint16_t>((setup.wIndex & 0xFF00) | mInterfaceNumber);
    UvcStatus status = mInterface->controlRequest(setup, data);
    if (status == UvcStatus::Ok) return true;
    // A device that did not respond gets one more attempt with the same packet; other failures are
    // reported at once.
    if (status == UvcStatus::NotResponding) {
        status = mInterface->controlRequest(setup, data);
        if (status == UvcStatus::Ok) return true;
        KestromLog("CameraControl Error: Control request failed 2: %08x", static_cast<std::uint32_t>(status));
        return false;
    }
    KestromLog("CameraControl Error: Control request failed: %08x", static_cast<std::uint32_t>(status));
    return false;
}

// Sends the value in little-endian order: 300 in two bytes goes out as 0x2C, 0x01. A length
// outside 0 to 8 is refused before anything is sent.
bool UVCCameraControl::setData(std::int64_t value, std::int32_t length, std::int32_t selector, std::int32_t unit) {
    std::uint8_t data[8] = {};
    if (length < 0 || length > static_cast<std::int32_t>(sizeof data)) return false;
    // Narrowing to 32 bits and then to unsigned keeps the two's complement pattern, so -1 in two
    // bytes is sent as 0xFF, 0xFF. Bytes past the fourth stay zero.
    auto low = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (std::int32_t i = 0; i < length && i < 4; ++i) data[i] = static_cast<std::uint8_t>(low >> (8 * i));
    UsbSetupPacket setup;
    setup.bmRequestType = capture::kUvcSetRequestType;
    setup.bRequest = capture::kUvcSetCur;
    setup.wValue = static_cast<std::uint16_t>(selector << 8);
    // The low byte is left at zero here; sendControlRequest puts the interface number into it.
    setup.wIndex = static_cast<std::uint16_t>(unitIdForFunction(unit) << 8);
    setup.wLength = static_cast<std::uint16_t>(length);
    return sendControlRequest(setup, std::span(data, static_cast<std::size_t>(length)));
}

// Returns 0 when the length is out of range or the request fails, which a caller cannot tell from
// a zero the camera sent.
std::int64_t UVCCameraControl::getDataFor(std::uint8_t request, std::int32_t length, std::int32_t selector,
                                          std::int32_t unit) {
    std::uint8_t data[8] = {};
    if (length < 0 || length > static_cast<std::int32_t>(sizeof data)) return 0;
    UsbSetupPacket setup;
    setup.bmRequestType = capture::kUvcGetRequestType;
    setup.bRequest = request;
    setup.wValue = static_cast<std::uint16_t>(selector << 8);
    setup.wIndex = static_cast<std::uint16_t>(unitIdForFunction(unit) << 8);
    setup.wLength = static_cast<std::uint16_t>(length);
    if (!sendControlRequest(setup, std::span(data, static_cast<std::size_t>(length)))) return 0;
    std::uint64_t value = 0;
    // Bytes that were not read are zero, so the result is not sign-extended: a two-byte -10
    // arrives as 65526 and the caller has to narrow it.
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{data[i]} << (8 * i);
    return static_cast<std::int64_t>(value);
}

// Asks the camera on each call and caches nothing. For brightness the cast restores the sign: a
// minimum read as 65472 becomes -64.
UVCControlRange UVCCameraControl::getRangeForControl(const UVCControlInfo& control) {
    std::int64_t min = getDataFor(capture::kUvcGetMin, control.size, control.selector, control.unit);
    std::int64_t max = getDataFor(capture::kUvcGetMax, control.size, control.selector, control.unit);
    if (isBrightness(control))
        return {static_cast<std::int16_t>(min), static_cast<std::int16_t>(max)};
    return {static_cast<std::int32_t>(min), static_cast<std::int32_t>(max)};
}

// Maps v linearly from a..b to c..d without clamping, so input outside a..b lands outside c..d.
// With 0.25 from 0..1 to -64..64 the result is 0.25 * 128 - 64 = -32.
float UVCCameraControl::mapValue(float v, float a, float b, float c, float d) {
    // An empty range has no position in it: answer the target's start, so
    // a read gives 0.0 and a write sends the minimum.
    if (a == b) return c;
    return (v - a) / (b - a) * (d - c) + c;
}

// Costs three requests: minimum, maximum and current value. A brightness of 0 in the range -64 to
// 64 answers 0.5.
float UVCCameraControl::getValueForControl(const UVCControlInfo& control) {
    UVCControlRange range = getRangeForControl(control);
    std::int64_t current = getDataFor(capture::kUvcGetCur, control.size, control.selector, control.unit);
    if (isBrightness(control)) current = static_cast<std::int16_t>(current);
    return mapValue(static_cast<float>(current), static_cast<float>(range.min), static_cast<float>(range.max), 0.0f,
                    1.0f);
}

// Reads the range first, then writes. The fraction is dropped, not rounded: 0.3 in the range 0 to
// 255 maps to 76.5 and sends 76.
bool UVCCameraControl::setValue(float value, const UVCControlInfo& control) {
    UVCControlRange range = getRangeForControl(control);
    float mapped = mapValue(value, 0.0f, 1.0f, static_cast<float>(range.min), static_cast<float>(range.max));
    return setData(truncateToInt32(mapped), control.size, control.selector, control.unit);
}

bool UVCCameraControl::hasAutoExposure() {
    KestromLog("hasAutoExposure");
    std::int64_t info = getDataFor(capture::kUvcGetInfo, 1, kAutoExposure.selector, kAutoExposure.unit);
    KestromLog("hasAutoExposure info: 0x%x", static_cast<std::uint32_t>(info));
    std::int64_t supports = getDataFor(capture::kUvcGetRes, kAutoExposure.size, kAutoExposure.selector,
                                       kAutoExposure.unit);
    KestromLog("hasAutoExposure supports: 0x%x", static_cast<std::uint32_t>(supports));
    // The low two bits of the info byte say that the control can be read and that it can be set;
    // either is enough here. Manual mode must also be in the supported mask, since
    // setAutoExposure(false) switches to it.
    return (info & 0x3) != 0 && (supports & kExposureManual) != 0;
}

bool UVCCameraControl::hasAutoWhiteBalance() {
    KestromLog("hasAutoWhiteBalance");
    std::int64_t info = getDataFor(capture::kUvcGetInfo, 1, kAutoWhiteBalance.selector, kAutoWhiteBalance.unit);
    KestromLog("hasAutoWhiteBalance info: 0x%x", static_cast<std::uint32_t>(info));
    // This control is a plain switch without a mode mask, so the info bits alone decide.
    return (info & 0x3) != 0;
}

void UVCCameraControl::_enumUnits() {
    // Zero means that no identifier is known, and unitIdForFunction then falls back to the
    // function number.
    std::fill(std::begin(unit_map), std::end(unit_map), 0);
    if (!mInterface) return;
    capture::UvcUnitIds units = capture::findUvcUnits(mDescriptors);
    unit_map[kCameraTerminalFunction] = units.inputTerminal;
    unit_map[kProcessingUnitFunction] = units.processingUnit;
}

// With a processing unit identified as 5, function 2 gives 5; with no entry in the map it gives 2.
// Numbers outside the map give 0.
std::int32_t UVCCameraControl::unitIdForFunction(std::int32_t function) const {
    if (function < 0 || function > kMaxUnitFunction) return 0;
    return unit_map[function] != 0 ? unit_map[function] : function;
}

// For the stepped vendor the first bound that is not exceeded picks the device value: 0.55 passes
// 0.5, stops at 0.6 and sends 156. Other cameras use their reported range.
bool UVCCameraControl::setExposure(float value) {
    if (vendorID() != kSteppedExposureVendor) return setValue(value, kExposure);
    std::int32_t sent = kLastExposureStepSent;
    for (const auto& step : kExposureSteps) {
        if (value <= step.upTo) {
            sent = step.sent;
            break;
        }
    }
    return setData(sent, kExposure.size, kExposure.selector, kExposure.unit);
}

// The stepped path needs one request, because it does not use the range: a reading of 100 is not
// under 79 but is under 157, so it answers 0.6.
float UVCCameraControl::getExposure() {
    if (vendorID() != kSteppedExposureVendor) return getValueForControl(kExposure);
    auto read = static_cast<std::int32_t>(getDataFor(capture::kUvcGetCur, kExposure.size, kExposure.selector,
                                                     kExposure.unit));
    for (const auto& step : kExposureSteps)
        if (read < step.readBelow) return step.answered;
    return kLastExposureStepAnswered;
}

// The setters and getters from here to getFocus share the generic path, so 0 stands for the
// camera's own minimum and 1 for its maximum.
bool UVCCameraControl::setGain(float value) { return setValue(value, kGain); }
float UVCCameraControl::getGain() { return getValueForControl(kGain); }
bool UVCCameraControl::setBrightness(float value) { return setValue(value, kBrightness); }
float UVCCameraControl::getBrightness() { return getValueForControl(kBrightness); }
bool UVCCameraControl::setContrast(float value) { return setValue(value, kContrast); }
float UVCCameraControl::getContrast() { return getValueForControl(kContrast); }
bool UVCCameraControl::setSaturation(float value) { return setValue(value, kSaturation); }
float UVCCameraControl::getSaturation() { return getValueForControl(kSaturation); }
bool UVCCameraControl::setSharpness(float value) { return setValue(value, kSharpness); }
float UVCCameraControl::getSharpness() { return getValueForControl(kSharpness); }
bool UVCCameraControl::setWhiteBalance(float value) { return setValue(value, kWhiteBalance); }
float UVCCameraControl::getWhiteBalance() { return getValueForControl(kWhiteBalance); }
bool UVCCameraControl::setFocus(float value) { return setValue(value, kFocus); }
float UVCCameraControl::getFocus() { return getValueForControl(kFocus); }

// Switches bypass the range scaling and send 1 or 0 as they are.
bool UVCCameraControl::setAutoWhiteBalance(bool on) {
    return setData(on ? 1 : 0, kAutoWhiteBalance.size, kAutoWhiteBalance.selector, kAutoWhiteBalance.unit);
}
bool UVCCameraControl::getAutoWhiteBalance() {
    return getDataFor(capture::kUvcGetCur, kAutoWhiteBalance.size, kAutoWhiteBalance.selector,
                      kAutoWhiteBalance.unit) != 0;
}
bool UVCCameraControl::setAutoFocus(bool on) {
    return setData(on ? 1 : 0, kAutoFocus.size, kAutoFocus.selector, kAutoFocus.unit);
}
// Any nonzero byte counts as on; a failed read gives 0 and so counts as off.
bool UVCCameraControl::getAutoFocus() {
    return getDataFor(capture::kUvcGetCur, kAutoFocus.size, kAutoFocus.selector, kAutoFocus.unit) != 0;
}

bool UVCCameraControl::setAutoExposure(bool on) {
    // Asked again on each call. If this read fails the mask is 0, and switching on then returns
    // false without a write.
    std::int64_t supported =
        getDataFor(capture::kUvcGetRes, kAutoExposure.size, kAutoExposure.selector, kAutoExposure.unit);
    // Switching off sends manual mode without consulting the mask. Switching on with a mask of
    // 0x09, manual and aperture priority, sends 0x08.
    std::int64_t mode = kExposureManual;
    if (on) {
        // Most automatic first.
        if (supported & kExposureAuto) mode = kExposureAuto;
        else if (supported & kExposureAperturePriority) mode = kExposureAperturePriority;
        else if (supported & kExposureShutterPriority) mode = kExposureShutterPriority;
        else return false;
    }
    return setData(mode, kAutoExposure.size, kAutoExposure.selector, kAutoExposure.unit);
}

// Shutter and aperture priority count as automatic too, since they differ from manual mode.
bool UVCCameraControl::getAutoExposure() {
    return getDataFor(capture::kUvcGetCur, kAutoExposure.size, kAutoExposure.selector, kAutoExposure.unit) !=
           kExposureManual;
}

// Returns a copy made under a lock separate from the interface lock, so asking for the name does
// not wait for a running USB request.
std::optional<std::string> UVCCameraControl::name() const {
    std::lock_guard lock(mNameLock);
    return mName;
}

void UVCCameraControl::setName(std::optional<std::string> name) {
    std::lock_guard lock(mNameLock);
    mName = std::move(name);
}
