// The port transport's client end: a connection to the server's port, a
// queue drained in order on a thread of its own, and the way back.
#include "shared/LumivoSluiceDOPortMessageSender.h"

#include <cctype>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "shared/LocalOnly.h"
#include "shared/LumivoSluiceDOPortMessageReceiver.h"

using Receiver = LumivoSluiceDOPortMessageReceiver;

// What the drain thread and the way back share with the sender; they may
// outlive it.
struct LumivoSluiceDOPortMessageSender::Shared {
    std::string name;

    // The queue's user information: the sender while it is open. Held while
    // a drain failure, a dead connection or a way-back message uses the
    // sender, so that finishing it (its destruction too) waits for them;
    // recursive, since their handlers may finish or destroy it.
    std::recursive_mutex userLock;
    LumivoSluiceDOPortMessageSender* user = nullptr;  // guarded by userLock

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<std::pair<foundation::Data, std::uint32_t>> queue;  // guarded by queueLock
    bool busy = false;                                             // guarded by queueLock: a call under way
    bool cancelled = false;                                        // guarded by queueLock
    std::thread::id drainThread;                                   // guarded by queueLock

    std::mutex callbackLock;
    CallBackHandler callback;  // guarded by callbackLock

    // A call failed or the connection died: finish the sender, then tell
    // its invalidation handler, once.
    void finishAndInvalidate() {
        std::lock_guard guard(userLock);
        LumivoSluiceDOPortMessageSender* sender = user;
        if (!sender) return;
        sender->finishPort();
        sender->invalidate();
    }
};

// The dispatch source: the drain thread and what it calls through. Its
// cancellation ends the thread, which then lets go of the connection.
struct LumivoSluiceDOPortMessageSender::Dispatch {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ipc::Proxy> proxy;

    void cancel() {
        std::lock_guard guard(shared->queueLock);
        shared->cancelled = true;
        shared->queue.clear();
        shared->queueChanged.notify_all();
    }

    // On the drain thread, until cancelled or a call fails.
    void drain() {
        std::unique_lock lock(shared->queueLock);
        for (;;) {
            shared->queueChanged.wait(lock, [&] { return shared->cancelled || !shared->queue.empty(); });
            if (shared->cancelled) break;
            auto [data, type] = std::move(shared->queue.front());
            shared->queue.pop_front();
            shared->busy = true;
            lock.unlock();
            bool delivered = true;
            try {
                proxy->call(Receiver::kMessageReceivedSelector,
                            {foundation::Value(std::move(data)), foundation::Value(std::int64_t(type))});
            } catch (const ipc::RemoteError& error) {
                foundation::systemLog("port message sender " + shared->name + ": message " + std::to_string(type) +
                                      " not delivered: " + error.what());
                delivered = false;
            }
            lock.lock();
            shared->busy = false;
            if (!delivered) {
                // What is left is not sent.
                shared->queue.clear();
                shared->queueChanged.notify_all();
                lock.unlock();
                shared->finishAndInvalidate();
                lock.lock();
                break;
            }
            shared->queueChanged.notify_all();
        }
        shared->busy = false;
        shared->queueChanged.notify_all();
    }
};

namespace {

// The sender as the server's way back: sendMessage:msgID: calls, on the
// connection's serving thread.
class WayBack final : public ipc::RemoteObject {
public:
    using Shared = LumivoSluiceDOPortMessageSender::Shared;
    explicit WayBack(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {}
    const ipc::Protocol& remoteProtocol() const override { return Receiver::messageProtBack(); }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override;

private:
    std::shared_ptr<Shared> mShared;
};

}  // namespace

ipc::RemoteValue WayBack::invoke(const ipc::Invocation& call) {
    const auto type = call.args[1].value().getInteger();
    if (!type) {
        foundation::systemLog("port message sender " + mShared->name +
                              ": dropped a malformed message from the server: its type is no number");
        return {};
    }
    std::lock_guard guard(mShared->userLock);
    if (mShared->user) mShared->user->sendMessage(call.args[0].value(), *type);
    return {};
}

std::uint16_t LumivoSluiceDOPortMessageSender::portOfName(const std::string& name) {
    std::size_t i = 0;
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
    long long value = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        if (value > 0xffff) return 0;
    }
    return negative ? 0 : std::uint16_t(value);
}

LumivoSluiceDOPortMessageSender::LumivoSluiceDOPortMessageSender(std::string name, InvalidationHandler handler)
    : LumivoSluiceMessageSender(std::move(name), std::move(handler)), mShared(std::make_shared<Shared>()) {}

