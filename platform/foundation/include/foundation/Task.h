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
// Before launch, a task may be told where its standard streams go, what
// environment it gets, and which user it runs as (a privileged parent
// dropping to that user: its groups, group and user are all set in the
// child before the program starts, and the start fails when they cannot be).
//
// Thread rules: launch, readToEnd and waitUntilExit on one thread;
// terminate and isRunning from any thread; the setters before launch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Result.h"

namespace foundation {

class Task {
public:
    // Where a standard stream of the child goes.
    enum class Stream {
        Pipe,            // standard output only: read with readToEnd (the default)
        Inherit,         // the parent's own (the default for input and error)
        Null,            // /dev/null
        StandardError,   // standard output only: the parent's standard error
    };

    // arguments: those after the program's own name (argv[0] is the path).
    Task(std::string executablePath, std::vector<std::string> arguments);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    void setStandardInput(Stream stream);           // Inherit or Null
    // The child reads its standard input from this descriptor (borrowed;
    // it must stay open until launch returns).
    void setStandardInputDescriptor(int fd);
    void setStandardOutput(Stream stream);          // Pipe, Inherit, Null or StandardError
    void setStandardError(Stream stream);           // Inherit or Null
    // The child's whole environment ("NAME=value" entries) instead of the parent's.
    void setEnvironment(std::vector<std::string> environment);
    // Runs the child as this user: supplementary groups cleared, then the
    // group and the user set (real, effective and saved).
    void setUser(uid_t uid, gid_t gid);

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
    // After waitUntilExit: the status as waitpid gave it (an exit status
    // x 256 for a plain exit); none before.
    std::optional<int> rawWaitStatus() const;

private:
    void signalGroup(int signal);
    Result<pid_t> forkAsUser(char* const* argv, char* const* envp, int outWrite);

    const std::string mPath;
    const std::vector<std::string> mArguments;
    Stream mInput = Stream::Inherit;
    int mInputFd = -1;
    Stream mOutput = Stream::Pipe;
    Stream mError = Stream::Inherit;
    std::optional<std::vector<std::string>> mEnvironment;
    std::optional<std::pair<uid_t, gid_t>> mUser;
    int mOutRead = -1;
    int mCancelRead = -1;
    int mCancelWrite = -1;
    mutable std::mutex mLock;
    std::condition_variable mEnded;
    pid_t mPid = -1;        // guarded by mLock
    bool mExited = false;   // the child has ended (not yet reaped, maybe); guarded by mLock
    bool mReaped = false;   // guarded by mLock
    std::optional<int> mStatus;  // guarded by mLock
    std::optional<int> mRawStatus;  // guarded by mLock
};

}  // namespace foundation
