// lumivo-host with the camera plug-in as built, and no agent running: the
// plug-in must load in a host whose identity it accepts, refuse one it must
// refuse, and deliver its blank frames through the shared sample queue.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostRunner.h"

namespace {

using hosttest::HostRun;
using hosttest::HostRunner;
using hosttest::parseSummary;
using nlohmann::json;

#ifdef LUMIVO_PLUGIN_FOLDER
constexpr const char* kPlugInFolder = LUMIVO_PLUGIN_FOLDER;
#else
constexpr const char* kPlugInFolder = nullptr;
#endif

TEST(LumivoPlugInHostTest, RefusesToLoadInsideTheAgentByTheIdentityGiven) {
    if (!kPlugInFolder) GTEST_SKIP() << "the camera plug-in is not part of this build";
    HostRunner host;
    const HostRun run = host.run({"--plugin-dir", kPlugInFolder, "--bundle-id", "com.kestrom.LumivoAgent",
                                  "--seconds", "0.1", "--json"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("refused"));
    EXPECT_EQ(parseSummary(run)["devices"], json::array());
}

TEST(LumivoPlugInHostTest, DeliversBlankFramesWithoutAnAgent) {
    if (!kPlugInFolder) GTEST_SKIP() << "the camera plug-in is not part of this build";
    HostRunner host;
    // With no agent to ask, the first format query waits out the plug-in's
    // connection attempts (about 15 s) and then offers the default list.
    const HostRun run = host.run({"--plugin-dir", kPlugInFolder, "--frames", "5", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = parseSummary(run);
    ASSERT_EQ(summary["devices"].size(), 1u) << run.out;
    EXPECT_EQ(summary["devices"][0], (json{{"name", "Lumivo"}, {"maker", "Kestrom"}, {"uid", "Lumivo"}}));
    EXPECT_EQ(summary["formats"], (json{"640x480", "320x240"}));
    EXPECT_EQ(summary["pixelFormat"], "2vuy");
    EXPECT_EQ(summary["width"], 640);
    EXPECT_EQ(summary["height"], 480);
    EXPECT_EQ(summary["frames"], 5);
    EXPECT_EQ(summary["timescale"], 30000);
    EXPECT_GT(summary["lastPTS"].get<std::int64_t>(), summary["firstPTS"].get<std::int64_t>());
    EXPECT_EQ(summary["blackFrames"], 5);
    EXPECT_EQ(summary["meanLuma"], 0.0);
}

}  // namespace
