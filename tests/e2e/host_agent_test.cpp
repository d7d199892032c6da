// The whole system: the built agent serving, lumivo-host loading the built
// camera plug-in, which finds the agent by name and streams its picture.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "ipc/DistributedNotificationCenter.h"
#include "shared/TestVariables.h"

namespace {

using namespace e2e;
using nlohmann::json;

// Frames after the stream's start that may still be blank while the first
// picture travels through the agent's renderer and frame-sharing server. An
// instrumented build (AddressSanitizer) sets its renderer up several times
// slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSettlingFrames = 30;
#else
constexpr int kSettlingFrames = 10;
#endif

// "P12 B30 P48": runs of frames with the picture (P) and blank (B), for
// failure messages.
std::string runsOf(const std::vector<double>& lumas) {
    std::string text;
    for (std::size_t i = 0; i < lumas.size();) {
        const bool picture = showsPicture(lumas[i]);
        std::size_t j = i;
        while (j < lumas.size() && showsPicture(lumas[j]) == picture) ++j;
        text += (text.empty() ? "" : " ") + std::string(picture ? "P" : "B") + std::to_string(j - i);
        i = j;
    }
    return text;
}

int blankCount(const std::vector<double>& lumas, std::size_t from = 0) {
    int n = 0;
    for (std::size_t i = from; i < lumas.size(); ++i) n += !showsPicture(lumas[i]);
    return n;
}

void expectStreamOfTheAgent(const HostResult& run, const std::string& agentLog) {
    ASSERT_EQ(run.status, 0) << run.err;
    const json& s = run.summary;
    ASSERT_TRUE(s.is_object()) << run.out << run.err;
    EXPECT_EQ(s["devices"], (json{{{"name", "Lumivo"}, {"maker", "Kestrom"}, {"uid", "Lumivo"}}}));
    // The agent without a camera offers 4:3 and HD.
    EXPECT_EQ(s["formats"], (json{"640x480", "320x240", "1280x720"}));
    EXPECT_EQ(s["pixelFormat"], "2vuy");
    EXPECT_EQ(s["width"], 640);
    EXPECT_EQ(s["height"], 480);
    EXPECT_EQ(s["frames"], 90);
    EXPECT_EQ(s["timescale"], 30000);
    // 90 frames at 30 per second: 89 durations of 1000 apart, give or take
    // the stream timer's jitter.
    const std::int64_t span = s["lastPTS"].get<std::int64_t>() - s["firstPTS"].get<std::int64_t>();
    EXPECT_NEAR(double(span), 89000.0, 3000.0);
    EXPECT_LE(s["blackFrames"].get<int>(), kSettlingFrames) << run.out;
    EXPECT_GT(s["meanLuma"].get<double>(), 20.0) << run.out;

    EXPECT_EQ(countLines(agentLog, " Have Clients: com.example.Host"), 1u) << agentLog;
    EXPECT_GE(countLines(agentLog, "BundleID = com.example.Host;"), 1u) << agentLog;
    EXPECT_NE(agentLog.find(" Client Stopped Notification: "), std::string::npos) << agentLog;
}

TEST_F(EndToEnd, HostStreamsTheAgentsPicture) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());
    warmUp(*agent);

    const HostResult run = runHost({"--frames", "90", "--dump", dumpPath()});
    // The stop notice reaches the agent before the host's stream ends.
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), " [framesender stopped]") > 0; }));
    expectStreamOfTheAgent(run, mHome.allLogs());

    // Frame by frame: the picture stays once it came.
    const std::vector<double> lumas = frameLumas(dumpPath(), 640, 480);
    ASSERT_EQ(lumas.size(), 90u);
    EXPECT_EQ(blankCount(lumas, kSettlingFrames), 0);
    EXPECT_TRUE(agent->running()) << agent->err();
}

