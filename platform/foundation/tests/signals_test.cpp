// Tests for signals on a run loop and for the exit cleanups.
#include "foundation/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/ExitCleanup.h"

using namespace std::chrono_literals;

namespace {

// Each signal sent, in order, comes to the handler on the loop's own turn;
// one it does not watch stays pending for whoever waits for it.
TEST(Signals, BlockedSignalsArriveOnTheLoopAsTheirNumbers) {
    ASSERT_TRUE(foundation::blockSignals({SIGUSR1, SIGUSR2}));
    foundation::RunLoop loop;
    std::vector<int> seen;
    auto source = foundation::watchSignals(loop, {SIGUSR1}, [&](int signal) {
        EXPECT_TRUE(loop.isCurrent());
        seen.push_back(signal);
    });
    ASSERT_TRUE(source) << source.message();

    // Directed at this thread, so no other thread of the test can take it.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR2), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR1), 0);
    EXPECT_TRUE(seen.empty()) << "nothing runs before the loop turns";
    for (int turn = 0; turn < 100 && seen.empty(); ++turn) loop.runFor(10ms);
    EXPECT_EQ(seen, std::vector<int>{SIGUSR1});

    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGUSR2), 1) << "a signal nobody watches is not consumed";
    const sigset_t usr2 = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        return set;
    }();
    const timespec now{};
    EXPECT_EQ(sigtimedwait(&usr2, nullptr, &now), SIGUSR2);

    // Gone with the handle: a later signal is not reported.
    source.value().reset();
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR1), 0);
    loop.runFor(10ms);
    EXPECT_EQ(seen, std::vector<int>{SIGUSR1});
    const sigset_t usr1 = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        return set;
    }();
    EXPECT_EQ(sigtimedwait(&usr1, nullptr, &now), SIGUSR1);
}

// The registry is per process and runs once, so its whole life is one case.
TEST(ExitCleanup, RunsWhatIsStillRegisteredOnceInOrderAndLaterOnesAtOnce) {
    std::vector<std::string> ran;
    auto first = foundation::addExitCleanup([&] { ran.push_back("first"); });
    auto withdrawn = foundation::addExitCleanup([&] { ran.push_back("withdrawn"); });
    auto second = foundation::addExitCleanup([&] { ran.push_back("second"); });
    withdrawn.reset();
    EXPECT_TRUE(ran.empty());

    foundation::runExitCleanups();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    foundation::runExitCleanups();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"})) << "each cleanup runs once";

    auto late = foundation::addExitCleanup([&] { ran.push_back("late"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
    first.reset();
    late.reset();
    foundation::runExitCleanups();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
}

}  // namespace
