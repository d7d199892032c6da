// Device properties: placeholders that answer "unsupported" for every call
// until the device-layer objects exist.
#include "capture/DeviceProperties.h"

namespace capture::properties {

// Keeps no reference to the camera, and hands every Device the same id, so ids do not tell Devices
// apart.
ObjectID registerCamera(std::shared_ptr<BackendCamera>) { return kObjectUnknown; }

// Runs for each Device destroyed; registerCamera() stored nothing, so there is nothing to undo.
void unregisterCamera(ObjectID) {}

// The output pointers are not written, so a caller must check the status before it reads the size
// or the data.
std::int32_t objectGetPropertyData(ObjectID, const PropertyAddress*, std::uint32_t, const void*, std::uint32_t,
                                   std::uint32_t*, void*) {
    return kUnsupportedError;
}

std::int32_t objectGetPropertyDataInOut(ObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                        std::uint32_t*, void*) {
    return kUnsupportedError;
}

std::int32_t objectGetPropertyDataSize(ObjectID, const PropertyAddress*, std::uint32_t, const void*,
                                       std::uint32_t*) {
    return kUnsupportedError;
}

std::int32_t objectSetPropertyData(ObjectID, const PropertyAddress*, std::uint32_t, const void*, std::uint32_t,
                                   const void*) {
    return kUnsupportedError;
}

bool objectHasProperty(ObjectID, const PropertyAddress*) { return false; }

// The bool keeps whatever value the caller gave it.
std::int32_t objectIsPropertySettable(ObjectID, const PropertyAddress*, bool*) { return kUnsupportedError; }

// There is no status to return here; the argument is not read, so even a null pointer gets the
// default dimensions.
VideoDimensions videoFormatDescriptionGetDimensions(const FormatDescription*) { return {}; }

std::uint32_t formatDescriptionGetMediaSubType(const FormatDescription*) { return 0; }

}  // namespace capture::properties
