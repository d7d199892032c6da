// capture::Registry: the cameras of this system, from its backends, with
// notices when one is connected, disconnected or changes its attributes
// (name, suspended).
//
// Notices go through the NotificationCenter given, posted on the registry's
// run loop, each with the Device as its object and {"uniqueID": id} as its
// user information. A camera that goes and comes back under the same
// uniqueID is a disconnect followed by a connect, and a new Device.
//
// Owner: the program (the agent makes one at start-up).
// Thread rules: inputDevices() and deviceWithUniqueID() any thread (a
// consistent snapshot: a re-list is never seen half done); refresh() and the
// destructor on the registry's run loop's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/Backend.h"
#include "capture/Device.h"
#include "capture/V4l2Io.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"

namespace capture {

inline constexpr char kDeviceWasConnectedNotification[] = "CaptureDeviceWasConnectedNotification";
inline constexpr char kDeviceWasDisconnectedNotification[] = "CaptureDeviceWasDisconnectedNotification";
inline constexpr char kDeviceAttributeDidChangeNotification[] = "CaptureDeviceAttributeDidChangeNotification";

class Registry {
public:
    struct SystemOptions {
        V4l2Io* io = nullptr;  // null: the kernel's
        std::string rootPrefix;  // "" on a real system; a fixture folder for /dev and /sys in tests
        bool hotplug = true;     // watch udev for cameras coming and going
        bool testPatternCamera = false;  // list the built-in test-pattern camera too
    };
    // This system's cameras: V4L2 (hot-plug from udev), then the test
    // pattern when asked for.
    static std::unique_ptr<Registry> makeSystem(foundation::RunLoop& loop, foundation::NotificationCenter& center,
                                                const SystemOptions& options);

    // Lists the backends' cameras, in the backends' order, at once.
    Registry(std::vector<std::unique_ptr<Backend>> backends, foundation::RunLoop& loop,
             foundation::NotificationCenter& center);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    std::vector<std::shared_ptr<Device>> inputDevices(MediaType type) const;
    std::shared_ptr<Device> deviceWithUniqueID(const std::string& uniqueID) const;

    // Lists again now and posts what changed (what a backend's change
    // handler leads to).
    void refresh();

private:
    std::vector<std::unique_ptr<Backend>> mBackends;
    foundation::RunLoop& mLoop;
    foundation::NotificationCenter& mCenter;
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<Device>> mDevices;  // guarded by mMutex; replaced whole
    // Expires with the registry, so a refresh posted to the loop after it
    // went does nothing.
    std::shared_ptr<int> mLifetime = std::make_shared<int>(0);
};

}  // namespace capture
