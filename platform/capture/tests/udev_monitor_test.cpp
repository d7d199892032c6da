// The system's hot-plug source: udev's monitor socket on a run loop. Events
// need a running udev (and a camera plugged in or out), which a test cannot
// bring about; what it can check is that the monitor comes up, its socket
// is there to poll, and it joins and leaves the loop cleanly.
#include "capture/UdevMonitor.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "foundation/RunLoop.h"

namespace capture {
namespace {

TEST(UdevMonitor, ComesUpPollableOnTheLoop) {
    foundation::RunLoop loop;
    auto monitor = UdevMonitor::make(loop);
    if (!monitor) GTEST_SKIP() << "udev is not reachable here: " << monitor.message();
    int events = 0;
    (*monitor)->setHandler([&](const HotplugEvent&) { ++events; });

    const int fd = (*monitor)->fd();
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_GE(::poll(&p, 1, 0), 0);
    EXPECT_FALSE(p.revents & (POLLERR | POLLNVAL)) << p.revents;

    loop.runOnce();
    monitor->reset();  // the source leaves the loop with the monitor
    loop.runOnce();
}

}  // namespace
}  // namespace capture
