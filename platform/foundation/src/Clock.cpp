// Clock: the real clocks and the virtual clock that tests advance by hand.
#include "foundation/Clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "LoopCore.h"
#include "foundation/NoDestructor.h"

namespace foundation {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
};

// Far from zero, so that a default TimePoint never looks like a real time.
constexpr TimePoint kVirtualStart{std::chrono::hours(24 * 1000)};
// 2013-05-01 14:03:07 UTC.
constexpr std::chrono::system_clock::time_point kVirtualWallStart{std::chrono::seconds(1367416987)};

}  // namespace

Clock& Clock::system() {
    // Never destroyed: threads that outlive main() (a host's plug-in
    // threads, timers of loops torn down at exit) still read it.
    static NoDestructor<SystemClock> clock;
    return clock.get();
}

struct VirtualClock::State {
    std::atomic<Duration::rep> elapsedNs{0};
    std::mutex mutex;
    std::vector<std::weak_ptr<detail::LoopCore>> loops;  // guarded by mutex

    void moveTo(Duration elapsed) {
        // Time never runs backwards, also when a nested advance went further.
        Duration::rep current = elapsedNs.load();
        while (elapsed.count() > current && !elapsedNs.compare_exchange_weak(current, elapsed.count())) {
        }
    }
};

VirtualClock::VirtualClock() : mState(std::make_unique<State>()) {}

VirtualClock::~VirtualClock() = default;

TimePoint VirtualClock::now() const { return kVirtualStart + Duration(mState->elapsedNs.load()); }

std::chrono::system_clock::time_point VirtualClock::wallNow() const {
    return kVirtualWallStart +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(mState->elapsedNs.load()));
}

void VirtualClock::attach(const std::shared_ptr<detail::LoopCore>& loop) {
    std::lock_guard lock(mState->mutex);
    mState->loops.push_back(loop);
}

void VirtualClock::detach(const detail::LoopCore* loop) {
    std::lock_guard lock(mState->mutex);
    auto& loops = mState->loops;
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [loop](const std::weak_ptr<detail::LoopCore>& weak) {
                                   auto strong = weak.lock();
                                   return !strong || strong.get() == loop;
                               }),
                loops.end());
}

void VirtualClock::advance(Duration dt) {
    const TimePoint target = now() + dt;
    for (;;) {
        // The earliest due timer across all loops; one at a time, because a
        // callback may add, move or invalidate timers on any loop.
        std::shared_ptr<detail::LoopCore> next;
        detail::TimerKey nextKey;
        {
            std::lock_guard lock(mState->mutex);
            for (const auto& weak : mState->loops) {
                auto loop = weak.lock();
                detail::TimerKey key;
                if (!loop || !loop->earliestTimer(key) || key.first > target) continue;
                if (!next || key < nextKey) {
                    next = std::move(loop);
                    nextKey = key;
                }
            }
        }
        if (!next) break;
        mState->moveTo(nextKey.first - kVirtualStart);
        auto fire = [loop = next.get()] { loop->fireDueTimers(UINT64_MAX, 1); };
        if (next->isOwnerThread()) {
            fire();
        } else {
            next->postAndWait(fire);  // false: the loop died, its timers with it
        }
    }
    mState->moveTo(target - kVirtualStart);
}

}  // namespace foundation
