// RunLoop and LoopThread: per-thread event loops over epoll, with an eventfd
// for posted work and a timerfd for the earliest timer.
#include "foundation/RunLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "LoopCore.h"
#include "foundation/SystemLog.h"

namespace foundation {
namespace detail {
namespace {

// Epoll hands these back in data.u64, which is all turn() has to tell the loop's own fds from
// sources. Sources count from 2, so 0 can also stand for no running source in mRunningSource.
constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kTimerId = 1;
constexpr std::uint64_t kFirstSourceId = 2;
// nextFireDate() divides by a repeating timer's interval, so zero must not reach it: an interval
// of 0 becomes 100 microseconds.
constexpr Duration kMinRepeatInterval = std::chrono::microseconds(100);

// Arming order across every loop, so ties in fire date keep the order in
// which the timers were armed, also across loops on one virtual clock.
std::atomic<std::uint64_t> gArmSeq{0};

thread_local RunLoop* tCurrentLoop = nullptr;
thread_local LoopCore* tCurrentCore = nullptr;
// The synchronous call this thread is running for another thread, if any.
thread_local std::shared_ptr<WaitState> tServing;

std::shared_ptr<ThreadWaiter> threadWaiter() {
    thread_local std::shared_ptr<ThreadWaiter> waiter = std::make_shared<ThreadWaiter>();
    return waiter;
}

// The count makes a wake-up stick: a kick that comes just before the thread starts waiting has
// already changed kicks from the value it read, so the wait returns at once.
void kick(ThreadWaiter& waiter) {
    std::lock_guard lock(waiter.mutex);
    ++waiter.kicks;
    waiter.cv.notify_all();
}

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : mF(std::move(f)) {}
    ~ScopeExit() { mF(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F mF;
};

UniqueFd checked(int fd, const char* what) {
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                std::string("cannot create ") + what + " for a run loop");
    }
    return UniqueFd(fd);
}

void addToEpoll(int epoll, int fd, std::uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot watch a run loop's own fd " + std::to_string(fd));
    }
}

class FdSourceImpl final : public FdSource {
public:
    FdSourceImpl(std::shared_ptr<LoopCore> core, std::uint64_t id) : mCore(std::move(core)), mId(id) {}
    ~FdSourceImpl() override { mCore->removeSource(mId); }

private:
    std::shared_ptr<LoopCore> mCore;
    std::uint64_t mId;
};

}  // namespace

// ---- WaitState / Task ----

void WaitState::complete(bool didRun) {
    std::lock_guard lock(waiter->mutex);
    done = true;
    ran = didRun;
    waiter->cv.notify_all();
}

// Follows the parent links: when main waits on a worker with wait 1 and the worker's task calls
// back to main with wait 2, wait 2 has wait 1 as its parent and descends from it. A wait does not
// descend from itself.
bool WaitState::descendsFrom(const WaitState* wait) const {
    for (const WaitState* p = parent.get(); p; p = p->parent.get()) {
        if (p == wait) return true;
    }
    return false;
}

// A wait still set here means the function did not finish: the task was dropped by shutdown(), or
// fn threw. Reporting false releases the thread in postAndWait(), which would otherwise block for
// ever.
Task::~Task() {
    if (wait) wait->complete(false);
}

void Task::run() {
    if (!wait) {
        fn();
        return;
    }
    // A postAndWait() made inside fn takes tServing as its parent, which ties it to the caller
    // blocked on this task. Calls nest, so the previous value is put back.
    std::shared_ptr<WaitState> previous = std::exchange(tServing, wait);
    ScopeExit restore([&] { tServing = std::move(previous); });
    fn();
    std::exchange(wait, nullptr)->complete(true);
}

// ---- TimerImpl ----

TimerImpl::TimerImpl(std::shared_ptr<LoopCore> core, Duration interval, bool repeating,
                     std::function<void(Timer&)> fn, Duration tolerance)
    : mCore(std::move(core)),
      mInterval(repeating ? std::max(interval, kMinRepeatInterval) : interval),
      mRepeating(repeating),
      mTolerance(tolerance),
      mCallback(std::make_shared<std::function<void(Timer&)>>(std::move(fn))) {}

void TimerImpl::invalidate() {
    std::shared_ptr<std::function<void(Timer&)>> dropped;  // destroyed after the lock
    std::lock_guard lock(mCore->mMutex);
    if (!mValid) return;
    mValid = false;
    mCore->unscheduleLocked(*this);
    dropped = std::move(mCallback);
}

