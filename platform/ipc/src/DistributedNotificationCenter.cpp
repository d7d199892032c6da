// Distributed notifications over the D-Bus session bus (sd-bus).
//
// One connection sends every post. Each run loop that has observers gets a
// connection of its own with one match rule for our signal; its fd is a
// source on that loop, so signals are read and delivered on the loop's
// thread without any thread of ours. Signals from one sender arrive in the
// order it sent them.
//
// Locks: DistributedCore::mLock guards the centre's tables and the sending
// connection; Listener::mBusLock guards one listening connection;
// ObserverState::mCallLock is held while its callback runs. A callback runs
// with only its own mCallLock held, so it may post, add and end observers.
// Order: mCallLock, then mLock, then mBusLock. An FdSource is never destroyed
// with any of them held (its destructor may wait for its callback).
#include "ipc/DistributedNotificationCenter.h"

#include <sys/epoll.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "SdBus.h"
#include "foundation/Format.h"
#include "foundation/Plist.h"
#include "foundation/SystemLog.h"

namespace ipc {
namespace {

using foundation::RunLoop;

using detail::BusPtr;
using detail::MessagePtr;
using detail::SlotPtr;

using detail::errnoText;

// Which bus the environment names, for log lines.
std::string sessionBusDescription() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string("unix:path=") + runtime + "/bus";
    return "the session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)";
}

// Opens a session-bus connection, or answers why not.
foundation::Result<BusPtr> openSessionBus(const char* description) {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user_with_description(&raw, description);
    if (r < 0)
        return foundation::Error{foundation::format("cannot connect to %s: %s", sessionBusDescription(),
                                                    errnoText(r))};
    return BusPtr(raw);
}

std::string matchRule() {
    return foundation::format("type='signal',path='%s',interface='%s',member='%s'",
                              DistributedNotificationCenter::kObjectPath,
                              DistributedNotificationCenter::kInterface,
                              DistributedNotificationCenter::kSignalMember);
}

}  // namespace

namespace detail {

struct ObserverState {
    ObserverState(std::string n, RunLoop* l, DistributedNotificationCenter::Callback cb)
        : name(std::move(n)),
          loop(l),
          callback(std::make_shared<const DistributedNotificationCenter::Callback>(std::move(cb))) {}

    const std::string name;
    RunLoop* const loop;
    std::recursive_mutex mCallLock;
    // Guarded by mCallLock; null once the observation has ended. A running
    // call keeps its own reference, so a callback may end itself.
    std::shared_ptr<const DistributedNotificationCenter::Callback> callback;

    void call(const DistributedNotification& note) {
        std::lock_guard lock(mCallLock);
        if (auto fn = callback) (*fn)(note);
    }

    void end() {
        std::shared_ptr<const DistributedNotificationCenter::Callback> dropped;
        {
            std::lock_guard lock(mCallLock);
            dropped = std::move(callback);
        }
    }
};

// The listening connection of one run loop.
struct Listener {
    explicit Listener(RunLoop& l) : loop(l) {}

    RunLoop& loop;
    std::mutex mBusLock;
    BusPtr bus;                                   // guarded by mBusLock
    SlotPtr match;                                // guarded by mBusLock
    std::vector<DistributedNotification> inbox;  // guarded by mBusLock
    std::string unreadable;                       // guarded by mBusLock: why a signal was dropped
    std::unique_ptr<foundation::FdSource> source;  // guarded by mBusLock; destroyed outside it
    std::atomic<bool> dead{false};
    // The thread inside serviceListener, if any.
    std::atomic<std::thread::id> servicing{};

    void dropSource() {
        std::unique_ptr<foundation::FdSource> gone;
        {
            std::lock_guard lock(mBusLock);
            gone = std::move(source);
        }
    }

    // sd-bus match handler; runs inside sd_bus_process with mBusLock held.
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Listener*>(userdata);
        if (sd_bus_message_has_signature(m, "say") <= 0) {
            self->unreadable = "its arguments are not (string, bytes)";
            return 0;
        }
        const char* name = nullptr;
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0) {
            self->unreadable = "its arguments cannot be read";
            return 0;
        }
        DistributedNotification note{name, {}};
        if (size > DistributedNotificationCenter::kMaxUserInfoBytes) {
            self->unreadable = foundation::format("its user info has %zu bytes", size);
            return 0;
        }
        if (size > 0) {
            auto decoded = foundation::plist::decode(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size));
            if (!decoded) {
                self->unreadable = "its user info: " + decoded.message();
                return 0;
            }
            if (!decoded->isDictionary()) {
                self->unreadable = "its user info is not a dictionary";
                return 0;
            }
            note.userInfo = std::move(decoded).value();
        }
        self->inbox.push_back(std::move(note));
        return 0;
    }
};

struct DistributedCore : std::enable_shared_from_this<DistributedCore> {
    std::mutex mLock;
    BusPtr mSender;      // guarded by mLock
    bool mOff = false;   // guarded by mLock: the bus is missing or lost (logged once)
    bool mToldUnreadable = false;  // guarded by mLock
    std::uint64_t mNextId = 1;     // guarded by mLock
    std::map<std::uint64_t, std::shared_ptr<ObserverState>> mObservers;  // guarded by mLock
    std::map<RunLoop*, std::shared_ptr<Listener>> mListeners;          // guarded by mLock

