// Signals as events on a run loop: a signalfd watched by the loop, so that
// the work a signal asks for runs on the loop's thread like any other event
// and nothing runs in a signal handler.
//
// A signal reaches the signalfd only while every thread has it blocked
// (otherwise a thread that has it unblocked takes the default action):
// blockSignals() first, on the main thread, before any other thread starts
// (threads inherit the mask). Programs started later with exec inherit the
// blocked mask too.
//
// Thread rules: blockSignals, the main thread before any other exists;
// watchSignals, any thread (the callback runs on the loop's thread);
// destroying the handle, as for an FdSource.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"

namespace foundation {

// Blocks the signals in the calling thread (and in the threads it starts).
Result<void> blockSignals(std::initializer_list<int> signals);

class SignalSource {
public:
    virtual ~SignalSource() = default;
};

// Calls handler(signal number) on loop's thread for each of signals that
// arrives (a signal that arrives again before the loop has turned may be
// reported once). The signals must be blocked (blockSignals).
Result<std::unique_ptr<SignalSource>> watchSignals(RunLoop& loop, std::initializer_list<int> signals,
                                                   std::function<void(int)> handler);

}  // namespace foundation
