// An effect through the whole system: the effect chosen through the
// composition identifier the picker and the stored settings use reaches the
// frames a host receives, and the choice the agent saves when the host
// leaves brings the effect back in the next agent.
#include <gtest/gtest.h>

#include <string>

#include "E2EHarness.h"
#include "foundation/UserDefaults.h"

namespace {

using namespace e2e;

class Effects : public EndToEnd {
protected:
    std::string sepiaPath() const { return mHome.bundle() + "/Contents/Resources/Builtin/sepia.qtz"; }

    static void expectSepia(const Chroma& c, const Chroma& plain, const std::string& when) {
        // One warm hue all over: red above blue difference, and a fraction
        // of the test pattern's colour spread.
        EXPECT_GT(c.meanV - c.meanU, 6.0) << when << ": not warm (U " << c.meanU << ", V " << c.meanV << ")";
        EXPECT_LT(c.spread, plain.spread / 4) << when << ": colours spread " << c.spread << " against the plain "
                                              << plain.spread;
    }
};

TEST_F(Effects, SepiaChosenByItsPathTonesTheHostsPictureAndComesBackAfterARestart) {
    const std::string plainFrame = streamFromFreshAgent("plain");
    ASSERT_FALSE(plainFrame.empty());
    const Chroma plain = chromaOf(plainFrame);
    ASSERT_GT(plain.spread, 20.0) << "the test pattern has colours";

    mHome.setDefaults({{"_CurrentSettings_",
                        foundation::Value(foundation::Dictionary{{"compositionIdentifier", foundation::Value(sepiaPath())},
                                                                 {"inputEnabled", foundation::Value(true)}})}});
    const std::string toned = streamFromFreshAgent("sepia");
    ASSERT_FALSE(toned.empty());
    expectSepia(chromaOf(toned), plain, "chosen");

    // The agent saved the choice when the host left; the next agent runs it.
    foundation::UserDefaults stored("com.kestrom.LumivoAgent");
    const foundation::Value saved = stored.objectForKey("_CurrentSettings_")["compositionIdentifier"];
    ASSERT_TRUE(saved.isString()) << mHome.allLogs();
    EXPECT_EQ(*saved.getString(), sepiaPath());
    const std::string again = streamFromFreshAgent("sepia-again");
    ASSERT_FALSE(again.empty());
    expectSepia(chromaOf(again), plain, "after a restart");
}

}  // namespace