    // Turns the centre off and says so, the first time only. mLock held.
    void goOffLocked(std::string_view what, const std::string& reason) {
        if (mOff) return;
        mOff = true;
        mSender.reset();
        foundation::systemLog(foundation::format("%s: distributed notifications are off (%s)", what, reason));
    }

    void goOff(std::string_view what, const std::string& reason) {
        std::lock_guard lock(mLock);
        goOffLocked(what, reason);
    }

    // Reads what the listener's connection has and delivers it. Loop thread.
    void serviceListener(const std::shared_ptr<Listener>& listener, std::uint32_t events) {
        if (listener->dead) return;
        listener->servicing = std::this_thread::get_id();
        struct Done {
            Listener& l;
            ~Done() { l.servicing = std::thread::id(); }
        } done{*listener};
        std::vector<DistributedNotification> received;
        std::string unreadable;
        std::string failure;
        {
            std::lock_guard lock(listener->mBusLock);
            if (!listener->bus) return;
            for (;;) {
                const int r = sd_bus_process(listener->bus.get(), nullptr);
                if (r < 0) {
                    failure = "reading from the session bus: " + errnoText(r);
                    break;
                }
                if (r == 0) break;
            }
            if (failure.empty() && (events & (EPOLLHUP | EPOLLERR)))
                failure = "the session bus closed the connection";
            received.swap(listener->inbox);
            unreadable.swap(listener->unreadable);
        }
        if (!failure.empty()) {
            listener->dead = true;
            goOff("lost the session bus", failure);
            retire(listener);
        }
        if (!unreadable.empty()) {
            std::lock_guard lock(mLock);
            if (!mToldUnreadable) {
                mToldUnreadable = true;
                foundation::systemLog(
                    foundation::format("ignored a distributed notification: %s", unreadable));
            }
        }
        for (const auto& note : received) {
            std::vector<std::shared_ptr<ObserverState>> targets;
            {
                std::lock_guard lock(mLock);
                for (const auto& [id, state] : mObservers)
                    if (state->loop == &listener->loop && state->name == note.name) targets.push_back(state);
            }
            for (const auto& state : targets) state->call(note);
        }
    }

    // Stops a listener reading. Its source is not destroyed from inside its
    // own callback (an observer ending the last observation of its loop):
    // that waits for the loop's next turn.
    static void retire(const std::shared_ptr<Listener>& listener) {
        if (listener->servicing.load() == std::this_thread::get_id())
            listener->loop.post([listener] { listener->dropSource(); });
        else
            listener->dropSource();
    }

    // A listening connection for loop, or null (then the centre is off). mLock held.
    std::shared_ptr<Listener> makeListenerLocked(RunLoop& loop) {
        auto listener = std::make_shared<Listener>(loop);
        auto bus = openSessionBus("distributed-notifications-in");
        if (!bus) {
            goOffLocked("no session bus", bus.message());
            return nullptr;
        }
        sd_bus_slot* rawSlot = nullptr;
        // Synchronous, so that the bus knows the rule before addObserver returns.
        const int r = sd_bus_add_match(bus->get(), &rawSlot, matchRule().c_str(), &Listener::onSignal, listener.get());
        SlotPtr slot(rawSlot);
        if (r < 0) {
            goOffLocked("no session bus", "cannot add the match rule for distributed notifications on " +
                                              sessionBusDescription() + ": " + errnoText(r));
            return nullptr;
        }
        const int fd = sd_bus_get_fd(bus->get());
        std::weak_ptr<DistributedCore> weakCore = weak_from_this();
        std::weak_ptr<Listener> weakListener = listener;
        auto service = [weakCore, weakListener](std::uint32_t events) {
            auto core = weakCore.lock();
            auto l = weakListener.lock();
            if (core && l) core->serviceListener(l, events);
        };
        auto source = loop.addFdSource(fd, EPOLLIN, service);
        if (!source) {
            goOffLocked("no session bus", "cannot watch the session bus connection on a run loop");
            return nullptr;
        }
        {
            std::lock_guard lock(listener->mBusLock);
            listener->bus = std::move(bus).value();
            listener->match = std::move(slot);
            listener->source = std::move(source);
        }
        // Waiting for the rule's reply may have read signals already; the fd
        // does not report those.
        loop.post([service] { service(0); });
        return listener;
    }

    void removeObserver(std::uint64_t id) {
        std::shared_ptr<ObserverState> state;
        std::shared_ptr<Listener> unused;
        {
            std::lock_guard lock(mLock);
            auto it = mObservers.find(id);
            if (it == mObservers.end()) return;
            state = it->second;
            mObservers.erase(it);
        }
        state->end();
        {
            std::lock_guard lock(mLock);
            bool loopStillObserved = false;
            for (const auto& [otherId, other] : mObservers)
                if (other->loop == state->loop) loopStillObserved = true;
            if (!loopStillObserved) {
                if (auto it = mListeners.find(state->loop); it != mListeners.end()) {
                    unused = std::move(it->second);
                    mListeners.erase(it);
                }
            }
        }
        if (unused) retire(unused);
    }
};

}  // namespace detail

