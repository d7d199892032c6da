// The legacy cameras: the scan over a scout of the test's own (a script
// that answers per position), the camera menu's legacy section in both
// builds, and entering and leaving the mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FrameServerFixture.h"
#include "engine/AppControllerLegacyCams.h"
#include "engine/GlobalPrefs.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
using controller::LegacyCams;
using controller::Menu;
using controller::MenuItem;

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class LegacyCamsTest : public ::testing::Test {
protected:
    LegacyCamsTest() : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"), mLog(mClock) {}

    // A scout whose body is a shell "case" on the position; every run
    // appends its position to the runs file first.
    std::string writeScout(const std::string& cases) {
        const std::string path = mDir.path() + "/camscout";
        std::ofstream out(path);
        out << "#!/bin/sh\necho \"$1\" >> '" << runsPath() << "'\ncase \"$1\" in\n" << cases << "\nesac\n";
        out.close();
        ::chmod(path.c_str(), 0755);
        mScout = path;
        return path;
    }
    std::string runsPath() const { return mDir.path() + "/runs"; }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::stringstream in(readText(runsPath()));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    LegacyCams& make(AgentBuild build = AgentBuild::Bit64, std::chrono::milliseconds limit = 20s) {
        LegacyCams::Context c;
        c.build = build;
        c.defaults = &mDefaults;
        c.mainLoop = &mLoop;
        c.scoutPath = [this] { return mScout; };
        c.videoDevices = [this] { return mDevices; };
        c.names = [this] { return mNames; };
        c.setNames = [this](std::vector<std::string> names) { mNames = std::move(names); };
        c.updateCameraMenu = [this](bool announce) { mMenuUpdates.push_back(announce); };
        c.saveCurrentSettings = [this] { ++mSaves; };
        c.quit = [this] {
            // Settings are saved before the quit.
            mSavesAtQuit = mSaves;
            ++mQuits;
        };
        c.runTimeLimit = limit;
        c.killGrace = 200ms;
        mCams = std::make_unique<LegacyCams>(std::move(c));
        return *mCams;
    }

    static std::vector<std::string> titles(const Menu& menu) {
        std::vector<std::string> out;
        for (const MenuItem& item : menu.items) out.push_back(item.separator ? "---" : item.title);
        return out;
    }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    frametest::LogCapture mLog;
    foundation::RunLoop mLoop;
    foundation::UserDefaults mDefaults{"com.example.legacy-cams-test"};
    std::optional<std::string> mScout;
    std::vector<std::pair<std::string, std::string>> mDevices;
    std::vector<std::string> mNames;
    std::vector<bool> mMenuUpdates;
    int mSaves = 0;
    int mSavesAtQuit = -1;
    int mQuits = 0;
    std::unique_ptr<LegacyCams> mCams;
};

TEST_F(LegacyCamsTest, ScanRunsEachPositionUntilAnEmptyRunAndKeepsOnlyOpenedNames) {
    writeScout(
        "0) printf 'OPENED:\\tFirst Cam\\t\\n' ;;\n"
        "1) printf 'FOUND: other comp\\n' ;;\n"
        "2) printf 'FOUND: Broken Digitizer\\nOPENED:\\tSecond Cam\\t\\n' ;;\n"
        "*) ;;");
    const std::vector<std::string> found = make().checkFor32BitCamerasOnThread();
    EXPECT_EQ(found, (std::vector<std::string>{"First Cam", "Second Cam"}));
    EXPECT_EQ(runs(), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(mLog.count("32-bit Camera Name: First Cam"), 1u);
    EXPECT_EQ(mLog.count("checkFor32BitCamerasOnThread"), 1u);
}

TEST_F(LegacyCamsTest, OutputLinesOfOtherFormsGiveNoName) {
    struct Case {
        std::string output;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"OPENED:\tCam\t\n", "Cam"},
        {"OPENED:\tCam", "Cam"},
        {"OPENED:\n", std::nullopt},
        {"OPENED: Cam\n", std::nullopt},
        {"FOUND: OPENED:\tCam\t\n", std::nullopt},
        {"FOUND: x\nOPENED:\tA\t\nOPENED:\tB\t\n", "A"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LegacyCams::cameraNameInOutput(c.output), c.name) << c.output;
}

TEST_F(LegacyCamsTest, InvalidUtf8InANameIsReplaced) {
    writeScout("0) printf 'OPENED:\\tCam\\377\\300X\\t\\n' ;;\n*) ;;");
    const std::vector<std::string> found = make().checkFor32BitCamerasOnThread();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "Cam\xEF\xBF\xBD\xEF\xBF\xBDX");
}

