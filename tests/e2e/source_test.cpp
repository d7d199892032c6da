// Another application's frames as the agent's picture, end to end: the
// built agent on a real X server (Xvfb, started by the test), lumivo-publish
// publishing its moving bars, and lumivo-host streaming from the built
// camera plug-in. The user picks the publisher's item in the settings
// window's camera menu; the host then receives the bars (neither the test
// pattern camera nor the no-camera picture); killing the publisher leaves
// the cleared (black) picture, and a publisher started again brings the bars
// back without anything done to the agent; the choice is saved
// ("SelectedSluiceSource") and a restarted agent takes it again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "X11Probe.h"
#include "foundation/UserDefaults.h"
#include "sys/testing/Xvfb.h"

namespace e2e {
namespace {

constexpr char kServerName[] = "Moving Bars";
constexpr char kAppName[] = "BarsPublisher";

constexpr std::uint32_t kKeyDown = 0xff54;
constexpr std::uint32_t kKeyRight = 0xff53;
constexpr std::uint32_t kKeyEscape = 0xff1b;

int lumaAt(const std::string& frame, int x, int y) {
    return std::uint8_t(frame[(std::size_t(y) * 640 + std::size_t(x)) * 2 + 1]);
}

// Whether a 640x480 2vuy frame shows full-height vertical bars from black to
// white: the publisher's pattern. The test-pattern camera has its bars over
// the top two thirds only, on a dark ground; the cleared picture is black.
bool showsPublishedBars(const std::string& frame) {
    if (frame.size() != std::size_t(640) * 480 * 2) return false;
    int lowest = 255, highest = 0, columns = 0, alike = 0;
    for (int x = 4; x < 640; x += 8) {
        const int top = lumaAt(frame, x, 60), bottom = lumaAt(frame, x, 440);
        lowest = std::min(lowest, bottom);
        highest = std::max(highest, bottom);
        ++columns;
        alike += std::abs(top - bottom) < 16;
    }
    return lowest < 40 && highest > 200 && alike * 10 >= columns * 9;
}

// The middle row's lumas, for telling two moments of the moving bars apart.
std::vector<int> middleRow(const std::string& frame) {
    std::vector<int> row;
    for (int x = 0; x < 640; x += 4) row.push_back(lumaAt(frame, x, 240));
    return row;
}

class SourceOnX11 : public EndToEnd {
protected:
    std::map<std::string, std::string> displayEnv() const { return {{"DISPLAY", mXvfb.displayName()}}; }

    std::unique_ptr<AgentProcess> startPublisher() {
        const std::string tag = mHome.path() + "/publish-" + std::to_string(mPublishers++);
        auto publisher = std::make_unique<AgentProcess>(
            std::vector<std::string>{LUMIVO_PUBLISH_PATH, "--name", kServerName, "--app", kAppName},
            mHome.environment(busEnv()), tag + ".out", tag + ".err");
        EXPECT_TRUE(publisher->started());
        EXPECT_TRUE(waitFor([&] { return !publisher->running() || publisher->out().find("publishing") != std::string::npos; }))
            << publisher->err();
        EXPECT_TRUE(publisher->running()) << publisher->err();
        return publisher;
    }

    // The last of n frames a fresh host receives.
    std::string sample(const std::string& tag, int frames = 20) {
        const std::string dump = mHome.path() + "/" + tag + ".2vuy";
        const HostResult run = runHost({"--frames", std::to_string(frames), "--dump", dump});
        EXPECT_EQ(run.status, 0) << run.err;
        std::string frame = lastDumpedFrame(dump, 640, 480).bytes;
        std::filesystem::remove(dump);
        return frame;
    }

    // Samples until a frame passes the check; that frame (empty when none did).
    std::string sampleUntil(const std::string& tag, const std::function<bool(const std::string&)>& wanted) {
        std::string frame;
        waitFor([&] { return wanted(frame = sample(tag)); }, 60s);
        return wanted(frame) ? frame : std::string();
    }

    // The source record the agent saved as the choice.
    static foundation::Value savedSource() {
        foundation::UserDefaults stored("com.kestrom.LumivoAgent");
        return stored.objectForKey("Globals")["SelectedSluiceSource"];
    }

