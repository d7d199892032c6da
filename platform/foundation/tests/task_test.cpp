// Task: child processes from an argument vector, their output read whole,
// their end (SIGTERM, then SIGKILL) and their reaping.
#include "foundation/Task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/testing/TempDir.h"

namespace {

using namespace std::chrono_literals;
using foundation::Task;

// Starts real child processes and checks what they print, how they end and whether they leave the
// process table. A typical case builds a Task, sets its streams, launches it, drains the pipe with
// readToEnd and only then asks waitUntilExit for the status. processGone accepts only ESRCH from a
// signal 0 probe, so a child that has ended but is not yet reaped still counts as present.
// runRouted replaces descriptor 2 of the whole test process for a while, so it must put it back
// before it returns.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Task, ArgumentsReachTheProgramVerbatimWithNoShellBetween) {
    foundation::test::TempDir dir;
    const std::string marker = dir.path() + "/made";
    // Each of these would be split, expanded or run by a shell, and either touch would create the
    // marker file. Its absence at the end shows that no shell saw the text.
    const std::vector<std::string> arguments = {"a b", "$(touch " + marker + ")", "; touch " + marker, "*"};
    // printf applies its format again until the arguments run out, so the four arguments print as
    // four bracketed groups with their borders visible.
    Task task("/usr/bin/printf", {"[%s]", arguments[0], arguments[1], arguments[2], arguments[3]});
    ASSERT_TRUE(task.launch());
    const std::string out = task.readToEnd();
    EXPECT_EQ(task.waitUntilExit(), 0);
    EXPECT_EQ(out, "[a b][$(touch " + marker + ")][; touch " + marker + "][*]");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Task, StatusOfAnExitAndAMissingProgram) {
    Task failing("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(failing.launch());
    EXPECT_EQ(failing.readToEnd(), "");
    EXPECT_EQ(failing.waitUntilExit(), 3);
    Task missing("/no/such/program", {});
    EXPECT_FALSE(missing.launch());
    // A launch that failed leaves no child to wait for, so the wait answers nullopt rather than an
    // exit code.
    EXPECT_EQ(missing.waitUntilExit(), std::nullopt);
}

TEST(Task, TerminateKillsAChildThatIgnoresSigtermAndTheWaitReapsIt) {
    foundation::test::TempDir dir;
    const std::string trapped = dir.path() + "/trapped";
    Task task("/bin/sh", {"-c", "trap '' TERM; touch '" + trapped + "'; while :; do sleep 1; done"});
    ASSERT_TRUE(task.launch());
    const pid_t pid = task.processIdentifier();
    std::optional<int> status;
    std::string out;
    // Reading and waiting happen on a second thread while this one calls terminate, so the case
    // also uses one Task from two threads. The join below must come before status is read.
    std::thread reader([&] {
        out = task.readToEnd();
        status = task.waitUntilExit();
    });
    // Only once the shell has set its trap does the SIGTERM test anything.
    while (!std::filesystem::exists(trapped)) std::this_thread::sleep_for(1ms);
    task.terminate(100ms);
    reader.join();
    // An end by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(task.isRunning());
}

TEST(Task, TheDestructorEndsAndReapsARunningChild) {
    // Declared outside the block because the pid is still needed after the Task is destroyed.
    pid_t pid = -1;
    {
        Task task("/bin/sleep", {"1000"});
        ASSERT_TRUE(task.launch());
        pid = task.processIdentifier();
    }
    EXPECT_TRUE(processGone(pid));
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the shell line with the parent's standard error sent to a file, so a
// test can see what went there.
struct Routed {
    std::string out;
    std::string err;
    std::optional<int> status;
};
Routed runRouted(const std::string& line, Task::Stream output, Task::Stream error) {
    foundation::test::TempDir dir;
    const std::string errPath = dir.path() + "/err";
    // Keeps the real standard error open under another number, so it can be restored after the
    // run.
    const int saved = ::dup(2);
    // The close-on-exec flag stays with this descriptor and is not copied by dup2, so the child
    // inherits the file as descriptor 2 only.
    const int file = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
    Task task("/bin/sh", {"-c", line});
    task.setStandardOutput(output);
    task.setStandardError(error);
    Routed routed;
    // After a failed launch, out stays empty and status stays nullopt, and control still reaches
    // the lines that restore standard error.
    if (task.launch()) {
        routed.out = task.readToEnd();
        routed.status = task.waitUntilExit();
    }
    ::dup2(saved, 2);
    ::close(saved);
    routed.err = fileText(errPath);
    return routed;
}

TEST(Task, OutputAndErrorGoWhereTheyAreSent) {
    const std::string line = "echo out; echo err >&2";
    // The same line writes one word to each stream, so a case differs only in its routing. With
    // output sent to StandardError and error inherited, the pipe yields nothing and the file holds
    // "out\nerr\n", in the order the shell wrote them.
    struct Case {
        const char* name;
        Task::Stream output, error;
        std::string out, err;
    } cases[] = {
        {"pipe, inherited error", Task::Stream::Pipe, Task::Stream::Inherit, "out\n", "err\n"},
        {"both to standard error", Task::Stream::StandardError, Task::Stream::Inherit, "", "out\nerr\n"},
        {"both discarded", Task::Stream::Null, Task::Stream::Null, "", ""},
        {"errors only to standard error", Task::Stream::Null, Task::Stream::Inherit, "", "err\n"},
    };
    for (const Case& c : cases) {
        Routed routed = runRouted(line, c.output, c.error);
        EXPECT_EQ(routed.status, 0) << c.name;
        EXPECT_EQ(routed.out, c.out) << c.name;
        EXPECT_EQ(routed.err, c.err) << c.name;
    }
}

TEST(Task, InputFromNullOrFromADescriptorAndAnEnvironmentOfItsOwn) {
    Task silent("/bin/cat", {});
    // With null input cat meets the end of file at once and exits with 0.
    silent.setStandardInput(Task::Stream::Null);
    ASSERT_TRUE(silent.launch());
    EXPECT_EQ(silent.readToEnd(), "");
    EXPECT_EQ(silent.waitUntilExit(), 0);

    foundation::test::TempDir dir;
    const std::string path = dir.path() + "/in";
    std::ofstream(path) << "from the file";
    // Opened close-on-exec, so the child can get the file only through the descriptor handed to
    // the Task. The parent closes its own copy right after the launch, and the child still reads
    // the whole text.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Task fed("/bin/cat", {});
    fed.setStandardInputDescriptor(fd);
    ASSERT_TRUE(fed.launch());
    ::close(fd);
    EXPECT_EQ(fed.readToEnd(), "from the file");
    EXPECT_EQ(fed.waitUntilExit(), 0);

    Task env("/usr/bin/env", {});
    // The list replaces the inherited environment rather than adding to it, so env prints exactly
    // one line.
    env.setEnvironment({"ONLY=this"});
    ASSERT_TRUE(env.launch());
    EXPECT_EQ(env.readToEnd(), "ONLY=this\n");
    EXPECT_EQ(env.waitUntilExit(), 0);
}

TEST(Task, RawWaitStatusIsTheExitStatusTimes256) {
    Task task("/bin/sh", {"-c", "exit 1"});
    EXPECT_EQ(task.rawWaitStatus(), std::nullopt);
    ASSERT_TRUE(task.launch());
    EXPECT_EQ(task.waitUntilExit(), 1);
    // The raw status holds the exit code in its second byte, so exit 1 reads as 1 * 256 = 256.
    EXPECT_EQ(task.rawWaitStatus(), 256);
}

TEST(Task, ARootParentRunsTheChildAsAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    foundation::test::TempDir dir;
    const std::string mine = dir.path() + "/root-only";
    // The file is readable by root alone while the folder is opened to others, so the refusal
    // comes from the file's own mode and not from the path to it.
    std::ofstream(mine) << "secret";
    ::chmod(mine.c_str(), 0600);
    ::chmod(dir.path().c_str(), 0755);
    // The word after the script becomes $0 and the path becomes $1. The id -G line must show the
    // one group only, which proves that root's supplementary groups were dropped too.
    Task task("/bin/sh", {"-c", "id -u; id -g; id -G; cat \"$1\" 2>/dev/null || echo refused", "sh", mine});
    task.setUser(65534, 65534);
    ASSERT_TRUE(task.launch());
    EXPECT_EQ(task.readToEnd(), "65534\n65534\n65534\nrefused\n");
    EXPECT_EQ(task.waitUntilExit(), 0);

    // A program that cannot start as that user is a failed launch, as for root.
    Task missing("/no/such/program", {});
    missing.setUser(65534, 65534);
    EXPECT_FALSE(missing.launch());
    EXPECT_EQ(missing.waitUntilExit(), std::nullopt);
}

}  // namespace
