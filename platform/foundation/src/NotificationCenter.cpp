// NotificationCenter: in-process named notifications, delivered on the
// posting thread.
#include "foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace foundation {

namespace {

struct Observer {
    std::string name;  // empty: every notification
    std::shared_ptr<NotificationCenter::Callback> callback;
    // Guarded by the centre's mutex.
    bool removed = false;
    std::vector<std::thread::id> callers;  // threads inside the callback now
};

}  // namespace

struct NotificationCenter::Impl {
    std::mutex mutex;
    std::condition_variable callReturned;
    std::uint64_t nextId = 1;                                   // guarded by mutex
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;  // guarded by mutex; id order = add order

    // Whether a thread other than the caller is inside the observer's callback.
    static bool calledElsewhere(const Observer& observer) {
        const auto self = std::this_thread::get_id();
        return std::any_of(observer.callers.begin(), observer.callers.end(),
                           [self](std::thread::id id) { return id != self; });
    }
};

// ---- Observation ----

Observation::Observation(Observation&& other) noexcept
    : mCenter(std::exchange(other.mCenter, nullptr)), mId(std::exchange(other.mId, 0)) {}

Observation& Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        reset();
        mCenter = std::exchange(other.mCenter, nullptr);
        mId = std::exchange(other.mId, 0);
    }
    return *this;
}

Observation::~Observation() { reset(); }

void Observation::reset() {
    if (NotificationCenter* center = std::exchange(mCenter, nullptr)) center->removeObserver(mId);
    mId = 0;
}

// ---- NotificationCenter ----

NotificationCenter::NotificationCenter() : mImpl(std::make_unique<Impl>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Lives until the process ends, so observers removed during exit find it.
    static NotificationCenter* const center = new NotificationCenter();
    return *center;
}

Observation NotificationCenter::addObserver(std::string name, Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->callback = std::make_shared<Callback>(std::move(callback));
    std::lock_guard lock(mImpl->mutex);
    const std::uint64_t id = mImpl->nextId++;
    mImpl->observers.emplace(id, std::move(observer));
    return Observation(this, id);
}

void NotificationCenter::removeObserver(std::uint64_t id) {
    std::shared_ptr<Observer> observer;  // its callback is destroyed after the lock
    std::unique_lock lock(mImpl->mutex);
    auto it = mImpl->observers.find(id);
    if (it == mImpl->observers.end()) return;
    observer = std::move(it->second);
    mImpl->observers.erase(it);
    observer->removed = true;
    // Once removal returns the callback is not running anywhere else, so
    // its captures may go. A call on this very thread (removal from inside
    // a callback) carries on to its end.
    mImpl->callReturned.wait(lock, [&] { return !Impl::calledElsewhere(*observer); });
}

void NotificationCenter::post(const std::string& name, Value userInfo, const void* object) {
    const Notification notification{name, object, std::move(userInfo)};
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mImpl->mutex);
        for (const auto& [id, observer] : mImpl->observers) {
            if (observer->name.empty() || observer->name == name) targets.push_back(observer);
        }
    }
    const auto self = std::this_thread::get_id();
    for (const auto& observer : targets) {
        std::shared_ptr<Callback> callback;
        {
            std::lock_guard lock(mImpl->mutex);
            if (observer->removed) continue;
            observer->callers.push_back(self);
            callback = observer->callback;
        }
        struct Leave {
            Impl& impl;
            Observer& observer;
            std::thread::id self;
            ~Leave() {
                std::lock_guard lock(impl.mutex);
                auto& callers = observer.callers;
                callers.erase(std::find(callers.begin(), callers.end(), self));
                impl.callReturned.notify_all();
            }
        } leave{*mImpl, *observer, self};
        if (*callback) (*callback)(notification);
    }
}

}  // namespace foundation
