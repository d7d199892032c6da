// The port transport: a remote object on a loopback TCP port.
#include "sharing/PortMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/SystemLog.h"
#include "foundation/UniqueFd.h"
#include "sharing/MessagePort.h"

namespace sharing {
namespace {

// The next port a receiver of this process tries.
std::atomic<unsigned> gNextPort{kFirstPortMessagePort};

// A listening socket on 127.0.0.1:port, or an invalid fd with errno set.
foundation::UniqueFd listenOnLoopback(std::uint16_t port) {
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // Lets a restarted process bind a port that still has connections in TIME_WAIT. A port with a
    // live listener is still refused, which makes create move on to the next one.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 128) != 0) {
        int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

}  // namespace

// What a client may call on the receiver. The 2 matches the args[0] and args[1] that Root::invoke
// reads.
const ipc::Protocol& portMessageReceiverProtocol() {
    static const ipc::Protocol protocol("messageProt", {
                                                           {kMessageReceivedSelector, 2, ipc::CallKind::Void},
                                                           {kSetProxyBackSelector, 2, ipc::CallKind::Void},
                                                       });
    return protocol;
}

// The opposite direction: the receiver calls this on the proxy that a client handed over as its
// way back.
const ipc::Protocol& portMessageClientProtocol() {
    static const ipc::Protocol protocol("messageProtBack", {{kSendMessageSelector, 2, ipc::CallKind::Void}});
    return protocol;
}

// A null payload travels as empty data, which decodePortPayload turns back into null.
foundation::Data encodePortPayload(const foundation::Value& payload) {
    if (payload.isNull()) return {};
    auto encoded = foundation::plist::encode(payload, foundation::plist::Format::Binary);
    return encoded ? std::move(encoded.value()) : foundation::Data{};
}

foundation::Result<foundation::Value> decodePortPayload(const foundation::Value& data) {
    if (data.isNull()) return foundation::Value();
    const foundation::Data* bytes = data.getData();
    if (!bytes) return foundation::Error{"the payload is not data"};
    if (bytes->empty()) return foundation::Value();
    return foundation::plist::decode(std::span<const std::uint8_t>(*bytes));
}

// The exported object. Lives as long as a connection holds it (the server
// keeps it while it serves), so it carries its own lock and handlers.
struct PortMessageReceiver::Root final : ipc::RemoteObject, std::enable_shared_from_this<Root> {
    std::string name;
    Handler handler;
    GoneHandler gone;
    std::mutex lock;
    // Keyed by client identity. A second registration under the same identity replaces the first
    // proxy.
    std::map<std::string, std::shared_ptr<ipc::Proxy>> proxyBacks;  // guarded by lock
    // Used as a set: presence means the connection already has its died handler. The pointers are
    // compared, not followed.
    std::map<const ipc::Connection*, bool> watched;                  // guarded by lock

    const ipc::Protocol& remoteProtocol() const override { return portMessageReceiverProtocol(); }

    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        if (call.selector == kMessageReceivedSelector) {
            auto type = call.args[1].value().getInteger();
            auto payload = decodePortPayload(call.args[0].value());
            // The type arrives as a wider signed integer and must fit 32 unsigned bits: 4294967295
            // passes, while -1 and 4294967296 are dropped instead of wrapping to another type.
            if (!type || *type < 0 || *type > 0xffffffff || !payload) {
                foundation::systemLog("port message receiver " + name + ": dropped a malformed message" +
                                      (payload ? std::string() : ": " + payload.message()));
                return {};
            }
            // Runs without the lock, so the handler can call sendToClient from here.
            handler(*payload, std::uint32_t(*type));
            return {};
        }
        // setProxyBack:fromUUID:
        const std::string* identity = call.args[1].value().getString();
        const std::shared_ptr<ipc::Proxy>& proxy = call.args[0].proxy();
        if (!identity || !isValidPortName(*identity) || !proxy) {
            foundation::systemLog("port message receiver " + name + ": ignored a way back without a valid identity");
            return {};
        }
        bool watch = false;
        {
            std::lock_guard guard(lock);
            proxyBacks[*identity] = proxy;
            // True for a connection's first registration. A client that registers two identities
            // over one connection gets one died handler, and connectionDied later removes both.
            watch = watched.emplace(&call.connection, true).second;
        }
        if (watch) {
            // When the client's connection ends, its ways back go and the
            // server forgets those clients.
            std::weak_ptr<Root> self = weak_from_this();
            // The weak pointer keeps the connection from holding Root alive. If Root is gone by
            // the time the connection ends, the handler does nothing.
            call.connection.setDiedHandler([self](ipc::Connection& connection) {
                if (auto root = self.lock()) root->connectionDied(connection);
            });
        }
        return {};
    }

