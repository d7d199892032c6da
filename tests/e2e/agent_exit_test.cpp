// The agent's own end: once the last host has left, the agent terminates by
// itself 15 s later, with status 0. Real time (the program as built), so
// this test is labelled slow.
#include <gtest/gtest.h>

#include <chrono>

#include "E2EHarness.h"

namespace {

using namespace e2e;

TEST_F(EndToEnd, AgentEndsByItselfAfterTheLastHostLeft) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->running());

    const HostResult run = runHost({"--frames", "15"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto hostLeft = std::chrono::steady_clock::now();
    ASSERT_EQ(countLines(mHome.allLogs(), " Have Clients: com.example.Host"), 1u) << mHome.allLogs();

    ASSERT_TRUE(waitFor([&] { return agent->exitStatus().has_value(); }, 40s))
        << "the agent still runs 40 s after the host left\n" << mHome.allLogs();
    EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
    // Not before its time-out: a slow machine only makes the end later.
    EXPECT_GE(std::chrono::steady_clock::now() - hostLeft, 14s);
}

}  // namespace
