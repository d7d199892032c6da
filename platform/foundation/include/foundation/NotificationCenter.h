// NotificationCenter: named in-process notifications, delivered on the
// posting thread to every observer of that name (or of every name), in the
// order the observers were added.
// Thread rules: any thread. Observers may be added or removed while a post
// runs, also from inside an observer (its own or another's removal). An
// observer added during a post is not called by that post. A removed observer
// is not called again once removal has returned; removal waits until calls of
// that observer running on other threads have returned (so its captures may
// be destroyed right after), while a call on the removing thread itself
// (removal from inside a callback) runs to its end. So never remove an
// observer while holding a lock that its callback takes. The centre's own
// lock is never held while an observer runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"

namespace foundation {

struct Notification {
    std::string name;
    const void* object = nullptr;
    Value userInfo;
};

class NotificationCenter;

// Removes its observer when destroyed. The centre must outlive it (the
// default centre lives until the process ends).
class [[nodiscard]] Observation {
public:
    Observation() = default;
    Observation(NotificationCenter* center, std::uint64_t id) : mCenter(center), mId(id) {}
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    ~Observation();
    void reset();
    explicit operator bool() const { return mCenter != nullptr; }

private:
    NotificationCenter* mCenter = nullptr;
    std::uint64_t mId = 0;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

    // An empty name observes every notification.
    Observation addObserver(std::string name, Callback callback);
    void removeObserver(std::uint64_t id);

    void post(const std::string& name, Value userInfo = {}, const void* object = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace foundation
