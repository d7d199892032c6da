// Connections, proxies and protocols: sending calls, matching replies,
// dispatching incoming calls to exported objects.
#include "ipc/Remote.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "RemoteEndpoint.h"
#include "foundation/NotificationCenter.h"
#include "foundation/SystemLog.h"

namespace ipc {

using detail::Access;
using detail::Deadline;
using detail::deadlineAfter;
using foundation::Duration;
using foundation::Value;

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Rounds toward zero to whole milliseconds, so 1.5 s reads as "1500 ms" and anything below one
// millisecond as "0 ms".
std::string msText(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Kinds without a wire counterpart travel as Raised. A method that times out in a call of its own
// therefore reaches its caller as Raised, not as Timeout, and is not mistaken for the caller's own
// time running out.
wire::Fault faultFor(RemoteError::Kind kind) {
    switch (kind) {
    case RemoteError::Kind::UnknownSelector: return wire::Fault::UnknownSelector;
    case RemoteError::Kind::BadArguments: return wire::Fault::BadArguments;
    case RemoteError::Kind::NoSuchObject: return wire::Fault::NoSuchObject;
    default: return wire::Fault::Raised;
    }
}

// The reverse of faultFor for the three faults both sides know. The return after the switch also
// covers a fault value outside the enumeration.
RemoteError::Kind kindFor(wire::Fault fault) {
    switch (fault) {
    case wire::Fault::UnknownSelector: return RemoteError::Kind::UnknownSelector;
    case wire::Fault::BadArguments: return RemoteError::Kind::BadArguments;
    case wire::Fault::NoSuchObject: return RemoteError::Kind::NoSuchObject;
    case wire::Fault::Raised: break;
    }
    return RemoteError::Kind::Raised;
}

std::uint64_t serialOf(const wire::Message& m) {
    return std::visit([](const auto& x) { return x.serial; }, m);
}

}  // namespace

// ---------------------------------------------------------------- Protocol

Protocol::Protocol(std::string name, std::vector<Method> methods)
    : mName(std::move(name)), mMethods(std::move(methods)) {}

// Linear search in which the first of two equal selectors wins. The result points into mMethods,
// so it must not outlive the protocol; null means the selector is not declared.
const Method* Protocol::find(std::string_view selector) const {
    for (const Method& m : mMethods)
        if (m.selector == selector) return &m;
    return nullptr;
}

// ---------------------------------------------------------------- Proxy

RemoteValue Proxy::call(std::string_view selector, std::vector<RemoteValue> args) const {
    // Blocks until the answer is in, and throws RemoteError when sending fails, the time runs out
    // or the far side reports a failure.
    return Access::of(*mConnection).send(mId, selector, std::move(args), false);
}

// Returns once the whole frame is handed to the socket. Errors while sending still throw here, but
// a failure in the called method is logged on the far side and not reported back.
void Proxy::callOneWay(std::string_view selector, std::vector<RemoteValue> args) const {
    Access::of(*mConnection).send(mId, selector, std::move(args), true);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::unique_ptr<Private> p) : d(std::move(p)) { d->self = this; }

// Closing first fails the calls still pending and shuts the socket down. Resetting the endpoint
// then stops its two threads. The last reference can be dropped on one of those threads, a case
// that the endpoint's destructor handles by detaching instead of joining.
Connection::~Connection() {
    d->close("the connection was let go", false);
    d->ownEndpoint.reset();
}

// Id 0 is the root by convention, see makeConnection. Nothing is sent here, so a peer without a
// root object shows up at the first call, as NoSuchObject.
std::shared_ptr<Proxy> Connection::rootProxy() { return Access::makeProxy(shared_from_this(), 0); }

// Both limits are stored as bare tick counts and loaded anew by every send, so a change also
// applies to connections already in use. This one bounds getting the frame out; the reply limit
// starts counting after that.
void Connection::setRequestTimeout(Duration timeout) { d->requestTimeout = timeout.count(); }
void Connection::setReplyTimeout(Duration timeout) { d->replyTimeout = timeout.count(); }
Duration Connection::requestTimeout() const { return Duration(d->requestTimeout.load()); }
Duration Connection::replyTimeout() const { return Duration(d->replyTimeout.load()); }

bool Connection::isValid() const { return d->isOpen(); }

// Fails pending calls with Disconnected but posts no died notice, since this side asked for the
// end. On a closed connection it does nothing and the earlier reason stays.
void Connection::invalidate() { d->close("the connection was invalidated", false); }

std::string Connection::closeReason() const {
    std::lock_guard lk(d->lock);
    return d->closeReason;
}

// The handler runs on the serving thread, from notifyDied, which copies it at that moment. One set
// after the notice has run is not called.
void Connection::setDiedHandler(std::function<void(Connection&)> handler) {
    std::lock_guard lk(d->lock);
    d->diedHandler = std::move(handler);
}

// Throws std::logic_error once the serving thread has left its loop.
foundation::RunLoop& Connection::runLoop() const { return d->core->loop(); }

const std::string& Connection::peerName() const { return d->peerName; }

namespace {

// Gives each outgoing connection an endpoint of its own, with a serving and an I/O thread, and
// lets the connection own it. The null root means that calls from the peer to object 0 are
// answered with NoSuchObject.
foundation::Result<std::shared_ptr<Connection>> startClient(foundation::Result<foundation::UniqueFd> fd,
                                                            const std::string& peerName) {
    if (!fd) return fd.error();
    // Checked before any thread is started or any byte is exchanged, so a refusal just closes the
    // descriptor.
    if (auto us = detail::checkPeerIsUs(fd->get(), peerName); !us) {
        foundation::systemLog("ipc: refusing to talk to " + peerName + ": " + us.message());
        return foundation::Error{"cannot connect to " + peerName + ": " + us.message()};
    }
    auto endpoint = std::make_unique<detail::Endpoint>("client of " + peerName, foundation::Clock::system());
    auto socket = std::make_shared<detail::SocketHandle>(std::move(*fd));
    auto conn = detail::makeConnection(endpoint->core(), socket, peerName, nullptr);
    Access::of(*conn).ownEndpoint = std::move(endpoint);
    // This comes last because the I/O thread may read from the socket and call into the connection
    // as soon as the socket is added.
    Access::of(*conn).core->addSocket(socket, conn);
    return conn;
}

}  // namespace

foundation::Result<std::shared_ptr<Connection>> Connection::connectToName(std::string_view name) {
    return startClient(detail::connectToNamedSocket(name, detail::kConnectTimeout), quoted(name));
}

foundation::Result<std::shared_ptr<Connection>> Connection::connectToLoopbackPort(std::uint16_t port) {
    return startClient(detail::connectToLoopback(port, detail::kConnectTimeout), "127.0.0.1:" + std::to_string(port));
}

namespace detail {

std::shared_ptr<Connection> makeConnection(std::shared_ptr<EndpointCore> core, std::shared_ptr<SocketHandle> socket,
                                           std::string peerName, std::shared_ptr<RemoteObject> root) {
    auto p = std::make_unique<Connection::Private>();
    p->core = std::move(core);
    p->socket = std::move(socket);
    p->peerName = std::move(peerName);
    if (root) {
        // The root goes into both tables, so passing it as an argument later yields id 0 again and
        // not a second id. The key is taken before the move empties root.
        p->exportIds[root.get()] = 0;
        p->exported[0] = std::move(root);
    }
    return std::make_shared<Connection>(std::move(p));
}

}  // namespace detail

// ---------------------------------------------------------------- Private

wire::Item Connection::Private::toItem(const RemoteValue& value) {
    if (const auto& proxy = value.proxy()) {
        // A proxy means something only to the peer that owns its object. One of this connection
        // goes home as owner Receiver: a proxy with id 7 becomes {Receiver, 7}, and the peer finds
        // its own object in its table under 7.
        if (proxy->connection().get() != self)
            throw RemoteError(RemoteError::Kind::BadArguments, "a proxy of " + proxy->connection()->peerName() +
                                                                   " cannot be passed on to " + peerName);
        return wire::ObjectRef{wire::Owner::Receiver, proxy->objectId()};
    }
    if (const auto& object = value.object()) {
        std::lock_guard lk(lock);
        // Checked under the same lock that close uses to empty the tables, so no object can be
        // exported into a connection that has already let go of them.
        if (!open) throw RemoteError(RemoteError::Kind::Disconnected, "connection to " + peerName + " closed: " + closeReason);
        auto it = exportIds.find(object.get());
        if (it != exportIds.end()) return wire::ObjectRef{wire::Owner::Sender, it->second};
        const std::uint64_t id = nextExportId++;
        // The same object keeps one id for the life of the connection, even if the call it was
        // first passed in fails. Because exported holds a strong reference, the address used as
        // key here cannot be reused by another object meanwhile.
        exportIds[object.get()] = id;
        exported[id] = object;
        return wire::ObjectRef{wire::Owner::Sender, id};
    }
    return value.value();
}

// The owner is seen from the sending side. Sender means an object of the peer, which becomes a
// proxy; Receiver means one of ours coming back, which is resolved to the original object. Both
// sides number their objects independently, so the id alone would be ambiguous.
RemoteValue Connection::Private::fromItem(const wire::Item& item) {
    const auto* ref = std::get_if<wire::ObjectRef>(&item);
    if (!ref) return std::get<Value>(item);
    if (ref->owner == wire::Owner::Sender) return Access::makeProxy(self->shared_from_this(), ref->id);
    std::lock_guard lk(lock);
    auto it = exported.find(ref->id);
    if (it == exported.end())
        throw RemoteError(RemoteError::Kind::BadArguments,
                          "reference to object " + std::to_string(ref->id) + ", which was never passed to " + peerName);
    return it->second;
}

// Writes one whole frame on the calling thread, waiting as long as the deadline allows. The
// socket's write turn is held throughout, so that frames of other callers and queued answers
// cannot land in the middle of this one.
void Connection::Private::writeFrame(const foundation::Data& frame, Deadline deadline) {
    if (!socket->beginWrite(deadline))
        throw RemoteError(RemoteError::Kind::Timeout, "cannot send to " + peerName + " in time: other sends are in the way");
    // Gives the write turn back once, on whatever path the function is left. The done flag matters
    // after an early release(): by the time the destructor runs, the turn may belong to another
    // writer.
    struct EndWrite {
        Private& p;
        bool done = false;
        void operator()() {
            // Answers queued behind this frame go out from the I/O thread.
            if (!done && p.socket->endWrite()) p.core->wakeIo();
            done = true;
        }
        ~EndWrite() { (*this)(); }
    } release{*this};
    const int fd = socket->fd.get();
    std::size_t off = 0;
    while (off < frame.size()) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; without it SIGPIPE would by default end
        // the process.
        const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int left;
            if (deadline == Deadline::max()) left = -1;
            else {
                // Rounded up, so 0.3 ms left polls for 1 ms and does not count as expired. The
                // next line turns a passed deadline into 0 and caps long waits at 1 << 30 ms,
                // about 12 days, to fit poll's int.
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - detail::SteadyClock::now()).count();
                left = int(std::max<long long>(0, std::min<long long>(ms, 1 << 30)));
            }
            int r = left == 0 ? 0 : ::poll(&p, 1, left);
            if (r < 0 && errno == EINTR) continue;
            // Also taken when poll reports an error or hang-up; the next send then yields the
            // actual errno.
            if (r > 0) continue;
            // With nothing sent the stream is still at a frame boundary and the connection stays
            // usable. After, say, 300 of 1000 bytes the peer would take the next frame for the
            // missing 700, so the connection has to be closed.
            if (off == 0) throw RemoteError(RemoteError::Kind::Timeout, "cannot send to " + peerName + " in time");
            release();
            close("a send timed out half-way", true);
            throw RemoteError(RemoteError::Kind::Timeout,
                              "a send to " + peerName + " timed out half-way; the connection is closed");
        }
        // The error text is made before release and close, since both make calls that may change
        // errno. A send that returns 0 is treated as a broken pipe.
        const std::string why = std::string("cannot send to the peer: ") + std::strerror(n < 0 ? errno : EPIPE);
        release();
        close(why, true);
        std::lock_guard lk(lock);
        // Another thread may have closed the connection first, in which case close kept that
        // earlier reason. The exception therefore quotes closeReason, read under the lock, and not
        // why.
        throw RemoteError(RemoteError::Kind::Disconnected, "connection to " + peerName + " closed: " + closeReason);
    }
}