bool TimerImpl::isValid() const {
    std::lock_guard lock(mCore->mMutex);
    return mValid;
}

void TimerImpl::setFireDate(TimePoint when) {
    std::lock_guard lock(mCore->mMutex);
    if (!mValid) return;
    mCore->armLocked(*this, when);
    mCore->wakeForTimerLocked(when);
}

TimePoint TimerImpl::fireDate() const {
    std::lock_guard lock(mCore->mMutex);
    return mFireDate;
}

Duration TimerImpl::interval() const { return mInterval; }

Duration TimerImpl::tolerance() const {
    std::lock_guard lock(mCore->mMutex);
    return mTolerance;
}

void TimerImpl::setTolerance(Duration tolerance) {
    std::lock_guard lock(mCore->mMutex);
    mTolerance = tolerance;
}

// ---- LoopCore ----

LoopCore::LoopCore(Clock& clock)
    : mClock(clock),
      mVirtualClock(dynamic_cast<VirtualClock*>(&clock)),
      mOwner(std::this_thread::get_id()),
      mOwnerWaiter(threadWaiter()),
      mEpoll(checked(::epoll_create1(EPOLL_CLOEXEC), "an epoll instance")),
      mWake(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "an eventfd")),
      mTimerFd(checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "a timerfd")),
      mNextSourceId(kFirstSourceId) {
    addToEpoll(mEpoll.get(), mWake.get(), kWakeId);
    addToEpoll(mEpoll.get(), mTimerFd.get(), kTimerId);
}

LoopCore::~LoopCore() = default;

void LoopCore::attachToClock() {
    if (mVirtualClock) mVirtualClock->attach(shared_from_this());
}

void LoopCore::shutdown() {
    if (mVirtualClock) mVirtualClock->detach(this);
    // Everything the loop held is destroyed after the lock is released:
    // destroying work may run arbitrary code.
    std::deque<Task> tasks;
    std::map<TimerKey, std::shared_ptr<TimerImpl>> timers;
    std::unordered_map<std::uint64_t, Source> sources;
    std::vector<std::shared_ptr<std::function<void(Timer&)>>> callbacks;
    {
        std::lock_guard lock(mMutex);
        // Set under the lock that empties the containers, so nothing can be queued behind the
        // swap: post(), addTimer() and addFdSource() see it and refuse.
        mDead = true;
        tasks.swap(mQueue);
        timers.swap(mTimers);
        sources.swap(mSources);
        for (auto& [key, timer] : timers) {
            timer->mValid = false;
            timer->mScheduled = false;
            callbacks.push_back(std::move(timer->mCallback));
        }
        mEpoll.reset();
        mWake.reset();
        mTimerFd.reset();
    }
}

void LoopCore::wakeLocked() {
    // One write covers all wake-ups until turn() reads the eventfd: ten posts in that time cost
    // one system call. After shutdown() there is no eventfd to write.
    if (mWakePending || !mWake) return;
    const std::uint64_t one = 1;
    if (::write(mWake.get(), &one, sizeof one) == sizeof one) mWakePending = true;
}

void LoopCore::wakeForTimerLocked(TimePoint when) {
    // The owner recomputes its wait before it next blocks, unless another
    // loop does the waiting. Loops on a virtual clock never wait for timers:
    // advance() fires them.
    if (mVirtualClock) return;
    if (isOwnerThread()) {
        if (mDriven) prepareForOutsideWaitLocked();
        return;
    }
    // Only a date earlier than the timerfd's needs a wake-up: with the fd set for 500 ms from now,
    // a timer due in 800 ms changes nothing, and one due in 200 ms wakes the owner to set it
    // again.
    if (when < mArmedAt) wakeLocked();
}

// False tells the caller not to block: the date has come, or the timerfd could not be set.
// Blocking anyway could sleep past a timer.
bool LoopCore::armTimerFdLocked(TimePoint wakeAt) {
    const TimePoint now = mClock.now();
    if (wakeAt <= now) return false;
    if (wakeAt == mArmedAt) return true;
    // Left at zero this disarms the timerfd, which is right for max(), no date at all. Otherwise
    // 2.5 s away is 2500000000 ns and becomes 2 s and 500000000 ns.
    itimerspec setting{};
    if (wakeAt != TimePoint::max()) {
        // Relative to now(): the timerfd never goes off before wakeAt.
        const auto ns = (wakeAt - now).count();
        setting.it_value.tv_sec = ns / 1000000000;
        setting.it_value.tv_nsec = ns % 1000000000;
    }
    if (::timerfd_settime(mTimerFd.get(), 0, &setting, nullptr) != 0) {
        systemLog(std::string("cannot arm a run loop's timerfd: ") + std::strerror(errno));
        return false;
    }
    mArmedAt = wakeAt;
    return true;
}

