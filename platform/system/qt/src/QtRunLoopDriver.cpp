#include "sys/QtRunLoopDriver.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <cassert>

namespace sys {

QtRunLoopDriver::QtRunLoopDriver(foundation::RunLoop& loop, int maxTurns)
    : mLoop(loop), mMaxTurns(maxTurns > 0 ? maxTurns : 1) {
    assert(mLoop.isCurrent() && "the driver lives on its loop's thread");
    assert(QCoreApplication::instance() && "the driver is made after the QCoreApplication");
    mNotifier = std::make_unique<QSocketNotifier>(mLoop.pollFd(), QSocketNotifier::Read);
    QObject::connect(mNotifier.get(), &QSocketNotifier::activated, mNotifier.get(), [this] { activated(); });
    // Work queued before the driver existed is seen by the first activation:
    // the fd is level-triggered and already readable then.
}

QtRunLoopDriver::~QtRunLoopDriver() {
    assert(mLoop.isCurrent());
    mNotifier->setEnabled(false);
}

void QtRunLoopDriver::quit(int code) {
    // exit() from another thread is not safe; a queued call runs it on the
    // application's thread.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void QtRunLoopDriver::activated() {
    ++mActivations;
    // One more turn than the work that was ready: the last turn drains the
    // wake-ups (eventfd, timerfd) so the fd stops being readable.
    for (int turn = 0; turn < mMaxTurns; ++turn) {
        if (!mLoop.runOnce()) break;
    }
    if (mLoop.takeStopRequest()) QCoreApplication::exit(0);
}

}  // namespace sys
