// The host clock: CLOCK_MONOTONIC in nanoseconds.
#include "media/HostClock.h"

#include <time.h>

#include "foundation/NoDestructor.h"

namespace media {

namespace {

class MonotonicHostClock final : public HostClock {
public:
    std::uint64_t nowNanoseconds() const override {
        timespec now{};
        // CLOCK_MONOTONIC cannot fail on Linux with a valid pointer.
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
    }
};

}  // namespace

Time HostClock::now(std::int32_t timescale) const {
    return Time::fromNanoseconds(std::int64_t(nowNanoseconds()), timescale);
}

HostClock& HostClock::system() {
    // Never destroyed: a host's stream threads may still stamp frames while
    // the process exits.
    static foundation::NoDestructor<MonotonicHostClock> clock;
    return clock.get();
}

}  // namespace media
