// A slow agent start: the agent's GL set-up (and with it its frame-sharing
// server) is held back past the time the plug-in's frame-sharing client
// keeps trying to reach that server. The host must get the picture all the
// same, once the server is there. Real time (the program as built, with a
// delay of seconds), so this test is labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "E2EHarness.h"

namespace {

using namespace e2e;

// Longer than the plug-in's frame-sharing client keeps trying to reach a
// server that is not there yet (50 tries 100 ms apart).
constexpr auto kClientGiveUp = 5s;
constexpr auto kGLSetupDelay = 9s;

TEST_F(EndToEnd, HostGetsThePictureOfAnAgentWhoseSharingServerCameAfterItsClientGaveUp) {
    std::map<std::string, std::string> env = busEnv();
    env["LUMIVO_TEST_GL_SETUP_DELAY_MS"] = std::to_string(std::chrono::milliseconds(kGLSetupDelay).count());
    auto agent = mHome.start(mHome.agent(), {}, env);
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(waitFor([&] { return !agent->running() || frameServerAnswers(); })) << agent->err();
    ASSERT_TRUE(agent->running()) << agent->err();
    ASSERT_EQ(agent->err().find("ignoring"), std::string::npos) << agent->err();

    auto host = startHost({"--seconds", "18", "--dump", dumpPath()});
    ASSERT_TRUE(host->started());
    // The host's first ping starts the agent's render thread, held back.
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), " Have Clients: com.example.Host") > 0; }))
        << host->err() << mHome.allLogs();
    const auto firstPing = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return !agent->running() || sharingServerListening(); }, 60s)) << agent->err();
    ASSERT_TRUE(agent->running()) << agent->err();
    // Otherwise the client never gave up and this run shows nothing.
    ASSERT_GE(std::chrono::steady_clock::now() - firstPing, kClientGiveUp)
        << "the frame-sharing server came before the plug-in's client gave up";

    const HostResult run = finish(*host);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.summary.is_object()) << run.out << run.err;

    // Blank frames while the server was not there, then the picture to the
    // end of the stream.
    const std::vector<double> lumas = frameLumas(dumpPath(), 640, 480);
    ASSERT_EQ(int(lumas.size()), run.summary["frames"].get<int>());
    std::size_t firstPicture = 0;
    while (firstPicture < lumas.size() && !showsPicture(lumas[firstPicture])) ++firstPicture;
    ASSERT_LT(firstPicture, lumas.size()) << "no picture came\n" << run.err << mHome.allLogs();
    EXPECT_GE(firstPicture, 1u) << "a picture before the server was there";
    std::size_t blankAfter = 0;
    for (std::size_t i = firstPicture; i < lumas.size(); ++i) blankAfter += !showsPicture(lumas[i]);
    EXPECT_EQ(blankAfter, 0u) << "blank frames after the picture came";
    EXPECT_GE(lumas.size() - firstPicture, 30u) << "the picture came too late to stay a second";
    EXPECT_TRUE(agent->running()) << agent->err();
}

// Only a whole number of milliseconds from 1 to 60000 holds the set-up
// back; anything else is said and ignored.
TEST_F(EndToEnd, AnAgentIgnoresAGLSetupDelayThatIsNoMillisecondCount) {
    for (const char* value : {"0", "60001", "100000", "9s", "-5", "1.5", ""}) {
        std::map<std::string, std::string> env = busEnv();
        env["LUMIVO_TEST_GL_SETUP_DELAY_MS"] = value;
        auto agent = mHome.start(mHome.agent(), {}, env);
        ASSERT_TRUE(agent->started());
        const std::string said = std::string("ignoring LUMIVO_TEST_GL_SETUP_DELAY_MS=") + value +
                                 ": not a delay in milliseconds from 1 to 60000";
        EXPECT_TRUE(waitFor([&] { return agent->err().find(said) != std::string::npos; })) << agent->err();
        agent->stop();
    }
}

}  // namespace
