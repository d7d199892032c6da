// Fixed precedence for latency-bound threads.
#include "engine/QZRealtimeThreadPriority.h"

#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "sys/Precedence.h"

namespace {
// The platform call says only whether it worked (its reason is already in
// the system log); this code stands for "refused".
constexpr int kRefused = -1;
}  // namespace

void QZRealtimeThreadPriority::setRealtimePriority() {
    if (!sys::setFixedPrecedence()) foundation::systemLog(foundation::format("thread_policy_set() failure: %d", kRefused));
}