std::unique_ptr<LumivoSluiceDOPortMessageSender> LumivoSluiceDOPortMessageSender::initForName(
    const std::string& name, const std::string& protocol, InvalidationHandler handler, bool) {
    if (protocol != kSluiceMessagingProtocolPortMessage) return nullptr;
    std::unique_ptr<LumivoSluiceDOPortMessageSender> sender(
        new LumivoSluiceDOPortMessageSender(name, std::move(handler)));
    std::shared_ptr<Shared> shared = sender->mShared;
    shared->name = name;

    std::shared_ptr<ipc::Connection> conn;
    auto connected = LocalOnly::connectionWithPort(portOfName(name));
    if (connected)
        conn = std::move(connected.value());
    else
        foundation::systemLog(foundation::format("EXCEPTION Sluice did NOT connect to server on named port %@ %@",
                                                 name, connected.message()));
    std::shared_ptr<ipc::Proxy> proxy;
    if (conn) {
        conn->setReplyTimeout(Receiver::kTimeout);
        conn->setRequestTimeout(Receiver::kTimeout);
        try {
            proxy = conn->rootProxy();
        } catch (const std::exception& error) {
            foundation::systemLog(foundation::format("EXCEPTION Sluice did NOT get rootProxy %@", error.what()));
        }
    } else {
        foundation::systemLog(foundation::format("Sluice did NOT connect to server named port: %@", name));
    }
    // Without a connection and its proxy the sender is finished from the
    // start: its messages go nowhere, and it never hears of a failure.
    if (!conn || !proxy) return sender;

    {
        std::lock_guard guard(shared->userLock);
        shared->user = sender.get();
    }
    std::weak_ptr<Shared> weak = shared;
    conn->setDiedHandler([weak](ipc::Connection& dead) {
        if (auto s = weak.lock()) {
            foundation::systemLog("port message sender " + s->name + ": the connection to the server died: " +
                                  dead.closeReason());
            s->finishAndInvalidate();
        }
    });
    auto dispatch = std::make_shared<Dispatch>();
    dispatch->shared = shared;
    dispatch->proxy = proxy;
    sender->_conn.store(conn);
    sender->rootProxy.store(proxy);
    sender->_dispatch.store(dispatch);
    std::thread thread([dispatch]() mutable {
        dispatch->drain();
        // Lets go of its hold on the connection here, on its own thread.
        dispatch.reset();
    });
    {
        std::lock_guard guard(shared->queueLock);
        shared->drainThread = thread.get_id();
    }
    thread.detach();
    return sender;
}

LumivoSluiceDOPortMessageSender::~LumivoSluiceDOPortMessageSender() { finishPort(); }

void LumivoSluiceDOPortMessageSender::finishPort() {
    {
        std::lock_guard guard(mShared->userLock);
        if (mShared->user == this) mShared->user = nullptr;
    }
    std::shared_ptr<Dispatch> dispatch = _dispatch.exchange(nullptr);
    std::shared_ptr<ipc::Connection> conn = _conn.exchange(nullptr);
    std::shared_ptr<ipc::Proxy> proxy = rootProxy.exchange(nullptr);
    if (dispatch) dispatch->cancel();
}

bool LumivoSluiceDOPortMessageSender::isValid() const {
    std::shared_ptr<ipc::Connection> conn = _conn.load();
    return conn && conn->isValid();
}

void LumivoSluiceDOPortMessageSender::setProxyBackUUID(const std::string& identity) {
    std::shared_ptr<ipc::Proxy> proxy = rootProxy.load();
    if (!proxy) return;
    try {
        proxy->call(Receiver::kSetProxyBackSelector,
                    {ipc::RemoteValue(std::make_shared<WayBack>(mShared)), foundation::Value(identity)});
    } catch (const std::exception& error) {
        foundation::systemLog(foundation::format("EXCEPTION setProxyBack: %@", error.what()));
    }
}

void LumivoSluiceDOPortMessageSender::addCallBackHandler(CallBackHandler handler) {
    std::lock_guard guard(mShared->callbackLock);
    mShared->callback = std::move(handler);
}

void LumivoSluiceDOPortMessageSender::send(const foundation::Value& payload, std::uint32_t type) {
    foundation::Data data = Receiver::encodePayload(payload);
    if (!_dispatch.load()) return;
    std::lock_guard guard(mShared->queueLock);
    if (mShared->cancelled) return;
    mShared->queue.emplace_back(std::move(data), type);
    mShared->queueChanged.notify_all();
}

void LumivoSluiceDOPortMessageSender::flushQueue() {
    if (!_dispatch.load()) return;
    std::unique_lock lock(mShared->queueLock);
    if (mShared->drainThread == std::this_thread::get_id()) return;
    mShared->queueChanged.wait(lock, [&] {
        return mShared->cancelled || (mShared->queue.empty() && !mShared->busy);
    });
}

void LumivoSluiceDOPortMessageSender::sendMessage(const foundation::Value& data, std::int64_t msgID) {
    auto payload = Receiver::decodePayload(data);
    if (msgID < 0 || msgID > 0xffffffff || !payload) {
        foundation::systemLog("port message sender " + name() + ": dropped a malformed message from the server" +
                              (payload ? ": type " + std::to_string(msgID) : ": " + payload.message()));
        return;
    }
    receiveMessageWithPayload(*payload, std::uint32_t(msgID));
}

void LumivoSluiceDOPortMessageSender::receiveMessageWithPayload(const foundation::Value& payload,
                                                                std::uint32_t type) {
    CallBackHandler handler;
    {
        std::lock_guard guard(mShared->callbackLock);
        handler = mShared->callback;
    }
    if (handler) handler(payload, type);
}
