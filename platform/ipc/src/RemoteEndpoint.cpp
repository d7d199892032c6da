// An endpoint's serving thread (a RunLoop that dispatches incoming calls)
// and its I/O thread (reads every socket, accepts new peers).
#include "RemoteEndpoint.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "foundation/SystemLog.h"

namespace ipc::detail {

namespace {

// Set while servingMain runs and null on all other threads. Connection::Private::send uses it to
// tell whether a wait must keep dispatching requests.
thread_local EndpointCore* tCurrentCore = nullptr;
// How many dispatches started by waitServing are on this thread's stack right now.
thread_local int tNestedDispatch = 0;

// Converts a deadline to poll's timeout: -1 waits without limit, 0 returns at once for a deadline
// that has passed. Rounding up makes 0.2 ms into 1, which avoids a run of zero-length polls just
// before the deadline.
int msUntil(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    const auto left = deadline - SteadyClock::now();
    if (left <= Deadline::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<long long>(ms, 1 << 30));
}

void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Sends as much of bytes as the socket takes without waiting: how much, or
// -1 with error set when the socket is broken.
ssize_t sendNow(int fd, std::span<const std::uint8_t> bytes, int& error) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_DONTWAIT keeps this call from blocking whatever mode the descriptor is in. That
        // matters because the callers hold writeLock.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        error = n < 0 ? errno : EPIPE;
        return -1;
    }
    return ssize_t(off);
}

}  // namespace

// ---------------------------------------------------------------- socket

SocketHandle::Handed SocketHandle::sendOrQueue(const foundation::Data& frame, std::size_t bound, int& error) {
    // Held for the whole call, so the order in which answers get here is the order in which they
    // go out.
    std::lock_guard lk(writeLock);
    if (closed) {
        error = EPIPE;
        return Handed::Failed;
    }
    std::size_t off = 0;
    // Sending directly is allowed when no writer is in the middle of a frame and no older answer
    // waits. Otherwise these bytes would split that frame or overtake the backlog.
    if (!writing && queueSent == queue.size()) {
        const ssize_t n = sendNow(fd.get(), frame, error);
        if (n < 0) return Handed::Failed;
        off = std::size_t(n);
        if (off == frame.size()) return Handed::Sent;
    }
    // Counts what is still unsent, including the rest of this frame. With a bound of 100 and 80
    // bytes waiting, a 30-byte rest gives 110 and is refused. Part of the frame may be out
    // already, so the caller has to close the connection, as sendAnswer does.
    if (queue.size() - queueSent + (frame.size() - off) > bound) return Handed::OverBound;
    queue.insert(queue.end(), frame.begin() + std::ptrdiff_t(off), frame.end());
    return Handed::Queued;
}

// False while a writer has the turn even if answers wait: flush would do nothing then, and polling
// for a writable socket would return again and again.
bool SocketHandle::wantsWrite() {
    std::lock_guard lk(writeLock);
    return !writing && !closed && queueSent < queue.size();
}

// Sends queued answers from the I/O thread as far as the socket takes them. False means the socket
// is broken; having nothing to do, or not being allowed to write now, counts as success.
bool SocketHandle::flush(int& error) {
    std::lock_guard lk(writeLock);
    if (writing || closed || queueSent == queue.size()) return true;
    const ssize_t n = sendNow(fd.get(), std::span(queue).subspan(queueSent), error);
    if (n < 0) return false;
    queueSent += std::size_t(n);
    if (queueSent == queue.size()) {
        // A backlog of megabytes is not kept once it is gone.
        if (queue.capacity() > 64 * 1024) foundation::Data().swap(queue);
        else queue.clear();
        queueSent = 0;
        // Callers in beginWrite wait for the backlog to be gone, not just for the turn.
        writeDone.notify_all();
    } else if (queueSent >= queue.size() / 2) {
        // The sent part is cut off once it makes up at least half the queue, so a cut moves no
        // more bytes than it removes. With 1000 queued, 400 sent stay in place, while at 600 the
        // remaining 400 move to the front.
        queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(queueSent));
        queueSent = 0;
    }
    return true;
}

