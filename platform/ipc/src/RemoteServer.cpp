// Server: exports a root object on a named Unix socket or a loopback
// listening socket; admits only peers of our own uid.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "RemoteEndpoint.h"
#include "foundation/ExitCleanup.h"
#include "foundation/SystemLog.h"
#include "ipc/Remote.h"

namespace ipc {

using detail::Access;
using foundation::Duration;
using foundation::Error;
using foundation::Result;
using foundation::UniqueFd;

namespace {

// What the accept hook on the I/O thread shares with the Server.
struct Admissions : std::enable_shared_from_this<Admissions> {
    std::string address;
    std::shared_ptr<RemoteObject> root;
    // The core holds the accept hook and the hook holds this object, so a strong pointer here
    // would close a cycle and keep the core alive past its Server.
    std::weak_ptr<detail::EndpointCore> core;
    std::atomic<Duration::rep> requestTimeout{kNoTimeout.count()};
    std::atomic<Duration::rep> replyTimeout{kNoTimeout.count()};

    std::mutex lock;  // guards the two below
    // Set by ~Server under the lock; an admit that is already running then drops its connection
    // instead of adding it to a list that nobody will empty again.
    bool closed = false;
    std::vector<std::shared_ptr<Connection>> connections;

    // Checks the peer's uid before anything is built or read, then lists the connection and hands
    // its socket to the endpoint last. An early return lets go of the descriptor, or of the
    // connection that holds it.
    void admit(UniqueFd fd) {
        const std::string peer = detail::describePeer(fd.get());
        const std::string peerName = "peer " + peer + " of " + address;
        if (auto us = detail::checkPeerIsUs(fd.get(), peerName); !us) {
            foundation::systemLog("ipc: refused a connection to " + address + ": " + us.message());
            return;
        }
        auto endpoint = core.lock();
        if (!endpoint) return;
        auto socket = std::make_shared<detail::SocketHandle>(std::move(fd));
        auto conn = detail::makeConnection(endpoint, socket, peerName, root);
        // Time-outs and the closed hook are set before addSocket below, because the I/O thread
        // reads no request from this socket until then.
        conn->setRequestTimeout(Duration(requestTimeout.load()));
        conn->setReplyTimeout(Duration(replyTimeout.load()));
        // The connection sits in this object's list, so a strong pointer in its hook would be a
        // cycle.
        Access::of(*conn).closedHook = [weak = weak_from_this()](Connection& c) {
            if (auto self = weak.lock()) self->forget(c);
        };
        {
            std::lock_guard lk(lock);
            if (closed) return;
            connections.push_back(conn);
        }
        endpoint->addSocket(socket, conn);
    }

    // Matches by address and does nothing when the connection is not listed, as after ~Server has
    // swapped the list out.
    void forget(Connection& c) {
        // Locals are destroyed in reverse order, so this must stay declared before the guard; the
        // other way round, the connection's destructor could run with the lock held.
        std::shared_ptr<Connection> last;  // let go outside the lock
        std::lock_guard lk(lock);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->get() == &c) {
                last = std::move(*it);
                connections.erase(it);
                break;
            }
        }
    }
};

}  // namespace

struct Server::Private {
    std::unique_ptr<detail::Endpoint> endpoint;
    std::shared_ptr<Admissions> admissions;
    std::optional<detail::NamedListener> named;  // the lock and path of a named server
    // Removes a named server's socket file when the process ends without
    // destroying the server.
    std::unique_ptr<foundation::ExitCleanup> exitCleanup;
};

namespace {

// Fills in everything the accept hook reads before it calls setListener, because from then on the
// I/O thread may call admit at any moment. A null root is refused before a thread is started.
// named is empty for a socket that the caller handed in.
Result<std::unique_ptr<Server>> start(UniqueFd listening, std::shared_ptr<RemoteObject> root, foundation::Clock& clock,
                                      std::string address, std::optional<detail::NamedListener> named) {
    if (!root) return Error{"cannot serve " + address + ": no root object"};
    auto p = std::make_unique<Server::Private>();
    p->endpoint = std::make_unique<detail::Endpoint>("server " + address, clock);
    p->admissions = std::make_shared<Admissions>();
    p->admissions->address = address;
    p->admissions->root = std::move(root);
    p->admissions->core = p->endpoint->core();
    p->named = std::move(named);
    if (p->named) {
        // Path and inode are captured by value, so the clean-up does not depend on the Server
        // still being there.
        p->exitCleanup = foundation::addExitCleanup(
            [path = p->named->path, inode = p->named->inode] { detail::removeNamedSocket(path, inode); });
    }
    p->endpoint->core()->setListener(std::move(listening),
                                     [a = p->admissions](UniqueFd fd) { a->admit(std::move(fd)); });
    return std::make_unique<Server>(std::move(p));
}

}  // namespace

