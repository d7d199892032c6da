// Tests for the clocks: the virtual clock's time, and advance() firing timers
// in order on their own loops' threads.
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RunLoop.h"

using namespace std::chrono_literals;
using foundation::Clock;
using foundation::LoopThread;
using foundation::RunLoop;
using foundation::Timer;
using foundation::TimerRef;
using foundation::TimerRepeat;
using foundation::TimePoint;
using foundation::VirtualClock;

namespace {

// What a timer saw when it fired.
struct Firing {
    // In the test with two loops the first letter names the loop, a or b, and the thread check
    // reads it.
    std::string name;
    foundation::Duration at;  // now() - the clock's start
    // The thread the callback ran on, filled in by FiringLog::add().
    std::thread::id thread;
};

// Keeps firings in the order of the add() calls, which is what the order checks compare. The lock
// is needed because callbacks run on the loops' threads while the test reads on its own.
class FiringLog {
public:
    // Call it from within the timer's callback: the thread recorded is the one that calls.
    void add(std::string name, foundation::Duration at) {
        std::lock_guard lock(mMutex);
        mFirings.push_back({std::move(name), at, std::this_thread::get_id()});
    }
    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<Firing> firings() const {
        std::lock_guard lock(mMutex);
        return mFirings;
    }
    // Takes no lock of its own. firings() locks, and the mutex is not recursive, so locking here
    // as well would hang.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& f : firings()) out.push_back(f.name);
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Firing> mFirings;
};

// Posted work runs on the loop's thread, and postAndWait() returns after it, so id is filled in
// when it is read. If the post fails, the expectation reports it and the id stays that of no
// thread.
std::thread::id threadOf(RunLoop& loop) {
    std::thread::id id;
    EXPECT_TRUE(loop.postAndWait([&] { id = std::this_thread::get_id(); }));
    return id;
}

}  // namespace

TEST(SystemClock, NowIsMonotonicAndWallNowIsTheSystemClock) {
    Clock& clock = Clock::system();
    EXPECT_FALSE(clock.isVirtual());
    const TimePoint a = clock.now();
    const TimePoint b = clock.now();
    // Less or equal, because two readings in a row may fall on the same tick.
    EXPECT_LE(a, b);

    // The wall time has no fixed value to compare with, so it is held between two direct readings
    // of the system clock.
    const auto before = std::chrono::system_clock::now();
    const auto wall = clock.wallNow();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, wall);
    EXPECT_LE(wall, after);
}

TEST(VirtualClock, StartsAtAFixedDateAndMovesOnlyByAdvance) {
    VirtualClock clock;
    EXPECT_TRUE(clock.isVirtual());
    const std::time_t start = std::chrono::system_clock::to_time_t(clock.wallNow());
    // Broken down as UTC, so the text does not depend on the time zone of the machine.
    std::tm utc{};
    gmtime_r(&start, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    EXPECT_STREQ(text, "2013-05-01 14:03:07");

    const TimePoint t0 = clock.now();
    const auto w0 = clock.wallNow();
    // Real time passes here, and neither reading of the virtual clock may follow it.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock.now(), t0);
    EXPECT_EQ(clock.wallNow(), w0);

    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - t0, 1500ms);
    EXPECT_EQ(clock.wallNow() - w0, 1500ms);

    // Two clocks start at the same point: tests can compare numbers across runs.
    VirtualClock other;
    // The first clock stands 1.5 s further on by now, so this also shows that each clock keeps its
    // own time.
    EXPECT_EQ(other.now(), t0);
}

TEST(VirtualClock, FifteenSecondTimerFiresOnlyOnceFifteenSecondsHavePassed) {
    VirtualClock clock;
    RunLoop loop(clock);
    const TimePoint start = clock.now();
    int fired = 0;
    TimePoint firedAt{};
    // The loop belongs to this thread and its timers fire here, so the callback can write plain
    // locals without a lock.
    TimerRef timer = loop.addTimer(15s, TimerRepeat::Once, [&](Timer&) {
        ++fired;
        firedAt = clock.now();
    });

    // One millisecond short of the fire date.
    clock.advance(14999ms);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer->isValid());
    // A loop on a virtual clock never fires timers on its own.
    loop.runOnce();
    EXPECT_EQ(fired, 0);

    // From 14.999 s to 15.009 s, so the fire date of 15 s lies inside the step and not at its end.
    clock.advance(10ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(firedAt - start, 15s);  // now() read the fire date, not the end of the step
    EXPECT_EQ(clock.now() - start, 15009ms);
    EXPECT_FALSE(timer->isValid());

    clock.advance(60s);
    EXPECT_EQ(fired, 1);
}

