// Thread precedence over pthread_setschedparam.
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
    const int error = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param);
    if (error == 0) return 0;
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