// A host of the port-mode list reaches the agent's frame server on its
// loopback port and hears of frames over the port transport, and streams
// the agent's picture all the same. The same host sent to a port where
// nothing listens gets no picture: it used the loopback road only.
TEST_F(EndToEnd, APortModeHostStreamsTheAgentsPictureOverThePortTransport) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());
    warmUp(*agent);
    const std::string portModeHost = "com.apple.WebKit.PluginProcess";

    const HostResult run = runHost({"--bundle-id", portModeHost, "--frames", "90", "--dump", dumpPath()});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.summary.is_object()) << run.out << run.err;
    EXPECT_EQ(run.summary["frames"], 90);
    EXPECT_LE(run.summary["blackFrames"].get<int>(), kSettlingFrames) << run.out;
    const std::vector<double> lumas = frameLumas(dumpPath(), 640, 480);
    ASSERT_EQ(lumas.size(), 90u);
    EXPECT_EQ(blankCount(lumas, kSettlingFrames), 0) << runsOf(lumas);
    const std::string log = mHome.allLogs();
    EXPECT_EQ(countLines(log, " Have Clients: com.apple.WebKit.PluginProcess"), 1u) << log;
    EXPECT_TRUE(agent->running()) << agent->err();

    const HostResult lost = runHost({"--bundle-id", portModeHost, "--frames", "30"},
                                    {{kTestFrameServerPortVariable, std::to_string(freeLoopbackPort())}});
    ASSERT_EQ(lost.status, 0) << lost.err;
    ASSERT_TRUE(lost.summary.is_object()) << lost.out << lost.err;
    EXPECT_EQ(lost.summary["blackFrames"], lost.summary["frames"]) << lost.out;
}

// The host's first frames start the agent's video road: the render object's
// intercept pass posts "LumivoVideoDidStart" at its first zoom step with
// clients, and the controller's start runs on from there; the host's
// departure ends it again.
TEST_F(EndToEnd, AHostsFirstFramesStartTheAgentsVideoRoad) {
    // What the help app hears of it, on the test's private bus.
    foundation::test::ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", mBus.address());
    foundation::LoopThread listener("listener");
    ipc::DistributedNotificationCenter distributed;
    std::atomic<int> heard{0};
    ipc::DistributedObservation observation = distributed.addObserver(
        "LumivoActuallyVideoStarted", [&](const ipc::DistributedNotification&) { ++heard; }, listener.loop());

    auto agent = startAgent();
    ASSERT_TRUE(agent->running());
    warmUp(*agent);
    // The warm-up's client went through the road too.
    ASSERT_TRUE(waitFor([&] { return heard.load() >= 1; })) << mHome.allLogs();
    const int heardBefore = heard.load();
    // The warm-up's own client went through the road already: count on from there.
    const std::vector<std::string> road = {" mWillStartCalled: 1", " videoDidStart", " setIsRunning: 1",
                                           " startRunningMainThread: stopping zoom spinner",
                                           " mWillStartCalled: 0", " setIsRunning: 0"};
    // And its stop, which may still be on its way on a busy machine.
    ASSERT_TRUE(waitFor([&] {
        const std::string log = mHome.allLogs();
        return countLines(log, " mWillStartCalled: 0") >= 1 && countLines(log, " setIsRunning: 0") >= 1;
    })) << mHome.allLogs();
    std::vector<std::size_t> before;
    for (const std::string& line : road) before.push_back(countLines(mHome.allLogs(), line));

    const HostResult run = runHost({"--frames", "90"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.summary["meanLuma"].get<double>(), 20.0) << run.out;
    // The stop comes once the host has gone; its lines may be logged a
    // little apart on a slow build.
    ASSERT_TRUE(waitFor([&] {
        const std::string log = mHome.allLogs();
        for (std::size_t i = 0; i < road.size(); ++i)
            if (countLines(log, road[i]) <= before[i]) return false;
        return true;
    })) << mHome.allLogs();

    ASSERT_TRUE(waitFor([&] { return heard.load() == heardBefore + 1; }));
    const std::string log = mHome.allLogs();
    for (std::size_t i = 0; i < road.size(); ++i)
        EXPECT_EQ(countLines(log, road[i]), before[i] + 1) << road[i] << "\n" << log;
    // In the order of the road: the host's arrival, the pass's post, the
    // controller's start, then the stop.
    const std::size_t clients = log.rfind(" Have Clients: com.example.Host");
    const std::size_t posted = log.rfind(" mWillStartCalled: 1");
    const std::size_t started = log.rfind(" startRunningMainThread: stopping zoom spinner");
    const std::size_t stopped = log.rfind(" setIsRunning: 0");
    ASSERT_NE(clients, std::string::npos) << log;
    EXPECT_LT(clients, posted) << log;
    EXPECT_LT(posted, started) << log;
    EXPECT_LT(started, stopped) << log;
}

// The first host of a freshly started agent pings it before the agent's
// renderer (and with it its frame-sharing server) exists: the plug-in's
// frame-sharing client must wait for the server to come up.
TEST_F(EndToEnd, FirstHostOfAFreshAgentStreamsItsPicture) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());
    const HostResult run = runHost({"--frames", "90"});
    expectStreamOfTheAgent(run, mHome.allLogs());
}

