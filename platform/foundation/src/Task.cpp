#include "foundation/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace foundation {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Task::Task(std::string executablePath, std::vector<std::string> arguments)
    : mPath(std::move(executablePath)), mArguments(std::move(arguments)) {}

Task::~Task() {
    bool pending = false;
    {
        std::lock_guard lock(mLock);
        pending = mPid > 0 && !mReaped;
    }
    if (pending) {
        terminate(std::chrono::milliseconds(100));
        waitUntilExit();
    }
    closeFd(mOutRead);
    closeFd(mCancelRead);
    closeFd(mCancelWrite);
}

Result<void> Task::launch() {
    {
        std::lock_guard lock(mLock);
        if (mPid > 0) return Error{"the task was launched already"};
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
    int cancel[2];
    if (::pipe2(cancel, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(out[0]);
        ::close(out[1]);
        return Error{std::string("pipe: ") + std::strerror(err)};
    }
    mOutRead = out[0];
    mCancelRead = cancel[0];
    mCancelWrite = cancel[1];

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(mPath.c_str()));
    for (const std::string& argument : mArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, and the signals a child expects: the agent blocks
    // SIGTERM for its own signal handling, and a blocked SIGTERM would make
    // every termination wait for the SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, mPath.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) return Error{"cannot start " + mPath + ": " + std::strerror(spawned)};
    std::lock_guard lock(mLock);
    mPid = pid;
    return {};
}

std::string Task::readToEnd() {
    std::string text;
    if (mOutRead < 0) return text;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{mOutRead, POLLIN, 0}, {mCancelRead, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;  // terminated: what came so far
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(mOutRead, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    return text;
}

std::optional<int> Task::waitUntilExit() {
    pid_t pid;
    {
        std::lock_guard lock(mLock);
        if (mPid <= 0) return std::nullopt;
        if (mReaped) return mStatus;
        pid = mPid;
    }
    // Wait for the end without reaping, so that terminate() never signals a
    // process id that may already belong to someone else.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mLock);
    if (mReaped) return mStatus;
    mExited = true;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    mReaped = true;
    if (reaped == pid) {
        if (WIFEXITED(status))
            mStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            mStatus = 128 + WTERMSIG(status);
    }
    mEnded.notify_all();
    return mStatus;
}

void Task::signalGroup(int signal) {
    // Called with mLock held and the child not reaped: the group still
    // exists (a zombie leader keeps it).
    ::kill(-mPid, signal);
}

void Task::terminate(std::chrono::milliseconds grace) {
    std::unique_lock lock(mLock);
    if (mPid <= 0 || mReaped) return;
    signalGroup(SIGTERM);
    if (mCancelWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(mCancelWrite, &byte, 1);
    }
    if (!mEnded.wait_for(lock, grace, [this] { return mExited || mReaped; }) && !mReaped) signalGroup(SIGKILL);
}

bool Task::isRunning() const {
    std::lock_guard lock(mLock);
    return mPid > 0 && !mExited && !mReaped;
}

pid_t Task::processIdentifier() const {
    std::lock_guard lock(mLock);
    return mPid;
}

}  // namespace foundation
