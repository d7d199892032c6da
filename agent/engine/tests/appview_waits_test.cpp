// The render loop's real waits: pacing by timed attempts on mLoopLock on the
// monotonic clock, which hold the pace whether or not the main thread holds
// the lock, and parking on the loop's condition until clients come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/AppView.h"
#include "engine/Locks.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Whatever holds the lock, a wait never ends before its deadline (a spin
// at fixed precedence would end it at once).
TEST(AppViewLockWaits, PacingWaitsEndNoEarlierThanTheDeadline) {
    auto waits = AppView::lockWaits(foundation::Clock::system());
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the main thread holds mLoopLock" : "nobody holds mLoopLock");
        std::promise<void> taken;
        std::promise<void> release;
        std::thread holder;
        if (held) {
            holder = std::thread([&] {
                mLoopLock.lock();
                taken.set_value();
                release.get_future().wait();
                mLoopLock.unlock();
            });
            taken.get_future().wait();
        }
        const auto before = Steady::now();
        waits->waitUntil(foundation::Clock::system().now() + 40ms);
        EXPECT_GE(Steady::now() - before, 40ms);
        // A deadline already past returns without waiting for the lock.
        const auto again = Steady::now();
        waits->waitUntil(foundation::Clock::system().now() - 1s);
        EXPECT_LT(Steady::now() - again, 1s);
        if (held) {
            release.set_value();
            holder.join();
        }
        // The waits never keep the lock.
        ASSERT_TRUE(mLoopLock.try_lock());
        mLoopLock.unlock();
    }
}

TEST(AppViewLockWaits, ParkingReturnsOnceTheConditionSaysClients) {
    auto waits = AppView::lockWaits(foundation::Clock::system());
    AppView::LoopCondition condition(1);
    std::atomic<bool> parked{true};
    std::thread loop([&] {
        waits->waitForClients(condition);
        parked = false;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(parked.load());
    condition.setCondition(1);  // still no clients
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(parked.load());
    condition.setCondition(0);
    loop.join();
    EXPECT_FALSE(parked.load());
    EXPECT_EQ(condition.condition(), 0);

    // With clients already there, parking does not wait at all.
    waits->waitForClients(condition);
}

}  // namespace
