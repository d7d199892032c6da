// ExitCleanup: what must not outlive the process, removed on the way out.
//
// A program whose other threads are still running ends with std::_Exit, so
// no destructor removes the names it put in the file system (socket files,
// shared-memory objects). Their owners register the removal here; the
// program runs runExitCleanups() just before it ends.
//
// Thread rules: any thread. A cleanup runs at most once: at
// runExitCleanups(), or never when its handle is destroyed first.
// Registering after runExitCleanups() runs the cleanup at once (the process
// is ending: nothing made from then on is left behind). Cleanups run under
// the registry's lock: they must be quick (an unlink) and take no lock that
// a handle's destroyer may hold.
#pragma once

#include <functional>
#include <memory>

namespace foundation {

class ExitCleanup {
public:
    // Destroying the handle takes the cleanup back (it waits for
    // runExitCleanups() when that is running).
    virtual ~ExitCleanup() = default;
};

[[nodiscard]] std::unique_ptr<ExitCleanup> addExitCleanup(std::function<void()> cleanup);

// Runs every registered cleanup, in the order of registration, once.
void runExitCleanups();

}  // namespace foundation
