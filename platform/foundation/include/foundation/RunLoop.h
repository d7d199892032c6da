// RunLoop: one event loop per thread (posted work, timers, file-descriptor
// sources), backed by epoll + eventfd and a timer heap.
// Thread rules: post, postAndWait, stop, and every Timer operation: any
// thread. addTimer/addFdSource: any thread (they take effect at the loop's
// next turn). run/runFor: the loop's own thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Clock.h"

namespace foundation {

class RunLoop;

// A one-shot or repeating timer. Owned jointly by its run loop (while
// valid) and by whoever keeps the handle.
class Timer {
public:
    virtual ~Timer() = default;
    // Stops the timer for good; a callback already running finishes.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    // Moves the next firing (for a repeating timer the following ones go on
    // from there at the interval).
    virtual void setFireDate(TimePoint when) = 0;
    virtual TimePoint fireDate() const = 0;
    virtual Duration interval() const = 0;
    virtual Duration tolerance() const = 0;
    virtual void setTolerance(Duration tolerance) = 0;
};
using TimerRef = std::shared_ptr<Timer>;

enum class TimerRepeat { Once, Repeating };

// An fd source; destroying the handle removes the source from the loop.
class FdSource {
public:
    virtual ~FdSource() = default;
};

class RunLoop {
public:
    // A loop for the calling thread; it becomes that thread's current loop.
    // The clock must outlive the loop.
    explicit RunLoop(Clock& clock = Clock::system());
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop of the process's main thread: made on first use and bound to
    // the thread that first calls main() (programs call it first thing in main()).
    static RunLoop& main();
    // Replaces the main loop (tests: a loop on a virtual clock). Null restores.
    static void setMain(RunLoop* loop);
    // The calling thread's loop, or null.
    static RunLoop* current();
    bool isCurrent() const;

    Clock& clock() const;

    // Runs fn on the loop's thread at its next turn.
    void post(std::function<void()> fn);
    // Runs fn on the loop's thread and waits for it to end; runs it directly
    // when called on the loop's own thread. When the loop is destroyed before
    // fn ran, returns false without running it.
    bool postAndWait(std::function<void()> fn);

    TimerRef addTimer(Duration interval, TimerRepeat repeat, std::function<void(Timer&)> fn,
                      Duration tolerance = Duration::zero());

    // events: EPOLLIN/EPOLLOUT bits; fn gets the ready bits.
    [[nodiscard]] std::unique_ptr<FdSource> addFdSource(int fd, std::uint32_t events,
                                                        std::function<void(std::uint32_t)> fn);

    // Runs until stop(). A stop() that comes before run() makes the next run() return at once.
    void run();
    // Runs for at most d of the loop's clock (real time for the system clock;
    // on a virtual clock: handles what is ready now and returns).
    void runFor(Duration d);
    // Handles everything that is ready now without waiting; returns whether anything ran.
    bool runOnce();
    void stop();

    // Internal to VirtualClock.
    struct Impl;
    Impl& impl() { return *mImpl; }

private:
    std::unique_ptr<Impl> mImpl;
};

// A thread with its own run loop, running until destroyed (which stops and joins).
class LoopThread {
public:
    explicit LoopThread(std::string name, Clock& clock = Clock::system());
    ~LoopThread();
    RunLoop& loop();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace foundation
