// Device properties: the cameras' device-layer objects (a camera, its input
// stream, its feature controls), each named by a 32-bit object id, and
// their properties, read and set by address through C-style functions in
// the calling forms that device-layer clients bind by name.
//
// Objects: a camera registers when its Device is made and gets a device
// object id (never 0, never reused); its stream and its feature-control
// objects get ids of their own when first asked for.
//
// Properties (selector, the scope of every one 'glob' but 'stm#' 'inpt',
// element kElementWildcard):
//   camera:  'tran' transport (four-character code), 'stm#' stream ids,
//            'ownd' (qualifier: a 4-byte control class) the camera's
//            feature-control objects of that class
//   stream:  'pfta' FormatDescription values, 'pft ' the current one
//            (settable: streaming goes on in it), 'nfr#' frame rates
//            (64-bit floats), 'nfrt' the current rate
//   feature control: 'fcam' automatic (1) or manual (0), 'fcnv' native
//            value (32-bit float), 'fcav' absolute value (present where
//            'fcnv' is), 'fctn' tune (writing 1 starts it), 'fcoo' on/off
//
// Sizes: the size function answers a value's exact size. A get of a single
// value with less room than it answers kBadPropertySizeError and writes
// nothing; a get of a list ('stm#', 'ownd', 'pfta', 'nfr#') delivers the
// whole elements that fit, from the first, and reports their bytes as used.
// A failed get reports 0 bytes used. A set takes exactly the value's size.
//
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/Backend.h"
#include "capture/CaptureTypes.h"

namespace capture::properties {

using ObjectID = std::uint32_t;
inline constexpr ObjectID kObjectUnknown = 0;

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
};

inline constexpr std::uint32_t kScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kScopeInput = fourCharCode("inpt");
inline constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;

inline constexpr std::uint32_t kPropertyTransport = fourCharCode("tran");
inline constexpr std::uint32_t kPropertyOwnedObjects = fourCharCode("ownd");
inline constexpr std::uint32_t kPropertyStreams = fourCharCode("stm#");
inline constexpr std::uint32_t kPropertyFormats = fourCharCode("pfta");
inline constexpr std::uint32_t kPropertyFormat = fourCharCode("pft ");
inline constexpr std::uint32_t kPropertyFrameRates = fourCharCode("nfr#");
inline constexpr std::uint32_t kPropertyFrameRate = fourCharCode("nfrt");
inline constexpr std::uint32_t kPropertyAutoManual = fourCharCode("fcam");
inline constexpr std::uint32_t kPropertyOnOff = fourCharCode("fcoo");
inline constexpr std::uint32_t kPropertyNativeValue = fourCharCode("fcnv");
inline constexpr std::uint32_t kPropertyAbsoluteValue = fourCharCode("fcav");
inline constexpr std::uint32_t kPropertyTune = fourCharCode("fctn");

// Feature-control classes, the qualifier of 'ownd'.
inline constexpr std::uint32_t kClassFocus = fourCharCode("fcus");
inline constexpr std::uint32_t kClassExposure = fourCharCode("xpsr");

// Status codes the functions answer.
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kBadObjectError = static_cast<std::int32_t>(fourCharCode("!obj"));
inline constexpr std::int32_t kUnknownPropertyError = static_cast<std::int32_t>(fourCharCode("who?"));
inline constexpr std::int32_t kBadPropertySizeError = static_cast<std::int32_t>(fourCharCode("!siz"));
inline constexpr std::int32_t kUnsupportedError = static_cast<std::int32_t>(fourCharCode("nope"));
inline constexpr std::int32_t kDeviceError = static_cast<std::int32_t>(fourCharCode("dev!"));

// One format of a stream, as 'pfta' and 'pft ' carry it (by value).
struct FormatDescription {
    std::uint32_t mediaSubType = 0;  // four-character code, 'YUYV'
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Device: the camera's object id while the Device lives.
ObjectID registerCamera(std::shared_ptr<BackendCamera> camera);
void unregisterCamera(ObjectID camera);

// The property functions, in the device layer's calling forms.
std::int32_t objectGetPropertyData(ObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                   const void* qualifier, std::uint32_t dataSize, std::uint32_t* dataUsed,
                                   void* data);
// The older form: the size goes in as the room given and comes out as the
// bytes delivered.
std::int32_t objectGetPropertyDataInOut(ObjectID object, const PropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t* ioDataSize, void* data);
std::int32_t objectGetPropertyDataSize(ObjectID object, const PropertyAddress* address,
                                       std::uint32_t qualifierSize, const void* qualifier,
                                       std::uint32_t* dataSize);
std::int32_t objectSetPropertyData(ObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                   const void* qualifier, std::uint32_t dataSize, const void* data);
bool objectHasProperty(ObjectID object, const PropertyAddress* address);
std::int32_t objectIsPropertySettable(ObjectID object, const PropertyAddress* address, bool* settable);

VideoDimensions videoFormatDescriptionGetDimensions(const FormatDescription* format);
std::uint32_t formatDescriptionGetMediaSubType(const FormatDescription* format);

}  // namespace capture::properties