void LoopCore::prepareForOutsideWaitLocked() {
    if (mDead || mVirtualClock) return;
    const TimePoint wakeAt = mTimers.empty() ? TimePoint::max() : mTimers.begin()->first.first;
    // Work posted during the turn that just ended (its wake-up was read in
    // that turn), or a timer due already, needs another turn at once: the
    // eventfd makes the epoll fd readable.
    if (!armTimerFdLocked(wakeAt) || !mQueue.empty()) wakeLocked();
}

void LoopCore::armLocked(TimerImpl& timer, TimePoint when) {
    // The map key is built from mFireDate and mArmSeq, so the old entry must go before they
    // change, or erase() could no longer find it.
    unscheduleLocked(timer);
    timer.mFireDate = when;
    timer.mArmSeq = ++gArmSeq;
    mTimers.emplace(TimerKey{when, timer.mArmSeq}, timer.shared_from_this());
    timer.mScheduled = true;
}

void LoopCore::unscheduleLocked(TimerImpl& timer) {
    if (!timer.mScheduled) return;
    mTimers.erase(TimerKey{timer.mFireDate, timer.mArmSeq});
    timer.mScheduled = false;
}

void LoopCore::post(std::function<void()> fn) {
    std::function<void()> dropped;
    std::lock_guard lock(mMutex);
    if (mDead) {
        dropped = std::move(fn);
        return;
    }
    mQueue.emplace_back(std::move(fn), nullptr);
    wakeLocked();
}

bool LoopCore::postAndWait(std::function<void()> fn) {
    if (isOwnerThread()) {
        fn();
        return true;
    }
    auto wait = std::make_shared<WaitState>();
    wait->waiter = threadWaiter();
    wait->parent = tServing;
    {
        std::lock_guard lock(mMutex);
        if (mDead) return false;
        mQueue.emplace_back(std::move(fn), wait);
        wakeLocked();
    }
    // The owner may itself be waiting in postAndWait for us.
    kick(*mOwnerWaiter);

    ThreadWaiter& waiter = *wait->waiter;
    LoopCore* mine = tCurrentCore;
    // While blocked, this thread still serves calls that come back from the work it waits for.
    // Main waits on a worker whose task calls postAndWait() on main: main runs that call here, the
    // worker goes on, and main's wait ends. Without this, both would block for ever.
    for (;;) {
        std::uint64_t seenKicks;
        {
            std::lock_guard lock(waiter.mutex);
            if (wait->done) return wait->ran;
            // Read before the queue is searched: a call queued after the search brings a kick that
            // changes the count, so the wait below does not miss it.
            seenKicks = waiter.kicks;
        }
        if (mine) {
            Task nested(nullptr, nullptr);
            if (mine->takeNestedFor(wait.get(), nested)) {
                nested.run();
                continue;
            }
        }
        std::unique_lock lock(waiter.mutex);
        waiter.cv.wait(lock, [&] { return wait->done || waiter.kicks != seenKicks; });
    }
}

// Takes the oldest call that descends from wait and leaves the rest in order. Work from post() has
// no wait state and is not taken, so it cannot run in the middle of someone's blocking call.
bool LoopCore::takeNestedFor(const WaitState* wait, Task& out) {
    std::lock_guard lock(mMutex);
    for (auto it = mQueue.begin(); it != mQueue.end(); ++it) {
        if (it->wait && it->wait->descendsFrom(wait)) {
            out = std::move(*it);
            mQueue.erase(it);
            return true;
        }
    }
    return false;
}

void LoopCore::stop() {
    std::lock_guard lock(mMutex);
    // run() and runFor() look at this flag between turns, so a turn under way is finished first,
    // and a stop() made before run() ends that run() at once. Repeated stops before then count as
    // one.
    mStopRequested = true;
    wakeLocked();
}

bool LoopCore::consumeStop() {
    std::lock_guard lock(mMutex);
    return std::exchange(mStopRequested, false);
}

