// camscout run as the agent runs it: one process per position, over
// component folders of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/testing/FixtureComponents.h"
#include "foundation/Paths.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

extern char** environ;

namespace {

using foundation::test::ScopedEnv;
using foundation::test::TempDir;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A scout started with its output and errors on pipes; killed and reaped
// when it goes, if the test has not done so.
class ScoutProcess {
public:
    explicit ScoutProcess(const std::string& argument) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string program = CAMSCOUT_PATH;
        std::vector<char*> argv{program.data(), const_cast<char*>(argument.c_str()), nullptr};
        if (::posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        mOut = out[0];
        mErr = err[0];
    }
    ~ScoutProcess() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            wait();
        }
        if (mOut >= 0) ::close(mOut);
        if (mErr >= 0) ::close(mErr);
    }
    ScoutProcess(const ScoutProcess&) = delete;
    ScoutProcess& operator=(const ScoutProcess&) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

    // Everything on standard output, up to its end.
    std::string readOut() { return readAll(mOut); }
    // Standard error up to and including the first line holding part
    // ("" when it ends first).
    std::string readErrUntil(std::string_view part) {
        std::string text;
        char c;
        while (text.find(part) == std::string::npos || text.back() != '\n') {
            const ssize_t n = ::read(mErr, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            text += c;
        }
        return text;
    }
    // Waits for the end; answers the wait status.
    int wait() {
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        return status;
    }

private:
    static std::string readAll(int fd) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buffer, std::size_t(n));
        }
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mErr = -1;
};

struct ScoutRun {
    int status = 0;
    std::string out;
};

ScoutRun runScout(const std::string& argument) {
    ScoutProcess scout(argument);
    EXPECT_TRUE(scout.started());
    ScoutRun run;
    run.out = scout.readOut();
    run.status = scout.wait();
    return run;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The user's component folder under a data folder of the test's own.
struct Components {
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.path()};
    std::string folder = dir / (std::string(foundation::paths::productFolder()) + "/Components");
    std::string loadLog = dir / "loaded";
    ScopedEnv loadLogEnv{"COMPONENT_FIXTURE_LOAD_LOG", loadLog};

    explicit Components(std::initializer_list<const char*> fixtures) {
        for (const char* fixture : fixtures)
            components::test::installFixture(COMPONENT_FIXTURES_DIR, fixture, folder);
    }
};

TEST(Camscout, PrintsOneLineForThePositionAsked) {
    Components c{"BadBytes",    "ClosedCam", "GoodCam",   "InputFails", "MakerCam",
                 "NamelessCam", "NotADigitizer", "OwnLegacy", "TabbedName", "UnnamedInput"};
    const std::string r(kReplacement);
    struct Case {
        const char* argument;
        std::string expected;
    };
    // The video digitizers by bundle name: 0 BadBytes, 1 ClosedCam,
    // 2 GoodCam, 3 InputFails, 4 MakerCam, 5 NamelessCam, 6 OwnLegacy,
    // 7 TabbedName, 8 UnnamedInput (NotADigitizer is not one).
    const Case cases[] = {
        {"0", "OPENED:\tCaf\xc3\xa9 " + r + r + "(" + r + "\t\n"},
        {"1", "FOUND: Closed Cam OPENED: Forged\n"},
        {"2", "OPENED:\tGood Cam Input\t\n"},
        {"3", ""},
        {"4", "FOUND: other comp\n"},
        {"5", ""},
        {"6", "FOUND: other comp\n"},
        {"7", "OPENED:\tTabbed Cam OPENED: Forged \t\n"},
        {"8", "OPENED:\tCamera\t\n"},
        {"9", ""},
        {"10", ""},
        {"99999999999999999999999", ""},
        {"-1", ""},
        {"-9", ""},
        {"2abc", "OPENED:\tGood Cam Input\t\n"},
        {" +2", "OPENED:\tGood Cam Input\t\n"},
        {"abc", "OPENED:\tCaf\xc3\xa9 " + r + r + "(" + r + "\t\n"},
        {"", "OPENED:\tCaf\xc3\xa9 " + r + r + "(" + r + "\t\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("camscout \"") + k.argument + "\"");
        const ScoutRun run = runScout(k.argument);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_EQ(run.out, k.expected);
    }
}

// Each run loads only the component it examines; the product's own and the
// platform maker's are reported without being opened.
TEST(Camscout, LoadsOnlyTheComponentExamined) {
    Components c{"GoodCam", "OwnLegacy", "TabbedName"};
    EXPECT_EQ(runScout("1").out, "FOUND: other comp\n");
    EXPECT_EQ(readText(c.loadLog), "");
    EXPECT_EQ(runScout("2").out, "OPENED:\tTabbed Cam OPENED: Forged \t\n");
    EXPECT_EQ(readText(c.loadLog), "B\n");
}

TEST(Camscout, WithoutComponentsPrintsNothing) {
    Components c{};
    const ScoutRun run = runScout("0");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(run.out, "");
}

// A component that crashes or hangs when opened ends or stalls its own run
// only; the runs for the other positions answer as ever.
TEST(Camscout, CrashingAndHangingComponentsTakeOnlyTheirOwnRun) {
    Components c{"CrashOnOpen", "GoodCam", "HangOnOpen"};

    // It dies of the crash; in a build with AddressSanitizer the sanitizer
    // catches the fault and ends the run with status 1 instead. Either way
    // the run is not the scout's own clean end (status 0).
    const ScoutRun crashed = runScout("0");
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(WIFSIGNALED(crashed.status) || (WIFEXITED(crashed.status) && WEXITSTATUS(crashed.status) != 0))
        << crashed.status;
#else
    ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.status;
    EXPECT_EQ(WTERMSIG(crashed.status), SIGSEGV);
#endif
    EXPECT_EQ(crashed.out, "");

    EXPECT_EQ(runScout("1").out, "OPENED:\tGood Cam Input\t\n");

    ScoutProcess hanging("2");
    ASSERT_TRUE(hanging.started());
    ASSERT_NE(hanging.readErrUntil("HangOnOpen: hanging in Open"), "");
    int status = 0;
    EXPECT_EQ(::waitpid(hanging.pid(), &status, WNOHANG), 0) << "the run is still in the component's Open";
    ASSERT_EQ(::kill(hanging.pid(), SIGKILL), 0);
    status = hanging.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(hanging.readOut(), "");

    EXPECT_EQ(runScout("3").out, "");
}

}  // namespace