// Waits for the write turn and an empty backlog, since the head of the queue may be a half-sent
// answer. A closed socket also gets the turn, so that the writer meets the error in send instead
// of waiting for its deadline. False means the time ran out and no turn was taken.
bool SocketHandle::beginWrite(Deadline deadline) {
    std::unique_lock lk(writeLock);
    auto free = [&] { return !writing && (closed || queueSent == queue.size()); };
    if (deadline == Deadline::max()) writeDone.wait(lk, free);
    else if (!writeDone.wait_until(lk, deadline, free)) return false;
    writing = true;
    return true;
}

// True when answers were queued during the write. The I/O thread was not polling for them, so the
// caller must wake it.
bool SocketHandle::endWrite() {
    std::lock_guard lk(writeLock);
    writing = false;
    writeDone.notify_all();
    return !closed && queueSent < queue.size();
}

// Marks the socket closed, so later answers are refused, and drops the unsent ones. The descriptor
// stays open, because the I/O thread or a writer may still be using its number.
void SocketHandle::shutdown() {
    {
        std::lock_guard lk(writeLock);
        closed = true;
        foundation::Data().swap(queue);
        queueSent = 0;
        writeDone.notify_all();
    }
    // Wakes the I/O thread's poll with end-of-file, and a writer waiting in
    // its own poll with an error.
    ::shutdown(fd.get(), SHUT_RDWR);
}

// Zero or a negative timeout gives a deadline that is already due. kNoTimeout and anything too
// long for the clock give Deadline::max(), which the waiting code takes as no limit.
Deadline deadlineAfter(foundation::Duration timeout) {
    if (timeout == kNoTimeout) return Deadline::max();
    const auto now = SteadyClock::now();
    if (timeout <= foundation::Duration::zero()) return now;
    // Compares with the room left on the clock, because adding a huge timeout to now would
    // overflow.
    if (timeout > std::chrono::duration_cast<foundation::Duration>(Deadline::max() - now)) return Deadline::max();
    return now + std::chrono::duration_cast<Deadline::duration>(timeout);
}

// The eventfd is how other threads interrupt the I/O thread's poll. It is non-blocking, so neither
// waking nor draining it can hang.
EndpointCore::EndpointCore(std::string name, foundation::Clock& clock)
    : mName(std::move(name)), mClock(clock), mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!mWakeFd) throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
}

EndpointCore::~EndpointCore() = default;

// ---------------------------------------------------------------- serving

void EndpointCore::servingMain() {
    nameThread("ipc-serve");
    tCurrentCore = this;
    {
        foundation::RunLoop loop(mClock);
        {
            std::lock_guard lk(mServing.lock);
            // The loop lives on this stack. Others reach it through mLoop under the lock, and it
            // is set to null again before the loop is destroyed.
            mLoop = &loop;
            mLoopStarted = true;
            // stop may have run before the loop existed and found nothing to stop; the flag
            // carries its request over to here.
            if (mStopping) loop.stop();
        }
        mServing.wake.notify_all();
        loop.run();
        std::lock_guard lk(mServing.lock);
        mLoop = nullptr;
    }
    tCurrentCore = nullptr;
}

// Waits for mLoopStarted and not for mLoop, which goes back to null when the loop ends. A quick
// stop would otherwise leave this waiting for good.
void EndpointCore::waitUntilServing() {
    std::unique_lock lk(mServing.lock);
    mServing.wake.wait(lk, [&] { return mLoopStarted; });
}

// The lock covers the lookup, not the use of the returned loop, so the reference is good only
// while the endpoint serves.
foundation::RunLoop& EndpointCore::loop() {
    std::lock_guard lk(mServing.lock);
    if (!mLoop) throw std::logic_error("endpoint " + mName + " no longer serves");
    return *mLoop;
}