// Makes one call: arguments become wire items, the call is entered in pending under a new serial,
// the frame is written, and the thread waits until receive or close fills in the call. The
// PendingCall lives on this stack, so its pointer must be out of the table before any exit.
RemoteValue Connection::Private::send(std::uint64_t target, std::string_view selector, std::vector<RemoteValue>&& args,
                                      bool oneWay) {
    if (!wire::isValidSelector(selector))
        throw RemoteError(RemoteError::Kind::BadArguments, "ill-formed selector " + quoted(selector.substr(0, 64)));
    wire::Request request;
    request.target = target;
    request.oneWay = oneWay;
    request.selector = std::string(selector);
    request.args.reserve(args.size());
    // May throw for an argument that cannot be passed. No serial is taken yet, so there is nothing
    // to undo.
    for (const RemoteValue& a : args) request.args.push_back(toItem(a));
    args.clear();

    detail::EndpointCore* here = detail::EndpointCore::current();
    detail::Waiter localWaiter;
    detail::PendingCall call;
    // A serving thread must wake for new requests as well as for its reply, so it waits on its
    // core's shared waiter. Other threads use a private one. The core found here belongs to the
    // current thread and need not be the one of this connection.
    call.waiter = here ? &here->servingWaiter() : &localWaiter;
    const Deadline sendBy = deadlineAfter(Duration(requestTimeout.load()));
    {
        std::lock_guard lk(lock);
        // Checking open and entering the call under one lock leaves no gap: either close finds the
        // call in pending and fails it, or send sees the closed connection here.
        if (!open) throw RemoteError(RemoteError::Kind::Disconnected, "connection to " + peerName + " closed: " + closeReason);
        request.serial = nextSerial++;
        // Entered before the frame is written, because the answer can arrive before writeFrame
        // returns. One-way calls use up a serial but leave no entry.
        if (!oneWay) pending[request.serial] = &call;
    }
    auto forget = [&] {
        std::lock_guard lk(lock);
        pending.erase(request.serial);
    };
    auto frame = wire::encodeFrame(request);
    if (!frame) {
        forget();
        // The kind depends on the word "limit" in the encoder's message, so rewording that message
        // changes which error callers get.
        const bool tooLarge = frame.message().find("limit") != std::string::npos;
        throw RemoteError(tooLarge ? RemoteError::Kind::TooLarge : RemoteError::Kind::BadArguments,
                          "cannot call " + quoted(selector) + " on " + peerName + ": " + frame.message());
    }
    try {
        writeFrame(*frame, sendBy);
    } catch (...) {
        forget();
        throw;
    }
    if (oneWay) return {};

    const Duration replyLimit(replyTimeout.load());
    // The reply time starts after the frame is out, so a call can take up to the request limit
    // plus the reply limit.
    const Deadline replyBy = deadlineAfter(replyLimit);
    if (here) {
        here->waitServing(call, replyBy);
    } else {
        std::unique_lock wl(localWaiter.lock);
        // The predicate is tested before sleeping, so an answer that came in while the frame was
        // still being written is not missed.
        if (replyBy == Deadline::max()) localWaiter.wake.wait(wl, [&] { return call.done; });
        else localWaiter.wake.wait_until(wl, replyBy, [&] { return call.done; });
    }
    {
        // Once out of the table nobody writes to the call any more.
        std::lock_guard lk(lock);
        if (!call.done) pending.erase(request.serial);
    }
    // The lock above settled done for good. An answer that slipped in between the end of the wait
    // and that lock is still used.
    if (!call.done) {
        if (here && here->stopping())
            throw RemoteError(RemoteError::Kind::Disconnected, "endpoint stopped while " + quoted(selector) + " waited");
        throw RemoteError(RemoteError::Kind::Timeout,
                          "no reply to " + quoted(selector) + " from " + peerName + " within " + msText(replyLimit));
    }
    if (call.error) throw *call.error;
    // The result may name an object: one of the peer's becomes a proxy, one of ours the object
    // itself. A reference to an unknown id throws BadArguments.
    return fromItem(call.result);
}