    sys::testing::XvfbServer mXvfb;
    int mPublishers = 0;
};

TEST_F(SourceOnX11, ThePickedPublisherIsWhatHostsReceiveThroughItsRestartsAndTheAgentsOwn) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    auto publisher = startPublisher();
    ASSERT_TRUE(publisher->running());
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();

    // Before the pick: the camera.
    const std::string camera = sample("camera");
    ASSERT_FALSE(camera.empty());
    EXPECT_TRUE(showsPicture(meanLuma(camera)));
    EXPECT_FALSE(showsPublishedBars(camera)) << "the camera's picture passes for the publisher's";

    // The user opens the window's corner menu, goes down to "Camera", opens
    // its submenu and clicks the last item: the publisher's source.
    auto host = startHost({"--seconds", "100"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();
    // The menu lists the source once the agent's directory has heard of the
    // publisher; until then its last item is a camera, and the pick is tried
    // again.
    auto pickLastCameraMenuItem = [&] {
        std::vector<ScreenRect> menus;
        while (!x11.popUpMenus(agent->pid()).empty()) {
            x11.key(kKeyEscape);
            if (!waitFor([&] { return x11.popUpMenus(agent->pid()).size() < menus.size() || menus.empty(); }, 1s))
                break;
            menus = x11.popUpMenus(agent->pid());
        }
        x11.click(window->x + 25, window->y + 20);
        if (!waitFor([&] { return !(menus = x11.popUpMenus(agent->pid())).empty(); }, 5s)) return false;
        x11.key(kKeyDown);
        x11.key(kKeyDown);
        x11.key(kKeyRight);
        if (!waitFor([&] { return (menus = x11.popUpMenus(agent->pid())).size() >= 2; }, 5s)) return false;
        // The submenu opens right of the corner menu.
        const ScreenRect submenu = *std::max_element(
            menus.begin(), menus.end(), [](const ScreenRect& a, const ScreenRect& b) { return a.x < b.x; });
        x11.click(submenu.x + submenu.width / 2, submenu.y + submenu.height - 14);
        return waitFor([&] { return countLines(mHome.allLogs(), "as choice") > 0; }, 3s);
    };
    bool picked = false;
    for (int attempt = 0; attempt < 8 && !picked; ++attempt) picked = pickLastCameraMenuItem();
    ASSERT_TRUE(picked) << "the source was never picked\n" << mHome.allLogs();

    const foundation::Value expected =
        foundation::Dictionary{{"Name", std::string(kServerName)}, {"App Name", std::string(kAppName)}};

    // The publisher's moving bars, neither the camera nor the no-camera picture.
    const std::string bars = sampleUntil("bars", showsPublishedBars);
    ASSERT_FALSE(bars.empty()) << "the host never received the publisher's bars\n" << mHome.allLogs();
    const std::string later = sampleUntil("bars-later", showsPublishedBars);
    ASSERT_FALSE(later.empty());
    EXPECT_NE(middleRow(bars), middleRow(later)) << "the bars do not move: not the publisher's live frames";

    // Killed (no retirement): the cleared picture, black.
    ::kill(publisher->pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !publisher->running(); }));
    const std::string cleared = sampleUntil("cleared", [](const std::string& f) { return !f.empty() && meanLuma(f) < 20; });
    EXPECT_FALSE(cleared.empty()) << "the picture was not cleared once the publisher died\n" << mHome.allLogs();

    // Started again: the bars come back, the agent untouched.
    publisher = startPublisher();
    EXPECT_FALSE(sampleUntil("back", showsPublishedBars).empty())
        << "the bars did not come back with the publisher\n" << mHome.allLogs();
    EXPECT_TRUE(agent->running()) << agent->err();
    host->stop();

    // A restarted agent takes the saved choice again, once the publisher is
    // published to it; twice.
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        agent->stop();
        ASSERT_EQ(agent->exitStatus(), 0) << agent->err();
        // The agent writes its defaults out as it quits.
        EXPECT_TRUE(savedSource() == expected) << "the pick is not saved as the choice";
        agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
        ASSERT_TRUE(agent->running()) << agent->err();
        EXPECT_FALSE(sampleUntil("restarted-" + std::to_string(restart), showsPublishedBars).empty())
            << "the restarted agent did not take the saved source\n" << mHome.allLogs();
    }
    EXPECT_TRUE(publisher->running()) << publisher->err();
}

}  // namespace
}  // namespace e2e