bool LoopCore::runPosted() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mMutex);
        // Taking the whole queue bounds the turn: work posted by these tasks waits for the next
        // turn, and timers and fds get their chance.
        batch.swap(mQueue);
    }
    if (batch.empty()) return false;
    // When a task throws, the rest of the batch goes back to the queue's front.
    ScopeExit requeue([&] {
        if (batch.empty()) return;
        std::lock_guard lock(mMutex);
        if (mDead) return;
        // Going from last to first keeps the order: with B and C left over and D posted since, the
        // queue becomes B, C, D. The task that threw was popped already and is not retried.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) mQueue.push_front(std::move(*it));
        batch.clear();
        wakeLocked();
    });
    while (!batch.empty()) {
        Task task = std::move(batch.front());
        batch.pop_front();
        task.run();
    }
    return true;
}

TimePoint LoopCore::nextFireDate(const TimerImpl& timer, TimePoint now) const {
    // Counts from the planned date, not from now, so late firings do not shift the later ones.
    TimePoint next = timer.mFireDate + timer.mInterval;
    if (next <= now) {
        // Firings missed while the loop was busy are skipped, not caught up.
        const auto missed = (now - timer.mFireDate) / timer.mInterval;
        // Planned at 0 ms with an interval of 10 ms and now at 35 ms: missed is 3 and next is 40
        // ms. At exactly 30 ms missed is 3 as well, so next lies after now.
        next = timer.mFireDate + timer.mInterval * (missed + 1);
    }
    return next;
}

int LoopCore::fireDueTimers(std::uint64_t armLimit, int maxCount) {
    int fired = 0;
    while (fired < maxCount) {
        std::shared_ptr<TimerImpl> timer;
        std::shared_ptr<std::function<void(Timer&)>> callback;
        {
            std::lock_guard lock(mMutex);
            if (mDead || mTimers.empty()) break;
            auto it = mTimers.begin();
            const TimePoint now = mClock.now();
            // Keys sort by date, then arming order, so the first entry decides. armLimit keeps out
            // timers armed after the caller read it: one that re-arms itself for now ends this
            // pass when it comes first, instead of firing for ever.
            if (it->first.first > now || it->first.second > armLimit) break;
            timer = it->second;
            mTimers.erase(it);
            timer->mScheduled = false;
            // Armed before the callback, so the callback may move or
            // invalidate its own next firing.
            if (timer->mRepeating) armLocked(*timer, nextFireDate(*timer, now));
            // A second reference, so that invalidate() inside the callback does not destroy the
            // function while it runs.
            callback = timer->mCallback;
        }
        ++fired;
        std::shared_ptr<std::function<void(Timer&)>> dropped;
        ScopeExit retire([&] {
            std::lock_guard lock(mMutex);
            // A one-shot timer is spent unless its callback armed it again.
            if (!timer->mRepeating && !timer->mScheduled && timer->mValid) {
                timer->mValid = false;
                dropped = std::move(timer->mCallback);
            }
        });
        if (callback && *callback) (*callback)(*timer);
    }
    return fired;
}

bool LoopCore::earliestTimer(TimerKey& key) const {
    std::lock_guard lock(mMutex);
    if (mTimers.empty()) return false;
    key = mTimers.begin()->first;
    return true;
}

std::unique_ptr<FdSource> LoopCore::addFdSource(int fd, std::uint32_t events,
                                                std::function<void(std::uint32_t)> fn) {
    std::lock_guard lock(mMutex);
    if (mDead) return nullptr;
    // Ids are not reused, so a late event for a removed source cannot reach a new one whose fd has
    // the same number.
    const std::uint64_t id = mNextSourceId++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        systemLog("cannot watch fd " + std::to_string(fd) + " on a run loop: " + std::strerror(errno));
        return nullptr;
    }
    mSources.emplace(id, Source{fd, std::make_shared<std::function<void(std::uint32_t)>>(std::move(fn))});
    return std::make_unique<FdSourceImpl>(shared_from_this(), id);
}

void LoopCore::removeSource(std::uint64_t id) {
    std::shared_ptr<std::function<void(std::uint32_t)>> dropped;  // destroyed after the lock
    std::unique_lock lock(mMutex);
    auto it = mSources.find(id);
    if (it != mSources.end()) {
        // The fd may already be closed, which removed it from epoll.
        if (!mDead) ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
        dropped = std::move(it->second.fn);
        mSources.erase(it);
    }
    // On another thread, removal returns only once a running callback has ended, so the caller may
    // then destroy what it uses, but must not hold a lock the callback needs. The owner does not
    // wait: the caller may be that very callback.
    if (!isOwnerThread()) mSourceDone.wait(lock, [&] { return mRunningSource != id; });
}