// Called on the I/O thread for each decoded message. Requests are queued for the serving thread;
// replies and failures are matched by serial and wake their caller. False tells readFrom to drop
// the socket.
bool Connection::Private::receive(const std::shared_ptr<Connection>& keep, wire::Message&& message) {
    if (auto* request = std::get_if<wire::Request>(&message)) {
        // Counted before queueing, so the serving thread cannot count it down first. The count is
        // what makes the I/O thread stop reading from a peer with too many calls waiting.
        queued.fetch_add(1);
        core->enqueue(keep, std::move(*request));
        return true;
    }
    const std::uint64_t serial = serialOf(message);
    {
        std::lock_guard lk(lock);
        if (!open) return false;
        auto it = pending.find(serial);
        if (it != pending.end()) {
            detail::PendingCall* call = it->second;
            pending.erase(it);
            // Lock order is connection first, then waiter, the same as in close. The waiter may
            // sit on the caller's stack; it stays alive through the notify because send takes the
            // connection lock once more before it returns.
            std::lock_guard wl(call->waiter->lock);
            call->done = true;
            if (auto* reply = std::get_if<wire::Reply>(&message)) {
                call->result = std::move(reply->result);
            } else {
                auto& failure = std::get<wire::Failure>(message);
                call->error.emplace(kindFor(failure.fault), failure.message);
            }
            call->waiter->wake.notify_all();
            return true;
        }
        // An answer to a call that gave up waiting is dropped; one to a call
        // that was never made means the peer is confused.
        if (serial < nextSerial) return true;
    }
    // The serial is at or beyond nextSerial: with nextSerial at 8, an answer to 5 was dropped
    // above, while one to 8 ends the connection. The lock is released by now, as close takes it
    // itself.
    foundation::systemLog("ipc: closing the connection with " + peerName + ": it answered call " +
                          std::to_string(serial) + ", which was never made");
    close("the peer answered a call that was never made", true);
    return false;
}

