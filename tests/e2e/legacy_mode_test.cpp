// Legacy-camera mode end to end: the built agent scans with a scout in its
// bundle's resources, a legacy camera picked from its camera menu is stored
// and the agent quits; the next agent (started here as the service manager
// would) re-executes as the 32-bit build, whose "Leave Legacy Camera Mode"
// brings the 64-bit build back. The agent runs headless: its camera menu is
// picked through the test variable that picks items by title.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "engine/GlobalPrefs.h"
#include "foundation/testing/ScopedEnv.h"

namespace {

using namespace e2e;

constexpr const char* kPicks = "LUMIVO_TEST_CAMERA_MENU_PICKS";

class LegacyMode : public EndToEnd {
protected:
    foundation::Value defaultsValue(const std::string& key) const {
        foundation::test::ScopedEnv config("XDG_CONFIG_HOME", mHome.configDir());
        foundation::UserDefaults defaults("com.kestrom.LumivoAgent");
        if (key == "SelectedCam") return controller::getGlobalPref(defaults, key);
        return defaults.hasKey(key) ? foundation::Value(defaults.boolForKey(key)) : foundation::Value();
    }

    // An agent that is to quit by itself soon: not waited for.
    std::unique_ptr<AgentProcess> startQuittingAgent(const std::string& picks) {
        std::map<std::string, std::string> vars = busEnv();
        vars[kPicks] = picks;
        return mHome.start(mHome.agent(), {}, vars);
    }

    // Copies test-only components into the user's component folder, where
    // the built scout finds them.
    void installComponents(const std::vector<std::string>& components) const {
        const std::filesystem::path fixtures = LUMIVO_TEST_COMPONENTS_DIR;
        const std::filesystem::path folder = std::filesystem::path(mHome.path()) / "data/Lumivo3/Components";
        std::filesystem::create_directories(folder);
        for (const std::string& component : components)
            std::filesystem::copy(fixtures / component, folder / component,
                                  std::filesystem::copy_options::recursive);
    }

    // The names the agent's scans found, in order.
    std::vector<std::string> foundNames() const {
        std::vector<std::string> names;
        std::stringstream lines(mHome.allLogs());
        const std::string marker = " 32-bit Camera Name: ";
        for (std::string line; std::getline(lines, line);)
            if (const auto at = line.find(marker); at != std::string::npos)
                names.push_back(line.substr(at + marker.size()));
        return names;
    }

    std::string scoutPath() const { return mHome.bundle() + "/Contents/Resources/camscout"; }
    bool hasBuiltScout() const { return ::access(scoutPath().c_str(), X_OK) == 0; }

    // The processes running the bundle's scout now.
    std::vector<pid_t> scoutProcesses() const {
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ignored;
            const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", ignored);
            if (!ignored && exe == scoutPath()) found.push_back(pid_t(std::stol(name)));
        }
        return found;
    }

    // Waits for the agent to end by itself; its exit status.
    std::optional<int> waitForQuit(AgentProcess& agent) {
        waitFor([&] { return agent.exitStatus().has_value(); }, 60s);
        return agent.exitStatus();
    }
};

TEST_F(LegacyMode, EnteringQuitsAndTheNextStartRunsThe32BitBuildUntilTheModeIsLeft) {
    // The built scout over two fixture components: the product's own legacy
    // component is no camera, the good one is.
    ASSERT_TRUE(hasBuiltScout());
    installComponents({"GoodCam.component", "OwnLegacy.component"});
    auto first = startQuittingAgent("Find Cameras...|Good Cam Input");
    ASSERT_EQ(waitForQuit(*first), 0) << first->err() << mHome.allLogs();
    EXPECT_EQ(foundNames(), std::vector<std::string>{"Good Cam Input"}) << mHome.allLogs();
    EXPECT_EQ(countLines(mHome.allLogs(), " picked legacy cam: Good Cam Input"), 1u) << mHome.allLogs();
    EXPECT_EQ(defaultsValue("EnteredLegacy2"), foundation::Value(true));
    EXPECT_EQ(defaultsValue("SelectedCam"), foundation::Value(std::string("Good Cam Input")));

    // The service manager's restart: the entry re-executes the 32-bit build,
    // which offers the way back.
    auto legacy = startQuittingAgent("Leave Legacy Camera Mode");
    ASSERT_EQ(waitForQuit(*legacy), 0) << legacy->err() << mHome.allLogs();
    EXPECT_NE(legacy->err().find("re-spawn to 32-bit successful"), std::string::npos) << legacy->err();
    EXPECT_EQ(countLines(mHome.allLogs(), "starting up (32-bit mode)"), 1u) << mHome.allLogs();
    EXPECT_EQ(defaultsValue("EnteredLegacy2"), foundation::Value(false));
    EXPECT_EQ(defaultsValue("SelectedCam"), foundation::Value(std::string("Good Cam Input")));

    auto normal = startAgent();
    ASSERT_TRUE(normal->running());
    EXPECT_EQ(normal->err().find("re-spawn"), std::string::npos) << normal->err();
    EXPECT_EQ(countLines(mHome.allLogs(), "starting up (64-bit mode)"), 2u) << mHome.allLogs();
}

