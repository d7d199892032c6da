// An effect through the whole system: the effect chosen through the
// composition identifier the picker and the stored settings use reaches the
// frames a host receives, and the choice the agent saves when the host
// leaves brings the effect back in the next agent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "E2EHarness.h"
#include "foundation/UserDefaults.h"

namespace {

using namespace e2e;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

std::string lastFrame(const std::string& path) {
    const std::string bytes = readFile(path);
    const std::size_t frameBytes = std::size_t(kWidth) * kHeight * 2;
    if (bytes.size() < frameBytes) return {};
    return bytes.substr((bytes.size() / frameBytes - 1) * frameBytes, frameBytes);
}

class Effects : public EndToEnd {
protected:
    std::string sepiaPath() const { return mHome.bundle() + "/Contents/Resources/Builtin/sepia.qtz"; }

    // One host stream of 60 frames from a fresh agent on the test pattern;
    // the last frame. The agent has saved its settings when this returns.
    std::string streamOnce(const std::string& tag) {
        auto agent = startAgent({"-TestPatternCamera", "YES"});
        if (!agent->running()) return {};
        const std::string dump = mHome.path() + "/" + tag + ".2vuy";
        const HostResult run = runHost({"--frames", "60", "--dump", dump});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string frame = lastFrame(dump);
        EXPECT_FALSE(frame.empty()) << run.out << run.err;
        EXPECT_TRUE(showsPicture(frame.empty() ? 0 : meanLuma(frame))) << tag << ": no picture";
        EXPECT_TRUE(waitFor([&] {
            foundation::UserDefaults stored("com.kestrom.LumivoAgent");
            const foundation::Value saved = stored.objectForKey("_CurrentSettings_");
            return saved.isDictionary() && !saved["gamma"].isNull();
        })) << mHome.allLogs();
        agent->stop();
        EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
        return frame;
    }

    static void expectSepia(const Chroma& c, const Chroma& plain, const std::string& when) {
        // One warm hue all over: red above blue difference, and a fraction
        // of the test pattern's colour spread.
        EXPECT_GT(c.meanV - c.meanU, 6.0) << when << ": not warm (U " << c.meanU << ", V " << c.meanV << ")";
        EXPECT_LT(c.spread, plain.spread / 4) << when << ": colours spread " << c.spread << " against the plain "
                                              << plain.spread;
    }
};

TEST_F(Effects, SepiaChosenByItsPathTonesTheHostsPictureAndComesBackAfterARestart) {
    const std::string plainFrame = streamOnce("plain");
    ASSERT_FALSE(plainFrame.empty());
    const Chroma plain = chromaOf(plainFrame);
    ASSERT_GT(plain.spread, 20.0) << "the test pattern has colours";

    mHome.setDefaults({{"_CurrentSettings_",
                        foundation::Value(foundation::Dictionary{{"compositionIdentifier", foundation::Value(sepiaPath())},
                                                                 {"inputEnabled", foundation::Value(true)}})}});
    const std::string toned = streamOnce("sepia");
    ASSERT_FALSE(toned.empty());
    expectSepia(chromaOf(toned), plain, "chosen");

    // The agent saved the choice when the host left; the next agent runs it.
    foundation::UserDefaults stored("com.kestrom.LumivoAgent");
    const foundation::Value saved = stored.objectForKey("_CurrentSettings_")["compositionIdentifier"];
    ASSERT_TRUE(saved.isString()) << mHome.allLogs();
    EXPECT_EQ(*saved.getString(), sepiaPath());
    const std::string again = streamOnce("sepia-again");
    ASSERT_FALSE(again.empty());
    expectSepia(chromaOf(again), plain, "after a restart");
}

}  // namespace
