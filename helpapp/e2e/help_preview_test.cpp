// The help app with the whole system, on an X server of its own: the agent
// on its test-pattern camera, the built camera plug-in and the built help
// app. The panel's preview shows the camera's colour bars (a screenshot of
// the preview area, not black), the agent lists the help app as a client,
// and a lumivo-host that asks for 1280x720 meanwhile gets that size: the
// help app's own request gives way. "LumivoCloseIntroWindow" then ends the
// help app with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <QImage>
#include <QSize>
#include <QString>

#include "E2EHarness.h"
#include "ScreenPictures.h"
#include "X11Probe.h"
#include "help/HelpGeometry.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sys/testing/Xvfb.h"

namespace e2e {
namespace {

constexpr int kBars = 8;

struct BarColour {
    double r = 0, g = 0, b = 0;
};

// The mean colour of the middle half of each of the eight bar columns, over
// a band of rows around the row at `at` (0 to 1 from the top).
std::array<BarColour, kBars> barColours(const ScreenPicture& picture, double at) {
    std::array<BarColour, kBars> bars{};
    const int row0 = std::clamp(int(at * picture.height) - 3, 0, picture.height - 6);
    for (int bar = 0; bar < kBars; ++bar) {
        const int left = picture.width * bar / kBars, right = picture.width * (bar + 1) / kBars;
        const int x0 = left + (right - left) / 4, x1 = right - (right - left) / 4;
        double r = 0, g = 0, b = 0;
        int n = 0;
        for (int y = row0; y < row0 + 6; ++y)
            for (int x = x0; x < x1; ++x) {
                const std::uint32_t p = picture.at(x, y);
                r += (p >> 16) & 0xFF, g += (p >> 8) & 0xFF, b += p & 0xFF;
                ++n;
            }
        bars[std::size_t(bar)] = {r / n, g / n, b / n};
    }
    return bars;
}

// The test pattern's 75 % bars, left to right white, yellow, cyan, green,
// magenta, red, blue and black, each told by its channels.
bool showsBars(const std::array<BarColour, kBars>& c) {
    const auto high = [](double v) { return v > 140; };
    const auto low = [](double v) { return v < 70; };
    return high(c[0].r) && high(c[0].g) && high(c[0].b) &&   // white
           high(c[1].r) && high(c[1].g) && low(c[1].b) &&    // yellow
           low(c[2].r) && high(c[2].g) && high(c[2].b) &&    // cyan
           low(c[3].r) && high(c[3].g) && low(c[3].b) &&     // green
           high(c[4].r) && low(c[4].g) && high(c[4].b) &&    // magenta
           high(c[5].r) && low(c[5].g) && low(c[5].b) &&     // red
           low(c[6].r) && low(c[6].g) && high(c[6].b) &&     // blue
           low(c[7].r) && low(c[7].g) && low(c[7].b);        // black
}

std::string describe(const std::array<BarColour, kBars>& c) {
    std::string text = "RGB of the bars:";
    for (const BarColour& bar : c) {
        char one[40];
        std::snprintf(one, sizeof one, " %.0f/%.0f/%.0f", bar.r, bar.g, bar.b);
        text += one;
    }
    return text;
}

ScreenPicture pictureOf(const QImage& image) {
    ScreenPicture picture;
    picture.width = image.width();
    picture.height = image.height();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) picture.pixels.push_back(image.pixel(x, y) & 0xFFFFFF);
    return picture;
}

double meanBrightness(const ScreenPicture& picture) {
    double sum = 0;
    for (std::uint32_t p : picture.pixels) sum += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
    return picture.pixels.empty() ? 0 : sum / (3.0 * double(picture.pixels.size()));
}

class HelpPreview : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(mXvfb.ok()) << mXvfb.error();
        // The product counts as installed under the test's own root.
        std::filesystem::create_directories(mHome.path() + "/root/usr/local/share/Lumivo3/Lumivo.app/Contents");
    }

    std::unique_ptr<AgentProcess> startHelp() {
        std::map<std::string, std::string> env = busEnv();
        env["DISPLAY"] = mXvfb.displayName();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["LUMIVO_TEST_ROOT"] = mHome.path() + "/root";
        env["LUMIVO_TEST_PLUGIN_DIR"] = LUMIVO_PLUGIN_FOLDER;
        return std::make_unique<AgentProcess>(std::vector<std::string>{HELP_PROGRAM}, mHome.environment(env),
                                              mHome.path() + "/help.out", mHome.path() + "/help.err");
    }

    sys::testing::XvfbServer mXvfb;
};

