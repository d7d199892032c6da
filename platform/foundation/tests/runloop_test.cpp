// Tests for RunLoop and LoopThread: posts, post-and-wait, timers on the real
// and the virtual clock, fd sources, stopping, and the loop's own fds.
#include "foundation/RunLoop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/SystemLog.h"
#include "foundation/UniqueFd.h"
#include "foundation/testing/Wait.h"

using namespace std::chrono_literals;
using foundation::Clock;
using foundation::FdSource;
using foundation::LoopThread;
using foundation::RunLoop;
using foundation::Timer;
using foundation::TimerRef;
using foundation::TimerRepeat;
using foundation::TimePoint;
using foundation::UniqueFd;
using foundation::VirtualClock;

namespace {

// Generous bound for "this must happen": only a hang fails it, never slowness.
constexpr auto kHang = 20s;

// Owns both ends, so they close when it goes out of scope. Tests declare it before the fd source
// that watches it; locals are destroyed in reverse order, so the source is gone before its
// descriptor closes. Resetting write alone produces a hang-up.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        // Non-blocking ends let a callback read an empty pipe and get an error at once, where a
        // blocking read would hold up the loop. A constructor cannot use ASSERT, hence the
        // exception.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Lists the process's descriptors from /proc, leaving out the one that reads the directory, since
// it is closed again before the set is returned. An unreadable /proc gives an empty set.
std::set<int> openFds() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// Whether thread tid of this process is asleep in a futex wait (a mutex or
// condition variable), as the kernel tells it.
bool asleepInFutex(pid_t tid) {
    // The stat line reads like "4242 (name) S ...", so the state letter is two characters after
    // the closing parenthesis. For a name such as "a) b" only the last parenthesis is the right
    // one, hence rfind. S means an interruptible sleep.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');  // the name may hold blanks and parentheses
    if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'S') return false;
    std::ifstream call(task + "/syscall");
    long number = -1;
    // The syscall file begins with the number of the call in which the thread is blocked. For a
    // running thread it holds a word instead, the extraction fails and the answer is false, so a
    // caller can simply ask again.
    return bool(call >> number) && number == SYS_futex;
}

}  // namespace

// ---- posting ----

TEST(RunLoop, PostsFromManyThreadsRunExactlyOnceInOrderPerThread) {
    LoopThread thread("post-many");
    RunLoop& loop = thread.loop();
    constexpr int kThreads = 8;
    constexpr int kPosts = 2000;
    std::map<int, std::vector<int>> seen;  // touched only on the loop's thread
    std::thread::id loopThread;
    // Stored before any poster starts, so the posted tasks can compare against it without a lock.
    ASSERT_TRUE(loop.postAndWait([&] { loopThread = std::this_thread::get_id(); }));
    std::atomic<int> wrongThread{0};

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                // t and i are captured by value because the task may run after the poster has
                // moved on or ended.
                loop.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread) ++wrongThread;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    // Works as a barrier. The posters have been joined, so this task is queued behind all 16000
    // others, and its return means they have run. That is also what makes reading seen from this
    // thread allowed without a mutex.
    ASSERT_TRUE(loop.postAndWait([] {}));  // after every post above

    EXPECT_EQ(wrongThread.load(), 0);
    ASSERT_EQ(seen.size(), std::size_t(kThreads));
    for (const auto& [t, values] : seen) {
        ASSERT_EQ(values.size(), std::size_t(kPosts)) << "thread " << t;
        // Comparing position with value shows a loss, a repeat and a swap alike. Nothing is asked
        // about the order between different posters.
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(values[i], i) << "thread " << t;
    }
}

