// HostClock: the clock that frame time stamps follow. Host time is
// nanoseconds of CLOCK_MONOTONIC, the same in every process of the machine,
// so a host can compare a frame's stamp with its own reading of the clock.
// FakeHostClock stands in for it in tests.
// Thread rules: any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/Time.h"

namespace media {

class HostClock {
public:
    virtual ~HostClock() = default;

    // Nanoseconds since an arbitrary start (the machine's boot for the real clock).
    virtual std::uint64_t nowNanoseconds() const = 0;

    // Now in units of 1 / timescale s (rounded half away from zero).
    Time now(std::int32_t timescale) const;

    // The process's host clock: CLOCK_MONOTONIC.
    static HostClock& system();
};

// A host clock that reads what the test set.
class FakeHostClock final : public HostClock {
public:
    explicit FakeHostClock(std::uint64_t startNanoseconds = 0) : mNow(startNanoseconds) {}

    std::uint64_t nowNanoseconds() const override { return mNow.load(std::memory_order_relaxed); }
    void set(std::uint64_t nanoseconds) { mNow.store(nanoseconds, std::memory_order_relaxed); }
    void advance(std::uint64_t nanoseconds) { mNow.fetch_add(nanoseconds, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> mNow;
};

}  // namespace media
