// A movie through the whole system: the media effect with a clip made here,
// whose frames are index-coded colours, reaches a host's frames in the
// clip's order; a file that is no movie (a truncated clip, a playlist)
// leaves the host with the camera's picture and the agent running; the
// settings window's play/pause button, clicked as a user does, holds the
// host's picture on one of the clip's colours and sets it going again. The
// agent runs on an X server of its own, since the effect's parameters reach
// it through its parameters panel, as a chosen file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

#include "E2EHarness.h"
#include "ScreenPictures.h"
#include "X11Probe.h"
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

// One of the play/pause button's pictures, as the agent's bundle has it.
struct ButtonPicture {
    std::string name;
    QImage image;
};

// Which of the pictures a piece of the screen around the button shows: the
// one whose opaque pixels (those the window's background cannot show
// through) the screen matches best, wherever inside the piece it sits;
// empty when none comes near.
std::string shownButtonPicture(const ScreenPicture& around, const std::vector<ButtonPicture>& pictures) {
    std::string best;
    double bestDistance = 24.0;  // mean difference a channel
    for (const ButtonPicture& picture : pictures) {
        const QImage& image = picture.image;
        for (int dy = 0; dy + image.height() <= around.height; ++dy)
            for (int dx = 0; dx + image.width() <= around.width; ++dx) {
                double sum = 0;
                int count = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QRgb want = image.pixel(x, y);
                        if (qAlpha(want) < 255) continue;
                        const std::uint32_t got = around.at(dx + x, dy + y);
                        sum += std::abs(int((got >> 16) & 0xFF) - qRed(want)) +
                               std::abs(int((got >> 8) & 0xFF) - qGreen(want)) + std::abs(int(got & 0xFF) - qBlue(want));
                        count += 3;
                    }
                if (count > 0 && sum / count < bestDistance) {
                    bestDistance = sum / count;
                    best = picture.name;
                }
            }
    }
    return best;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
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

    static std::string describe(const std::vector<int>& indices) {
        std::string all;
        for (int index : indices) all += std::to_string(index) + " ";
        return all;
    }

    // The clip's colours, seen in frame after frame: many of them, each
    // a few frames on from the one before (looping).
    static void expectPlaysInOrder(const std::vector<int>& seen, const std::string& all) {
        EXPECT_GE(std::set<int>(seen.begin(), seen.end()).size(), 10u) << all;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            const int step = (seen[i] - seen[i - 1] + kClipFrames) % kClipFrames;
            EXPECT_LE(step, 4) << "frame " << seen[i - 1] << " then " << seen[i] << ": " << all;
        }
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
    const std::string all = describe(indices);
    // The picture may show the camera until the file is open; from then on
    // it is the clip, frame after frame, looping.
    ASSERT_GE(seen.size(), 25u) << "the clip's colours are seen in too few frames: " << all << mHome.allLogs();
    expectPlaysInOrder(seen, all);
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

