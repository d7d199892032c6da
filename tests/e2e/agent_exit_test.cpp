// The agent's ways out. Once the last host has left, the agent terminates
// by itself 15 s later, with status 0; SIGTERM (the service manager's stop)
// and SIGINT end it the same way. Each way leaves nothing of it behind: no
// frame surface in shared memory, no socket file. An agent that was killed
// cannot clean up; the next agent removes its surfaces, and only its.
// Real time (the program as built), so this test is labelled slow.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "sharing/SharedSurface.h"

namespace {

using namespace e2e;

// The frame surfaces in shared memory that process pid made.
std::vector<std::uint32_t> surfacesOf(pid_t pid) {
    std::vector<std::uint32_t> ids;
    for (const sharing::ExistingSurface& surface : sharing::existingSurfaces())
        if (surface.owner == pid) ids.push_back(surface.id);
    return ids;
}

// The socket files of the agent's named endpoints that are there: the frame
// server's and the frame-sharing server's message port.
std::vector<std::string> socketFiles(const AgentHome& home) {
    const std::string folder = home.runtimeDir() + "/lumivo/";
    std::vector<std::string> present;
    for (const char* name : {"LumivoFrameServer", "LumivoSluiceServer.msgport"})
        if (std::filesystem::exists(folder + name)) present.push_back(name);
    return present;
}

// What an agent that ended the ordinary way must have left: nothing.
void expectNothingLeftBy(AgentProcess& agent, const AgentHome& home) {
    EXPECT_EQ(agent.exitStatus(), 0) << agent.err();
    EXPECT_EQ(surfacesOf(agent.pid()), std::vector<std::uint32_t>{}) << "surfaces left in /dev/shm";
    EXPECT_EQ(socketFiles(home), std::vector<std::string>{}) << "socket files left in " << home.runtimeDir();
}

class AgentExit : public EndToEnd {
protected:
    // An agent that has published frames, so that it has a surface to leave.
    std::unique_ptr<AgentProcess> startRenderingAgent() {
        auto agent = startAgent();
        if (!agent->running()) return agent;
        warmUp(*agent);
        EXPECT_TRUE(waitFor([&] { return !surfacesOf(agent->pid()).empty(); })) << "no surface of the agent";
        EXPECT_EQ(socketFiles(mHome).size(), 2u);
        return agent;
    }
};

TEST_F(EndToEnd, AgentEndsByItselfAfterTheLastHostLeft) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());
    // Its renderer set up first, so that the host's few frames are enough
    // for it to publish a surface, however slow the build is to start.
    warmUp(*agent);

    const HostResult run = runHost({"--frames", "15"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto hostLeft = std::chrono::steady_clock::now();
    ASSERT_EQ(countLines(mHome.allLogs(), " Have Clients: com.example.Host"), 1u) << mHome.allLogs();
    EXPECT_FALSE(surfacesOf(agent->pid()).empty()) << "the host was shown no surface";

    ASSERT_TRUE(waitFor([&] { return agent->exitStatus().has_value(); }, 40s))
        << "the agent still runs 40 s after the host left\n" << mHome.allLogs();
    EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
    // Not before its time-out: a slow machine only makes the end later.
    EXPECT_GE(std::chrono::steady_clock::now() - hostLeft, 14s);
    EXPECT_EQ(countLines(mHome.allLogs(), " terminating due to inactivity"), 1u) << mHome.allLogs();
    expectNothingLeftBy(*agent, mHome);
}

TEST_F(AgentExit, StopSignalsEndItTheOrdinaryWay) {
    for (const auto& [signal, logged] : {std::pair{SIGTERM, " terminating on SIGTERM"},
                                         std::pair{SIGINT, " terminating on SIGINT"}}) {
        SCOPED_TRACE(logged);
        auto agent = startRenderingAgent();
        ASSERT_TRUE(agent->running()) << agent->err();

        ASSERT_EQ(::kill(agent->pid(), signal), 0);
        ASSERT_TRUE(waitFor([&] { return agent->exitStatus().has_value(); }))
            << "the agent still runs after the signal\n" << mHome.allLogs();
        // Its log was written to the end.
        EXPECT_EQ(countLines(mHome.allLogs(), logged), 1u) << mHome.allLogs();
        expectNothingLeftBy(*agent, mHome);
    }
}

TEST_F(AgentExit, NextAgentRemovesTheSurfacesOfAKilledOneOnly) {
    auto killed = startRenderingAgent();
    ASSERT_TRUE(killed->running()) << killed->err();
    const std::vector<std::uint32_t> left = surfacesOf(killed->pid());
    ASSERT_FALSE(left.empty());

    // An agent that starts beside a live one (and gives up to it) takes
    // nothing of the live one's.
    auto beside = mHome.start(mHome.agent(), {}, busEnv());
    ASSERT_TRUE(beside->started());
    ASSERT_TRUE(waitFor([&] { return beside->exitStatus().has_value(); })) << beside->err();
    EXPECT_EQ(beside->exitStatus(), 0) << beside->err();
    EXPECT_EQ(surfacesOf(killed->pid()), left);
    EXPECT_EQ(socketFiles(mHome).size(), 2u);
    EXPECT_TRUE(frameServerAnswers());

    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return killed->exitStatus().has_value(); }));

    // Its surfaces are gone by the time the next agent serves (an agent of
    // another test that starts meanwhile may remove them first).
    auto next = startAgent();
    ASSERT_TRUE(next->running()) << next->err();
    EXPECT_EQ(surfacesOf(killed->pid()), std::vector<std::uint32_t>{}) << "surfaces of the killed agent remain";
}

}  // namespace
