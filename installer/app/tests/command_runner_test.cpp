// The real command runner: exit statuses as the programs give them, -1 for a
// program that cannot start or ends by a signal, and a started program left
// to run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/TempDir.h"
#include "installer/CommandRunner.h"

namespace installer {
namespace {

TEST(SystemCommandRunner, RunGivesTheProgramsExitStatus) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases = {
        {"success", "/bin/true", {}, 0},
        {"failure", "/bin/false", {}, 1},
        {"its own status", "/bin/sh", {"-c", "exit 7"}, 7},
        {"ended by a signal", "/bin/sh", {"-c", "kill -TERM $$"}, -1},
        {"cannot start", "/nonexistent/program", {}, -1},
    };
    SystemCommandRunner runner;
    for (const Case& c : cases) EXPECT_EQ(runner.run(c.program, c.arguments), c.status) << c.name;
}

TEST(SystemCommandRunner, StartLeavesTheProgramRunning) {
    foundation::test::TempDir dir;
    const std::string marker = dir.path() + "/ran";
    SystemCommandRunner runner;
    EXPECT_FALSE(runner.start("/nonexistent/program", {}));
    ASSERT_TRUE(runner.start("/usr/bin/touch", {"--", marker}));
    bool ran = false;
    for (int i = 0; i < 200 && !ran; ++i) {
        ran = std::filesystem::exists(marker);
        if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace installer
