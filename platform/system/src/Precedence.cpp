// Thread precedence over sched_setscheduler.
#include "sys/Precedence.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/SystemLog.h"

namespace sys {

namespace {

// Low on purpose: above every ordinary thread, below anything the system
// itself runs in real time.
constexpr int kFixedPriority = 1;

std::atomic<bool> gRefusalLogged{false};

std::string threadName() {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "?";
    return name;
}

}  // namespace

int setFixedPrecedence() {
    sched_param param{};
    param.sched_priority = kFixedPriority;
    // Linux threads inherit their creator's policy. Reset-on-fork keeps the
    // fixed class to this thread: whatever it starts later (a GL driver's
    // worker threads, servers and their connection threads) gets normal
    // scheduling. pthread_setschedparam would take the flag too, but glibc
    // caches the policy it set and hands the cached value to every thread
    // created afterwards, so pthread_getschedparam there would report SCHED_RR
    // for a thread that does not have it; pid 0 is the calling thread.
    if (::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return 0;
    const int error = errno;
    // Refusal is the normal case without privileges: say so once, not at
    // every thread that asks.
    if (error != EPERM || !gRefusalLogged.exchange(true)) {
        foundation::systemLog("cannot set fixed precedence (SCHED_RR, priority " + std::to_string(kFixedPriority) +
                              ") for thread " + threadName() + ": " + std::strerror(error) +
                              "; it keeps normal scheduling");
    }
    return error;
}

}  // namespace sys
