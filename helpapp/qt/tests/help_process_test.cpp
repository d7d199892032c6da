// The built help app as a process on a private session bus (offscreen, in
// a private home and root with the product installed): it shows its panel
// and posts "LumivoPopWindow", clears the agent's minimised key and keeps
// its first-run key, and "LumivoCloseIntroWindow" ends it with status 0,
// whenever it arrives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/PrivateBus.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "ipc/DistributedNotificationCenter.h"

namespace {

using namespace std::chrono_literals;
using agentproc::AgentProcess;
using agentproc::waitFor;

// Starts the built help program as a child process and judges it from outside, by the
// notifications it posts, the preferences it leaves and its exit status. SetUp points this process
// at a private bus and config folder, and startHelp copies that environment to the child, so both
// sides meet there. A listener thread counts pops in mPops while the test thread polls with
// waitFor.
const std::string kHelpProgram = std::string(HELP_BUNDLE) + "/Contents/MacOS/lumivo-help";

class HelpAppDbus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mBus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        ::mkdir((mHome.path() + "/run").c_str(), 0700);
        std::filesystem::create_directories(mHome.path() + "/plugins");
        // The installed agent, under the test's root.
        std::filesystem::create_directories(mHome.path() + "/root/usr/local/share/Lumivo3/Lumivo.app/Contents");
        // Must be set before startHelp copies environ, or the child would look for the bus and
        // preferences of the user's own session.
        mBusEnv.emplace("DBUS_SESSION_BUS_ADDRESS", mBus.address());
        mConfigEnv.emplace("XDG_CONFIG_HOME", mHome.path() + "/config");
        mCenter = std::make_unique<ipc::DistributedNotificationCenter>();
        mPopObservation = mCenter->addObserver(
            "LumivoPopWindow", [this](const ipc::DistributedNotification&) { ++mPops; }, mThread.loop());
    }

    std::unique_ptr<AgentProcess> startHelp() {
        // A map, so that the settings below replace inherited ones instead of adding second
        // entries.
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Splits at the first '=', since values may hold more: A=b=c gives A and b=c.
            if (const auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars.erase("DISPLAY");
        vars.erase("WAYLAND_DISPLAY");
        vars["HOME"] = mHome.path();
        vars["XDG_RUNTIME_DIR"] = mHome.path() + "/run";
        vars["QT_QPA_PLATFORM"] = "offscreen";
        vars["LUMIVO_TEST_ROOT"] = mHome.path() + "/root";
        vars["LUMIVO_TEST_PLUGIN_DIR"] = mHome.path() + "/plugins";
        std::vector<std::string> env;
        for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
        return std::make_unique<AgentProcess>(std::vector<std::string>{kHelpProgram}, env, mHome.path() + "/help.out",
                                              mHome.path() + "/help.err");
    }

    foundation::test::TempDir mHome;
    // Built from mHome's path, so mHome must stay declared above it; in reverse order, the bus
    // ends before the folder does.
    foundation::test::PrivateBus mBus{mHome.path()};
    std::optional<foundation::test::ScopedEnv> mBusEnv;
    std::optional<foundation::test::ScopedEnv> mConfigEnv;
    foundation::LoopThread mThread{"pop-listener"};
    std::unique_ptr<ipc::DistributedNotificationCenter> mCenter;
    ipc::DistributedObservation mPopObservation;
    // Atomic, as the listener thread adds to it while the test thread reads it.
    std::atomic<int> mPops{0};
};

TEST_F(HelpAppDbus, ShowsThePanelPopsTheAgentsWindowAndEndsWithStatusZeroOnClose) {
    {
        foundation::UserDefaults agent("com.kestrom.LumivoAgent");
        agent.setBool("MainWindowMinimizedDemo", true);
        // A second key beside the one to be cleared, to show that the app removes that one and not
        // the whole set.
        agent.setBool("LogToFile", true);
        ASSERT_TRUE(agent.synchronize());
    }
    auto help = startHelp();
    ASSERT_TRUE(help->started());
    // Ends early if the process dies, so that a crash is reported with its status and error output
    // below.
    ASSERT_TRUE(waitFor([&] { return mPops > 0 || !help->running(); })) << help->err();
    ASSERT_TRUE(help->running()) << "ended with " << help->exitStatus().value_or(-1) << "\n" << help->err();

    foundation::UserDefaults agent("com.kestrom.LumivoAgent");
    // Read without further waiting, so the app must have saved its changes before it posts the
    // pop.
    EXPECT_FALSE(agent.hasKey("MainWindowMinimizedDemo"));
    EXPECT_TRUE(agent.boolForKey("LogToFile"));
    EXPECT_TRUE(foundation::UserDefaults("com.kestrom.LumivoHelp").boolForKey("FIRST_RUN_KEY_30"));

    mCenter->post("LumivoCloseIntroWindow");
    ASSERT_TRUE(waitFor([&] { return help->exitStatus().has_value(); }, 20s)) << help->err();
    EXPECT_EQ(help->exitStatus(), 0) << help->err();
    EXPECT_EQ(mPops.load(), 1);
}

TEST_F(HelpAppDbus, CloseIntroWindowEndsItAlsoBeforeThePop) {
    auto help = startHelp();
    ASSERT_TRUE(help->started());
    // Posted again and again from the start: the first one it hears ends it.
    ASSERT_TRUE(waitFor(
        [&] {
            mCenter->post("LumivoCloseIntroWindow");
            return help->exitStatus().has_value();
        },
        20s))
        << help->err();
    // mPops is not checked, since the close may arrive before or after the pop.
    EXPECT_EQ(help->exitStatus(), 0) << help->err();
}

}  // namespace
