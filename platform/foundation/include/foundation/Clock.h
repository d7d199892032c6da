// Clock: the time source that every time-out and timer reads. The system
// clock is monotonic; VirtualClock lets tests move time by hand, so a 15 s
// time-out is tested without waiting.
// Thread rules: any thread.
#pragma once

#include <chrono>
#include <memory>

namespace foundation {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class RunLoop;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Wall-clock time (for dates in values, log lines). The virtual clock
    // moves it together with now().
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual bool isVirtual() const { return false; }

    // The process's real monotonic clock.
    static Clock& system();
};

// A clock that only moves when advance() is called. Run loops built on it
// never sleep for their timers; advance(dt) fires every timer due within dt,
// in fire-date order, each on its own run loop's thread (waiting for it), and
// sets now() to each timer's fire date while it fires.
class VirtualClock final : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;
    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    bool isVirtual() const override { return true; }

    // Moves time forward by dt, firing due timers on the way. Call it from a
    // thread that is not running one of the clock's run loops, or from the
    // thread of a loop that is not currently inside run().
    void advance(Duration dt);

    // Internal to RunLoop: loops that use this clock register themselves.
    void attach(RunLoop* loop);
    void detach(RunLoop* loop);

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace foundation
