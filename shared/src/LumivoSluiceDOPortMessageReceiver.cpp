// The port transport's server end: a vended object on a loopback port.
#include "shared/LumivoSluiceDOPortMessageReceiver.h"

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Plist.h"
#include "foundation/SystemLog.h"
#include "sharing/MessagePort.h"
#include "shared/LocalOnly.h"

namespace {

// The next port a receiver of this process tries.
std::atomic<unsigned> gNextPort{LumivoSluiceDOPortMessageReceiver::kFirstPort};

// Client messages 0 to 3 carry the client's identity as their payload.
constexpr std::int64_t kLastClientMessage = 3;

}  // namespace

// Bookkeeping shared by the receiver, the vended object and, weakly, the handlers on client
// connections. It can outlive the receiver, so calls reach the receiver through owner and must
// check it for null.
struct LumivoSluiceDOPortMessageReceiver::State : std::enable_shared_from_this<State> {
    // Who holds an identity: the connection that first named it, and the way
    // back it registered (none until it does).
    struct Holder {
        // Kept only for comparing addresses and never dereferenced. It still identifies the holder
        // in connectionDied when link may no longer lock.
        const ipc::Connection* connection = nullptr;
        std::weak_ptr<ipc::Connection> link;  // to tell whether it still lives
        std::shared_ptr<ipc::Proxy> proxy;
    };

    std::string name;
    GoneHandler gone;
    // Set while the service runs: the service stops (and its calls end)
    // before the receiver goes.
    std::atomic<LumivoSluiceDOPortMessageReceiver*> owner{nullptr};

    std::mutex lock;
    std::map<std::string, Holder> proxyBacks;       // guarded by lock
    std::set<const ipc::Connection*> watched;       // guarded by lock

    // Whether from may speak for identity; binds an identity nobody holds
    // to from. Caller holds lock.
    bool claimHavingLock(const std::string& identity, ipc::Connection& from, bool& watch) {
        // If connection A names "x", A is bound to it and may name it again. B naming "x" is
        // refused while A is valid; once A has closed, B takes the identity over.
        auto found = proxyBacks.find(identity);
        if (found != proxyBacks.end()) {
            // Compared through the live link: a new connection may be
            // made where a closed one was.
            auto holder = found->second.link.lock();
            if (holder.get() != &from) {
                // An expired link locks to null, which differs from &from and fails this test, so
                // the stale entry is replaced.
                if (holder && holder->isValid()) return false;
                // Erasing also discards the old way back, so messages for this identity stop going
                // to the closed connection. The gone handler is not told of such a takeover.
                proxyBacks.erase(found);  // its connection closed without a notice
                found = proxyBacks.end();
            }
        }
        if (found == proxyBacks.end())
            proxyBacks.emplace(identity, Holder{&from, from.weak_from_this(), nullptr});
        // The insertion succeeds only the first time a connection makes a good claim, so the
        // caller installs the died handler once per connection. A refused claim returns earlier
        // and leaves watch as the caller set it.
        watch = watched.insert(&from).second;
        return true;
    }

    // When a client's connection ends, the identities it held go and the
    // server hears which.
    void watch(ipc::Connection& connection) {
        // The handler is stored in the connection, so a strong reference here would keep this
        // state alive for as long as the connection.
        std::weak_ptr<State> self = weak_from_this();
        connection.setDiedHandler([self](ipc::Connection& dead) {
            if (auto state = self.lock()) state->connectionDied(dead);
        });
    }