    // Removes the proxies that go through this connection. An identity that has since registered
    // over another connection points there, so it is kept and not reported gone.
    void connectionDied(ipc::Connection& connection) {
        std::vector<std::string> goneIds;
        {
            std::lock_guard guard(lock);
            // A later connection may get the same address, and a leftover entry would keep it from
            // being watched.
            watched.erase(&connection);
            for (auto it = proxyBacks.begin(); it != proxyBacks.end();) {
                if (it->second->connection().get() == &connection) {
                    goneIds.push_back(it->first);
                    it = proxyBacks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Outside the lock, since gone may call sendToClient, which takes the same non-recursive
        // mutex.
        for (const auto& id : goneIds) gone(id);
    }
};

PortMessageReceiver::PortMessageReceiver(std::string name, std::uint16_t port, std::shared_ptr<Root> root,
                                         std::unique_ptr<ipc::Server> server)
    : mName(std::move(name)), mPort(port), mRoot(std::move(root)), mServer(std::move(server)) {}

// The server goes first, then the proxies. Root may live on while a connection holds it, so its
// proxies are cleared explicitly; this clearing does not call gone.
PortMessageReceiver::~PortMessageReceiver() {
    mServer.reset();
    std::lock_guard guard(mRoot->lock);
    mRoot->proxyBacks.clear();
}

foundation::Result<std::unique_ptr<PortMessageReceiver>> PortMessageReceiver::create(std::string name, Handler handler,
                                                                                    GoneHandler gone) {
    auto root = std::make_shared<Root>();
    root->name = name;
    root->handler = std::move(handler);
    root->gone = std::move(gone);

    for (int attempt = 0; attempt < kPortMessageAttempts; ++attempt) {
        // The counter moves on failure alone. If one receiver takes port P, the next fails on P,
        // spends one attempt and tries P + 1, unless another thread moved the counter meanwhile.
        const std::uint16_t port = std::uint16_t(gNextPort.load());
        foundation::UniqueFd fd = listenOnLoopback(port);
        if (!fd) {
            gNextPort.fetch_add(1);
            continue;
        }
        // root is not moved here, because a further attempt would need it again; the descriptor is
        // made anew for each attempt.
        auto server = ipc::Server::serveSocket(std::move(fd), root);
        if (!server) {
            foundation::systemLog("port message receiver " + name + ": " + server.message());
            gNextPort.fetch_add(1);
            continue;
        }
        (*server)->setRequestTimeout(kPortMessageTimeout);
        (*server)->setReplyTimeout(kPortMessageTimeout);
        return std::unique_ptr<PortMessageReceiver>(
            new PortMessageReceiver(std::move(name), port, std::move(root), std::move(server.value())));
    }
    return foundation::Error{"port message receiver " + name + ": no free loopback port in " +
                             std::to_string(kPortMessageAttempts) + " tries"};
}

// Returns false for an unknown or departed client and for a call that fails with RemoteError;
// other exceptions pass through to the caller.
bool PortMessageReceiver::sendToClient(const std::string& client, std::uint32_t type,
                                       const foundation::Value& payload) {
    std::shared_ptr<ipc::Proxy> proxy;
    {
        std::lock_guard guard(mRoot->lock);
        auto found = mRoot->proxyBacks.find(client);
        if (found == mRoot->proxyBacks.end()) return false;
        // The copy keeps the proxy alive after the lock is released, so a slow call does not hold
        // up invoke or connectionDied.
        proxy = found->second;
    }
    try {
        proxy->call(kSendMessageSelector, {foundation::Value(encodePortPayload(payload)),
                                                 foundation::Value(std::int64_t(type))});
        return true;
    } catch (const ipc::RemoteError& error) {
        foundation::systemLog("port message receiver " + mName + ": cannot reach client " + client + ": " +
                              error.what());
        return false;
    }
}

}  // namespace sharing
