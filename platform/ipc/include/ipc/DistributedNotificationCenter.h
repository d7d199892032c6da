// DistributedNotificationCenter: named notifications between the processes of
// one user, carried as broadcast signals on the D-Bus session bus.
//
// On the bus a notification is the signal kSignalMember of kInterface, sent
// from kObjectPath, with the arguments (s name, ay userInfo): the user info
// is a binary property list of a dictionary, or no bytes for none. Any
// process of the user may post; received names and user infos are data only
// (compared, decoded strictly, never used as paths or formats).
//
// When no session bus can be reached the centre logs that once to the system
// log and carries on: posts do nothing and observers never fire. A bus that
// goes away later is logged once in the same way.
//
// Thread rules: every method, any thread. A callback runs on the run loop
// given when its observer was added; observations end before their loop is
// destroyed. Ending an observation (destroying or resetting it) from any
// thread: once it has returned the callback is not called again and is no
// longer running (when ended on another thread while the callback runs, it
// waits for the callback; never end it while holding a lock the callback
// takes). A callback may add and end observations, its own included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/RunLoop.h"
#include "foundation/Value.h"

namespace ipc {

struct DistributedNotification {
    std::string name;
    // A dictionary, or null when the poster gave none.
    foundation::Value userInfo;
};

namespace detail {
struct DistributedCore;
}

// Ends its observer when destroyed. May outlive its centre.
class [[nodiscard]] DistributedObservation {
public:
    DistributedObservation() = default;
    DistributedObservation(DistributedObservation&& other) noexcept;
    DistributedObservation& operator=(DistributedObservation&& other) noexcept;
    DistributedObservation(const DistributedObservation&) = delete;
    DistributedObservation& operator=(const DistributedObservation&) = delete;
    ~DistributedObservation();

    void reset();
    explicit operator bool() const { return mId != 0; }

private:
    friend class DistributedNotificationCenter;
    DistributedObservation(std::weak_ptr<detail::DistributedCore> center, std::uint64_t id);

    std::weak_ptr<detail::DistributedCore> mCenter;
    std::uint64_t mId = 0;
};

class DistributedNotificationCenter {
public:
    using Callback = std::function<void(const DistributedNotification&)>;

    // The bus contract, shared with every other poster and observer.
    static constexpr std::string_view kObjectPath = "/local/platform/DistributedNotificationCenter";
    static constexpr std::string_view kInterface = "local.platform.DistributedNotificationCenter";
    static constexpr std::string_view kSignalMember = "Notification";
    // A received user info larger than this is dropped with its notification.
    static constexpr std::size_t kMaxUserInfoBytes = 1 << 20;

    // A centre on the session bus named by the environment
    // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
    DistributedNotificationCenter();
    // Ends the centre's observers without calling them again.
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // The process-wide centre, connected on first use; it lives until the
    // process ends.
    static DistributedNotificationCenter& defaultCenter();

    // Broadcasts name to every observer of it in every process of the
    // session, this one included. userInfo: null or a dictionary that a
    // property list can hold; anything else is logged and not posted.
    // Returns once the signal has been handed to the bus.
    void post(const std::string& name, const foundation::Value& userInfo = {});

    // Calls callback on loop for every notification named exactly name. The
    // bus knows of the observer when this returns, so a post made after it,
    // from any process, reaches it.
    DistributedObservation addObserver(std::string name, Callback callback,
                                       foundation::RunLoop& loop = foundation::RunLoop::main());

    // Whether the centre is connected to a bus; false after the one log line
    // about a missing or lost bus.
    bool postsAreDelivered() const;

private:
    std::shared_ptr<detail::DistributedCore> mCore;
};

}  // namespace ipc