void LoopCore::dispatchSource(std::uint64_t id, std::uint32_t events) {
    std::shared_ptr<std::function<void(std::uint32_t)>> fn;
    {
        std::lock_guard lock(mMutex);
        auto it = mSources.find(id);
        if (it == mSources.end()) return;  // removed since epoll reported it
        fn = it->second.fn;
        mRunningSource = id;
    }
    ScopeExit done([&] {
        std::lock_guard lock(mMutex);
        mRunningSource = 0;
        mSourceDone.notify_all();
    });
    (*fn)(events);
}

// Runs posted work, then due timers, then fd callbacks, and tells whether any ran. A blocking turn
// that a post or timer wakes does not run that work itself: it returns, and the next turn does.
bool LoopCore::turn(Wait wait, TimePoint deadline) {
    const std::uint64_t armLimit = gArmSeq.load();
    bool did = runPosted();
    // The call stands left of ||, or timers would be skipped whenever posted work had run.
    if (!mVirtualClock) did = fireDueTimers(armLimit, INT_MAX) > 0 || did;

    int timeoutMs = 0;
    {
        std::lock_guard lock(mMutex);
        // Checked just before blocking. A post() after the unlock writes the eventfd, and
        // epoll_wait() then returns at once, so no work is slept over.
        bool ready = wait == Wait::No || mStopRequested || !mQueue.empty();
        if (!ready && !mVirtualClock) {
            TimePoint wakeAt = deadline;
            if (!mTimers.empty()) wakeAt = std::min(wakeAt, mTimers.begin()->first.first);
            if (!armTimerFdLocked(wakeAt)) ready = true;
        }
        timeoutMs = ready ? 0 : -1;
    }

    epoll_event events[32];
    const int n = ::epoll_wait(mEpoll.get(), events, 32, timeoutMs);
    if (n < 0 && errno != EINTR) {
        systemLog(std::string("run loop cannot wait on epoll: ") + std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
            std::lock_guard lock(mMutex);
            std::uint64_t count;
            if (::read(mWake.get(), &count, sizeof count) < 0 && errno != EAGAIN) {
                systemLog(std::string("cannot read a run loop's eventfd: ") + std::strerror(errno));
            }
            mWakePending = false;
        } else if (id == kTimerId) {
            std::lock_guard lock(mMutex);
            std::uint64_t expirations;
            // A timerfd set again since epoll reported it has nothing to read; mArmedAt must then
            // keep the new date.
            if (::read(mTimerFd.get(), &expirations, sizeof expirations) == sizeof expirations) {
                mArmedAt = TimePoint::max();  // a one-shot timerfd disarms when it goes off
            }
        } else {
            dispatchSource(id, events[i].events);
            did = true;
        }
    }
    if (wait == Wait::No) {
        std::lock_guard lock(mMutex);
        // Comes last, as the callbacks above may have posted work or moved timers that the outside
        // poller has to be woken for.
        if (mDriven) prepareForOutsideWaitLocked();
    }
    return did;
}

}  // namespace detail

// ---- RunLoop ----

using detail::LoopCore;

namespace {
std::atomic<RunLoop*> gMainOverride{nullptr};
}

RunLoop::RunLoop(Clock& clock) : mCore(std::make_shared<LoopCore>(clock)) {
    mCore->attachToClock();
    mPreviousCurrent = detail::tCurrentLoop;
    detail::tCurrentLoop = this;
    detail::tCurrentCore = mCore.get();
}

RunLoop::~RunLoop() {
    assert(isCurrent() && "a run loop is destroyed on its own thread");
    mCore->shutdown();
    if (detail::tCurrentLoop == this) {
        detail::tCurrentLoop = mPreviousCurrent;
        detail::tCurrentCore = mPreviousCurrent ? mPreviousCurrent->mCore.get() : nullptr;
    }
}

// Created on first use and owned by the thread that makes that call, so the main thread has to
// come first. While setMain() has set a loop, that one is returned instead.
RunLoop& RunLoop::main() {
    if (RunLoop* loop = gMainOverride.load(std::memory_order_acquire)) return *loop;
    // Lives until the process ends: other threads may post to it during exit.
    static RunLoop* const loop = new RunLoop();
    return *loop;
}