TEST_F(HelpPreview, ThePanelShowsTheLiveCameraAndYieldsItsSizeToAnotherHost) {
    auto agent = startAgent({"-TestPatternCamera", "YES"});
    ASSERT_TRUE(agent->running()) << agent->err();
    auto help = startHelp();
    ASSERT_TRUE(help->started());

    // The agent has the help app as its client.
    ASSERT_TRUE(waitFor([&] {
        return !help->running() || mHome.allLogs().find("adding com.kestrom.LumivoHelp ") != std::string::npos;
    })) << mHome.allLogs() << help->err();
    ASSERT_TRUE(help->running()) << help->err();

    // The panel, and in it the preview showing the colour bars.
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected());
    std::optional<ScreenRect> panel;
    ASSERT_TRUE(waitFor([&] { return (panel = x11.settingsWindow(help->pid())).has_value(); })) << help->err();
    EXPECT_EQ(panel->width, int(help::layout::kPanelWidth));
    const ScreenRect preview{panel->x + int(help::layout::kPreview.x), panel->y + int(help::layout::kPreview.y),
                             int(help::layout::kPreview.width), int(help::layout::kPreview.height)};
    ScreenPicture shot;
    const bool bars = waitFor([&] {
        shot = x11.picture(preview);
        return shot.width > 0 && showsBars(barColours(shot, 0.25));
    });
    save(x11.picture({panel->x, panel->y, panel->width, panel->height}), "help-panel.png");
    ASSERT_TRUE(bars) << describe(barColours(shot, 0.25)) << "\n" << help->err();
    EXPECT_GT(meanBrightness(shot), 40.0) << "the preview is black";
    // Below the bars the test pattern has its dark ground, not bars again.
    EXPECT_FALSE(showsBars(barColours(shot, 0.85)));

    // Another host asks for 1280x720 while the help app streams: it gets
    // that size, from a frame or two after its start (while the agent
    // switches) to its last frame, which shows the camera.
    const std::string snapshot = mHome.path() + "/hd.png";
    const HostResult run = runHost({"--frames", "60", "--size", "1280x720", "--snapshot", snapshot});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.summary.is_object()) << run.out << run.err;
    EXPECT_EQ(run.summary["width"], 1280);
    EXPECT_EQ(run.summary["height"], 720);
    EXPECT_EQ(run.summary["frames"], 60) << run.out;
    ASSERT_TRUE(run.summary["sizeMismatchFrames"].is_number()) << run.out;
    EXPECT_LE(run.summary["sizeMismatchFrames"].get<int>(), 3) << run.out;
    const QImage last(QString::fromStdString(snapshot));
    ASSERT_EQ(last.size(), QSize(1280, 720)) << run.out;
    EXPECT_TRUE(showsBars(barColours(pictureOf(last), 0.25))) << describe(barColours(pictureOf(last), 0.25));
    const std::string logs = mHome.allLogs();
    EXPECT_NE(logs.find("app requested switch to HD"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("stay as we are"), std::string::npos) << logs;
    EXPECT_TRUE(help->running()) << help->err();

    // The agent's word ends the help app.
    ipc::DistributedNotificationCenter center;
    center.post("LumivoCloseIntroWindow");
    ASSERT_TRUE(waitFor([&] { return help->exitStatus().has_value(); })) << help->err();
    EXPECT_EQ(help->exitStatus(), 0) << help->err();
    agent->stop();
    EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
}

}  // namespace
}  // namespace e2e