TEST_F(LegacyCamsTest, ARunPastItsLimitIsKilledReapedAndTheScanGoesOn) {
    // Position 0 ignores SIGTERM and leaves a child of its own: both must
    // end, and the scan must still reach the next positions.
    writeScout(
        "0) trap '' TERM; echo $$ > '" + mDir.path() + "/pid'; sleep 1000 & echo $! > '" + mDir.path() +
        "/child'; printf 'OPENED:\\tToo Late\\t\\n'; while :; do wait; done ;;\n"
        "1) printf 'OPENED:\\tAfter Hang\\t\\n' ;;\n"
        "*) ;;");
    const std::vector<std::string> found = make(AgentBuild::Bit64, 300ms).checkFor32BitCamerasOnThread();
    EXPECT_EQ(found, (std::vector<std::string>{"After Hang"}));
    EXPECT_EQ(mLog.count("camscout 0 timed out"), 1u);
    EXPECT_EQ(runs(), (std::vector<std::string>{"0", "1", "2"}));
    const pid_t scout = pid_t(std::stol(readText(mDir.path() + "/pid")));
    const pid_t child = pid_t(std::stol(readText(mDir.path() + "/child")));
    // The scout itself is reaped by the scan (a zombie would still answer).
    EXPECT_TRUE(processGone(scout));
    // Its orphan is reaped by whoever adopts it, soon after the SIGKILL.
    EXPECT_TRUE(foundation::test::waitUntil([&] { return processGone(child); }));
}

