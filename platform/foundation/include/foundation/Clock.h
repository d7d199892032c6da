// Clock: the time source that every time-out and timer reads. The system
// clock is monotonic; VirtualClock lets tests move time by hand, so a 15 s
// time-out is tested without waiting.
// Thread rules: any thread (advance: one thread at a time, see below).
#pragma once

#include <chrono>
#include <memory>

namespace foundation {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

namespace detail {
struct LoopCore;
}

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time. A clock that is not virtual must run at the pace of
    // real time: run loops sleep for (fire date - now()) of real time.
    virtual TimePoint now() const = 0;
    // Wall-clock time (for dates in values, log lines). The virtual clock
    // moves it together with now().
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual bool isVirtual() const { return false; }

    // The process's real clocks: steady_clock for now(), system_clock for wallNow().
    static Clock& system();
};

// A clock that only moves when advance() is called. It starts at a fixed
// monotonic time point and at the wall date 2013-05-01 14:03:07 UTC, and both
// move by exactly what advance() adds.
//
// Run loops built on it never sleep for their timers and never fire them on
// their own: they block only on posted work and fd sources, and timers fire
// only inside advance() (advance(0) fires those already due). That keeps the
// order exact and tests deterministic.
//
// advance(dt) fires every timer due within dt across all of the clock's
// loops in fire-date order (ties in the order the timers were armed). Each
// timer fires on its own loop's thread: directly when the loop belongs to the
// calling thread, otherwise by posting to that loop and waiting. While a
// timer fires, now() reads its fire date. Timers that a callback creates or
// moves into the window fire too; repeating timers re-arm from their fire
// date, so advance(10 s) fires a 1 s timer ten times.
//
// Every loop of the clock that belongs to another thread must be running
// (inside run(), as a LoopThread's loop is) or advance() waits for it.
class VirtualClock final : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    bool isVirtual() const override { return true; }

    // Moves time forward by dt, firing due timers on the way; now() is the
    // old now() + dt on return. Any thread, also a loop's own thread from
    // inside a callback; not from two threads at once.
    void advance(Duration dt);

private:
    friend struct detail::LoopCore;
    // Loops on this clock register themselves while they live.
    void attach(const std::shared_ptr<detail::LoopCore>& loop);
    void detach(const detail::LoopCore* loop);

    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace foundation
