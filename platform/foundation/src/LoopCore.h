// LoopCore: the shared state behind a RunLoop, kept alive by the loop, its
// timers, its fd sources and the virtual clock, so that a handle that
// outlives its loop finds a dead core instead of freed memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"

namespace foundation::detail {

// One per thread that ever waits in postAndWait or owns a loop: the thread
// blocks on it, and synchronous calls aimed at its loop kick it.
struct ThreadWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t kicks = 0;  // guarded by mutex
};

// One postAndWait in progress. parent is the wait that the posting thread
// was serving when it posted (null for a top-level call); the chain tells a
// waiting thread which incoming calls come back from the work it waits for.
struct WaitState {
    std::shared_ptr<ThreadWaiter> waiter;
    std::shared_ptr<WaitState> parent;
    bool done = false;  // guarded by waiter->mutex
    bool ran = false;   // guarded by waiter->mutex

    void complete(bool didRun);
    bool descendsFrom(const WaitState* wait) const;
};

// Posted work. A synchronous task that is destroyed without running (its
// loop died, or a task before it threw) releases its waiter with false.
struct Task {
    std::function<void()> fn;
    std::shared_ptr<WaitState> wait;

    Task(std::function<void()> f, std::shared_ptr<WaitState> w) : fn(std::move(f)), wait(std::move(w)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    ~Task();
    void run();
};

struct LoopCore;

// Ordered by fire date, then by arming order (a process-wide sequence).
using TimerKey = std::pair<TimePoint, std::uint64_t>;

class TimerImpl final : public Timer, public std::enable_shared_from_this<TimerImpl> {
public:
    TimerImpl(std::shared_ptr<LoopCore> core, Duration interval, bool repeating,
              std::function<void(Timer&)> fn, Duration tolerance);
    void invalidate() override;
    bool isValid() const override;
    void setFireDate(TimePoint when) override;
    TimePoint fireDate() const override;
    Duration interval() const override;
    Duration tolerance() const override;
    void setTolerance(Duration tolerance) override;

    // All fields below are guarded by mCore->mMutex.
    const std::shared_ptr<LoopCore> mCore;
    const Duration mInterval;
    const bool mRepeating;
    TimePoint mFireDate{};
    Duration mTolerance;
    std::uint64_t mArmSeq = 0;
    bool mValid = true;
    bool mScheduled = false;
    std::shared_ptr<std::function<void(Timer&)>> mCallback;
};

struct LoopCore : std::enable_shared_from_this<LoopCore> {
    explicit LoopCore(Clock& clock);
    ~LoopCore();

    // Ends the loop: drops queued work (waiters get false), invalidates its
    // timers, forgets its sources and closes its fds. Owner thread.
    void shutdown();

    bool isOwnerThread() const { return std::this_thread::get_id() == mOwner; }

    void post(std::function<void()> fn);
    bool postAndWait(std::function<void()> fn);
    void stop();

    enum class Wait { No, Block };
    // One turn: posted work, due timers (real clock only), then one wait on
    // epoll (none for Wait::No) and the ready sources. Returns whether
    // anything ran. deadline bounds the wait on a real clock.
    bool turn(Wait wait, TimePoint deadline);
    bool consumeStop();

    // Fires due timers armed no later than armLimit, at most maxCount of them.
    int fireDueTimers(std::uint64_t armLimit, int maxCount);
    // The earliest scheduled timer's key, if any (virtual clock).
    bool earliestTimer(TimerKey& key) const;

    std::unique_ptr<FdSource> addFdSource(int fd, std::uint32_t events,
                                          std::function<void(std::uint32_t)> fn);
    void removeSource(std::uint64_t id);

    // Registers with a virtual clock; called once, right after construction.
    void attachToClock();

private:
    bool runPosted();
    void dispatchSource(std::uint64_t id, std::uint32_t events);
    // A queued synchronous call that comes back from the work `wait` stands for.
    bool takeNestedFor(const WaitState* wait, Task& out);
    TimePoint nextFireDate(const TimerImpl& timer, TimePoint now) const;

public:

    // With mMutex held.
    void armLocked(TimerImpl& timer, TimePoint when);
    void unscheduleLocked(TimerImpl& timer);
    void wakeLocked();
    // Wakes the loop when a timer armed for `when` needs an earlier turn than
    // the loop has planned. Only needed from other threads, unless the loop
    // is driven from outside (then the owner's changes count too).
    void wakeForTimerLocked(TimePoint when);
    // Sets mTimerFd to go off at wakeAt (max disarms). False when wakeAt has
    // already come or the timerfd cannot be set: the caller must not wait.
    bool armTimerFdLocked(TimePoint wakeAt);
    // Driven from outside: keeps mTimerFd armed for the earliest timer (or
    // the eventfd signalled when one is due) between turns.
    void prepareForOutsideWaitLocked();

    Clock& mClock;
    VirtualClock* const mVirtualClock;
    const std::thread::id mOwner;
    const std::shared_ptr<ThreadWaiter> mOwnerWaiter;

    // Lock order: VirtualClock's state lock, then mMutex, then any
    // ThreadWaiter's mutex. Never held while calling out.
    mutable std::mutex mMutex;
    std::condition_variable mSourceDone;  // a source callback returned
    UniqueFd mEpoll;                      // guarded by mMutex once shared
    UniqueFd mWake;                       // eventfd
    UniqueFd mTimerFd;                    // the earliest timer (real clock)
    bool mDead = false;
    bool mStopRequested = false;
    bool mWakePending = false;
    // Another event loop waits on mEpoll and calls turn(Wait::No) when it is
    // readable (see RunLoop::pollFd).
    bool mDriven = false;
    TimePoint mArmedAt = TimePoint::max();  // when mTimerFd goes off; max = disarmed
    std::deque<Task> mQueue;
    std::map<TimerKey, std::shared_ptr<TimerImpl>> mTimers;
    struct Source {
        int fd;
        std::shared_ptr<std::function<void(std::uint32_t)>> fn;
    };
    std::unordered_map<std::uint64_t, Source> mSources;
    std::uint64_t mNextSourceId;
    std::uint64_t mRunningSource = 0;  // the source whose callback runs now, 0 for none
};

}  // namespace foundation::detail
