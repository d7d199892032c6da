// QtRunLoopDriver: runs a foundation run loop inside Qt's event loop, so one
// thread serves both: the loop's posts, timers and fd sources run from Qt's
// exec() (and from Qt's nested loops: menus, dialogs) on that thread.
//
// The driver watches the loop's pollFd() with a socket notifier; when it is
// readable the driver lets the loop handle what is ready, a bounded number
// of turns at a time so Qt's own events are not starved (the fd stays
// readable while work is left, and Qt comes back to it). Nothing polls: an
// idle loop wakes neither side.
//
// The loop's stop() ends Qt's exec() too (with code 0), so code that stops
// the main loop to end the program works the same inside Qt.
//
// Thread rules: made, used and destroyed on the loop's thread, which is the
// thread of the QCoreApplication (made before the driver); quit(): any thread.
#pragma once

#include <memory>

#include "foundation/RunLoop.h"

class QSocketNotifier;

namespace sys {

class QtRunLoopDriver {
public:
    // Turns of the loop per activation before Qt gets its turn again.
    static constexpr int kDefaultMaxTurns = 16;

    explicit QtRunLoopDriver(foundation::RunLoop& loop = foundation::RunLoop::main(),
                             int maxTurns = kDefaultMaxTurns);
    ~QtRunLoopDriver();
    QtRunLoopDriver(const QtRunLoopDriver&) = delete;
    QtRunLoopDriver& operator=(const QtRunLoopDriver&) = delete;

    // Ends QCoreApplication::exec() with the given code. Any thread.
    static void quit(int code = 0);

    // How many times the loop's fd woke the driver. Thread-bound.
    int activations() const { return mActivations; }

private:
    void activated();

    foundation::RunLoop& mLoop;
    const int mMaxTurns;
    std::unique_ptr<QSocketNotifier> mNotifier;
    int mActivations = 0;
};

}  // namespace sys