// False means fn was dropped because the endpoint is stopping or has no loop. Posting under the
// lock keeps the loop from going away in between.
bool EndpointCore::post(std::function<void()> fn) {
    std::lock_guard lk(mServing.lock);
    if (!mLoop || mStopping) return false;
    mLoop->post(std::move(fn));
    return true;
}

EndpointCore* EndpointCore::current() { return tCurrentCore; }

bool EndpointCore::stopping() {
    std::lock_guard lk(mServing.lock);
    return mStopping;
}

void EndpointCore::enqueue(std::shared_ptr<Connection> connection, wire::Request request) {
    {
        std::lock_guard lk(mServing.lock);
        // A stopping endpoint drops the request without an answer.
        if (mStopping || !mLoop) return;
        mInbox.push_back(Incoming{std::move(connection), std::move(request)});
        // One task per request keeps them in order and lets the loop's
        // timers run between them.
        mLoop->post([core = shared_from_this()] { core->dispatchOne(); });
    }
    // Wakes a serving thread that sits in waitServing, where the task posted above would not get
    // its turn.
    mServing.wake.notify_all();
}

// Takes the oldest request, which need not be the one this task was posted for. A waiting call may
// have emptied the inbox, so there can be more tasks than requests.
void EndpointCore::dispatchOne() {
    Incoming item;
    {
        std::lock_guard lk(mServing.lock);
        if (mInbox.empty()) return;  // a waiting call dispatched it already
        item = std::move(mInbox.front());
        mInbox.pop_front();
    }
    runIncoming(item);
}

void EndpointCore::runIncoming(Incoming& item) {
    auto& conn = Access::of(*item.connection);
    conn.dispatch(std::move(item.request));
    // fetch_sub returns the count from before, so this fires when the count drops from the limit
    // to one below it. The I/O thread had stopped polling this socket for input and needs a wake
    // to start again.
    if (conn.queued.fetch_sub(1) >= kMaxQueuedCalls) wakeIo();
}

// Waits for a reply on the serving thread while still running incoming requests. Without that, two
// sides whose methods call each other would both wait until their limits. It just returns on
// reply, timeout or stop; the caller works out which it was.
void EndpointCore::waitServing(PendingCall& call, Deadline deadline) {
    std::unique_lock lk(mServing.lock);
    while (!call.done && !mStopping) {
        // Each nested dispatch can wait here again and go deeper. At the limit, requests stay in
        // the inbox until an outer level gets to them, which bounds the stack.
        if (!mInbox.empty() && tNestedDispatch < kMaxNestedDispatch) {
            Incoming item = std::move(mInbox.front());
            mInbox.pop_front();
            // The method that runs next may call out or post to this endpoint, and both take this
            // lock.
            lk.unlock();
            ++tNestedDispatch;
            runIncoming(item);
            --tNestedDispatch;
            item = {};  // let go of the connection before taking the lock again
            lk.lock();
            continue;
        }
        if (deadline == Deadline::max()) {
            mServing.wake.wait(lk);
        } else if (mServing.wake.wait_until(lk, deadline) == std::cv_status::timeout) {
            break;
        }
    }
}

void EndpointCore::stop() {
    // Dropped requests hold connections. They are released after the lock is gone, since
    // destroying a connection can stop its endpoint and so come back to this function.
    std::deque<Incoming> dropped;
    {
        std::lock_guard lk(mServing.lock);
        mStopping = true;
        dropped.swap(mInbox);
        if (mLoop) mLoop->stop();
    }
    mServing.wake.notify_all();
    // Set before the wake, so the I/O thread finds it when it returns from poll. Nothing is joined
    // here, which lets the endpoint's own threads call stop.
    mIoStopping = true;
    wakeIo();
}

// ---------------------------------------------------------------- I/O

void EndpointCore::wakeIo() {
    const std::uint64_t one = 1;
    // The result can be ignored: if the counter is too full to add to, the descriptor is readable
    // and the wake is already pending.
    [[maybe_unused]] auto n = ::write(mWakeFd.get(), &one, sizeof one);
}

