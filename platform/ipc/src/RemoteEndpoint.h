// Internals of the remote-object layer: an endpoint's two threads, its
// inbox of incoming calls, and the state of one connection.
//
// Locks, in the order they may be taken:
//   Connection::Private::lock  (pending calls, export table, open state)
//   Waiter::lock               (one waiting thread; a serving thread's waiter
//                               also guards its endpoint's inbox and loop)
//   the RunLoop's own lock     (inside RunLoop::post)
// EndpointCore::mIoLock (the socket list) is never held together with any of
// them. SocketHandle's write lock is taken alone, never across a write that
// may wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RemoteSocket.h"
#include "ipc/Remote.h"
#include "ipc/Wire.h"

namespace ipc::detail {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Deadline::max() for kNoTimeout (or a time-out too long to add).
Deadline deadlineAfter(foundation::Duration timeout);

// Requests of one connection that may wait for the serving thread before
// its socket is read no further (back-pressure on a peer that floods us).
inline constexpr int kMaxQueuedCalls = 256;
// How deep a waiting call on a serving thread nests the dispatch of other
// incoming calls; deeper waits just wait.
inline constexpr int kMaxNestedDispatch = 64;
// Answers that the socket would not take at once are kept for their peer
// up to this many bytes; a peer past that is dropped, so one that pipelines
// calls and never reads its answers costs bounded memory.
inline constexpr std::size_t kMaxUnsentAnswerBytes = 4 * 1024 * 1024;
// Bound on connect() itself.
inline constexpr foundation::Duration kConnectTimeout = std::chrono::seconds(2);

// A connected socket, shared by its connection (writes) and the I/O thread
// (reads, and writes what waits in the queue), so the fd is closed only when
// both have let go.
//
// Bytes leave in whole frames, in order. A call may wait: it takes the write
// slot once nothing else is queued and writes its frame itself, within its
// deadline. An answer never waits: what the socket does not take at once is
// queued and the I/O thread sends it as the socket drains, so a peer that
// does not read its answers holds up nobody but itself.
// Thread rules: any thread; flush and wantsWrite on the I/O thread.
struct SocketHandle {
    explicit SocketHandle(foundation::UniqueFd f) : fd(std::move(f)) {}
    foundation::UniqueFd fd;

    enum class Handed {
        Sent,       // all of it is in the socket
        Queued,     // the rest waits for the I/O thread: wake it
        OverBound,  // more than the bound would wait; nothing was queued
        Failed,     // the socket is broken (error set)
    };
    // Sends what the socket takes now and queues the rest, unless more than
    // bound bytes would then wait. Never waits.
    Handed sendOrQueue(const foundation::Data& frame, std::size_t bound, int& error);
    // Whether queued bytes wait for the socket to take more.
    bool wantsWrite();
    // Sends what the socket takes of the queue. False on a broken socket
    // (error set).
    bool flush(int& error);

    // One frame at a time: a writer takes the socket once the writer before
    // it is done and the queue is empty, waiting at most until its deadline.
    bool beginWrite(Deadline deadline);
    // True when bytes were queued meanwhile: the I/O thread must be woken.
    bool endWrite();

    // The connection closed: the queue is dropped, waiting writers go on to
    // fail on the shut socket.
    void shutdown();

private:
    std::mutex writeLock;  // guards the fields below; held across non-blocking sends only
    std::condition_variable writeDone;
    bool writing = false;
    bool closed = false;
    foundation::Data queue;     // unsent bytes, whole frames from queueSent on
    std::size_t queueSent = 0;  // bytes at the front of queue already sent
};

// Where one thread waits for replies.
struct Waiter {
    std::mutex lock;
    std::condition_variable wake;
};

// A call that waits for its reply. Lives on the caller's stack; the
// connection's pending table points at it until it is answered, fails or
// gives up. Its fields are written under both the connection's lock and
// the waiter's lock.
struct PendingCall {
    Waiter* waiter = nullptr;
    bool done = false;
    wire::Item result;
    std::optional<RemoteError> error;
};

struct Incoming {
    std::shared_ptr<Connection> connection;
    wire::Request request;
};

struct IoEntry {
    std::shared_ptr<SocketHandle> socket;
    std::weak_ptr<Connection> connection;
    wire::FrameReader reader;
};

// What an endpoint's threads share. Held by the threads themselves and by
// every connection of the endpoint.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(std::string name, foundation::Clock& clock);
    ~EndpointCore();

    const std::string& name() const { return mName; }

    // --- serving thread
    void servingMain();
    void waitUntilServing();
    // The serving loop; throws std::logic_error once the endpoint stopped.
    foundation::RunLoop& loop();
    // Any thread. False (fn dropped) once the endpoint stopped.
    bool post(std::function<void()> fn);
    // The core whose serving thread this is, or null.
    static EndpointCore* current();
    // I/O thread: queues a request for the serving thread.
    void enqueue(std::shared_ptr<Connection> connection, wire::Request request);
    // Serving thread: waits until call is done, the deadline passes or the
    // endpoint stops, dispatching incoming calls of this endpoint meanwhile.
    void waitServing(PendingCall& call, Deadline deadline);
    Waiter& servingWaiter() { return mServing; }
    bool stopping();