// Pause and play as a user does them, with the play/pause button of the
// settings window (which shows while a host streams): every frame a host
// receives while the clip is paused is the one colour it stopped on; played
// again, the clip's colours move on in order.
TEST_F(SharedMedia, TheWindowsPlayPauseButtonHoldsOneColourAndPlayingAgainMovesOn) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    std::vector<ButtonPicture> pictures;
    for (const char* name : {"play", "pause"}) {
        pictures.push_back({name, QImage(QString::fromStdString(std::string(LUMIVO_RESOURCES_DIR) + "/" + name + ".png"))});
        ASSERT_FALSE(pictures.back().image.isNull()) << name;
    }
    share(clip());
    auto agent = startAgent({"-TestPatternCamera", "YES"}, {{"DISPLAY", mXvfb.displayName()}});
    ASSERT_TRUE(agent->running()) << agent->err();
    // This host streams for the whole test, so that the window stays.
    auto host = startHost({"--seconds", "100"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();

    // The effects pane, chosen with its tab (40 points below the window's
    // top, the first of the row), shows the media effect's panel.
    const std::string effectsPane = "mode: 0 mShowError:0";
    const std::size_t shownBefore = countLines(mHome.allLogs(), effectsPane);
    x11.click(window->x + 48, window->y + 55);
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), effectsPane) > shownBefore; })) << mHome.allLogs();

    // The media effect's panel fills the window's bottom 145 points; the
    // media controls sit 74 in and 16 down in it, their play/pause button
    // (22 square) 24 in and 90 down in them. The piece of the screen looked
    // at has room around the button for wherever its picture is drawn.
    auto aroundButton = [&] {
        window = x11.settingsWindow(agent->pid());
        if (!window) return ScreenRect{};
        return ScreenRect{window->x + 74 + 24 - 4, window->y + window->height - 145 + 16 + 90 - 4, 30, 30};
    };
    auto buttonShows = [&](const std::string& name) -> ::testing::AssertionResult {
        std::string shown;
        if (waitFor([&] {
                const ScreenRect around = aroundButton();
                shown = around.width > 0 ? shownButtonPicture(x11.picture(around), pictures) : "";
                return shown == name;
            }))
            return ::testing::AssertionSuccess();
        if (window) save(x11.picture(*window), "shared-media-not-" + name + ".png");
        return ::testing::AssertionFailure() << "the play/pause button shows \"" << shown << "\", not \"" << name
                                             << "\"\n" << mHome.allLogs();
    };
    auto clickButton = [&] {
        const ScreenRect around = aroundButton();
        x11.click(around.x + around.width / 2, around.y + around.height / 2);
    };
    const std::string clicked = "playPauseMedia: ";

    // The clip plays (its position reports turned the button to "pause").
    ASSERT_TRUE(buttonShows("pause"));
    ASSERT_TRUE(window);
    save(settledPicture(x11, *window), "shared-media-playing.png");
    // The clip's first colour is black, as a blank frame is: the click comes
    // while a watching host sees the clip well before its end, so that it
    // holds a colour that tells. The watcher leaves after the click.
    const std::string streaming = mHome.path() + "/watching.2vuy";
    auto watcher = startHost({"--seconds", "100", "--dump", streaming});
    ASSERT_TRUE(watcher->started());
    int before = kOther;
    ASSERT_TRUE(waitFor([&] {
        const DumpedFrame last = lastDumpedFrame(streaming, kWidth, kHeight);
        before = last.bytes.empty() ? kOther : clipIndices({last.bytes}).front();
        return before >= 3 && before <= 12;
    })) << "the watching host's newest frame shows " << before << "\n" << mHome.allLogs();
    const std::size_t clicksBefore = occurrences(mHome.allLogs(), clicked);
    clickButton();
    watcher->stop();
    ASSERT_TRUE(buttonShows("play"));
    EXPECT_EQ(occurrences(mHome.allLogs(), clicked), clicksBefore + 1) << mHome.allLogs();
    EXPECT_EQ(countLines(mHome.allLogs(), clicked + "0"), 0u) << "the click reached no movie\n" << mHome.allLogs();
    save(settledPicture(x11, *window), "shared-media-paused.png");

    const std::string pausedDump = mHome.path() + "/paused.2vuy";
    const HostResult paused = runHost({"--frames", "60", "--dump", pausedDump});
    ASSERT_EQ(paused.status, 0) << paused.err;
    EXPECT_TRUE(paused.summary.is_object()) << paused.out;
    std::vector<int> held = clipIndices(dumpedFrames(pausedDump));
    ASSERT_GE(held.size(), 50u) << mHome.allLogs();
    // A fresh stream's first frames may be blank while its first picture
    // travels through the agent; from the first picture on, every frame is
    // the one colour the clip stopped on, a few frames on from the one the
    // streaming host saw at the click.
    const std::string all = describe(held);
    held.erase(held.begin(), std::find_if(held.begin(), held.end(), [](int index) { return index != kBlack; }));
    ASSERT_GE(held.size(), 40u) << all;
    EXPECT_GT(held.front(), 0) << all;
    EXPECT_EQ(std::size_t(std::count(held.begin(), held.end(), held.front())), held.size())
        << "paused, the frames change: " << all;
    EXPECT_LE((held.front() - before + kClipFrames) % kClipFrames, 12) << "seen " << before << ", held " << all;

    clickButton();
    ASSERT_TRUE(buttonShows("pause"));
    EXPECT_EQ(occurrences(mHome.allLogs(), clicked), clicksBefore + 2) << mHome.allLogs();
    const std::string playingDump = mHome.path() + "/playing.2vuy";
    const HostResult playing = runHost({"--frames", "60", "--dump", playingDump});
    ASSERT_EQ(playing.status, 0) << playing.err;
    const std::vector<int> moving = clipIndices(dumpedFrames(playingDump));
    std::vector<int> seen;
    for (int index : moving)
        if (index > 0) seen.push_back(index);
    ASSERT_GE(seen.size(), 25u) << "played again, the clip's colours are seen in too few frames: " << describe(moving);
    expectPlaysInOrder(seen, describe(moving));

    host->stop();
    EXPECT_TRUE(agent->running()) << agent->err() << mHome.allLogs();
    agent->stop();
    EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
}

}  // namespace
}  // namespace e2e