// The entry holds the socket strongly, so the descriptor stays open while it is polled, but the
// connection weakly, so the I/O thread does not keep an abandoned one alive.
void EndpointCore::addSocket(std::shared_ptr<SocketHandle> socket, std::weak_ptr<Connection> connection) {
    auto entry = std::make_shared<IoEntry>();
    entry->socket = std::move(socket);
    entry->connection = std::move(connection);
    {
        std::lock_guard lk(mIoLock);
        mEntries.push_back(std::move(entry));
    }
    wakeIo();
}

void EndpointCore::setListener(foundation::UniqueFd listener, std::function<void(foundation::UniqueFd)> onAccept) {
    {
        std::lock_guard lk(mIoLock);
        mListener = std::move(listener);
        mOnAccept = std::move(onAccept);
    }
    wakeIo();
}

void EndpointCore::closeListener() {
    std::function<void(foundation::UniqueFd)> hook;
    {
        std::lock_guard lk(mIoLock);
        // The I/O thread may be polling or accepting on this descriptor. Closing it here could let
        // its number be reused under that thread, so it is parked and the I/O thread closes it at
        // the start of its next pass.
        mRetiredListener = std::move(mListener);
        hook = std::move(mOnAccept);
    }
    wakeIo();
}

void EndpointCore::ioMain() {
    nameThread("ipc-io");
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<IoEntry>> entries;
    Deadline pausedUntil{};
    while (!mIoStopping) {
        int listener = -1;
        {
            std::lock_guard lk(mIoLock);
            mRetiredListener.reset();
            // Works on a copy, so other threads can add sockets while this one polls without the
            // lock.
            entries = mEntries;
            listener = mListener.get();
        }
        fds.clear();
        fds.push_back({mWakeFd.get(), POLLIN, 0});
        int timeout = -1;
        bool polledListener = false;
        if (listener >= 0) {
            // After a failed accept the listener is left out of the set, and the timeout ends the
            // poll when the rest is over.
            if (SteadyClock::now() < pausedUntil) {
                timeout = msUntil(pausedUntil);
            } else {
                fds.push_back({listener, POLLIN, 0});
                polledListener = true;
            }
        }
        // Either 1 or 2, depending on whether the listener is in the set. From here on fds[first +
        // k] belongs to entries[k].
        const std::size_t first = fds.size();
        for (const auto& e : entries) {
            auto conn = e->connection.lock();
            // A peer with too many calls waiting is not read from, so its further sends back up in
            // the socket. Its entry stays in the set, since poll reports errors and hang-ups even
            // with no events asked for.
            const bool full = conn && Access::of(*conn).queued.load() >= kMaxQueuedCalls;
            const short events = short((full ? 0 : POLLIN) | (e->socket->wantsWrite() ? POLLOUT : 0));
            fds.push_back({e->socket->fd.get(), events, 0});
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            foundation::systemLog("ipc endpoint " + mName + ": poll failed: " + std::strerror(errno));
            break;
        }
        if (mIoStopping) break;
        if (n <= 0) continue;
        if (fds[0].revents) {
            std::uint64_t count;
            // Resets the counter to zero, so several wakes cost one pass.
            [[maybe_unused]] auto r = ::read(mWakeFd.get(), &count, sizeof count);
        }
        if (polledListener && fds[1].revents) acceptAll(listener, pausedUntil);
        std::vector<std::shared_ptr<IoEntry>> finished;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const short revents = fds[first + k].revents;
            bool alive = true;
            if (revents & POLLOUT) alive = writeTo(*entries[k]);
            // Errors and hang-ups go this way too, so that recv finds out what happened and closes
            // the connection with the right reason.
            if (alive && (revents & ~POLLOUT)) alive = readFrom(*entries[k], buffer);
            if (!alive) finished.push_back(entries[k]);
        }
        if (!finished.empty()) {
            std::lock_guard lk(mIoLock);
            // Removed by pointer and not by index, because mEntries may have changed since the
            // copy was taken.
            for (const auto& f : finished) std::erase(mEntries, f);
        }
    }
}