TEST(VirtualClock, FiresInFireDateOrderAcrossLoopsEachOnItsOwnThread) {
    // Declared before the loops that use it, so it is destroyed after them.
    VirtualClock clock;
    LoopThread a("virt-a", clock);
    LoopThread b("virt-b", clock);
    const std::thread::id threadA = threadOf(a.loop());
    const std::thread::id threadB = threadOf(b.loop());
    // If both loops shared a thread, the check of each firing's thread below would prove nothing.
    ASSERT_NE(threadA, threadB);
    const TimePoint start = clock.now();
    FiringLog log;
    // Makes the callback for one timer. The name is captured by value because the parameter is
    // gone when the timer fires; log and clock outlive the advance() call and are captured by
    // reference.
    auto note = [&](std::string name) {
        return [&log, &clock, start, name](Timer&) { log.add(name, clock.now() - start); };
    };

    // Armed out of order; a3 and b2 tie with a2, in this arming order.
    std::vector<TimerRef> timers{
        a.loop().addTimer(3s, TimerRepeat::Once, note("a3")),
        b.loop().addTimer(1s, TimerRepeat::Once, note("b1")),
        a.loop().addTimer(2s, TimerRepeat::Once, note("a2")),
        b.loop().addTimer(2s, TimerRepeat::Once, note("b2")),
        a.loop().addTimer(9s, TimerRepeat::Once, note("a9")),
    };
    // The window ends at 5 s, so it takes in b1 at 1 s, a2 and b2 at 2 s, and a3 at 3 s. The two
    // at 2 s sit on different loops and keep the order they were armed in.
    clock.advance(5s);

    const auto firings = log.firings();
    // Stops the test on a mismatch, so that the index loop below stays inside both lists.
    ASSERT_EQ(log.names(), (std::vector<std::string>{"b1", "a2", "b2", "a3"}));
    const std::vector<foundation::Duration> at{1s, 2s, 2s, 3s};
    for (std::size_t i = 0; i < firings.size(); ++i) {
        EXPECT_EQ(firings[i].at, at[i]) << firings[i].name;
        EXPECT_EQ(firings[i].thread, firings[i].name[0] == 'a' ? threadA : threadB) << firings[i].name;
    }
    // This is a9, due at 9 s and so still waiting.
    EXPECT_TRUE(timers[4]->isValid());
}

TEST(VirtualClock, FiresTheCallersOwnLoopDirectly) {
    VirtualClock clock;
    RunLoop loop(clock);  // belongs to this thread and is not running
    std::thread::id firedOn;
    TimerRef timer = loop.addTimer(1s, TimerRepeat::Once, [&](Timer&) { firedOn = std::this_thread::get_id(); });
    // Nothing runs this loop, so advance() has to call the timer itself. Handing it to the loop
    // and waiting would never end.
    clock.advance(2s);
    EXPECT_EQ(firedOn, std::this_thread::get_id());
}