Server::Server(std::unique_ptr<Private> p) : d(std::move(p)) {
    mAddress = d->admissions->address;
}

// The listening socket goes to the core, while the rest of the NamedListener (lock, path, inode)
// stays with the Server, so the name remains locked as long as the Server lives.
Result<std::unique_ptr<Server>> Server::serveName(std::string_view name, std::shared_ptr<RemoteObject> root,
                                                  foundation::Clock& timersClock) {
    auto listener = detail::listenOnName(name);
    if (!listener) return listener.error();
    UniqueFd socket = std::move(listener->socket);
    std::string address = listener->path;
    return start(std::move(socket), std::move(root), timersClock, std::move(address), std::move(*listener));
}

// The descriptor comes from the caller, so its state, type and address are checked before an
// endpoint is started: it must be a listening stream socket, either Unix or bound to a loopback
// address.
Result<std::unique_ptr<Server>> Server::serveSocket(UniqueFd listening, std::shared_ptr<RemoteObject> root,
                                                    foundation::Clock& timersClock) {
    if (!listening) return Error{"cannot serve: no listening socket"};
    const int fd = listening.get();
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value != 1)
        return Error{"cannot serve on fd " + std::to_string(fd) + ": it is not a listening socket"};
    // getsockopt writes the result's size back into len, so it is set again before each use.
    len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM)
        return Error{"cannot serve on fd " + std::to_string(fd) + ": it is not a stream socket"};
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
        return Error{"cannot serve on fd " + std::to_string(fd) + ": " + std::strerror(errno)};
    const std::string address = detail::describeAddress(local, ll);
    // Stays 0 for a Unix socket, which has no port.
    std::uint16_t port = 0;
    if (local.ss_family == AF_INET || local.ss_family == AF_INET6) {
        if (!detail::isLoopbackAddress(local))
            return Error{"refusing to serve on " + address + ": not a loopback address"};
        port = local.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                          : ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    } else if (local.ss_family != AF_UNIX) {
        return Error{"refusing to serve on " + address + ": neither a Unix nor a TCP socket"};
    }
    // A socket handed in may be blocking, and an accept on it with no peer waiting would then hold
    // up the I/O thread.
    if (auto prepared = detail::prepareSocket(fd); !prepared)
        return Error{"cannot serve on " + address + ": " + prepared.message()};
    auto server = start(std::move(listening), std::move(root), timersClock, address, std::nullopt);
    if (server) (*server)->mPort = port;
    return server;
}

// Goes from the outside in: no new connections are listed, the listener and its file go, the open
// connections are invalidated, and the threads end last.
Server::~Server() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lk(d->admissions->lock);
        d->admissions->closed = true;
        // Taken out under the lock but invalidated after it is released, because the closed hook
        // leads to forget, which takes the same lock.
        connections.swap(d->admissions->connections);
    }
    d->endpoint->core()->closeListener();
    d->exitCleanup.reset();
    // The name's lock is still held here through d->named, so another server cannot get past its
    // own lock step and bind the path while the file is being removed.
    if (d->named) detail::removeNamedSocket(*d->named);
    for (auto& c : connections) c->invalidate();
    // The local vector keeps the connections alive until the endpoint has stopped its threads.
    d->endpoint.reset();
    connections.clear();
}

void Server::setRequestTimeout(Duration timeout) {
    d->admissions->requestTimeout = timeout.count();
    // Held for the whole walk, since admit and forget change the list from other threads.
    std::lock_guard lk(d->admissions->lock);
    for (auto& c : d->admissions->connections) c->setRequestTimeout(timeout);
}

void Server::setReplyTimeout(Duration timeout) {
    d->admissions->replyTimeout = timeout.count();
    std::lock_guard lk(d->admissions->lock);
    for (auto& c : d->admissions->connections) c->setReplyTimeout(timeout);
}

// The loop lives on the serving thread's stack, so the reference must not be used once the Server
// is destroyed.
foundation::RunLoop& Server::runLoop() const { return d->endpoint->core()->loop(); }

}  // namespace ipc
