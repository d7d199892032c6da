// capture::Device: a listed camera, its identity and its open state.
#include "capture/Device.h"

#include <cerrno>
#include <utility>

#include "capture/DeviceProperties.h"

namespace capture {

// The later initialisers read mCamera, not the moved-from parameter, so the class must declare
// mCamera before them.
Device::Device(std::shared_ptr<BackendCamera> camera)
    : mCamera(std::move(camera)), mDeviceID(properties::registerCamera(mCamera)), mDescription(mCamera->description()) {}

Device::~Device() { properties::unregisterCamera(mDeviceID); }

// Returns a copy made under the lock, since updateDescription() may replace the strings at any
// moment.
std::string Device::uniqueID() const {
    std::lock_guard lock(mMutex);
    return mDescription.uniqueID;
}

std::string Device::localizedDisplayName() const {
    std::lock_guard lock(mMutex);
    return mDescription.localizedName;
}

std::string Device::modelUniqueID() const {
    std::lock_guard lock(mMutex);
    return mDescription.modelID;
}

std::uint32_t Device::transport() const {
    std::lock_guard lock(mMutex);
    return mDescription.transport;
}

MediaType Device::mediaType() const {
    std::lock_guard lock(mMutex);
    return mDescription.mediaType;
}

bool Device::isSuspended() const {
    std::lock_guard lock(mMutex);
    return mDescription.suspended;
}

bool Device::isConnected() const {
    std::lock_guard lock(mMutex);
    return mConnected;
}

// The lock covers only the connection check and is released before the camera opens, so the
// getters do not wait behind an open in progress.
std::optional<CaptureError> Device::open() {
    {
        std::lock_guard lock(mMutex);
        if (!mConnected) {
            return CaptureError{kDeviceGoneError,
                                "cannot open " + mDescription.localizedName + ": the camera is no longer connected"};
        }
    }
    auto error = mCamera->openWithError();
    // A code of 0 would read as success to callers that report codes.
    if (error && error->code == 0) error->code = EIO;
    return error;
}

// Makes no connection check, so a camera that is already gone can still be closed.
void Device::close() { mCamera->close(); }

bool Device::isOpen() const { return mCamera->isOpen(); }

// The result says whether anything differed; Registry::refresh() posts the attribute-changed
// notice only on true.
bool Device::updateDescription(const CameraDescription& description) {
    std::lock_guard lock(mMutex);
    if (mDescription == description) return false;
    mDescription = description;
    return true;
}

// Registry::refresh() calls this as it drops the Device from its list. A camera that returns gets
// a new Device, not this one.
void Device::markDisconnected() {
    std::lock_guard lock(mMutex);
    mConnected = false;
}

}  // namespace capture
