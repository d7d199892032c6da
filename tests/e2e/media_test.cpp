// A movie through the whole system: the media effect with a clip made here,
// whose frames are index-coded colours, reaches a host's frames in the
// clip's order; a file that is no movie (a truncated clip, a playlist)
// leaves the host with the camera's picture and the agent running. The
// agent runs on an X server of its own, since the effect's parameters reach
// it through its parameters panel, as a chosen file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "foundation/UserDefaults.h"
#include "media/testing/MovieFixtures.h"
#include "sys/testing/Xvfb.h"

namespace e2e {
namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kClipFrames = 30;

// The mean colour of a block in the middle of a '2vuy' frame, back in RGB
// (Rec. 709, video range).
media::testing::Rgb centreColour(std::string_view frame) {
    double y = 0, u = 0, v = 0;
    int n = 0;
    for (int row = kHeight / 2 - 40; row < kHeight / 2 + 40; ++row)
        for (int pair = (kWidth / 2 - 40) / 2; pair < (kWidth / 2 + 40) / 2; ++pair) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(frame.data()) + std::size_t(row) * kWidth * 2 +
                            std::size_t(pair) * 4;
            u += p[0], y += (p[1] + p[3]) / 2.0, v += p[2];
            ++n;
        }
    y = y / n - 16, u = u / n - 128, v = v / n - 128;
    auto clamp = [](double c) { return std::uint8_t(std::clamp(c + 0.5, 0.0, 255.0)); };
    return {clamp(1.1644 * y + 1.7927 * v), clamp(1.1644 * y - 0.2132 * u - 0.5329 * v), clamp(1.1644 * y + 2.1124 * u)};
}

std::vector<std::string> dumpedFrames(const std::string& path) {
    const std::string bytes = readFile(path);
    const std::size_t frameBytes = std::size_t(kWidth) * kHeight * 2;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) frames.push_back(bytes.substr(at, frameBytes));
    return frames;
}

class SharedMedia : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(mXvfb.ok()) << mXvfb.error();
    }
    std::string shareMediaPath() const { return mHome.bundle() + "/Contents/Resources/Compositions/Share Media.qtz"; }

    // The media effect as the current effect, sharing path.
    void share(const std::string& path) {
        mHome.setDefaults(
            {{"_CurrentSettings_",
              foundation::Value(foundation::Dictionary{{"compositionIdentifier", foundation::Value(shareMediaPath())},
                                                       {"inputEnabled", foundation::Value(true)}})},
             {"CompParams", foundation::Value(foundation::Dictionary{
                                {shareMediaPath(), foundation::Value(foundation::Dictionary{
                                                       {"moviePath", foundation::Value(path)},
                                                       {"moviePathRef", foundation::Value("0")}})}})}});
    }

    // One host stream of frames from a fresh agent on the test pattern, with
    // the agent checked to be running after the host left; the frames.
    std::vector<std::string> stream(const std::string& tag, int frames) {
        auto agent = startAgent({"-TestPatternCamera", "YES"}, {{"DISPLAY", mXvfb.displayName()}});
        if (!agent->running()) return {};
        const std::string dump = mHome.path() + "/" + tag + ".2vuy";
        const HostResult run = runHost({"--frames", std::to_string(frames), "--dump", dump});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(agent->running()) << tag << ": the agent is gone\n" << agent->err() << mHome.allLogs();
        agent->stop();
        EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
        return dumpedFrames(dump);
    }

    // What each frame shows: the clip's frame index, one of its colours all
    // over (the camera's picture, card and all, has many); kBlack for a
    // blank frame (the clip's first colour is black too, so it is told from
    // none); kOther for anything else.
    static constexpr int kBlack = -2, kOther = -1;
    static std::vector<int> clipIndices(const std::vector<std::string>& frames) {
        std::vector<int> indices;
        for (const std::string& f : frames) {
            const int index = chromaOf(f).spread < 6.0 ? media::testing::clipFrameOf(centreColour(f)) : kOther;
            indices.push_back(index == 0 || !showsPicture(meanLuma(f)) ? kBlack : index);
        }
        return indices;
    }

    std::string clip() {
        const std::string path = mHome.path() + "/clip.mov";
        media::testing::ClipSpec spec;
        spec.width = 160;
        spec.height = 120;
        spec.frames = kClipFrames;
        spec.framesPerSecond = 15;
        auto written = media::testing::writeClip(path, spec);
        EXPECT_TRUE(written) << written.message();
        return path;
    }

    // The camera's test pattern (behind the effect's card): colours all over.
    static void expectCamera(const std::vector<std::string>& frames, const std::string& what) {
        ASSERT_FALSE(frames.empty()) << what;
        const std::string& last = frames.back();
        EXPECT_TRUE(showsPicture(meanLuma(last))) << what << ": no picture";
        EXPECT_GT(chromaOf(last).spread, 10.0) << what << ": not the camera's picture";
        for (int index : clipIndices(frames)) EXPECT_LT(index, 0) << what << ": a clip colour shows";
    }

    sys::testing::XvfbServer mXvfb;
};

TEST_F(SharedMedia, TheHostShowsTheClipsColoursInOrder) {
    share(clip());
    const std::vector<std::string> frames = stream("clip", 60);
    ASSERT_GE(frames.size(), 50u) << mHome.allLogs();
    const std::vector<int> indices = clipIndices(frames);
    std::vector<int> seen;
    for (int index : indices)
        if (index > 0) seen.push_back(index);
    std::string all;
    for (int index : indices) all += std::to_string(index) + " ";
    // The picture may show the camera until the file is open; from then on
    // it is the clip, frame after frame, looping.
    ASSERT_GE(seen.size(), 25u) << "the clip's colours are seen in too few frames: " << all << mHome.allLogs();
    EXPECT_GE(std::set<int>(seen.begin(), seen.end()).size(), 10u) << all;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const int step = (seen[i] - seen[i - 1] + kClipFrames) % kClipFrames;
        EXPECT_LE(step, 4) << "frame " << seen[i - 1] << " then " << seen[i] << ": " << all;
    }
    // Once the clip shows, every frame is one of its colours.
    const auto first = std::find_if(indices.begin(), indices.end(), [](int i) { return i > 0; });
    EXPECT_EQ(std::count(first, indices.end(), kOther), 0) << all;
}

TEST_F(SharedMedia, AFileThatIsNoMovieLeavesTheCameraPictureAndTheAgentRunning) {
    const std::string good = clip();
    const std::string whole = readFile(good);
    ASSERT_GT(whole.size(), 1000u);
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"truncated.mov", whole.substr(0, whole.size() / 3)},
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + good + "\n#EXT-X-ENDLIST\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mHome.path() + "/" + c.name;
        std::ofstream(path, std::ios::binary) << c.bytes;
        share(path);
        expectCamera(stream(c.name, 40), c.name);
    }
}

}  // namespace
}  // namespace e2e
