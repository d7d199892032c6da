// The agent's rasteriser thread count, as llvmpipe takes it: each case runs
// in a process of its own, since the driver reads LP_NUM_THREADS once, when
// the process's first EGL display is initialised.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "engine/RasterizerThreads.h"
#include "foundation/testing/ScopedEnv.h"
#include "gl/GLContext.h"

namespace {

constexpr int kNotLlvmpipe = 100;
constexpr int kNoContext = 101;

// llvmpipe's rasterising threads in this process (named "llvmpipe-<n>").
int rasterizerThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name.rfind("llvmpipe-", 0) == 0;
    }
    return count;
}

// The count once `expected` threads have named themselves, or what it is
// when a generous bound runs out: a new thread carries its creator's name
// until it renames itself, so a count taken at once may miss the last ones.
int rasterizerThreadsOnceNamed(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = rasterizerThreads();
    while (count < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = rasterizerThreads();
    }
    return count;
}

// The child's part: the user's setting, the agent's choice, then the first
// context; exits with the number of rasterising threads the driver started.
[[noreturn]] void startDriver(const std::optional<std::string>& userSetting, int expected) {
    foundation::test::ScopedEnv env("LP_NUM_THREADS", userSetting);
    chooseSoftwareRasterizerThreads();
    const char* after = std::getenv("LP_NUM_THREADS");
    if (userSetting && (!after || *userSetting != after)) std::_Exit(kNoContext + 1);
    auto context = gl::GLContext::create();
    if (!context) std::_Exit(kNoContext);
    if ((*context)->renderer().find("llvmpipe") == std::string::npos) std::_Exit(kNotLlvmpipe);
    std::_Exit(rasterizerThreadsOnceNamed(expected));
}

TEST(RasterizerThreads, TheAgentsCountUnlessTheUserSetOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the driver not yet loaded
    struct Case {
        const char* what;
        std::optional<std::string> userSetting;
        int threads;
    };
    const Case cases[] = {
        {"not set: the agent's count", std::nullopt, kAgentRasterizerThreads},
        {"set by the user: kept", std::string("3"), 3},
        {"set to one by the user: kept", std::string("1"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        EXPECT_EXIT(startDriver(c.userSetting, c.threads),
                    [&status](int s) {
                        status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
                        return true;
                    },
                    "");
        if (status == kNotLlvmpipe) GTEST_SKIP() << "the GL driver is not llvmpipe";
        if (status == kNoContext) GTEST_SKIP() << "no GL context (no surfaceless EGL)";
        ASSERT_NE(status, kNoContext + 1) << "the user's setting was changed";
        EXPECT_EQ(status, c.threads);
    }
}

}  // namespace
