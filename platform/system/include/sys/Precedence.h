// Thread precedence: lifts the calling thread to a fixed (real-time
// round-robin) scheduling class at a low priority, so that a latency-bound
// thread is not starved by ordinary work. Where the system refuses (no
// CAP_SYS_NICE and RLIMIT_RTPRIO 0, the usual case for a user session), the
// thread keeps its normal scheduling: the refusal is logged once per process
// and is never fatal. The class is not inherited: threads that the lifted
// thread creates later start with normal scheduling.
// Thread rules: any thread; it acts on the calling thread only.
#pragma once

namespace sys {

// SCHED_RR at priority 1 with SCHED_RESET_ON_FORK for the calling thread.
// Returns 0 when the thread now has it, else the error number of the refusal
// (EPERM without rights).
int setFixedPrecedence();

}  // namespace sys
