// capture::Registry: lists the backends' cameras and turns every change of
// that list into connected, disconnected and attribute-changed notices.
#include "capture/Registry.h"

#include <set>
#include <utility>

#include "foundation/Value.h"

namespace capture {

namespace {

foundation::Value userInfoFor(const std::string& uniqueID) {
    return foundation::Value(foundation::Dictionary{{"uniqueID", foundation::Value(uniqueID)}});
}

}  // namespace

// Cameras present at construction become Devices without a notice; observers hear only of later
// changes.
Registry::Registry(std::vector<std::unique_ptr<Backend>> backends, foundation::RunLoop& loop,
                   foundation::NotificationCenter& center)
    : mBackends(std::move(backends)), mLoop(loop), mCenter(center) {
    std::set<std::string> seen;
    for (auto& backend : mBackends) {
        for (auto& camera : backend->cameras()) {
            // The first camera listed under an id keeps it; a later one with the same id gets no
            // Device.
            if (!seen.insert(camera->description().uniqueID).second) continue;
            mDevices.push_back(std::make_shared<Device>(camera));
        }
    }
    // mLifetime ends with the registry, so a refresh still queued on the loop after that sees the
    // weak pointer expired and does not touch this.
    std::weak_ptr<int> alive = mLifetime;
    for (auto& backend : mBackends) {
        backend->setChangeHandler([this, alive] {
            // A change reported on another thread is posted, so that the handler refreshes on the
            // loop's thread only.
            if (mLoop.isCurrent()) {
                if (!alive.expired()) refresh();
                return;
            }
            mLoop.post([this, alive] {
                if (!alive.expired()) refresh();
            });
        });
    }
}

Registry::~Registry() {
    // The handlers capture this, so they are cleared while the registry still exists.
    for (auto& backend : mBackends) backend->setChangeHandler({});
}

std::vector<std::shared_ptr<Device>> Registry::inputDevices(MediaType type) const {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(mMutex);
        devices = mDevices;
    }
    // Filters the copy after the lock is released, as mediaType() takes each Device's own lock.
    std::erase_if(devices, [type](const auto& device) { return device->mediaType() != type; });
    return devices;
}

std::shared_ptr<Device> Registry::deviceWithUniqueID(const std::string& uniqueID) const {
    // Lock order: the registry's lock, then a Device's inside uniqueID().
    std::lock_guard lock(mMutex);
    for (const auto& device : mDevices) {
        if (device->uniqueID() == uniqueID) return device;
    }
    return nullptr;
}

// Compares the backends' lists with a snapshot of the Devices, builds the new list, swaps it in
// and then posts. The registry's lock is not held while backends are asked or observers run, so an
// observer may call inputDevices() from a notice.
void Registry::refresh() {
    std::vector<std::shared_ptr<Device>> before;
    {
        std::lock_guard lock(mMutex);
        before = mDevices;
    }

    struct Notice {
        const char* name;
        std::shared_ptr<Device> device;
        std::string uniqueID;
    };
    std::vector<std::shared_ptr<Device>> after;
    std::vector<Notice> arrivals;  // connected and attribute-changed, in the new order
    std::set<std::string> seen;
    for (auto& backend : mBackends) {
        for (auto& camera : backend->cameras()) {
            const CameraDescription description = camera->description();
            if (!seen.insert(description.uniqueID).second) continue;
            std::shared_ptr<Device> kept;
            for (const auto& device : before) {
                // A camera that went and came back between two refreshes is
                // a new object under the old id: that is a new Device.
                if (device->uniqueID() == description.uniqueID && &device->camera() == camera.get()) {
                    kept = device;
                    break;
                }
            }
            if (kept) {
                // The same Device object stays in the list, so pointers held elsewhere remain
                // current.
                if (kept->updateDescription(description)) {
                    arrivals.push_back({kDeviceAttributeDidChangeNotification, kept, description.uniqueID});
                }
                after.push_back(kept);
            } else {
                auto device = std::make_shared<Device>(camera);
                arrivals.push_back({kDeviceWasConnectedNotification, device, description.uniqueID});
                after.push_back(std::move(device));
            }
        }
    }

    std::vector<Notice> departures;
    for (const auto& device : before) {
        bool stays = false;
        // Compared by pointer, not by id: when a camera was replaced under its old id, the old
        // Device must still leave.
        for (const auto& other : after) stays = stays || other == device;
        if (stays) continue;
        // Marked before the notice goes out, so an observer that asks isConnected() gets false.
        device->markDisconnected();
        departures.push_back({kDeviceWasDisconnectedNotification, device, device->uniqueID()});
    }

    {
        std::lock_guard lock(mMutex);
        // The new list is in place before the first notice, so lookups made by observers agree
        // with what they are told.
        mDevices = std::move(after);
    }
    // Departures go first: for a replaced camera, observers see the old Device leave before the
    // new one arrives under the same id.
    for (const auto& notice : departures) mCenter.post(notice.name, userInfoFor(notice.uniqueID), notice.device.get());
    for (const auto& notice : arrivals) mCenter.post(notice.name, userInfoFor(notice.uniqueID), notice.device.get());
}

}  // namespace capture
