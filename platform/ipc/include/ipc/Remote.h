// Remote objects between processes of one user.
//
// A Server exports a root object under a name (a Unix stream socket in the
// runtime folder) or on a listening loopback TCP socket. A client connects
// by name or by port and gets a Proxy of the root object. A call carries the
// selector text ("moveTo:x:y:") and its arguments:
// foundation::Value items or objects. An object passed as an argument or
// result reaches the other side as a Proxy that calls back over the same
// connection. Only selectors that the target's Protocol declares are run.
// Every peer must run under our own uid; others are refused and logged.
//
// Threads. Each endpoint (a Server with all the connections it accepted, or
// one client Connection) has two threads of its own:
//  - the serving thread runs a foundation::RunLoop. Every incoming call of
//    the endpoint is dispatched there, one at a time, in arrival order, and
//    connection-died notices are delivered there. Exported objects may put
//    their timers on it (RunLoop::current() inside a call).
//  - the I/O thread reads the sockets and hands replies to the threads that
//    wait for them and requests to the serving thread. It runs no user code.
// A waiting call made on a serving thread goes on dispatching that thread's
// incoming calls until its own reply comes, so calls may nest in both
// directions (A calls B, B calls back into A, A calls B again...). A waiting
// call made on any other thread just blocks that thread. While a nested call
// waits, the serving loop's timers wait too.
//
// Errors. Calls throw RemoteError. A time-out leaves the connection usable
// (a reply that comes late is dropped); a dead peer, a malformed message or
// a send cut off half-way closes it: every pending and later call then
// throws RemoteError::Kind::Disconnected. Setting up (serving, connecting)
// returns a foundation::Result with the reason instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"
#include "foundation/Value.h"

namespace ipc {

class Connection;
class Proxy;
class RemoteObject;

namespace detail {
struct Access;
}  // namespace detail

// Posted on foundation::NotificationCenter::defaultCenter(), on the
// connection's serving thread, when a connection's peer went away or the
// link broke (not after invalidate()). Object: the Connection*. User info:
// {"Reason": text}.
inline constexpr const char* kConnectionDidDieNotification = "ConnectionDidDieNotification";

// Stands for "no time-out".
inline constexpr foundation::Duration kNoTimeout = foundation::Duration::max();

class RemoteError : public std::runtime_error {
public:
    enum class Kind {
        Timeout,          // request not sent or reply not received in time
        Disconnected,     // the connection is closed (peer gone, link broken, invalidated)
        TooLarge,         // the message would exceed the frame limit
        UnknownSelector,  // the target does not declare the selector
        BadArguments,     // wrong argument count or call mode, or an object that cannot be passed
        NoSuchObject,     // the target object is not exported (or the peer exports no root)
        Raised,           // the remote object raised an error; what() carries its text
    };
    RemoteError(Kind kind, const std::string& message) : std::runtime_error(message), mKind(kind) {}
    Kind kind() const { return mKind; }

private:
    Kind mKind;
};

// How a selector is called: it answers a value, it answers once done with no
// value, or the caller does not wait at all.
enum class CallKind { Returns, Void, OneWay };

struct Method {
    std::string selector;  // "a:b:c:" as sent on the wire
    std::size_t argCount = 0;
    CallKind kind = CallKind::Returns;
};

// The selectors an exported object answers. Immutable once made.
// Thread rules: any thread.
class Protocol {
public:
    Protocol(std::string name, std::vector<Method> methods);
    const std::string& name() const { return mName; }
    const std::vector<Method>& methods() const { return mMethods; }
    // The declaration of selector, or null.
    const Method* find(std::string_view selector) const;

private:
    std::string mName;
    std::vector<Method> mMethods;
};

// One argument or result: a plain value, an object of ours (passed out by
// reference) or a proxy of an object of the peer's.
// Thread rules: a value type; const access from any thread.
class RemoteValue {
public:
    RemoteValue() = default;
    template <class T>
        requires std::is_constructible_v<foundation::Value, T&&> &&
                 (!std::is_pointer_v<std::decay_t<T>> || std::is_convertible_v<std::decay_t<T>, const char*>)
    RemoteValue(T&& value) : mValue(std::forward<T>(value)) {}
    template <class T>
        requires std::is_convertible_v<T*, RemoteObject*>
    RemoteValue(std::shared_ptr<T> object) : mObject(std::move(object)) {}
    RemoteValue(std::shared_ptr<Proxy> proxy) : mProxy(std::move(proxy)) {}