void RunLoop::setMain(RunLoop* loop) { gMainOverride.store(loop, std::memory_order_release); }

RunLoop* RunLoop::current() { return detail::tCurrentLoop; }

bool RunLoop::isCurrent() const { return mCore->isOwnerThread(); }

Clock& RunLoop::clock() const { return mCore->mClock; }

void RunLoop::post(std::function<void()> fn) { mCore->post(std::move(fn)); }

bool RunLoop::postAndWait(std::function<void()> fn) { return mCore->postAndWait(std::move(fn)); }

TimerRef RunLoop::addTimer(Duration interval, TimerRepeat repeat, std::function<void(Timer&)> fn,
                           Duration tolerance) {
    auto timer = std::make_shared<detail::TimerImpl>(mCore, interval, repeat == TimerRepeat::Repeating,
                                                     std::move(fn), tolerance);
    std::shared_ptr<std::function<void(Timer&)>> dropped;
    std::lock_guard lock(mCore->mMutex);
    if (mCore->mDead) {
        timer->mValid = false;
        dropped = std::move(timer->mCallback);
        return timer;
    }
    const TimePoint when = mCore->mClock.now() + timer->mInterval;
    mCore->armLocked(*timer, when);
    mCore->wakeForTimerLocked(when);
    return timer;
}

std::unique_ptr<FdSource> RunLoop::addFdSource(int fd, std::uint32_t events,
                                               std::function<void(std::uint32_t)> fn) {
    return mCore->addFdSource(fd, events, std::move(fn));
}

void RunLoop::run() {
    assert(isCurrent());
    while (!mCore->consumeStop()) mCore->turn(LoopCore::Wait::Block, TimePoint::max());
}

void RunLoop::runFor(Duration d) {
    assert(isCurrent());
    if (clock().isVirtual()) {
        // turn() sets no timerfd on a virtual clock, so a blocking turn would not end at a
        // deadline: one pass without blocking is made and d is not used.
        if (!mCore->consumeStop()) mCore->turn(LoopCore::Wait::No, TimePoint::max());
        return;
    }
    const TimePoint deadline = clock().now() + d;
    while (!mCore->consumeStop() && clock().now() < deadline) {
        mCore->turn(LoopCore::Wait::Block, deadline);
    }
}

bool RunLoop::runOnce() {
    assert(isCurrent());
    return mCore->turn(LoopCore::Wait::No, TimePoint::max());
}

void RunLoop::stop() { mCore->stop(); }

int RunLoop::pollFd() const {
    std::lock_guard lock(mCore->mMutex);
    if (mCore->mDead) return -1;
    // From the first call on, each runOnce() leaves the timerfd and eventfd set, so the returned
    // fd turns readable when the loop has something to do. The loop keeps ownership of the fd.
    if (!mCore->mDriven) {
        mCore->mDriven = true;
        mCore->prepareForOutsideWaitLocked();
    }
    return mCore->mEpoll.get();
}

bool RunLoop::takeStopRequest() {
    assert(isCurrent());
    return mCore->consumeStop();
}

// ---- LoopThread ----

struct LoopThread::Impl {
    std::mutex mutex;
    std::condition_variable started;
    RunLoop* loop = nullptr;  // guarded by mutex until started
    std::atomic<bool> quit{false};
    std::thread thread;
};

LoopThread::LoopThread(std::string name, Clock& clock) : mImpl(std::make_unique<Impl>()) {
    Impl* impl = mImpl.get();
    impl->thread = std::thread([impl, name = std::move(name), &clock] {
        // Linux keeps 15 characters of a thread's name.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        RunLoop loop(clock);
        {
            std::lock_guard lock(impl->mutex);
            impl->loop = &loop;
        }
        impl->started.notify_all();
        // A stop() from anyone else only ends one run(); the thread ends
        // when the LoopThread is destroyed.
        while (!impl->quit.load()) loop.run();
    });
    std::unique_lock lock(impl->mutex);
    impl->started.wait(lock, [impl] { return impl->loop != nullptr; });
}

LoopThread::~LoopThread() {
    // Set before stop(): the thread tests quit when run() returns, and if it were still false it
    // would enter run() again and join() would not return.
    mImpl->quit.store(true);
    mImpl->loop->stop();
    mImpl->thread.join();
}

RunLoop& LoopThread::loop() { return *mImpl->loop; }

}  // namespace foundation
