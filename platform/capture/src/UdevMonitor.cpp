#include "capture/UdevMonitor.h"

#include <libudev.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "foundation/SystemLog.h"

namespace capture {

namespace {

using foundation::Error;
using foundation::Result;

// udev's actions that change which cameras there are or what they are
// called; the rest (bind, unbind, move, online, offline) follow one of
// these or change nothing a listing shows.
std::optional<HotplugEvent::Action> actionFor(const char* action) {
    if (!action) return std::nullopt;
    if (std::strcmp(action, "add") == 0) return HotplugEvent::Action::Add;
    if (std::strcmp(action, "remove") == 0) return HotplugEvent::Action::Remove;
    if (std::strcmp(action, "change") == 0) return HotplugEvent::Action::Change;
    return std::nullopt;
}

}  // namespace

struct UdevMonitor::Impl {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    std::unique_ptr<foundation::FdSource> source;
    Handler handler;

    ~Impl() {
        source.reset();  // before the socket it watches goes
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
    }
};

UdevMonitor::UdevMonitor(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

UdevMonitor::~UdevMonitor() = default;

Result<std::unique_ptr<UdevMonitor>> UdevMonitor::make(foundation::RunLoop& loop) {
    auto impl = std::make_unique<Impl>();
    impl->context = udev_new();
    if (!impl->context) return Error{std::string("cannot reach udev: ") + std::strerror(errno)};
    impl->monitor = udev_monitor_new_from_netlink(impl->context, "udev");
    if (!impl->monitor) return Error{std::string("cannot open udev's monitor socket: ") + std::strerror(errno)};
    if (int e = udev_monitor_filter_add_match_subsystem_devtype(impl->monitor, "video4linux", nullptr); e < 0)
        return Error{std::string("cannot filter udev events to video4linux: ") + std::strerror(-e)};
    if (int e = udev_monitor_enable_receiving(impl->monitor); e < 0)
        return Error{std::string("cannot receive udev events: ") + std::strerror(-e)};
    const int fd = udev_monitor_get_fd(impl->monitor);
    if (fd < 0) return Error{"udev's monitor has no socket"};

    std::unique_ptr<UdevMonitor> monitor(new UdevMonitor(std::move(impl)));
    UdevMonitor* self = monitor.get();
    // The source goes with the monitor (in Impl's destructor), so the
    // callback never outlives it.
    monitor->mImpl->source = loop.addFdSource(fd, EPOLLIN, [self](std::uint32_t) { self->receive(); });
    if (!monitor->mImpl->source) return Error{"cannot watch udev's monitor socket"};
    return monitor;
}

void UdevMonitor::setHandler(Handler handler) { mImpl->handler = std::move(handler); }

int UdevMonitor::fd() const { return udev_monitor_get_fd(mImpl->monitor); }

void UdevMonitor::receive() {
    // The socket is non-blocking: take every event that waits, then return
    // to the loop. Level-triggered, so one left behind comes back.
    for (int i = 0; i < 64; ++i) {
        udev_device* device = udev_monitor_receive_device(mImpl->monitor);
        if (!device) return;
        const auto action = actionFor(udev_device_get_action(device));
        const char* node = udev_device_get_devnode(device);
        HotplugEvent event{action.value_or(HotplugEvent::Action::Change), node ? node : ""};
        udev_device_unref(device);
        if (action && mImpl->handler) mImpl->handler(event);
    }
}

}  // namespace capture