TEST(VirtualClock, TimersMadeOrMovedByACallbackFireWhenTheyFallInTheWindow) {
    VirtualClock clock;
    LoopThread thread("virt-chain", clock);
    RunLoop& loop = thread.loop();
    const TimePoint start = clock.now();
    FiringLog log;
    std::vector<TimerRef> keep;  // touched only on the loop's thread
    // Armed far outside the window of the first advance(); the callback of first pulls it in.
    TimerRef moved = loop.addTimer(100s, TimerRepeat::Once,
                                   [&](Timer&) { log.add("moved", clock.now() - start); });
    // Runs at 1 s and sets up three dates: made at 1 + 2 = 3 s, late at 1 + 10 = 11 s, and moved
    // at 1 + 1 = 2 s. The clock must look for the next timer afresh after each callback, or it
    // would miss those that fall before 5 s.
    TimerRef first = loop.addTimer(1s, TimerRepeat::Once, [&](Timer&) {
        log.add("first", clock.now() - start);
        keep.push_back(loop.addTimer(2s, TimerRepeat::Once, [&](Timer&) {
            log.add("made", clock.now() - start);
        }));
        keep.push_back(loop.addTimer(10s, TimerRepeat::Once, [&](Timer&) {
            log.add("late", clock.now() - start);
        }));
        moved->setFireDate(clock.now() + 1s);
    });

    clock.advance(5s);
    const auto firings = log.firings();
    ASSERT_EQ(log.names(), (std::vector<std::string>{"first", "moved", "made"}));
    EXPECT_EQ(firings[1].at, 2s);
    EXPECT_EQ(firings[2].at, 3s);

    // Takes the clock from 5 s to exactly 11 s, so late also shows that a timer due at the very
    // end of the window fires.
    clock.advance(6s);
    EXPECT_EQ(log.names().back(), "late");
    EXPECT_EQ(log.firings().back().at, 11s);
}

TEST(VirtualClock, RepeatingTimerReArmsFromItsFireDate) {
    VirtualClock clock;
    RunLoop loop(clock);
    const TimePoint start = clock.now();
    std::vector<foundation::Duration> at;
    TimerRef timer = loop.addTimer(1s, TimerRepeat::Repeating, [&](Timer&) { at.push_back(clock.now() - start); });

    // Ten fire dates, 1 s to 10 s, lie within 10.5 s. The next one is 11 s, counted from the last
    // fire date; counted from the end of the step it would be 11.5 s.
    clock.advance(10500ms);
    ASSERT_EQ(at.size(), 10u);
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], std::chrono::seconds(i + 1));
    EXPECT_EQ(timer->fireDate() - start, 11s);

    timer->invalidate();
    // Passes the dates from 11 s to 15 s, none of which may fire any more.
    clock.advance(5s);
    EXPECT_EQ(at.size(), 10u);
}

TEST(VirtualClock, DueTimersWaitForAdvanceEvenWhenTheLoopTurns) {
    VirtualClock clock;
    LoopThread thread("virt-due", clock);
    int fired = 0;
    TimerRef timer = thread.loop().addTimer(0s, TimerRepeat::Once, [&](Timer&) { ++fired; });
    // A few turns of the loop: posted work runs, the due timer does not.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(thread.loop().postAndWait([] {}));
    EXPECT_EQ(fired, 0);
    // Moves no time, yet fires what is due at the current instant.
    clock.advance(0s);
    EXPECT_EQ(fired, 1);
}

TEST(VirtualClock, CallbackWaitingOnTheAdvancingThreadsLoopDoesNotDeadlock) {
    // The test thread's loop plays the main loop; a connection thread's timer
    // hands work to it and waits, while the test thread is inside advance().
    VirtualClock clock;
    // Belongs to the test thread, which never runs it, so work posted to it can only be done from
    // inside advance().
    RunLoop mainLoop(clock);
    LoopThread connection("virt-conn", clock);
    std::thread::id ranOn;
    bool waited = false;
    TimerRef timer = connection.loop().addTimer(1s, TimerRepeat::Once, [&](Timer&) {
        // Blocks the connection's thread until the test thread has run the posted work. If
        // advance() only waited for this callback to finish, each thread would wait for the other
        // forever.
        waited = mainLoop.postAndWait([&] { ranOn = std::this_thread::get_id(); });
    });
    clock.advance(2s);
    EXPECT_TRUE(waited);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(VirtualClock, TimersOfADestroyedLoopNeverFire) {
    VirtualClock clock;
    int fired = 0;
    // Declared outside the block, so the handle outlives the loop its timer was armed on.
    TimerRef timer;
    {
        LoopThread thread("virt-gone", clock);
        timer = thread.loop().addTimer(1s, TimerRepeat::Once, [&](Timer&) { ++fired; });
    }
    // The end of the loop invalidates its timers, even though a handle is still held.
    EXPECT_FALSE(timer->isValid());
    timer->setFireDate(clock.now());  // harmless on a dead loop
    clock.advance(5s);
    EXPECT_EQ(fired, 0);
}