// Runs one request on the serving thread: find the object, check the call against its protocol,
// invoke, and send a reply or failure with the request's serial. The lock is not held while the
// method runs, so it may call back over this connection, and target keeps the object alive if the
// connection closes meanwhile.
void Connection::Private::dispatch(wire::Request&& request) {
    std::shared_ptr<RemoteObject> target;
    {
        std::lock_guard lk(lock);
        if (!open) return;
        auto it = exported.find(request.target);
        if (it != exported.end()) target = it->second;
    }
    std::optional<wire::Failure> failure;
    // Recording a failure replaces an earlier result; what is recorded last decides the answer.
    auto fail = [&](wire::Fault fault, std::string text) { failure = wire::Failure{request.serial, fault, std::move(text)}; };
    const Method* method = nullptr;
    RemoteValue result;
    if (!target) {
        fail(wire::Fault::NoSuchObject, request.target == 0 ? "this side exports no root object"
                                                             : "no object " + std::to_string(request.target) + " here");
    } else if (!(method = target->remoteProtocol().find(request.selector))) {
        fail(wire::Fault::UnknownSelector,
             quoted(request.selector) + " is not declared by protocol " + target->remoteProtocol().name());
    } else if (method->argCount != request.args.size()) {
        fail(wire::Fault::BadArguments, quoted(request.selector) + " takes " + std::to_string(method->argCount) +
                                            " arguments, not " + std::to_string(request.args.size()));
    } else if ((method->kind == CallKind::OneWay) != request.oneWay) {
        fail(wire::Fault::BadArguments, quoted(request.selector) + (request.oneWay ? " waits for its answer, it cannot be sent one-way"
                                                                                   : " is one-way, it cannot be waited for"));
    } else {
        try {
            std::vector<RemoteValue> args;
            args.reserve(request.args.size());
            for (const wire::Item& item : request.args) args.push_back(fromItem(item));
            result = target->invoke(Invocation{request.selector, args, *self});
        } catch (const RemoteError& e) {
            // The kind survives if faultFor knows it, also when the error comes from converting
            // the arguments or from a call made inside the method.
            fail(faultFor(e.kind()), e.what());
        } catch (const std::exception& e) {
            fail(wire::Fault::Raised, e.what());
        } catch (...) {
            fail(wire::Fault::Raised, "unknown exception");
        }
    }
    // The caller keeps no pending entry for a one-way call, so the log is the one place where its
    // failure shows.
    if (request.oneWay) {
        if (failure)
            foundation::systemLog("ipc: one-way call " + quoted(request.selector) + " from " + peerName +
                                  " failed: " + failure->message);
        return;
    }

    foundation::Result<foundation::Data> frame = foundation::Error{};
    if (!failure) {
        try {
            // A Void method answers with an empty value whatever it returned, so the caller still
            // learns that it finished. Other results may export a new object through toItem.
            wire::Item item = method->kind == CallKind::Void ? wire::Item(Value()) : toItem(result);
            frame = wire::encodeFrame(wire::Reply{request.serial, std::move(item)});
            // An answer that cannot be encoded is turned into a failure; otherwise the caller
            // would wait until its reply limit.
            if (!frame) fail(wire::Fault::Raised, "cannot send the answer: " + frame.message());
        } catch (const RemoteError& e) {
            fail(wire::Fault::Raised, std::string("cannot send the answer: ") + e.what());
        }
    }
    if (failure) {
        // Keeps a huge exception text from making the failure frame too large as well. If the text
        // still cannot be encoded, a fixed one goes out with the same serial and fault.
        if (failure->message.size() > 4096) failure->message.resize(4096);
        frame = wire::encodeFrame(*failure);
        if (!frame) frame = wire::encodeFrame(wire::Failure{request.serial, failure->fault, "(unprintable error)"});
    }
    sendAnswer(*frame);
}

