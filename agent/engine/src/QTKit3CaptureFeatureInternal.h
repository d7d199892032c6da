// What the two halves of QTKit3CaptureFeature share: the camera context and
// the checked property reads and sets over the bound function slots.
//
// Lock order: the camera-change lock, then a context's mutex (the old
// camera's before the new one's during a change), then the pointer lock of
// the current context; a feature's own mutex is innermost and never held
// while taking another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/QTKit3CaptureFeature.h"
#include "foundation/Value.h"

namespace qtkit3 {

using capture::properties::PropertyAddress;
using ObjectID = std::uint32_t;

// The camera the capture patch opened, made whole by a camera change and
// never changed afterwards, except for its controller, which is made on
// first use.
struct CameraContext {
    ObjectID device = 0;
    std::string uniqueID;
    std::string displayName;
    std::uint32_t transport = 0;
    std::optional<foundation::Dictionary> table;

    // Held around every device access through this camera.
    std::mutex mutex;
    std::shared_ptr<UVCCameraControl> control;  // guarded by mutex; null until made
};

// The current context with its mutex held. A context that a camera change
// replaced while the caller waited for it is left for the new one, so the
// holder always drives the camera that is current.
struct CameraAccess {
    std::shared_ptr<CameraContext> context;
    std::unique_lock<std::mutex> lock;
    CameraContext* operator->() const { return context.get(); }
};
CameraAccess lockCurrentCamera();

// The address of a property on the global scope, any element.
PropertyAddress globalAddress(std::uint32_t selector);

// Reads at most size bytes into data (preset by the caller); answers the
// bytes delivered, 0 when the read failed.
std::uint32_t readProperty(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                           const void* qualifier, void* data, std::uint32_t size);
inline std::uint32_t readProperty(ObjectID object, std::uint32_t selector, void* data, std::uint32_t size) {
    const PropertyAddress address = globalAddress(selector);
    return readProperty(object, address, 0, nullptr, data, size);
}
// Sets a global property; kUnsupportedError without a bound set.
std::int32_t setProperty(ObjectID object, std::uint32_t selector, const void* data, std::uint32_t size);
bool hasProperty(ObjectID object, std::uint32_t selector);

// The n-th control object of the class on device (0 = none).
ObjectID controlObject(ObjectID device, std::uint32_t classCode, std::int32_t n);


}  // namespace qtkit3
