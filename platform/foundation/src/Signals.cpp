// Signals through a signalfd on a run loop.
#include "foundation/Signals.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/UniqueFd.h"

namespace foundation {
namespace {

sigset_t setOf(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

class FdSignalSource final : public SignalSource {
public:
    FdSignalSource(UniqueFd fd, std::function<void(int)> handler)
        : mFd(std::move(fd)), mHandler(std::move(handler)) {}
    // The watch goes first: off the loop's thread its removal waits for a running readAll(), which
    // still uses mFd and mHandler.
    ~FdSignalSource() override { mSource.reset(); }

    bool watch(RunLoop& loop) {
        // The callback holds a bare this, so the object must stay at one address while watched;
        // watchSignals() keeps it in a unique_ptr.
        mSource = loop.addFdSource(mFd.get(), EPOLLIN, [this](std::uint32_t) { readAll(); });
        return mSource != nullptr;
    }

private:
    void readAll() {
        // Reads until the non-blocking fd has nothing left. A standard signal that arrives several
        // times before it is read is pending once, so the handler may run once for several.
        signalfd_siginfo info{};
        while (::read(mFd.get(), &info, sizeof info) == ssize_t(sizeof info)) mHandler(int(info.ssi_signo));
    }

    UniqueFd mFd;
    std::function<void(int)> mHandler;
    std::unique_ptr<FdSource> mSource;
};

}  // namespace

// Changes the calling thread's mask, which threads it starts later inherit, so call it before
// starting them. A signal left unblocked is delivered the ordinary way, not through the signalfd.
Result<void> blockSignals(std::initializer_list<int> signals) {
    const sigset_t set = setOf(signals);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        return Error{std::string("cannot block signals: ") + std::strerror(error)};
    return {};
}

Result<std::unique_ptr<SignalSource>> watchSignals(RunLoop& loop, std::initializer_list<int> signals,
                                                   std::function<void(int)> handler) {
    const sigset_t set = setOf(signals);
    UniqueFd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) return Error{std::string("cannot watch signals: signalfd: ") + std::strerror(errno)};
    auto source = std::make_unique<FdSignalSource>(std::move(fd), std::move(handler));
    if (!source->watch(loop)) return Error{"cannot watch signals on the run loop"};
    return std::unique_ptr<SignalSource>(std::move(source));
}

}  // namespace foundation