    // --- I/O thread
    void ioMain();
    void addSocket(std::shared_ptr<SocketHandle> socket, std::weak_ptr<Connection> connection);
    void setListener(foundation::UniqueFd listener, std::function<void(foundation::UniqueFd)> onAccept);
    // Closes the listening socket now (the port or name is free afterwards).
    void closeListener();
    void wakeIo();

    // Both threads leave their loops; queued calls are dropped.
    void stop();

private:
    void dispatchOne();
    void runIncoming(Incoming& item);
    // False when the entry is finished (closed or broken).
    bool readFrom(IoEntry& entry, std::vector<std::uint8_t>& buffer);
    // Sends queued answers; false when the socket broke (the connection is
    // closed then).
    bool writeTo(IoEntry& entry);
    void acceptAll(int listener, Deadline& pausedUntil);

    const std::string mName;
    foundation::Clock& mClock;

    Waiter mServing;                     // its lock guards the three below
    std::deque<Incoming> mInbox;
    bool mStopping = false;
    foundation::RunLoop* mLoop = nullptr;  // lives on the serving thread's stack
    bool mLoopStarted = false;

    std::mutex mIoLock;  // guards the three below
    std::vector<std::shared_ptr<IoEntry>> mEntries;
    foundation::UniqueFd mListener;
    // A listener given up while the I/O thread may be polling it; closed by
    // that thread at its next turn, so it never polls or accepts on a
    // descriptor number that was closed (or reused) under it.
    foundation::UniqueFd mRetiredListener;
    std::function<void(foundation::UniqueFd)> mOnAccept;
    foundation::UniqueFd mWakeFd;  // eventfd
    std::atomic<bool> mIoStopping{false};
};

// Owns an endpoint's two threads: starts them, and on destruction stops
// them and joins them (detaches them when it runs on one of them).
class Endpoint {
public:
    Endpoint(std::string name, foundation::Clock& clock);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    const std::shared_ptr<EndpointCore>& core() const { return mCore; }

private:
    std::shared_ptr<EndpointCore> mCore;
    std::thread mServingThread;
    std::thread mIoThread;
};

}  // namespace ipc::detail

namespace ipc {

struct Connection::Private {
    Connection* self = nullptr;
    std::shared_ptr<detail::EndpointCore> core;
    std::unique_ptr<detail::Endpoint> ownEndpoint;  // client connections only
    std::shared_ptr<detail::SocketHandle> socket;
    std::string peerName;
    std::atomic<foundation::Duration::rep> requestTimeout{kNoTimeout.count()};
    std::atomic<foundation::Duration::rep> replyTimeout{kNoTimeout.count()};
    std::atomic<int> queued{0};  // requests handed to the serving thread, not yet done

    mutable std::mutex lock;  // guards the fields below
    bool open = true;
    std::string closeReason;
    std::uint64_t nextSerial = 1;
    std::map<std::uint64_t, detail::PendingCall*> pending;
    std::map<std::uint64_t, std::shared_ptr<RemoteObject>> exported;  // 0: the root
    std::map<const RemoteObject*, std::uint64_t> exportIds;
    std::uint64_t nextExportId = 1;
    std::function<void(Connection&)> diedHandler;
    std::function<void(Connection&)> closedHook;  // the Server forgets the connection

    bool isOpen() const {
        std::lock_guard lk(lock);
        return open;
    }
    // Caller's thread.
    RemoteValue send(std::uint64_t target, std::string_view selector, std::vector<RemoteValue>&& args, bool oneWay);
    // I/O thread. False when the message broke the link (it is closed then).
    bool receive(const std::shared_ptr<Connection>& keep, wire::Message&& message);
    // Serving thread.
    void dispatch(wire::Request&& request);
    void notifyDied();
    // Any thread; the first close wins. died: post the died notice.
    void close(const std::string& reason, bool died);

    // Writes one frame or throws RemoteError; a write cut off half-way
    // closes the connection.
    void writeFrame(const foundation::Data& frame, detail::Deadline deadline);
    // Serving thread: sends an answer without waiting; a peer with too many
    // unread answers, or a broken socket, closes the connection.
    void sendAnswer(const foundation::Data& frame);
    wire::Item toItem(const RemoteValue& value);
    RemoteValue fromItem(const wire::Item& item);
};

}  // namespace ipc

namespace ipc::detail {

struct Access {
    static Connection::Private& of(Connection& c) { return *c.d; }
    static std::shared_ptr<Proxy> makeProxy(std::shared_ptr<Connection> c, std::uint64_t id) {
        return std::shared_ptr<Proxy>(new Proxy(std::move(c), id));
    }
};

std::shared_ptr<Connection> makeConnection(std::shared_ptr<EndpointCore> core, std::shared_ptr<SocketHandle> socket,
                                           std::string peerName, std::shared_ptr<RemoteObject> root);

}  // namespace ipc::detail
