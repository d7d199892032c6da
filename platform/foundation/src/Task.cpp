/*
 * Starts a child process, collects its output and ends it, with the pid and exit state guarded by
 * mLock. The setters record what launch() uses to spawn the child, or to fork it when a user is
 * set. readToEnd() and waitUntilExit() block while another thread may call terminate(): a byte in
 * the cancel pipe frees the reader, and the exit state that waitUntilExit() records ends the grace
 * period early. waitUntilExit() also reaps the child and keeps its status for later calls; the
 * destructor ends a child not yet reaped.
 */
#include "foundation/Task.h"

#include <fcntl.h>
#include <grp.h>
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

// The signals a child expects at their defaults: the agent blocks SIGTERM
// for its own signal handling, and a blocked SIGTERM would make every
// termination wait for the SIGKILL; a parent that ignores SIGPIPE must not
// hand that on either.
constexpr int kDefaultSignals[] = {SIGTERM, SIGINT, SIGPIPE, SIGHUP};

}  // namespace

Task::Task(std::string executablePath, std::vector<std::string> arguments)
    : mPath(std::move(executablePath)), mArguments(std::move(arguments)) {}

void Task::setStandardInput(Stream stream) {
    mInput = stream;
    mInputFd = -1;
}
// A descriptor takes precedence over the stream in launch(), so each of the two setters resets the
// other's value.
void Task::setStandardInputDescriptor(int fd) {
    mInput = Stream::Inherit;
    mInputFd = fd;
}
void Task::setStandardOutput(Stream stream) { mOutput = stream; }
void Task::setStandardError(Stream stream) { mError = stream; }
void Task::setEnvironment(std::vector<std::string> environment) { mEnvironment = std::move(environment); }
void Task::setUser(uid_t uid, gid_t gid) { mUser = std::make_pair(uid, gid); }

