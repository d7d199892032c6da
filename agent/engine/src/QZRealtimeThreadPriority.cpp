// Fixed precedence for latency-bound threads.
#include "engine/QZRealtimeThreadPriority.h"

#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "sys/Precedence.h"

// A failure is logged and otherwise swallowed: the caller gets no answer and the thread simply
// carries on running.
void QZRealtimeThreadPriority::setRealtimePriority() {
    if (const int error = sys::setFixedPrecedence(); error != 0)
        foundation::systemLog(foundation::format("thread_policy_set() failure: %d", error));
}