// Accepts until the queue of waiting peers is empty. A peer that gave up before being accepted is
// skipped, and other errors set a pause of 100 ms.
void EndpointCore::acceptAll(int listener, Deadline& pausedUntil) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors or memory: the listener stays readable, so
            // give it a rest instead of spinning on it.
            foundation::systemLog("ipc endpoint " + mName + ": cannot accept a connection: " + std::strerror(errno));
            pausedUntil = SteadyClock::now() + std::chrono::milliseconds(100);
            return;
        }
        std::function<void(foundation::UniqueFd)> hook;
        {
            std::lock_guard lk(mIoLock);
            // Copied so that it runs without the lock: a hook that calls addSocket would otherwise
            // wait for a lock its own thread holds.
            hook = mOnAccept;
        }
        if (hook) hook(foundation::UniqueFd(fd));
        else ::close(fd);
    }
}

// Reads what is there, cuts it into frames and passes each message to the connection. False means
// the entry is finished and must be removed; running out of data for now is true.
bool EndpointCore::readFrom(IoEntry& entry, std::vector<std::uint8_t>& buffer) {
    auto conn = entry.connection.lock();
    const int fd = entry.socket->fd.get();
    // A bounded number of reads per wake-up, so one busy peer cannot starve
    // the others.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            if (conn) Access::of(*conn).close("the peer closed the connection", true);
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (conn) Access::of(*conn).close(std::string("cannot read from the peer: ") + std::strerror(errno), true);
            return false;
        }
        if (!conn || !Access::of(*conn).isOpen()) return false;
        entry.reader.append(std::span(buffer.data(), std::size_t(n)));
        // One read can hold several frames or a piece of one; the entry's reader keeps an
        // incomplete rest for the next read.
        for (;;) {
            auto next = entry.reader.next();
            if (!next) {
                const std::string why = "malformed frame: " + next.message();
                foundation::systemLog("ipc: closing the connection with " + conn->peerName() + ": " + why);
                Access::of(*conn).close(why, true);
                return false;
            }
            if (!next->has_value()) break;
            auto message = wire::decode(**next);
            if (!message) {
                foundation::systemLog("ipc: closing the connection with " + conn->peerName() + ": " +
                                      message.message());
                Access::of(*conn).close(message.message(), true);
                return false;
            }
            if (!Access::of(*conn).receive(conn, std::move(*message))) return false;
        }
        // Tested after all complete frames of the read are handed on, so the count can go past the
        // limit. Stopping earlier would leave whole frames in the reader, and poll does not report
        // those.
        if (Access::of(*conn).queued.load() >= kMaxQueuedCalls) return true;
    }
    return true;
}

// A failed flush closes the connection as died and ends the entry.
bool EndpointCore::writeTo(IoEntry& entry) {
    int error = 0;
    if (entry.socket->flush(error)) return true;
    if (auto conn = entry.connection.lock())
        Access::of(*conn).close(std::string("cannot send to the peer: ") + std::strerror(error), true);
    return false;
}

// ---------------------------------------------------------------- threads

Endpoint::Endpoint(std::string name, foundation::Clock& clock)
    : mCore(std::make_shared<EndpointCore>(std::move(name), clock)) {
    // Both threads hold the core, so it outlives this object when the destructor has to detach
    // them.
    mServingThread = std::thread([core = mCore] { core->servingMain(); });
    mIoThread = std::thread([core = mCore] { core->ioMain(); });
    // Once the constructor returns, loop() and post() find a loop.
    mCore->waitUntilServing();
}

Endpoint::~Endpoint() {
    mCore->stop();
    const auto me = std::this_thread::get_id();
    // Happens when the last reference to a client connection is dropped while one of these threads
    // handles its data or calls. A thread cannot join itself.
    if (me == mServingThread.get_id() || me == mIoThread.get_id()) {
        // Each thread holds the core; they finish on their own.
        mServingThread.detach();
        mIoThread.detach();
    } else {
        mServingThread.join();
        mIoThread.join();
    }
}

}  // namespace ipc::detail
