// Lifts a latency-bound thread (the render thread, the frame server's first
// busy connection thread) out of time-sharing to fixed precedence.
// Thread rules: any thread; acts on the calling thread only.
#pragma once

class QZRealtimeThreadPriority {
public:
    // Fixed precedence for the calling thread. A refusal is written to the
    // system log and the thread keeps its scheduling; never fatal.
    static void setRealtimePriority();
};