    void connectionDied(ipc::Connection& connection) {
        std::vector<std::string> goneIds;
        {
            std::lock_guard guard(lock);
            // The address must leave the set, or a later connection allocated at the same place
            // would count as watched and never get its died handler.
            watched.erase(&connection);
            for (auto it = proxyBacks.begin(); it != proxyBacks.end();) {
                // One connection may hold several identities, so the search goes on through the
                // whole map after a match.
                if (it->second.connection == &connection) {
                    goneIds.push_back(it->first);
                    it = proxyBacks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The identities are reported after the lock is released, so the handler may call send,
        // which takes the same lock.
        if (gone)
            for (const auto& identity : goneIds) gone(identity);
    }
};

namespace {

// The object vended on the port; its calls go to the receiver.
class VendedReceiver final : public ipc::RemoteObject {
public:
    explicit VendedReceiver(std::shared_ptr<LumivoSluiceDOPortMessageReceiver::State> state)
        : mState(std::move(state)) {}
    const ipc::Protocol& remoteProtocol() const override {
        return LumivoSluiceDOPortMessageReceiver::messageProt();
    }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        // Null once the receiver has been invalidated or has failed to start; the call is then
        // dropped without a log entry.
        LumivoSluiceDOPortMessageReceiver* owner = mState->owner;
        if (!owner) return {};
        if (call.selector == LumivoSluiceDOPortMessageReceiver::kMessageReceivedSelector) {
            const auto type = call.args[1].value().getInteger();
            if (!type) {
                foundation::systemLog("port message receiver " + owner->name() +
                                      ": dropped a malformed message: its type is no number");
                return {};
            }
            owner->messageReceived(call.args[0].value(), *type, call.connection);
        } else {
            // The protocol declares just two selectors, so whatever is not a message is the
            // registration of a way back.
            owner->setProxyBack(call.args[0].proxy(), call.args[1].value(), call.connection);
        }
        return {};
    }

private:
    std::shared_ptr<LumivoSluiceDOPortMessageReceiver::State> mState;
};

}  // namespace

const ipc::Protocol& LumivoSluiceDOPortMessageReceiver::messageProt() {
    static const ipc::Protocol protocol("messageProt", {
                                                           {kMessageReceivedSelector, 2, ipc::CallKind::Void},
                                                           {kSetProxyBackSelector, 2, ipc::CallKind::Void},
                                                       });
    return protocol;
}

const ipc::Protocol& LumivoSluiceDOPortMessageReceiver::messageProtBack() {
    static const ipc::Protocol protocol("messageProtBack", {{kSendMessageSelector, 2, ipc::CallKind::Void}});
    return protocol;
}

// A null value and a value that cannot be encoded both become empty data, which decodePayload
// turns into null. A failed encoding therefore reaches the other side as a message without a
// payload.
foundation::Data LumivoSluiceDOPortMessageReceiver::encodePayload(const foundation::Value& payload) {
    if (payload.isNull()) return {};
    auto encoded = foundation::plist::encode(payload, foundation::plist::Format::Binary);
    return encoded ? std::move(encoded.value()) : foundation::Data{};
}

// Null and empty data both mean "no payload" and succeed with a null value. An error is kept for a
// value that is not data or bytes that do not decode.
foundation::Result<foundation::Value> LumivoSluiceDOPortMessageReceiver::decodePayload(const foundation::Value& data) {
    if (data.isNull()) return foundation::Value();
    const foundation::Data* bytes = data.getData();
    if (!bytes) return foundation::Error{"the payload is not data"};
    if (bytes->empty()) return foundation::Value();
    return foundation::plist::decode(std::span<const std::uint8_t>(*bytes));
}

LumivoSluiceDOPortMessageReceiver::LumivoSluiceDOPortMessageReceiver(std::string name, Handler handler)
    : LumivoSluiceMessageReceiver(std::move(name), std::move(handler)), mState(std::make_shared<State>()) {}

// Null is returned for another protocol, an empty handler, or when no port could be served within
// kPortAttempts. On success connectionPort tells which port was taken.
std::unique_ptr<LumivoSluiceDOPortMessageReceiver> LumivoSluiceDOPortMessageReceiver::initForName(
    const std::string& name, const std::string& protocol, Handler handler, GoneHandler gone) {
    if (protocol != kSluiceMessagingProtocolPortMessage || !handler) return nullptr;
    std::unique_ptr<LumivoSluiceDOPortMessageReceiver> receiver(
        new LumivoSluiceDOPortMessageReceiver(name, std::move(handler)));
    State& state = *receiver->mState;
    state.name = name;
    state.gone = std::move(gone);
    // Set before the port opens, since a client can call as soon as serving starts and would find
    // no owner.
    state.owner = receiver.get();

    auto vended = std::make_shared<VendedReceiver>(receiver->mState);
    std::unique_ptr<ipc::Server> conn;
    for (int attempt = 0; attempt < kPortAttempts && !conn; ++attempt) {
        // The counter moves on only after a failure. If a first receiver took port P, a second one
        // tries P, finds it in use, and goes on to P+1, which costs it one attempt.
        const std::uint16_t port = std::uint16_t(gNextPort.load());
        conn = LocalOnly::serviceConnectionWithPort(port, vended);
        if (conn)
            receiver->connectionPort = port;
        else
            gNextPort.fetch_add(1);
    }
    if (!conn) {
        foundation::systemLog("SluiceDOPortMessageReceiver null con");
        // The receiver is destroyed on return, so the pointer to it is cleared first.
        state.owner = nullptr;
        return nullptr;
    }
    conn->setReplyTimeout(kTimeout);
    conn->setRequestTimeout(kTimeout);
    receiver->_conn = std::move(conn);
    return receiver;
}

LumivoSluiceDOPortMessageReceiver::~LumivoSluiceDOPortMessageReceiver() { invalidate(); }

void LumivoSluiceDOPortMessageReceiver::invalidate() {
    std::unique_ptr<ipc::Server> conn;
    {
        // The server is moved out under the lock but destroyed after it is released. Stopping
        // waits for a running call, and that call may itself ask isValid, which needs this lock.
        std::lock_guard guard(mConnLock);
        conn = std::move(_conn);
    }
    // Stopping the service waits for a call under way; no calls after it.
    conn.reset();
    // Cleared only after the service has stopped, so a call under way keeps a valid owner to its
    // end.
    mState->owner = nullptr;
    std::lock_guard guard(mState->lock);
    // Identities still registered at this point are forgotten without calling the gone handler.
    mState->proxyBacks.clear();
    mState->watched.clear();
    LumivoSluiceMessageReceiver::invalidate();
}

bool LumivoSluiceDOPortMessageReceiver::isValid() const {
    std::lock_guard guard(mConnLock);
    return _conn != nullptr;
}

// Messages are decoded and range-checked, then checked for a claim on an identity, and only then
// delivered. A message that fails any step is logged and does not reach the handler.
void LumivoSluiceDOPortMessageReceiver::messageReceived(const foundation::Value& data, std::int64_t msgID,
                                                        ipc::Connection& from) {
    auto payload = decodePayload(data);
    // The type is narrowed to 32 bits further down. Without this check 4294967296 would become 0
    // and pass for a client message, and -1 would become 4294967295.
    if (msgID < 0 || msgID > 0xffffffff || !payload) {
        foundation::systemLog("port message receiver " + name() + ": dropped a malformed message" +
                              (payload ? ": type " + std::to_string(msgID) : ": " + payload.message()));
        return;
    }
    const std::string* identity = payload->getString();
    // Only a low-numbered message whose payload is a valid port name makes a claim. Other
    // messages, including a type 2 with a dictionary as payload, are delivered with no identity
    // check.
    if (msgID <= kLastClientMessage && identity && sharing::isValidPortName(*identity)) {
        bool watch = false;
        bool mine;
        {
            std::lock_guard guard(mState->lock);
            mine = mState->claimHavingLock(*identity, from, watch);
        }
        if (!mine) {
            foundation::systemLog("port message receiver " + name() + ": refused message " + std::to_string(msgID) +
                                  " for client " + *identity + " from " + from.peerName() +
                                  ": another connection holds that identity");
            return;
        }
        // Done outside the lock, because the handler installed here leads to connectionDied, which
        // takes it.
        if (watch) mState->watch(from);
    }
    receiveMessageWithPayload(*payload, std::uint32_t(msgID));
}

// Registers where send finds the client. It makes the same claim as a client message, so a client
// may register its way back before or after its first message, but not under an identity another
// live connection holds.
void LumivoSluiceDOPortMessageReceiver::setProxyBack(const std::shared_ptr<ipc::Proxy>& proxy,
                                                     const foundation::Value& fromUUID, ipc::Connection& from) {
    const std::string* identity = fromUUID.getString();
    if (!identity || !sharing::isValidPortName(*identity) || !proxy) {
        foundation::systemLog("port message receiver " + name() + ": ignored a way back without a valid identity");
        return;
    }
    bool watch = false;
    bool mine;
    {
        std::lock_guard guard(mState->lock);
        // A successful claim leaves an entry for the identity in the map, so the indexing that
        // follows updates that entry and does not create one without a connection.
        mine = mState->claimHavingLock(*identity, from, watch);
        // A later way back of the same connection replaces the earlier one.
        if (mine) mState->proxyBacks[*identity].proxy = proxy;
    }
    if (!mine) {
        foundation::systemLog("port message receiver " + name() + ": refused the way back of client " + *identity +
                              " from " + from.peerName() + ": another connection holds that identity");
        return;
    }
    if (watch) mState->watch(from);
}

// A client that is unknown, or that has not registered a way back yet, gets nothing: the message
// is dropped without a log entry or an error to the caller.
void LumivoSluiceDOPortMessageReceiver::send(const foundation::Value& payload, std::uint32_t type,
                                             const std::string& toClient) {
    std::shared_ptr<ipc::Proxy> proxy;
    {
        std::lock_guard guard(mState->lock);
        auto found = mState->proxyBacks.find(toClient);
        if (found == mState->proxyBacks.end()) return;
        // The proxy is copied so that the remote call runs without the lock. That call can block,
        // and claims and connectionDied need the lock meanwhile; the copy keeps the proxy alive
        // even if its entry is erased.
        proxy = found->second.proxy;
    }
    if (!proxy) return;
    try {
        proxy->call(kSendMessageSelector,
                    {foundation::Value(encodePayload(payload)), foundation::Value(std::int64_t(type))});
    } catch (const ipc::RemoteError& error) {
        // Gone or not answering: it is forgotten when its connection ends.
        foundation::systemLog("port message receiver " + name() + ": cannot reach client " + toClient + ": " +
                              error.what());
    }
}
