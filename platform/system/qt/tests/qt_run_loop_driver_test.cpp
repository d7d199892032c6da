#include "sys/QtRunLoopDriver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <clocale>
#include <thread>
#include <vector>

#include "foundation/UniqueFd.h"
#include "foundation/testing/Wait.h"

using namespace std::chrono_literals;

namespace {

// A QCoreApplication for the test case's process (no display needed).
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "qt_run_loop_driver_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = [] {
        auto* made = new QCoreApplication(argc, argv);
        std::setlocale(LC_NUMERIC, "C");
        return made;
    }();
    return *instance;
}

constexpr int kGaveUp = 99;

// exec() with a bound: a test whose work never runs ends with kGaveUp
// instead of hanging.
int execBounded() {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kGaveUp); });
    guard.start(20s);
    return QCoreApplication::exec();
}

class QtRunLoopDriverTest : public ::testing::Test {
protected:
    QtRunLoopDriverTest() { app(); }
    foundation::RunLoop loop;
};

TEST_F(QtRunLoopDriverTest, PostsFromOtherThreadsRunInOrderOnTheMainThreadInsideExec) {
    sys::QtRunLoopDriver driver(loop);
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) {
            loop.post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                if (i == 4) sys::QtRunLoopDriver::quit();
            });
        }
    });
    EXPECT_EQ(execBounded(), 0);
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) EXPECT_EQ(id, mainThread);
}

TEST_F(QtRunLoopDriverTest, ARepeatingTimerFires) {
    sys::QtRunLoopDriver driver(loop);
    int fired = 0;
    auto timer = loop.addTimer(5ms, foundation::TimerRepeat::Repeating, [&](foundation::Timer& t) {
        if (++fired == 5) {
            t.invalidate();
            sys::QtRunLoopDriver::quit();
        }
    });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_EQ(fired, 5);
}

TEST_F(QtRunLoopDriverTest, ATimerAddedFromAQtEventFires) {
    // Added on the loop's thread but outside any turn of the loop: the loop
    // must still arm its wake-up for it.
    sys::QtRunLoopDriver driver(loop);
    foundation::TimerRef timer;
    bool fired = false;
    QTimer::singleShot(0, [&] {
        timer = loop.addTimer(10ms, foundation::TimerRepeat::Once, [&](foundation::Timer&) {
            fired = true;
            sys::QtRunLoopDriver::quit();
        });
    });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_TRUE(fired);
}

TEST_F(QtRunLoopDriverTest, AnFdSourceFires) {
    sys::QtRunLoopDriver driver(loop);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::string got;
    auto source = loop.addFdSource(readEnd.get(), EPOLLIN, [&](std::uint32_t) {
        char buffer[16];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) got.append(buffer, std::size_t(n));
        if (got == "ping") sys::QtRunLoopDriver::quit();
    });
    ASSERT_TRUE(source);
    std::thread writer([&] { ASSERT_EQ(::write(writeEnd.get(), "ping", 4), 4); });
    EXPECT_EQ(execBounded(), 0);
    writer.join();
    EXPECT_EQ(got, "ping");
}

TEST_F(QtRunLoopDriverTest, PostAndWaitFromAWorkerRunsWhileQtRuns) {
    sys::QtRunLoopDriver driver(loop);
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> answered{false};
    std::thread worker([&] {
        answered = loop.postAndWait([&] { ranOnMain = std::this_thread::get_id() == mainThread; });
        sys::QtRunLoopDriver::quit();
    });
    EXPECT_EQ(execBounded(), 0);
    worker.join();
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(ranOnMain.load());
}

TEST_F(QtRunLoopDriverTest, PostsRunInsideANestedQtLoop) {
    sys::QtRunLoopDriver driver(loop);
    bool ranNested = false;
    QTimer::singleShot(0, [&] {
        // As a menu or a dialog does: a loop of Qt's own inside an event.
        QEventLoop nested;
        std::thread worker([&] {
            loop.post([&] {
                ranNested = true;
                nested.quit();
            });
        });
        nested.exec();
        worker.join();
        sys::QtRunLoopDriver::quit();
    });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_TRUE(ranNested);
}

TEST_F(QtRunLoopDriverTest, PostsRunInsideANestedQtLoopStartedByTheLoopsOwnWork) {
    // A post of the loop that opens a menu or a dialog: the loop's later
    // work must still run while that nested loop runs.
    sys::QtRunLoopDriver driver(loop);
    bool ranNested = false;
    loop.post([&] {
        QEventLoop nested;
        std::thread worker([&] {
            loop.post([&] {
                ranNested = true;
                nested.quit();
            });
        });
        QTimer giveUp;
        QObject::connect(&giveUp, &QTimer::timeout, &nested, &QEventLoop::quit);
        giveUp.start(10s);
        nested.exec();
        worker.join();
        sys::QtRunLoopDriver::quit();
    });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_TRUE(ranNested);
}

TEST_F(QtRunLoopDriverTest, AnIdleExecWakesTheDriverOnlyAFewTimes) {
    sys::QtRunLoopDriver driver(loop);
    // A far timer that must not make the fd readable before it is due.
    auto far = loop.addTimer(1h, foundation::TimerRepeat::Once, [](foundation::Timer&) {});
    QTimer::singleShot(300ms, [] { QCoreApplication::exit(0); });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_LE(driver.activations(), 3);
}

TEST_F(QtRunLoopDriverTest, ARepeatingTimerWakesTheDriverOnlyForItsFirings) {
    // A wake-up left readable after a firing would wake the driver at once
    // again and again.
    sys::QtRunLoopDriver driver(loop);
    int fired = 0;
    auto timer = loop.addTimer(30ms, foundation::TimerRepeat::Repeating, [&](foundation::Timer&) { ++fired; });
    QTimer::singleShot(300ms, [] { QCoreApplication::exit(0); });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_GE(fired, 1);
    EXPECT_LE(driver.activations(), fired + 3);
}

TEST_F(QtRunLoopDriverTest, TheLoopsStopEndsExec) {
    sys::QtRunLoopDriver driver(loop);
    std::thread stopper([&] { loop.stop(); });
    EXPECT_EQ(execBounded(), 0);
    stopper.join();
    // Taken by the driver: a later run of the loop is not cut short by it.
    bool ran = false;
    loop.post([&] { ran = true; });
    EXPECT_TRUE(foundation::test::runUntil(loop, [&] { return ran; }));
}

TEST_F(QtRunLoopDriverTest, ManyPostsDoNotStarveQtEvents) {
    // A post that posts itself again keeps the loop busy for ever; Qt's own
    // timer must still get its turn.
    sys::QtRunLoopDriver driver(loop, 4);
    std::function<void()> again;
    int turns = 0;
    again = [&] {
        ++turns;
        loop.post(again);
    };
    loop.post(again);
    bool qtRan = false;
    QTimer::singleShot(20ms, [&] {
        qtRan = true;
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(execBounded(), 0);
    EXPECT_TRUE(qtRan);
    EXPECT_GT(turns, 4);
}

}  // namespace
