// Camera registration for the device-layer object ids, without the property
// functions yet: each camera gets the next id.
#include "capture/DeviceProperties.h"

#include <atomic>

namespace capture::properties {

namespace {
std::atomic<ObjectID> gNextCameraID{1};
}

ObjectID registerCamera(std::shared_ptr<BackendCamera> /*camera*/) { return gNextCameraID.fetch_add(1); }

void unregisterCamera(ObjectID /*camera*/) {}

}  // namespace capture::properties