    bool isObject() const { return mObject || mProxy; }
    // The plain value; null for objects.
    const foundation::Value& value() const { return mValue; }
    // An object of the peer's, or null.
    const std::shared_ptr<Proxy>& proxy() const { return mProxy; }
    // An object of ours (also one of ours that the peer passed back), or null.
    const std::shared_ptr<RemoteObject>& object() const { return mObject; }

private:
    foundation::Value mValue;
    std::shared_ptr<RemoteObject> mObject;
    std::shared_ptr<Proxy> mProxy;
};

// One incoming call, as an exported object sees it.
struct Invocation {
    std::string_view selector;
    const std::vector<RemoteValue>& args;  // as many as the declaration says
    Connection& connection;                // the connection that carries the call
};

// Base of every object that can be exported or passed by reference. A
// connection keeps each object it has passed out alive until it closes.
// Thread rules: invoke runs on the serving thread of the connection that
// carries the call (so one object exported on two endpoints is called from
// two threads: it must lock what both reach).
class RemoteObject {
public:
    virtual ~RemoteObject() = default;
    virtual const Protocol& remoteProtocol() const = 0;
    // Answers a declared selector. Whatever it throws reaches the caller as
    // RemoteError (Kind::Raised unless it threw a RemoteError) with the text.
    // For CallKind::Void and OneWay the result is ignored.
    virtual RemoteValue invoke(const Invocation& call) = 0;
};

// A reference to an object of the peer's. Keeps its connection alive.
// Thread rules: any thread.
class Proxy {
public:
    // Calls and waits for the answer (null for Void selectors). Throws
    // RemoteError; see the file comment for which errors close the link.
    RemoteValue call(std::string_view selector, std::vector<RemoteValue> args = {}) const;
    // Sends and returns once the request is written; nothing comes back, and
    // failures on the far side are only logged there.
    void callOneWay(std::string_view selector, std::vector<RemoteValue> args = {}) const;

    const std::shared_ptr<Connection>& connection() const { return mConnection; }
    std::uint64_t objectId() const { return mId; }

private:
    friend struct detail::Access;
    Proxy(std::shared_ptr<Connection> connection, std::uint64_t id)
        : mConnection(std::move(connection)), mId(id) {}
    std::shared_ptr<Connection> mConnection;
    std::uint64_t mId;
};

// One link to one peer process. Client connections are made by the static
// functions below and own their endpoint's two threads; connections that a
// Server accepted belong to that Server's endpoint. Connecting checks that
// the server runs under our uid, as the server checks its clients.
// Thread rules: any thread, except that the last reference to a client
// connection must not be dropped while its serving thread waits for the
// dropping thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Connects to the server exported under name in the runtime folder.
    static foundation::Result<std::shared_ptr<Connection>> connectToName(std::string_view name);
    // Connects to 127.0.0.1:port.
    static foundation::Result<std::shared_ptr<Connection>> connectToLoopbackPort(std::uint16_t port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The peer's root object (calls raise NoSuchObject when it has none).
    std::shared_ptr<Proxy> rootProxy();

    // Time allowed to send one request (including the wait for other
    // senders), and to receive its reply once sent. Default: kNoTimeout.
    void setRequestTimeout(foundation::Duration timeout);
    void setReplyTimeout(foundation::Duration timeout);
    foundation::Duration requestTimeout() const;
    foundation::Duration replyTimeout() const;

    bool isValid() const;
    // Closes the link: pending and later calls raise Disconnected, objects
    // passed out are let go. No died notice follows.
    void invalidate();
    // Why the link closed; empty while it is open.
    std::string closeReason() const;

    // Called once on the serving thread when the peer goes away or the link
    // breaks, before kConnectionDidDieNotification is posted.
    void setDiedHandler(std::function<void(Connection&)> handler);

    // The serving thread's loop. Valid while the endpoint serves: for a
    // client connection as long as it lives, for an accepted one as long as
    // its Server lives.
    foundation::RunLoop& runLoop() const;
    // Names the peer in log lines: the endpoint name or "127.0.0.1:5000".
    const std::string& peerName() const;

    struct Private;  // internal
    explicit Connection(std::unique_ptr<Private> d);

private:
    friend struct detail::Access;
    std::unique_ptr<Private> d;
};

// Exports one root object to every peer that connects, on a serving thread
// of its own. Destroying it stops serving: the listening socket and every
// accepted connection close (no died notices), and a name's socket file is
// removed.
// Thread rules: any thread, but never destroy a Server from its own serving
// thread.
class Server {
public:
    // Serves root under name ([A-Za-z0-9._-], not "." or "..") as a Unix
    // stream socket in foundation::paths::runtimeDirectory(). A name already
    // served by a live process is refused; the socket file of a dead one is
    // replaced. timersClock drives the serving loop's timers.
    static foundation::Result<std::unique_ptr<Server>> serveName(
        std::string_view name, std::shared_ptr<RemoteObject> root,
        foundation::Clock& timersClock = foundation::Clock::system());
    // Serves root on a listening stream socket bound to a loopback address
    // (127.0.0.0/8 or ::1) or on a Unix socket. Anything else is refused.
    static foundation::Result<std::unique_ptr<Server>> serveSocket(
        foundation::UniqueFd listening, std::shared_ptr<RemoteObject> root,
        foundation::Clock& timersClock = foundation::Clock::system());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Apply to the connections accepted so far and to later ones.
    void setRequestTimeout(foundation::Duration timeout);
    void setReplyTimeout(foundation::Duration timeout);

    foundation::RunLoop& runLoop() const;
    // Where it listens: the socket path, or "127.0.0.1:<port>".
    const std::string& address() const { return mAddress; }
    // The TCP port, or 0 for a Unix socket.
    std::uint16_t port() const { return mPort; }

    struct Private;  // internal
    explicit Server(std::unique_ptr<Private> d);

private:
    std::string mAddress;
    std::uint16_t mPort = 0;
    std::unique_ptr<Private> d;
};

// Checks a name for use as an endpoint or other runtime-folder entry:
// [A-Za-z0-9._-], 1..64 characters, not "." or "..".
bool isValidEndpointName(std::string_view name);

}  // namespace ipc
