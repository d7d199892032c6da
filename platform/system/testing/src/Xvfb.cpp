/*
 * Starts an X server for tests and runs programs against it. The constructor hands Xvfb the write
 * end of a pipe, waits for the display number on the read end and only then keeps the server;
 * startProgram() puts that display into a child's environment. Both launch through spawn() and
 * give the pid to a ChildProgram, which ends and reaps the process when it is destroyed. A failed
 * start is recorded as a test failure, and the display name is then never set.
 */
#include "sys/testing/Xvfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/UniqueFd.h"
#include "foundation/testing/Wait.h"

extern char** environ;

namespace sys::testing {
namespace {

// The fd number Xvfb writes its display number to.
constexpr int kDisplayFd = 3;

// Spawns argv with env, stdin and stdout to /dev/null, stderr to errorLog
// (or /dev/null); handOver: the parent's fd to hand over as kDisplayFd (-1
// for none). The pid, or -1 with errno's text in error.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int handOver,
            const std::string& errorLog, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.empty() ? "/dev/null" : errorLog.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The copy made by dup2 lacks close-on-exec, so it survives into the child while the pipe's
    // original descriptors, opened with O_CLOEXEC, do not.
    if (handOver >= 0) posix_spawn_file_actions_adddup2(&actions, handOver, kDisplayFd);
    std::vector<char*> argv;
    // The pointers borrow from args and env, so both must outlive the spawn call. args must not be
    // empty, as argv[0] names the program.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(failed)
    // below.
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        error = "cannot start " + args[0] + ": " + std::strerror(failed);
        return -1;
    }
    return pid;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    return env;
}

}  // namespace

ChildProgram::~ChildProgram() {
    // A reaped pid may already belong to another process, and kill() with a pid of 0 or less
    // addresses whole process groups.
    if (mReaped || mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    // running() reaps the child as soon as it has ended, so a true result leaves nothing to wait
    // for.
    const bool ended = foundation::test::waitUntil([this] { return !running(); }, std::chrono::seconds(5));
    if (!ended) {
        ::kill(mPid, SIGKILL);
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ChildProgram::running() {
    if (mReaped) return false;
    int status = 0;
    const pid_t got = ::waitpid(mPid, &status, WNOHANG);
    // 0 means the child still runs. ECHILD means there is no such child left to wait for, so it
    // counts as ended too.
    if (got == mPid || (got < 0 && errno == ECHILD)) mReaped = true;
    return !mReaped;
}

XvfbServer::XvfbServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        mError = std::string("cannot make a pipe for Xvfb: ") + std::strerror(errno);
        ADD_FAILURE() << mError;
        return;
    }
    foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
                                           "1280x800x24", "-nolisten", "tcp", "-noreset"};
    const std::string errorLog = mFolder.path() + "/Xvfb.err";
    const pid_t pid = spawn(args, currentEnvironment(), writeEnd.get(), errorLog, mError);
    // With the parent's copy closed, Xvfb's death closes the last write end and read() returns 0;
    // otherwise the loop below would sit out its whole patience.
    writeEnd.reset();
    if (pid < 0) {
        mError += " (Xvfb comes with the xvfb package, which scripts/setup installs)";
        ADD_FAILURE() << mError;
        return;
    }
    // Held locally until the display is known, so the early return below also ends the process.
    auto server = std::make_unique<ChildProgram>(pid);

    // Xvfb writes the display number and a newline once it accepts clients.
    std::string text;
    const auto giveUp = std::chrono::steady_clock::now() + foundation::test::kPatience;
    while (text.find('\n') == std::string::npos) {
        // The time left is worked out anew each round, so interrupted calls and partial reads do
        // not extend the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[32];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // Xvfb ended without a display
        text.append(buffer, std::size_t(n));
    }
    const std::size_t end = text.find('\n');
    // For "99\n" the first non-digit is the newline itself, at 2, which equals end and passes;
    // "9x\n" has one at 1, before end, and is refused.
    if (end == std::string::npos || end == 0 || text.find_first_not_of("0123456789") < end) {
        std::ifstream log(errorLog);
        std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
        mError = "Xvfb gave no display number (it wrote \"" + text + "\"; its errors: " + said + ")";
        ADD_FAILURE() << mError;
        return;
    }
    mDisplayName = ":" + text.substr(0, end);
    mServer = std::move(server);
}

XvfbServer::~XvfbServer() = default;

std::unique_ptr<ChildProgram> XvfbServer::startProgram(const std::vector<std::string>& argv) const {
    if (!ok() || argv.empty()) {
        ADD_FAILURE() << "cannot start a program: no X server";
        return nullptr;
    }
    std::vector<std::string> env;
    for (std::string& entry : currentEnvironment()) {
        // Dropping the inherited entry leaves exactly one DISPLAY in the child's environment.
        // Matching at position 0 with the equals sign keeps names that merely contain the word.
        if (entry.rfind("DISPLAY=", 0) != 0) env.push_back(std::move(entry));
    }
    env.push_back("DISPLAY=" + mDisplayName);
    std::string error;
    const pid_t pid = spawn(argv, env, -1, "", error);
    if (pid < 0) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return std::make_unique<ChildProgram>(pid);
}

}  // namespace sys::testing
