// capture::Device: one camera the Registry lists: its names, how it is
// attached, open and close, and the device-layer object id by which the
// property functions (DeviceProperties.h) reach it.
//
// Owner: the Registry lists devices as shared pointers; a session that uses
// one holds it. A device whose camera went away stays valid: it answers
// isConnected() NO and fails to open.
//
// Thread rules: any thread (internally locked). The description may change
// while listed (an attribute-changed notice), so its accessors answer
// copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/Backend.h"
#include "capture/CaptureTypes.h"

namespace capture {

class Device {
public:
    // Registers the camera with the property functions under a new object id.
    explicit Device(std::shared_ptr<BackendCamera> camera);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::string uniqueID() const;
    std::string localizedDisplayName() const;
    std::string modelUniqueID() const;
    std::uint32_t transport() const;
    MediaType mediaType() const;
    bool isSuspended() const;
    bool isConnected() const;

    // Opens the camera for this process; the error says why not (its code:
    // an errno, kDeviceBusyError, kDeviceGoneError).
    std::optional<CaptureError> open();
    void close();
    bool isOpen() const;

    // The device-layer object id; 0 = none.
    std::uint32_t deviceID() const { return mDeviceID; }

    BackendCamera& camera() const { return *mCamera; }

    // Registry, on a re-list: the camera's description now, or that it went.
    // Answers whether the description changed.
    bool updateDescription(const CameraDescription& description);
    void markDisconnected();

private:
    std::shared_ptr<BackendCamera> mCamera;
    std::uint32_t mDeviceID = 0;
    mutable std::mutex mMutex;
    CameraDescription mDescription;  // guarded by mMutex
    bool mConnected = true;          // guarded by mMutex
};

}  // namespace capture