TEST_F(LegacyCamsTest, ACrashedRunGivesNoNameAndTheScanGoesOn) {
    // Empty output like the end of the list, but the scout did not exit
    // normally: the positions after it are still examined.
    writeScout(
        "0) kill -SEGV $$ ;;\n"
        "1) printf 'OPENED:\\tAfter Crash\\t\\n'; exit 0 ;;\n"
        "*) ;;");
    const std::vector<std::string> found = make().checkFor32BitCamerasOnThread();
    EXPECT_EQ(found, (std::vector<std::string>{"After Crash"}));
    EXPECT_EQ(runs(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(mLog.count("camscout 0 ended with status 139"), 1u);
}

TEST_F(LegacyCamsTest, AMissingScoutEndsTheScanWithNoNames) {
    mScout = std::nullopt;
    EXPECT_TRUE(make().checkFor32BitCamerasOnThread().empty());
    EXPECT_TRUE(runs().empty());
}

TEST_F(LegacyCamsTest, AScoutThatCannotStartEndsTheScanAtOnce) {
    mScout = mDir.path() + "/no-such-scout";
    // A limit no test would wait for: the end must come from the failed start.
    EXPECT_TRUE(make(AgentBuild::Bit64, 1h).checkFor32BitCamerasOnThread().empty());
}

TEST_F(LegacyCamsTest, ALongOutputIsReadWhileTheScoutRuns) {
    // Far more than a pipe holds: a reader that waited for the exit first
    // would stall with the scout until the time limit.
    writeScout(
        "0) head -c 4000000 /dev/zero | tr '\\0' 'x'; printf '\\nOPENED:\\tBig Cam\\t\\n' ;;\n"
        "*) ;;");
    const std::vector<std::string> found = make(AgentBuild::Bit64, 1h).checkFor32BitCamerasOnThread();
    EXPECT_EQ(found, (std::vector<std::string>{"Big Cam"}));
    EXPECT_EQ(mLog.countPrefix("camscout"), 0u);
}

TEST_F(LegacyCamsTest, FindCamerasHandsTheNamesToTheMainLoopAndRefusesASecondScanMeanwhile) {
    mNames = {"Stale Cam"};
    writeScout(
        "0) sleep 0.3; printf 'OPENED:\\tSlow Cam\\t\\n' ;;\n"
        "*) ;;");
    foundation::RunLoop loop;  // the real clock: the scan's hand-over is posted work
    LegacyCams::Context c;
    c.defaults = &mDefaults;
    c.mainLoop = &loop;
    c.scoutPath = [this] { return mScout; };
    c.names = [this] { return mNames; };
    c.setNames = [this](std::vector<std::string> names) { mNames = std::move(names); };
    c.updateCameraMenu = [this](bool announce) { mMenuUpdates.push_back(announce); };
    LegacyCams cams(std::move(c));
    ASSERT_TRUE(cams.checkFor32BitCameras());
    // Every scan starts from an empty list.
    EXPECT_TRUE(mNames.empty());
    EXPECT_FALSE(cams.checkFor32BitCameras());
    ASSERT_TRUE(foundation::test::runUntil(loop, [&] { return !mMenuUpdates.empty(); }));
    EXPECT_EQ(mNames, (std::vector<std::string>{"Slow Cam"}));
    EXPECT_EQ(mMenuUpdates, (std::vector<bool>{true}));
    EXPECT_FALSE(cams.scanning());
    // Once it ended, a new scan may start; it runs from position 0 again.
    ASSERT_TRUE(cams.checkFor32BitCameras());
    ASSERT_TRUE(foundation::test::runUntil(loop, [&] { return mMenuUpdates.size() == 2; }));
    EXPECT_EQ(mNames, (std::vector<std::string>{"Slow Cam"}));
    EXPECT_EQ(runs(), (std::vector<std::string>{"0", "1", "0", "1"}));
}

TEST_F(LegacyCamsTest, TheMenuSectionOfEachBuild) {
    struct Case {
        AgentBuild build;
        std::optional<bool> entered;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {AgentBuild::Bit64, std::nullopt, {"Old Cam", "---", "Find Cameras..."}},
        {AgentBuild::Bit64, false, {"Old Cam", "---", "Find Cameras..."}},
        // A mode that is on in this build can still be left.
        {AgentBuild::Bit64, true, {"Old Cam", "---", "Find Cameras...", "Leave Legacy Camera Mode"}},
        {AgentBuild::Bit32, true, {"Old Cam", "---", "Leave Legacy Camera Mode"}},
        {AgentBuild::Bit32, false, {"Old Cam"}},
    };
    for (const Case& c : cases) {
        mDefaults.removeObject(controller::kEnteredLegacyKey);
        if (c.entered) mDefaults.setBool(controller::kEnteredLegacyKey, *c.entered);
        mNames = {"Old Cam", "Listed Cam", "listed-id"};
        mDevices = {{"listed-id", "Listed Cam"}};
        Menu menu;
        LegacyCams& cams = make(c.build);
        // Names that are also listed devices (by name or identifier) are not offered.
        EXPECT_EQ(cams.addLegacyCamerasToMenu(menu), 1);
        EXPECT_EQ(titles(menu), c.items);
        EXPECT_EQ(*menu.items[0].representedObject.getString(), "Old Cam");
    }
}

TEST_F(LegacyCamsTest, PickingACameraEntersTheModeAndLeavingEndsIt) {
    mNames = {"Old Cam"};
    Menu menu;
    make().addLegacyCamerasToMenu(menu);
    ASSERT_TRUE(menu.items[0].action);
    menu.items[0].action(menu.items[0]);
    EXPECT_EQ(mLog.count("picked legacy cam: Old Cam"), 1u);
    EXPECT_EQ(mQuits, 1);
    EXPECT_EQ(mSavesAtQuit, 1);
    {
        // Written to disk at once: another reader of the domain sees it.
        foundation::UserDefaults reader("com.example.legacy-cams-test");
        EXPECT_TRUE(reader.boolForKey(controller::kEnteredLegacyKey));
        const foundation::Value cam = controller::getGlobalPref(reader, "SelectedCam");
        ASSERT_NE(cam.getString(), nullptr);
        EXPECT_EQ(*cam.getString(), "Old Cam");
    }

    Menu legacyMenu;
    make(AgentBuild::Bit32).addLegacyCamerasToMenu(legacyMenu);
    ASSERT_EQ(legacyMenu.items.back().title, "Leave Legacy Camera Mode");
    legacyMenu.items.back().action(legacyMenu.items.back());
    EXPECT_EQ(mQuits, 2);
    EXPECT_EQ(mSavesAtQuit, 2);
    foundation::UserDefaults reader("com.example.legacy-cams-test");
    EXPECT_TRUE(reader.hasKey(controller::kEnteredLegacyKey));
    EXPECT_FALSE(reader.boolForKey(controller::kEnteredLegacyKey));
    // The chosen camera stays as stored.
    EXPECT_EQ(*controller::getGlobalPref(reader, "SelectedCam").getString(), "Old Cam");
}

}  // namespace