TEST_F(LegacyMode, WithoutThe32BitBuildTheModeDoesNotStick) {
    std::filesystem::remove(mHome.agent32());
    mHome.setDefaults({{"EnteredLegacy2", foundation::Value(true)}});
    auto agent = startAgent();
    ASSERT_TRUE(agent->running()) << agent->err();
    EXPECT_NE(agent->err().find("posix_spawn failed"), std::string::npos) << agent->err();
    EXPECT_NE(agent->err().find("legacy camera mode turned off"), std::string::npos) << agent->err();
    EXPECT_EQ(countLines(mHome.allLogs(), "starting up (64-bit mode)"), 1u) << mHome.allLogs();
    EXPECT_EQ(defaultsValue("EnteredLegacy2"), foundation::Value(false));
    agent->stop();

    // The next start tries no re-launch at all.
    auto next = startAgent();
    ASSERT_TRUE(next->running());
    EXPECT_EQ(next->err().find("attempting re-spawn"), std::string::npos) << next->err();
}

TEST_F(LegacyMode, WithNoComponentsTheSearchFindsNothingAndSaysSo) {
    // The built scout, and no components, as on a user's machine.
    ASSERT_TRUE(hasBuiltScout());
    auto agent = startAgent({}, {{kPicks, "Find Cameras..."}});
    ASSERT_TRUE(agent->running());
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), " No Additional Cameras Found") == 1; }))
        << mHome.allLogs();
    EXPECT_EQ(mHome.allLogs().find("32-bit Camera Name:"), std::string::npos);
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(defaultsValue("EnteredLegacy2"), foundation::Value());
}

// With the built scout and the test-only fixture components in the user's
// component folder: the good components are named (the one whose name holds
// tabs and a newline as one name), the crashing and the hanging one end
// within the time limit, and no scout is left running.
TEST_F(LegacyMode, TheBuiltScoutOverTheFixtureComponents) {
    ASSERT_TRUE(hasBuiltScout());
    // In the scout's order: by name.
    installComponents({"CrashOnOpen.component", "GoodCam.component", "HangOnOpen.component", "TabbedName.component"});

    auto agent = startAgent({}, {{kPicks, "Find Cameras..."}});
    ASSERT_TRUE(agent->running());
    // Each run has 10 s; one of them hangs.
    ASSERT_TRUE(waitFor([&] { return mHome.allLogs().find("Additional Cameras Found") != std::string::npos; }, 60s))
        << mHome.allLogs();
    const std::string logs = mHome.allLogs();
    EXPECT_EQ(countLines(logs, " Additional Cameras Found: 2"), 1u) << logs;
    // The name that holds tabs and a newline, and looks like a second
    // line, is one name.
    EXPECT_EQ(foundNames(), (std::vector<std::string>{"Good Cam Input", "Tabbed Cam OPENED: Forged "})) << logs;
    EXPECT_EQ(countLines(logs, "camscout 2 timed out"), 1u) << logs;
    EXPECT_EQ(countLines(logs, " timed out"), 1u) << logs;
    EXPECT_EQ(scoutProcesses(), std::vector<pid_t>{});
    EXPECT_TRUE(agent->running());
}

}  // namespace
