// Task: a child process started from an executable path and an argument
// vector (never through a shell), its standard output to a pipe, standard
// input and error inherited. The child leads a process group of its own, so
// that terminating it also ends whatever it started.
//
// The usual run: launch(), readToEnd() (the whole output, read before the
// wait, so a long output can never stall both sides), waitUntilExit().
// Another thread may call terminate() at any time: it sends SIGTERM to the
// group, then SIGKILL when the child has not ended after the grace, and it
// makes a pending readToEnd() give up. The child is reaped exactly once, by
// waitUntilExit() or by the destructor (which terminates a child still
// running), so no task leaves a zombie behind.
//
// Thread rules: launch, readToEnd and waitUntilExit on one thread;
// terminate and isRunning from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"

namespace foundation {

class Task {
public:
    // arguments: those after the program's own name (argv[0] is the path).
    Task(std::string executablePath, std::vector<std::string> arguments);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    Result<void> launch();
    // The standard output until its end, or until terminate() was called.
    std::string readToEnd();
    // Blocks until the child has ended and reaps it; its exit status, or
    // 128 + the signal that ended it. Without a launched child: none.
    std::optional<int> waitUntilExit();
    // SIGTERM to the child's group; SIGKILL after grace unless it ended.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
    bool isRunning() const;
    pid_t processIdentifier() const;

private:
    void signalGroup(int signal);

    const std::string mPath;
    const std::vector<std::string> mArguments;
    int mOutRead = -1;
    int mCancelRead = -1;
    int mCancelWrite = -1;
    mutable std::mutex mLock;
    std::condition_variable mEnded;
    pid_t mPid = -1;        // guarded by mLock
    bool mExited = false;   // the child has ended (not yet reaped, maybe); guarded by mLock
    bool mReaped = false;   // guarded by mLock
    std::optional<int> mStatus;  // guarded by mLock
};

}  // namespace foundation
