// Task: child processes from an argument vector, their output read whole,
// their end (SIGTERM, then SIGKILL) and their reaping.
#include "foundation/Task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/testing/TempDir.h"

namespace {

using namespace std::chrono_literals;
using foundation::Task;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Task, ArgumentsReachTheProgramVerbatimWithNoShellBetween) {
    foundation::test::TempDir dir;
    const std::string marker = dir.path() + "/made";
    const std::vector<std::string> arguments = {"a b", "$(touch " + marker + ")", "; touch " + marker, "*"};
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
    std::thread reader([&] {
        out = task.readToEnd();
        status = task.waitUntilExit();
    });
    // Only once the shell has set its trap does the SIGTERM test anything.
    while (!std::filesystem::exists(trapped)) std::this_thread::sleep_for(1ms);
    task.terminate(100ms);
    reader.join();
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(task.isRunning());
}

TEST(Task, TheDestructorEndsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        Task task("/bin/sleep", {"1000"});
        ASSERT_TRUE(task.launch());
        pid = task.processIdentifier();
    }
    EXPECT_TRUE(processGone(pid));
}

}  // namespace