// Unlike writeFrame this does not wait for the peer, so a slow reader cannot hold up the serving
// thread. What the socket does not take is left to the I/O thread, up to a bound.
void Connection::Private::sendAnswer(const foundation::Data& frame) {
    int error = 0;
    switch (socket->sendOrQueue(frame, detail::kMaxUnsentAnswerBytes, error)) {
    case detail::SocketHandle::Handed::Sent: return;
    // The I/O thread may be in a poll that was set up before there was anything to write, so it
    // has to build its set again.
    case detail::SocketHandle::Handed::Queued: core->wakeIo(); return;
    case detail::SocketHandle::Handed::OverBound: {
        const std::string why = "it does not read its answers: more than " +
                                std::to_string(detail::kMaxUnsentAnswerBytes / (1024 * 1024)) +
                                " MiB of them wait to be sent";
        foundation::systemLog("ipc: closing the connection with " + peerName + ": " + why);
        close(why, true);
        return;
    }
    case detail::SocketHandle::Handed::Failed:
        close(std::string("cannot send an answer: ") + std::strerror(error), true);
        return;
    }
}

// Ends the connection once: the first caller's reason is kept and later calls return early. State
// is changed under the lock, while the hook and the release of objects come after it, because
// foreign code may call back in. With died set, the serving thread is asked to announce the end.
void Connection::Private::close(const std::string& reason, bool died) {
    // Null inside the destructor, which never posts a notice.
    auto keep = self->weak_from_this().lock();
    // Takes over the exported objects so that their destructors run when this function returns,
    // without the lock held.
    std::map<std::uint64_t, std::shared_ptr<RemoteObject>> dropped;
    std::function<void(Connection&)> hook;
    {
        std::lock_guard lk(lock);
        if (!open) return;
        open = false;
        closeReason = reason;
        for (auto& [serial, call] : pending) {
            // Every waiting caller gets its own error and is woken. The caller cannot leave send,
            // and its PendingCall cannot vanish, until the connection lock is free again.
            std::lock_guard wl(call->waiter->lock);
            call->done = true;
            call->error.emplace(RemoteError::Kind::Disconnected, "connection to " + peerName + " closed: " + reason);
            call->waiter->wake.notify_all();
        }
        pending.clear();
        dropped.swap(exported);
        exportIds.clear();
        hook = std::move(closedHook);
    }
    // The I/O thread sees end-of-file and lets go of the socket.
    socket->shutdown();
    core->wakeIo();
    if (hook) hook(*self);
    // The task holds the connection until the notice has run. If the endpoint is stopping, post
    // drops the task and no notice is given.
    if (died && keep) core->post([keep] { Access::of(*keep).notifyDied(); });
}

// Runs on the serving thread. Handler and reason are copied out first, so the handler may use
// setDiedHandler or closeReason, which take the same lock. The handler runs before the
// notification is posted.
void Connection::Private::notifyDied() {
    std::function<void(Connection&)> handler;
    std::string reason;
    {
        std::lock_guard lk(lock);
        handler = diedHandler;
        reason = closeReason;
    }
    try {
        if (handler) handler(*self);
        foundation::NotificationCenter::defaultCenter().post(
            kConnectionDidDieNotification, foundation::Dictionary{{"Reason", Value(reason)}}, self);
    } catch (const std::exception& e) {
        foundation::systemLog("ipc: a connection-died observer of " + peerName + " raised: " + e.what());
    }
}

}  // namespace ipc