Task::~Task() {
    bool pending = false;
    {
        std::lock_guard lock(mLock);
        pending = mPid > 0 && !mReaped;
    }
    if (pending) {
        // A child nobody waited for gets SIGTERM, up to 100 ms of grace and then SIGKILL; the wait
        // after it reaps the child, so no zombie stays behind.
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
    int out[2] = {-1, -1};
    if (mOutput == Stream::Pipe && ::pipe2(out, O_CLOEXEC) != 0)
        return Error{std::string("pipe: ") + std::strerror(errno)};
    int cancel[2];
    // Non-blocking, because terminate() writes to this pipe while it holds mLock and must not
    // block there.
    if (::pipe2(cancel, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        closeFd(out[0]);
        closeFd(out[1]);
        return Error{std::string("pipe: ") + std::strerror(err)};
    }
    mOutRead = out[0];
    mCancelRead = cancel[0];
    mCancelWrite = cancel[1];

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(mPath.c_str()));
    for (const std::string& argument : mArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (mEnvironment) {
        for (const std::string& entry : *mEnvironment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    // An environment set to an empty list gives the child no variables; one never set passes on
    // the parent's.
    char* const* environment = mEnvironment ? envp.data() : environ;

    if (mUser) {
        Result<pid_t> forked = forkAsUser(argv.data(), environment, out[1]);
        closeFd(out[1]);
        if (!forked) return forked.error();
        std::lock_guard lock(mLock);
        mPid = forked.value();
        return {};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (mInputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, mInputFd, 0);
    else if (mInput == Stream::Null)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    switch (mOutput) {
    case Stream::Pipe: posix_spawn_file_actions_adddup2(&actions, out[1], 1); break;
    case Stream::Null: posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0); break;
    case Stream::StandardError: posix_spawn_file_actions_adddup2(&actions, 2, 1); break;
    case Stream::Inherit: break;
    }
    // Added after the output action, as the actions run in order: with output on StandardError and
    // error on Null, output gets the parent's standard error before fd 2 is replaced.
    if (mError == Stream::Null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, and the signals a child expects.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : kDefaultSignals) sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's pid its group id, so signalGroup() reaches it and the descendants
    // that stay in the group through -mPid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, mPath.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end open, readToEnd() would not see the end of the output.
    closeFd(out[1]);
    if (spawned != 0) return Error{"cannot start " + mPath + ": " + std::strerror(spawned)};
    std::lock_guard lock(mLock);
    mPid = pid;
    return {};
}

// posix_spawn cannot change the user, so a child that must run as another
// user is forked; between fork and exec it makes only system calls. Its
// failure to drop (or to start the program) comes back through a pipe that
// the exec closes, so the caller learns it as from posix_spawn.
Result<pid_t> Task::forkAsUser(char* const* argv, char* const* envp, int outWrite) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
    const auto [uid, gid] = *mUser;
    const char* path = mPath.c_str();
    const int inputFd = mInputFd;
    const Stream input = mInput, output = mOutput, error = mError;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Error{"cannot start " + mPath + ": " + std::strerror(err)};
    }
    if (pid == 0) {
        // Sends errno as one int to the parent. _exit() skips the exit handlers and stdio buffers
        // that fork() copied from the parent.
        auto fail = [&](int err) {
            [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        };
        ::setpgid(0, 0);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal : kDefaultSignals) ::sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        auto openNull = [&](int target, int flags) {
            const int fd = ::open("/dev/null", flags);
            if (fd < 0) fail(errno);
            // open() returns the lowest free number, so with target closed it may be target
            // itself; closing it then would undo the redirection.
            if (fd != target) {
                if (::dup2(fd, target) < 0) fail(errno);
                ::close(fd);
            }
        };
        if (inputFd >= 0) {
            if (::dup2(inputFd, 0) < 0) fail(errno);
        } else if (input == Stream::Null) {
            openNull(0, O_RDONLY);
        }
        if (output == Stream::Pipe && ::dup2(outWrite, 1) < 0) fail(errno);
        if (output == Stream::Null) openNull(1, O_WRONLY);
        if (output == Stream::StandardError && ::dup2(2, 1) < 0) fail(errno);
        if (error == Stream::Null) openNull(2, O_WRONLY);
        // Groups go first, then gid, then uid: once the uid is given up the process may no longer
        // change its groups. Setting the real, effective and saved ids together leaves none to
        // switch back to.
        if (::setgroups(0, nullptr) != 0) fail(errno);
        if (::setresgid(gid, gid, gid) != 0) fail(errno);
        if (::setresuid(uid, uid, uid) != 0) fail(errno);
        // A drop that did not take would run the program with the parent's rights.
        if (uid != 0 && ::setuid(0) == 0) fail(EPERM);
        ::execve(path, argv, envp);
        fail(errno);
    }
    ::close(report[1]);
    // A successful exec closes the write end and the read gives 0 bytes; a failure gives the
    // child's errno. Either way the child has passed setpgid() by then, so its group can be
    // signalled once launch() returns.
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == ssize_t(sizeof err)) {
        int status;
        // mPid is not set for a failed start, so no other method would reap this child.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Error{"cannot start " + mPath + " as user " + std::to_string(uid) + ": " + std::strerror(err)};
    }
    return pid;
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
        // Checked before the output, so a descendant that keeps the write end open cannot hold the
        // reader. The byte is left in the pipe, and later calls stop at once too.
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
    // Two threads may both have seen the end; the second finds it reaped and returns the same
    // status, without calling waitpid() again.
    if (mReaped) return mStatus;
    mExited = true;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    mReaped = true;
    if (reaped == pid) {
        mRawStatus = status;
        // Exit code 3 gives 3, and death by SIGKILL, signal 9, gives 128 + 9 = 137.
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
    // wait_for() releases mLock, so that waitUntilExit() can record the end. mExited is set there,
    // so with no thread waiting the full grace passes before the SIGKILL.
    if (!mEnded.wait_for(lock, grace, [this] { return mExited || mReaped; }) && !mReaped) signalGroup(SIGKILL);
}

bool Task::isRunning() const {
    std::lock_guard lock(mLock);
    // A child that has ended still counts as running until waitUntilExit() has noticed it.
    return mPid > 0 && !mExited && !mReaped;
}

std::optional<int> Task::rawWaitStatus() const {
    std::lock_guard lock(mLock);
    return mRawStatus;
}

pid_t Task::processIdentifier() const {
    std::lock_guard lock(mLock);
    return mPid;
}

}  // namespace foundation