// The agent is killed while a host streams and a new one starts once the
// host shows blank frames: the host keeps its stream (blank frames while no
// agent serves) and shows the new agent's picture again. The new agent's
// frame-sharing server comes up only after the plug-in's first ping, as for
// a first host.
TEST_F(EndToEnd, HostOutlivesAKilledAgentAndResumesWithTheNextOne) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());

    auto host = startHost({"--seconds", "8", "--dump", dumpPath()});
    ASSERT_TRUE(host->started());
    // The host writes each frame to the dump as it comes, so the dump so
    // far tells what it has shown. Half a second of the first agent's
    // picture, then the kill.
    std::size_t pictureFrom = 0;
    ASSERT_TRUE(waitFor([&] {
        const DumpedFrame last = lastDumpedFrame(dumpPath(), 640, 480);
        pictureFrom = last.count;
        return last.count > 0 && showsPicture(meanLuma(last.bytes));
    })) << "no picture from the first agent\n"
        << host->err();
    ASSERT_TRUE(waitFor([&] { return lastDumpedFrame(dumpPath(), 640, 480).count >= pictureFrom + 15; }))
        << host->err();
    ::kill(agent->pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return agent->exitStatus().has_value(); }));
    // Blank frames once the host notices that no agent serves.
    ASSERT_TRUE(waitFor([&] { return !showsPicture(meanLuma(lastDumpedFrame(dumpPath(), 640, 480).bytes)); }))
        << "no blank frame after the kill\n"
        << host->err();
    auto next = mHome.start(mHome.agent(), {}, busEnv());
    ASSERT_TRUE(next->started());

    const HostResult run = finish(*host);
    ASSERT_EQ(run.status, 0) << "the host did not exit normally\n" << run.err;
    ASSERT_TRUE(run.summary.is_object()) << run.out << run.err;
    EXPECT_TRUE(next->running()) << next->err();

    // In arrival order: the first agent's picture, blank frames while no
    // agent serves, then the next agent's picture to the end.
    const std::vector<double> lumas = frameLumas(dumpPath(), 640, 480);
    ASSERT_EQ(int(lumas.size()), run.summary["frames"].get<int>());
    std::size_t i = 0;
    while (i < lumas.size() && !showsPicture(lumas[i])) ++i;
    ASSERT_LT(i, lumas.size()) << "no picture before the kill";
    while (i < lumas.size() && showsPicture(lumas[i])) ++i;
    const std::size_t gapStart = i;
    while (i < lumas.size() && !showsPicture(lumas[i])) ++i;
    const std::size_t gap = i - gapStart;
    SCOPED_TRACE("frames in arrival order: " + runsOf(lumas));
    EXPECT_GE(gap, 1u) << "no blank frame while no agent served";
    // The stream runs at 30 frames a second and frames are only ever
    // missing, never extra: the next agent starts as soon as a blank frame
    // shows, and three seconds for it to deliver is at most 90 frames.
    EXPECT_LE(gap, 90u);
    ASSERT_LT(i, lumas.size()) << "the picture never came back";
    EXPECT_EQ(blankCount(lumas, i), 0) << "blank frames after the picture came back";
    EXPECT_GE(lumas.size() - i, 30u);
}

}  // namespace