// --- DistributedObservation ---

DistributedObservation::DistributedObservation(std::weak_ptr<detail::DistributedCore> center, std::uint64_t id)
    : mCenter(std::move(center)), mId(id) {}

DistributedObservation::DistributedObservation(DistributedObservation&& other) noexcept
    : mCenter(std::move(other.mCenter)), mId(std::exchange(other.mId, 0)) {}

DistributedObservation& DistributedObservation::operator=(DistributedObservation&& other) noexcept {
    if (this != &other) {
        reset();
        mCenter = std::move(other.mCenter);
        mId = std::exchange(other.mId, 0);
    }
    return *this;
}

DistributedObservation::~DistributedObservation() { reset(); }

void DistributedObservation::reset() {
    const std::uint64_t id = std::exchange(mId, 0);
    auto center = std::exchange(mCenter, {}).lock();
    if (id != 0 && center) center->removeObserver(id);
}

// --- DistributedNotificationCenter ---

DistributedNotificationCenter::DistributedNotificationCenter()
    : mCore(std::make_shared<detail::DistributedCore>()) {
    auto bus = openSessionBus("distributed-notifications-out");
    std::lock_guard lock(mCore->mLock);
    if (bus)
        mCore->mSender = std::move(bus).value();
    else
        mCore->goOffLocked("no session bus", bus.message());
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    std::map<std::uint64_t, std::shared_ptr<detail::ObserverState>> observers;
    std::map<RunLoop*, std::shared_ptr<detail::Listener>> listeners;
    {
        std::lock_guard lock(mCore->mLock);
        observers.swap(mCore->mObservers);
        listeners.swap(mCore->mListeners);
    }
    for (auto& [id, state] : observers) state->end();
    for (auto& [loop, listener] : listeners) detail::DistributedCore::retire(listener);
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never destroyed: observers and posts may come from any thread up to exit.
    static auto* center = new DistributedNotificationCenter;
    return *center;
}

void DistributedNotificationCenter::post(const std::string& name, const foundation::Value& userInfo) {
    foundation::Data bytes;
    if (!userInfo.isNull()) {
        if (!userInfo.isDictionary()) {
            foundation::systemLog(foundation::format(
                "cannot post the distributed notification \"%s\": its user info is not a dictionary", name));
            return;
        }
        auto encoded = foundation::plist::encode(userInfo, foundation::plist::Format::Binary);
        if (!encoded) {
            foundation::systemLog(foundation::format(
                "cannot post the distributed notification \"%s\": %s", name, encoded.message()));
            return;
        }
        bytes = std::move(encoded).value();
    }
    if (name.find('\0') != std::string::npos) {
        foundation::systemLog("cannot post a distributed notification whose name holds a NUL character");
        return;
    }

    std::lock_guard lock(mCore->mLock);
    if (mCore->mOff || !mCore->mSender) return;
    sd_bus* bus = mCore->mSender.get();
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, kObjectPath.data(), kInterface.data(), kSignalMember.data());
    if (r < 0) {
        mCore->goOffLocked("lost the session bus", "cannot make a signal: " + errnoText(r));
        return;
    }
    MessagePtr message(raw);
    r = sd_bus_message_append(raw, "s", name.c_str());
    if (r >= 0) r = sd_bus_message_append_array(raw, 'y', bytes.data(), bytes.size());
    if (r < 0) {
        // A name that is not UTF-8, say: the caller's fault, not the bus's.
        foundation::systemLog(foundation::format("cannot post the distributed notification \"%s\": %s", name,
                                                 errnoText(r)));
        return;
    }
    r = sd_bus_send(bus, raw, nullptr);
    if (r >= 0) r = sd_bus_flush(bus);
    if (r < 0) mCore->goOffLocked("lost the session bus", "sending a signal: " + errnoText(r));
}

DistributedObservation DistributedNotificationCenter::addObserver(std::string name, Callback callback,
                                                                  RunLoop& loop) {
    auto state = std::make_shared<detail::ObserverState>(std::move(name), &loop, std::move(callback));
    std::lock_guard lock(mCore->mLock);
    const std::uint64_t id = mCore->mNextId++;
    if (!mCore->mOff && mCore->mListeners.find(&loop) == mCore->mListeners.end()) {
        if (auto listener = mCore->makeListenerLocked(loop)) mCore->mListeners.emplace(&loop, std::move(listener));
    }
    // Kept even when the bus is off: it never fires, and ending it is harmless.
    mCore->mObservers.emplace(id, std::move(state));
    return DistributedObservation(mCore, id);
}

bool DistributedNotificationCenter::postsAreDelivered() const {
    std::lock_guard lock(mCore->mLock);
    return !mCore->mOff && mCore->mSender != nullptr;
}

}  // namespace ipc
