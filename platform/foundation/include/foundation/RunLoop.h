// RunLoop: one event loop per thread (posted work, timers, file-descriptor
// sources), backed by epoll, an eventfd for wake-ups and a timerfd for the
// earliest timer. LoopThread: a named thread that runs its own loop.
//
// Thread rules: a loop belongs to the thread that created it ("its thread").
// post, postAndWait, stop, addTimer, addFdSource and every Timer operation:
// any thread; changes made from another thread wake the loop. run, runFor,
// runOnce: the loop's own thread only. Destroying an FdSource handle: any
// thread (see FdSource). The loop itself is destroyed on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Clock.h"

namespace foundation {

class RunLoop;

// A one-shot or repeating timer. Owned jointly by its run loop (while
// scheduled) and by whoever keeps the handle; the handle may outlive the
// loop (the timer is then invalid).
//
// A one-shot timer becomes invalid once its callback has returned, unless
// the callback moved its fire date (which arms it again). A repeating timer
// is armed for its next fire date (fire date + interval, skipping dates
// already past) before its callback runs. Tolerance is kept for callers; the
// loop fires at the fire date.
class Timer {
public:
    virtual ~Timer() = default;
    // Stops the timer for good; a callback already running finishes. Any thread.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    // Moves the next firing (for a repeating timer the following ones go on
    // from there at the interval). No effect on an invalid timer. Any thread.
    virtual void setFireDate(TimePoint when) = 0;
    virtual TimePoint fireDate() const = 0;
    virtual Duration interval() const = 0;
    virtual Duration tolerance() const = 0;
    virtual void setTolerance(Duration tolerance) = 0;
};
using TimerRef = std::shared_ptr<Timer>;

enum class TimerRepeat { Once, Repeating };

// An fd source; destroying the handle removes the source from the loop. When
// the handle is destroyed on another thread while the source's callback runs
// on the loop's thread, the destructor waits for the callback to return (so
// the callback's captures may be destroyed right after); never destroy it
// while holding a lock that the callback takes.
class FdSource {
public:
    virtual ~FdSource() = default;
};

class RunLoop {
public:
    // A loop for the calling thread; it becomes that thread's current loop
    // (the previous one is current again when this one is destroyed).
    // The clock must outlive the loop.
    explicit RunLoop(Clock& clock = Clock::system());
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop of the process's main thread: made on first use and bound to
    // the thread that first calls main() (programs call it first thing in
    // main()); it lives until the process ends. Any thread.
    static RunLoop& main();
    // Replaces the main loop (tests: a loop on a virtual clock). Null restores.
    static void setMain(RunLoop* loop);
    // The calling thread's loop, or null.
    static RunLoop* current();
    // Whether the calling thread is the loop's thread.
    bool isCurrent() const;

    Clock& clock() const;

    // Runs fn on the loop's thread at its next turn; posts run in order.
    // A post to a loop that is being destroyed is dropped.
    void post(std::function<void()> fn);

    // Runs fn on the loop's thread and waits for it to end; runs it directly
    // when called on the loop's own thread. Returns false, without running
    // fn, when the loop is destroyed first.
    //
    // While the calling thread waits, its own current loop runs nothing
    // except synchronous calls that come back from the work it waits for:
    // when fn (or anything fn itself waits for) calls postAndWait on the
    // waiting thread's loop, that call runs at once in the waiting thread,
    // ahead of the loop's queued posts, so A -> B -> A call chains do not
    // deadlock. Any other cycle of waits (a plain post that the waiter needs,
    // a loop whose thread is not running its loop) does.
    bool postAndWait(std::function<void()> fn);

    // A timer that first fires interval from now. A repeating timer's interval
    // is at least 0.1 ms.
    TimerRef addTimer(Duration interval, TimerRepeat repeat, std::function<void(Timer&)> fn,
                      Duration tolerance = Duration::zero());

    // Watches fd (which the caller keeps open while the source lives).
    // events: EPOLLIN/EPOLLOUT bits; fn gets the ready bits (EPOLLHUP and
    // EPOLLERR included), level-triggered. Null when the fd cannot be
    // watched (the reason goes to the system log).
    [[nodiscard]] std::unique_ptr<FdSource> addFdSource(int fd, std::uint32_t events,
                                                        std::function<void(std::uint32_t)> fn);

    // Runs until stop(). A stop() that comes before run() makes the next
    // run() return at once. Thread-bound.
    void run();
    // Runs for at most d of the loop's clock, or until stop(). Real clock:
    // handles work as it comes for d. Virtual clock: handles what is ready
    // now and returns (time moves only by advance()). Thread-bound.
    void runFor(Duration d);
    // Handles everything that is ready now without waiting; returns whether
    // anything ran. Thread-bound.
    bool runOnce();
    // Makes the running (or next) run()/runFor() return. Any thread.
    void stop();

    // For driving this loop from another event loop on the same thread: an
    // fd that is readable whenever the loop has something ready (posted
    // work, a due timer, a ready fd source). The other loop watches it and
    // calls runOnce() when it is readable; it stays readable while work is
    // left. Asking for it makes the loop keep its timerfd armed for the
    // earliest timer between runOnce() calls (real clock; a virtual clock's
    // advance() fires timers itself). Valid while the loop lives. Thread-bound.
    int pollFd() const;
    // For the outside loop's driver: takes a stop() request that no run()
    // or runFor() took, so the driver can end its own loop. Thread-bound.
    bool takeStopRequest();

private:
    std::shared_ptr<detail::LoopCore> mCore;
    RunLoop* mPreviousCurrent = nullptr;
};

// A thread with its own run loop, running until destroyed (which stops and
// joins; posts still queued then are dropped and waiters get false). The name
// (at most 15 characters are kept) shows in ps and debuggers.
// Thread rules: construct and destroy on one thread; loop(): any thread.
class LoopThread {
public:
    explicit LoopThread(std::string name, Clock& clock = Clock::system());
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    RunLoop& loop();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace foundation