TEST(RunLoop, PostAndWaitRunsOnTheLoopThreadAndReturnsAfterIt) {
    LoopThread thread("post-wait");
    // Plain variables are enough here: the task writes them before postAndWait() returns, and the
    // test reads them only afterwards.
    std::thread::id ranOn;
    bool finished = false;
    ASSERT_TRUE(thread.loop().postAndWait([&] {
        std::this_thread::sleep_for(20ms);  // the caller must wait through this
        ranOn = std::this_thread::get_id();
        finished = true;
    }));
    EXPECT_TRUE(finished);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(RunLoop, PostAndWaitOnTheOwnThreadRunsDirectly) {
    // A loop belongs to the thread that creates it. Queueing the call and waiting would hang,
    // because the only thread that could run it would be the one waiting, so it has to run in
    // place.
    RunLoop loop;  // never run
    bool ran = false;
    EXPECT_TRUE(loop.postAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(loop.runOnce());  // nothing was queued
}

TEST(RunLoop, PostAndWaitReturnsFalseWhenTheLoopDiesFirst) {
    std::promise<RunLoop*> made;
    std::promise<void> blocking;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The loop lives on this thread's stack and dies when the lambda ends. The order is: the task
    // blocks the loop, another thread queues its call, the task is released and stops the loop,
    // run() returns, and the destructor finds the call still queued.
    std::thread owner([&] {
        RunLoop loop;
        // Keeps the loop busy until the call below has queued, then ends
        // the loop's life with that call still queued.
        loop.post([&] {
            blocking.set_value();
            released.wait();
            loop.stop();
        });
        made.set_value(&loop);
        loop.run();
    });
    RunLoop* loop = made.get_future().get();
    // From here on the loop's thread is known to be inside the blocking task, so a call queued now
    // cannot be run by it.
    blocking.get_future().wait();

    std::atomic<pid_t> caller{0};
    std::atomic<bool> ran{false};
    // The async policy forces a separate thread. A deferred call would not start until get(), and
    // the thread id would never be set.
    auto result = std::async(std::launch::async, [&] {
        caller = ::gettid();
        return loop->postAndWait([&] { ran = true; });
    });
    // The loop may die only once the call is queued, else the caller would
    // reach a loop that is gone. Nothing on the way to the queue waits (the
    // loop's lock is free while its thread blocks above); once queued the
    // caller sleeps in its wait for the answer.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return caller != 0 && asleepInFutex(caller); }, kHang))
        << "the caller never went to wait for its call";
    release.set_value();
    owner.join();
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    // False tells the caller that its task did not run, and the flag confirms it. A caller left
    // waiting would have failed the timed wait above.
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(ran.load());
}

TEST(RunLoop, NestedWaitsBetweenTwoLoopsDoNotDeadlock) {
    LoopThread a("nest-a");
    LoopThread b("nest-b");
    std::thread::id threadA, innerRanOn;
    ASSERT_TRUE(a.loop().postAndWait([&] { threadA = std::this_thread::get_id(); }));
    // The outer call is made from a third thread, so that the test's own thread is free to notice
    // a deadlock by the time-out.
    auto done = std::async(std::launch::async, [&] {
        return a.loop().postAndWait([&] {
            // a waits for b, and b's work waits for a.
            EXPECT_TRUE(b.loop().postAndWait([&] {
                // Thread a is blocked in its wait for b when this call arrives, so it must run
                // tasks queued to its own loop while it waits. The id check shows that the inner
                // task really ran on a and not on b in its place.
                EXPECT_TRUE(a.loop().postAndWait([&] { innerRanOn = std::this_thread::get_id(); }));
            }));
        });
    });
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << "postAndWait deadlocked";
    EXPECT_TRUE(done.get());
    EXPECT_EQ(innerRanOn, threadA);
}

TEST(RunLoop, TaskThatThrowsLeavesTheRestQueued) {
    RunLoop loop;
    std::vector<int> ran;
    loop.post([&] { ran.push_back(1); });
    loop.post([] { throw std::runtime_error("boom"); });
    loop.post([&] { ran.push_back(3); });
    // The exception leaves runOnce() and reaches the caller. The throwing task is already off the
    // queue, so the next turn goes straight on to the third task; otherwise it would throw again.
    EXPECT_THROW(loop.runOnce(), std::runtime_error);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_TRUE(loop.runOnce());
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// ---- current, main, names ----

TEST(RunLoop, CurrentIsTheThreadsNewestLoop) {
    // Remembered because other tests in the same process may have created the main loop on this
    // thread. The last check needs the state as it was found, not null.
    RunLoop* const initial = RunLoop::current();  // null unless main() ran in this process
    {
        RunLoop outer;
        EXPECT_EQ(RunLoop::current(), &outer);
        EXPECT_TRUE(outer.isCurrent());
        {
            RunLoop inner;
            // Loops on one thread nest like a stack: the newest is current, and destroying it
            // brings back the one before.
            EXPECT_EQ(RunLoop::current(), &inner);
        }
        EXPECT_EQ(RunLoop::current(), &outer);

        LoopThread thread("current");
        RunLoop* seen = nullptr;
        ASSERT_TRUE(thread.loop().postAndWait([&] { seen = RunLoop::current(); }));
        // Current is kept for each thread, so the loop on the other thread sees itself there while
        // outer stays current here.
        EXPECT_EQ(seen, &thread.loop());
        EXPECT_FALSE(thread.loop().isCurrent());
    }
    EXPECT_EQ(RunLoop::current(), initial);
}

TEST(RunLoop, MainIsBoundToItsFirstCallerAndCanBeReplaced) {
    // The check that main is current needs this thread to be the first in the process to call
    // main(); later callers get the same object wherever they are.
    RunLoop& main = RunLoop::main();
    EXPECT_EQ(&RunLoop::main(), &main);
    EXPECT_TRUE(main.isCurrent());
    bool fromOther = false;
    // The other thread must get the same loop and yet not count as its owner. join() at the end of
    // the statement lets the plain bool be read safely.
    std::thread([&] { fromOther = !RunLoop::main().isCurrent() && &RunLoop::main() == &main; }).join();
    EXPECT_TRUE(fromOther);

    VirtualClock clock;
    {
        RunLoop replacement(clock);
        RunLoop::setMain(&replacement);
        EXPECT_EQ(&RunLoop::main(), &replacement);
        EXPECT_TRUE(RunLoop::main().clock().isVirtual());
        // Has to happen before the replacement goes out of scope, or main() would refer to a
        // destroyed loop. Null brings back the original, as the check after the block shows.
        RunLoop::setMain(nullptr);
    }
    EXPECT_EQ(&RunLoop::main(), &main);
}

TEST(LoopThread, NamesItsThreadKeepingFifteenCharacters) {
    LoopThread thread("a-rather-long-thread-name");
    char name[32] = {};
    ASSERT_TRUE(thread.loop().postAndWait([&] { ::pthread_getname_np(::pthread_self(), name, sizeof name); }));
    // Linux limits a thread name to 16 bytes including the ending NUL, and setting a longer one
    // fails. The expected text is exactly 15 characters, so the name was cut and not dropped.
    EXPECT_STREQ(name, "a-rather-long-t");
}

TEST(LoopThread, KeepsRunningAfterAStrayStop) {
    LoopThread thread("stray-stop");
    // A stop ends one run() of a loop. The thread has to go on serving afterwards, or the
    // postAndWait() below would return false or wait for a loop nobody runs.
    thread.loop().stop();
    bool ran = false;
    ASSERT_TRUE(thread.loop().postAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// ---- stopping ----

TEST(RunLoop, StopBeforeRunMakesRunReturnAtOnce) {
    RunLoop loop;
    bool early = false;
    // The request is made while nothing is running and has to be remembered. The task posted next
    // is left in the queue, and the second run() picks it up before the task that stops it.
    loop.stop();
    loop.post([&] { early = true; });
    loop.run();  // a hang here fails the test by its time-out
    EXPECT_FALSE(early) << "run() took a turn before it returned";
    // The stop was used up: the next run() handles work until a new one.
    bool stopped = false;
    loop.post([&] {
        stopped = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(early);
    EXPECT_TRUE(stopped);
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
    std::promise<RunLoop*> running;
    std::promise<void> returned;
    std::promise<void> finished;
    std::shared_future<void> done = finished.get_future().share();
    std::atomic<bool> stopSent{false};
    std::atomic<bool> returnedBeforeStop{false};
    std::thread owner([&] {
        RunLoop loop;
        // The pointer is handed out from within a task, so the test knows that run() is under way
        // and does not send the stop too early.
        loop.post([&] { running.set_value(&loop); });
        loop.run();
        returnedBeforeStop = !stopSent;
        returned.set_value();
        done.wait();  // the loop lives until the test has looked
    });
    RunLoop* loop = running.get_future().get();
    // Set before the stop is sent. In the other order run() could return and find the flag still
    // false, and the test would report an early return that did not happen.
    stopSent = true;
    loop->stop();
    const bool ended = returned.get_future().wait_for(kHang) == std::future_status::ready;
    if (!ended) loop->post([loop] { loop->stop(); });  // a post wakes it, so that the test can end
    // Lets the owner leave its lambda and destroy the loop. Until here the loop is kept alive,
    // because the stop and the fallback post use its address.
    finished.set_value();
    owner.join();
    EXPECT_TRUE(ended) << "run() went on after a stop from another thread";
    EXPECT_FALSE(returnedBeforeStop) << "run() returned without being stopped";
}

TEST(RunLoop, RunForReturnsAfterAtLeastItsDuration) {
    RunLoop loop;
    const auto start = std::chrono::steady_clock::now();
    // Only the lower bound is checked, since a busy machine may make the wait longer.
    loop.runFor(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// ---- timers, real clock ----

TEST(RunLoopTimer, OneShotTimersFireInOrderAndNotEarly) {
    RunLoop loop;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<int, std::chrono::steady_clock::duration>> fired;
    // The later timer is added first, so firing in the order of adding would give 60 before 20 and
    // fail.
    TimerRef late = loop.addTimer(60ms, TimerRepeat::Once, [&](Timer&) {
        fired.emplace_back(60, std::chrono::steady_clock::now() - start);
        loop.stop();
    });
    TimerRef early = loop.addTimer(20ms, TimerRepeat::Once, [&](Timer&) {
        fired.emplace_back(20, std::chrono::steady_clock::now() - start);
    });
    loop.run();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].first, 20);
    EXPECT_EQ(fired[1].first, 60);
    EXPECT_GE(fired[0].second, 20ms);
    EXPECT_GE(fired[1].second, 60ms);
    // A one-shot timer becomes invalid once it has fired, although the handle still exists.
    EXPECT_FALSE(early->isValid());
    EXPECT_FALSE(late->isValid());
}

TEST(RunLoopTimer, RepeatingTimerFiresUntilInvalidatedFromItsCallback) {
    RunLoop loop;
    int count = 0;
    TimerRef timer = loop.addTimer(5ms, TimerRepeat::Repeating, [&](Timer& t) {
        if (++count == 3) {
            t.invalidate();
            // The stop is posted and not called directly, so that it is handled as a task of its
            // own after the timer callback has returned.
            loop.post([&] { loop.stop(); });
        }
    });
    loop.run();
    // The 30 ms cover six periods of 5 ms, so a timer that survived its invalidation would have
    // had time to raise the count.
    loop.runFor(30ms);  // time for a stray fourth firing
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoopTimer, OneShotReArmedFromItsCallbackFiresAgain) {
    RunLoop loop;
    int count = 0;
    TimerRef timer = loop.addTimer(5ms, TimerRepeat::Once, [&](Timer& t) {
        if (++count < 2) {
            // Giving a one-shot timer a new date inside its callback keeps it alive for one more
            // firing. The second firing sets no date, so the timer ends up invalid.
            t.setFireDate(loop.clock().now() + 5ms);
        } else {
            loop.stop();
        }
    });
    loop.run();
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoopTimer, FireDateMovedEarlierFromAnotherThreadWakesTheLoop) {
    LoopThread thread("pull-in");
    std::promise<void> fired;
    TimerRef timer = thread.loop().addTimer(1h, TimerRepeat::Once, [&](Timer&) { fired.set_value(); });
    ASSERT_TRUE(thread.loop().postAndWait([] {}));
    std::this_thread::sleep_for(50ms);  // lets the loop go to sleep for the hour
    // The loop has computed a sleep of an hour and would not look at the timer again by itself, so
    // setting the date must also wake it. Firing within the bound proves that it did.
    timer->setFireDate(Clock::system().now());
    EXPECT_EQ(fired.get_future().wait_for(kHang), std::future_status::ready);
}

TEST(RunLoopTimer, FireDatePushedFromAnotherThreadDelaysTheTimer) {
    LoopThread thread("push-out");
    // The loop is kept busy while the timer is armed and moved, so that it
    // cannot fire before the move however late this thread gets to it.
    std::promise<void> busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread.loop().post([&] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    std::promise<TimePoint> fired;
    TimerRef timer = thread.loop().addTimer(30ms, TimerRepeat::Once,
                                            [&](Timer&) { fired.set_value(Clock::system().now()); });
    const TimePoint armedFor = timer->fireDate();
    const TimePoint pushedTo = Clock::system().now() + 150ms;
    // Both dates are set while the loop is held up, so it has not yet acted on either. Once freed
    // it must not use the first, which by then has passed; if it did, the recorded time would be
    // earlier than pushedTo.
    timer->setFireDate(pushedTo);
    EXPECT_EQ(timer->fireDate(), pushedTo);
    // Freed once the first date has passed, the loop must go by the new one.
    while (Clock::system().now() <= armedFor) std::this_thread::sleep_for(1ms);
    release.set_value();
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    EXPECT_GE(result.get(), pushedTo);
}

TEST(RunLoopTimer, InvalidateFromAnotherThreadPreventsFiring) {
    RunLoop loop;
    std::atomic<int> fired{0};
    TimerRef timer = loop.addTimer(30ms, TimerRepeat::Once, [&](Timer&) { ++fired; });
    // The timer is invalidated and the thread joined before the loop runs at all. The 80 ms that
    // follow go well past the 30 ms date, so a firing would be seen.
    std::thread([&] { timer->invalidate(); }).join();
    EXPECT_FALSE(timer->isValid());
    loop.runFor(80ms);
    EXPECT_EQ(fired.load(), 0);
}

TEST(RunLoopTimer, KeepsTolerance) {
    RunLoop loop;
    // The optional last argument is the tolerance. It can be changed later without touching the
    // interval.
    TimerRef timer = loop.addTimer(1s, TimerRepeat::Repeating, [](Timer&) {}, 100ms);
    EXPECT_EQ(timer->tolerance(), 100ms);
    timer->setTolerance(5ms);
    EXPECT_EQ(timer->tolerance(), 5ms);
    EXPECT_EQ(timer->interval(), 1s);
}

TEST(RunLoopTimer, HandleOutlivesItsLoop) {
    TimerRef timer;
    {
        RunLoop loop;
        timer = loop.addTimer(1s, TimerRepeat::Once, [](Timer&) {});
        EXPECT_TRUE(timer->isValid());
    }
    // Destroying the loop invalidates the timers that are still waiting on it. The two calls that
    // follow must then do no harm, although there is no loop left to wake.
    EXPECT_FALSE(timer->isValid());
    timer->setFireDate(Clock::system().now());
    timer->invalidate();
}

// ---- timers, virtual clock, across threads ----

// A ping watchdog: a timer on one connection thread, pushed by pings that
// arrive on another thread, fires only once the pings stop.
TEST(RunLoopTimer, WatchdogPushedFromAnotherThreadFiresOnlyAfterPingsStop) {
    VirtualClock clock;
    LoopThread connectionA("conn-a", clock);
    LoopThread connectionB("conn-b", clock);
    const TimePoint start = clock.now();
    std::atomic<int> timedOut{0};
    TimePoint firedAt{};
    TimerRef watchdog = connectionA.loop().addTimer(1500ms, TimerRepeat::Once, [&](Timer&) {
        ++timedOut;
        firedAt = clock.now();
    });
    // Each ping comes 1000 ms after the last and allows another 1500 ms, so the date is moved 500
    // ms before it is reached. The tenth ping at 10000 ms leaves it at 11500 ms.
    for (int ping = 0; ping < 10; ++ping) {
        clock.advance(1s);
        // Waiting for each ping makes sure that the new date is set before the clock moves again;
        // a plain post could leave the old date to be passed.
        ASSERT_TRUE(connectionB.loop().postAndWait([&] { watchdog->setFireDate(clock.now() + 1500ms); }));
    }
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(watchdog->fireDate() - start, 11500ms);

    // Reaches 11400 ms, just before the date; the next step reaches 11600 ms. The callback still
    // reads 11500, so the virtual clock stands at the due time while a timer runs and does not
    // jump straight to the end. The checks rely on advance() returning only after due timers have
    // run.
    clock.advance(1400ms);
    EXPECT_EQ(timedOut.load(), 0);
    clock.advance(200ms);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_EQ(firedAt - start, 11500ms);
}

TEST(RunLoopTimer, InvalidateFromAnotherThreadOnAVirtualClock) {
    VirtualClock clock;
    LoopThread thread("virt-inval", clock);
    std::atomic<int> fired{0};
    TimerRef timer = thread.loop().addTimer(200ms, TimerRepeat::Once, [&](Timer&) { ++fired; });
    // Fires at 100 ms on the loop's thread and cancels the timer due at 200 ms. This works within
    // one advance of a second only if due times are handled one after another in order.
    TimerRef other = thread.loop().addTimer(100ms, TimerRepeat::Once, [&](Timer&) { timer->invalidate(); });
    TimerRef third = thread.loop().addTimer(300ms, TimerRepeat::Once, [&](Timer&) { ++fired; });
    third->invalidate();  // from this thread
    clock.advance(1s);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_FALSE(timer->isValid());
    EXPECT_FALSE(third->isValid());
}

// ---- fd sources ----

TEST(RunLoopFdSource, ReportsReadinessAndStopsWhenDestroyed) {
    LoopThread thread("fd-ready");
    Pipe pipe;
    std::promise<std::string> got;
    std::atomic<int> calls{0};
    auto source = thread.loop().addFdSource(pipe.read.get(), EPOLLIN, [&](std::uint32_t events) {
        ++calls;
        // The buffer starts zeroed and the read leaves out its last byte, so the text is
        // terminated whatever arrives.
        char buffer[16] = {};
        const ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer - 1);
        // A promise can be set only once, so calls after the first are counted but deliver
        // nothing.
        if ((events & EPOLLIN) && n > 0 && calls == 1) got.set_value(buffer);
    });
    ASSERT_TRUE(source);
    ASSERT_EQ(::write(pipe.write.get(), "ping", 4), 4);
    auto result = got.get_future();
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(result.get(), "ping");

    source.reset();
    const int before = calls.load();
    // This data is left unread, so the pipe stays readable and a source that was still registered
    // would be called. The two empty tasks make the loop go round before the count is compared.
    ASSERT_EQ(::write(pipe.write.get(), "more", 4), 4);
    ASSERT_TRUE(thread.loop().postAndWait([] {}));
    ASSERT_TRUE(thread.loop().postAndWait([] {}));
    EXPECT_EQ(calls.load(), before);
}

TEST(RunLoopFdSource, ReportsHangUp) {
    RunLoop loop;
    Pipe pipe;
    std::uint32_t seen = 0;
    auto source = loop.addFdSource(pipe.read.get(), EPOLLIN, [&](std::uint32_t events) {
        seen = events;
        loop.stop();
    });
    ASSERT_TRUE(source);
    // Closing the only write end raises the hang-up. epoll reports EPOLLHUP even though only
    // EPOLLIN was asked for, and the source has to pass it on.
    pipe.write.reset();
    loop.run();
    EXPECT_TRUE(seen & EPOLLHUP);
}

TEST(RunLoopFdSource, DestroyedOnAnotherThreadWaitsForItsRunningCallback) {
    LoopThread thread("fd-wait");
    Pipe pipe;
    std::promise<void> entered;
    std::atomic<bool> callbackReturned{false};
    auto source = thread.loop().addFdSource(pipe.read.get(), EPOLLIN, [&](std::uint32_t) {
        char c;
        // If the callback is called again with the pipe empty, the read fails and it leaves here,
        // before it could set the promise a second time.
        if (::read(pipe.read.get(), &c, 1) != 1) return;
        entered.set_value();
        std::this_thread::sleep_for(100ms);
        callbackReturned = true;
    });
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    entered.get_future().wait();
    // Must block until the callback has returned, since the callback uses locals of this test. The
    // 100 ms pause inside it makes a reset() that returns too soon visible in the flag.
    source.reset();
    EXPECT_TRUE(callbackReturned.load());
}

TEST(RunLoopFdSource, RefusesAnFdThatCannotBeWatched) {
    RunLoop loop;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // regular files and /dev/null: EPERM
    ASSERT_GE(fd, 0);
    UniqueFd owner(fd);
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it has to be cleared before the test ends.
    foundation::setSystemLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // A refusal gives a null source and one log line with the system's reason. The two cases fail
    // differently: epoll does not support /dev/null, while -1 is no descriptor at all.
    EXPECT_EQ(loop.addFdSource(fd, EPOLLIN, [](std::uint32_t) {}), nullptr);
    EXPECT_EQ(loop.addFdSource(-1, EPOLLIN, [](std::uint32_t) {}), nullptr);
    foundation::setSystemLogSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "cannot watch fd " + std::to_string(fd) + " on a run loop: Operation not permitted");
    EXPECT_EQ(lines[1], "cannot watch fd -1 on a run loop: Bad file descriptor");
}

TEST(RunLoopFdSource, HandleOutlivesItsLoop) {
    Pipe pipe;
    std::unique_ptr<FdSource> source;
    {
        RunLoop loop;
        source = loop.addFdSource(pipe.read.get(), EPOLLIN, [](std::uint32_t) {});
        ASSERT_TRUE(source);
    }
    // The source is destroyed after its loop, so it must not try to unregister itself there. The
    // test passes by reaching the end.
    source.reset();
}

// ---- the loop's own fds ----

TEST(RunLoop, EveryFdOfALoopIsCloseOnExec) {
    // Taken before the loop exists, so the difference to the second set is what the loop opened.
    // The timer and the turn in between bring in descriptors that might be opened only on first
    // use.
    const std::set<int> before = openFds();
    RunLoop loop;
    TimerRef timer = loop.addTimer(10ms, TimerRepeat::Once, [](Timer&) {});
    loop.runOnce();
    const std::set<int> after = openFds();
    int added = 0;
    for (int fd : after) {
        if (before.count(fd)) continue;
        ++added;
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "fd " << fd;
    }
    // Without this the test would also pass if no new descriptor had been found, for example
    // because /proc could not be read.
    EXPECT_GE(added, 1);
}

namespace {

// Whether fd is readable now (no waiting).
bool readableNow(int fd) {
    // A timeout of zero makes poll() return at once, so this can also show that a descriptor is
    // not readable.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Waits (with a generous bound) for fd to become readable.
bool becomesReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(std::chrono::milliseconds(foundation::test::kPatience).count())) == 1;
}

}  // namespace

TEST(RunLoopPollFd, IsReadableExactlyWhileWorkIsReady) {
    RunLoop loop;
    const int fd = loop.pollFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readableNow(fd));

    int ran = 0;
    // Posting from another thread, joined at once, shows that the descriptor signals work that the
    // owner did not queue itself.
    std::thread([&] { loop.post([&] { ++ran; }); }).join();
    EXPECT_TRUE(becomesReadable(fd));
    EXPECT_TRUE(loop.runOnce());
    EXPECT_EQ(ran, 1);
    // One more turn lets the loop clear the wake-up before the descriptor is expected to be quiet.
    loop.runOnce();
    EXPECT_FALSE(readableNow(fd));

    // Work posted by work: still readable after the turn that posted it.
    loop.post([&] { loop.post([&] { ++ran; }); });
    // Runs only the outer task, because what a task posts waits for the next turn. If the
    // descriptor went quiet now, an outside event loop would sleep with work still queued.
    loop.runOnce();
    EXPECT_TRUE(readableNow(fd));
    loop.runOnce();
    EXPECT_EQ(ran, 2);
}

TEST(RunLoopPollFd, BecomesReadableWhenATimerIsDue) {
    RunLoop loop;
    const int fd = loop.pollFd();
    bool fired = false;
    // Added on the loop's thread outside any turn: nobody else recomputes
    // the wake-up for it.
    auto timer = loop.addTimer(20ms, TimerRepeat::Once, [&](Timer&) { fired = true; });
    EXPECT_FALSE(readableNow(fd));
    ASSERT_TRUE(becomesReadable(fd));
    // The descriptor may become readable slightly before the timer counts as due, so turns are
    // repeated until it has fired.
    EXPECT_TRUE(foundation::test::waitUntil([&] {
        loop.runOnce();
        return fired;
    }));
    loop.runOnce();
    EXPECT_FALSE(readableNow(fd));
}

TEST(RunLoopPollFd, ARepeatingTimerKeepsTheWakeUpArmed) {
    RunLoop loop;
    const int fd = loop.pollFd();
    int fired = 0;
    auto timer = loop.addTimer(10ms, TimerRepeat::Repeating, [&](Timer&) { ++fired; });
    while (fired < 3) {
        // Each firing has to set the wake-up for the next one. If it were armed only when the
        // timer was added, this wait would run out after the first firing.
        ASSERT_TRUE(becomesReadable(fd)) << "after " << fired << " firings";
        loop.runOnce();
    }
}

TEST(RunLoopPollFd, TakeStopRequestTakesAStopOnce) {
    RunLoop loop;
    const int fd = loop.pollFd();
    EXPECT_FALSE(loop.takeStopRequest());
    std::thread([&] { loop.stop(); }).join();
    EXPECT_TRUE(becomesReadable(fd));
    // The turn handles the wake-up but leaves the stop request standing, so code that drives the
    // loop by hand can ask for it afterwards. Taking it clears it, hence the false on the second
    // call and the quiet descriptor.
    loop.runOnce();
    EXPECT_TRUE(loop.takeStopRequest());
    EXPECT_FALSE(loop.takeStopRequest());
    EXPECT_FALSE(readableNow(fd));
}
