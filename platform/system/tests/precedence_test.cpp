// Tests for thread precedence: granted where the system allows it, refused
// (logged once, never fatal) where it does not.
#include "sys/Precedence.h"

#include <errno.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/testing/SystemLogCapture.h"

namespace {

struct Scheduling {
    int policy = -1;
    int priority = -1;
    bool resetOnFork = false;
};

// The calling thread's scheduling as the kernel has it (glibc's
// pthread_getschedparam may answer from a cache that threads inherit).
Scheduling currentScheduling() {
    Scheduling s;
    const int policy = ::sched_getscheduler(0);
    if (policy < 0) return s;
    s.policy = policy & ~SCHED_RESET_ON_FORK;
    s.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
    sched_param param{};
    if (::sched_getparam(0, &param) == 0) s.priority = param.sched_priority;
    return s;
}

constexpr const char* kRefusedHere = "this system refuses SCHED_RR here (no CAP_SYS_NICE, RLIMIT_RTPRIO 0)";

// Takes CAP_SYS_NICE out of the calling thread's effective set, so that
// even a privileged test run sees the refusal an ordinary user gets.
bool dropSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Lowers RLIMIT_RTPRIO to 0 for the test's lifetime.
class NoRealtimeLimit {
public:
    NoRealtimeLimit() {
        ::getrlimit(RLIMIT_RTPRIO, &mSaved);
        rlimit none = mSaved;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_RTPRIO, &none);
    }
    ~NoRealtimeLimit() { ::setrlimit(RLIMIT_RTPRIO, &mSaved); }

private:
    rlimit mSaved{};
};

}  // namespace

TEST(Precedence, GivesTheCallingThreadRoundRobinAtALowPriority) {
    bool granted = false;
    Scheduling after;
    Scheduling other;
    std::thread([&] {
        granted = sys::setFixedPrecedence() == 0;
        after = currentScheduling();
    }).join();
    other = currentScheduling();
    if (!granted) GTEST_SKIP() << kRefusedHere;
    EXPECT_EQ(after.policy, SCHED_RR);
    EXPECT_EQ(after.priority, 1);
    EXPECT_TRUE(after.resetOnFork);
    EXPECT_EQ(other.policy, SCHED_OTHER);  // only the calling thread changed
}

// A lifted thread goes on to make threads of its own (a GL driver's workers,
// servers); they must not inherit the fixed class.
TEST(Precedence, ThreadsMadeAfterTheLiftRunWithNormalScheduling) {
    bool granted = false;
    Scheduling lifted;
    Scheduling child;
    int childCachedPolicy = -1;
    std::thread([&] {
        granted = sys::setFixedPrecedence() == 0;
        lifted = currentScheduling();
        std::thread([&] {
            child = currentScheduling();
            sched_param param{};
            ::pthread_getschedparam(::pthread_self(), &childCachedPolicy, &param);
        }).join();
    }).join();
    if (!granted) GTEST_SKIP() << kRefusedHere;
    ASSERT_EQ(lifted.policy, SCHED_RR);
    EXPECT_EQ(child.policy, SCHED_OTHER);
    EXPECT_EQ(child.priority, 0);
    EXPECT_FALSE(child.resetOnFork);
    // What pthread_getschedparam tells the new thread agrees with the kernel.
    EXPECT_EQ(childCachedPolicy, SCHED_OTHER);
}

// The refusal is logged once per process, so this case needs a process of
// its own (ctest runs every case in one); --gtest_repeat cannot rerun it.
TEST(Precedence, RefusalIsLoggedOnceAndLeavesTheThreadAsItWas) {
    foundation::test::SystemLogCapture log;
    NoRealtimeLimit limit;
    std::vector<int> results;
    std::vector<Scheduling> scheduling;
    for (int i = 0; i < 2; ++i) {
        std::thread([&] {
            ::pthread_setname_np(::pthread_self(), "refused");
            ASSERT_TRUE(dropSysNice());
            for (int call = 0; call < 2; ++call) results.push_back(sys::setFixedPrecedence());
            scheduling.push_back(currentScheduling());
        }).join();
    }
    const std::vector<std::string> lines = log.lines();

    EXPECT_EQ(results, std::vector<int>(4, EPERM));
    for (const auto& s : scheduling) EXPECT_EQ(s.policy, SCHED_OTHER);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "cannot set fixed precedence (SCHED_RR, priority 1) for thread refused: "
              "Operation not permitted; it keeps normal scheduling");
}
