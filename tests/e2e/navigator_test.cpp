// The geometry pane's pan, tilt and zoom navigator on the real agent under
// Xvfb: the built-in "Zoomed" preset shows in what a host receives as the
// middle of the test pattern, the navigator shows the camera's picture with
// its box, and dragging the box to the top-left corner makes every host
// receive the pattern's top-left part, cropped and scaled as the box says.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QImage>
#include <QString>

#include "E2EHarness.h"
#include "PictureLikeness.h"
#include "ScreenPictures.h"
#include "X11Probe.h"
#include "foundation/UserDefaults.h"
#include "sys/testing/Xvfb.h"

namespace e2e {
namespace {

// The "Zoomed" preset's scale: a box of 2 / scale of the picture.
constexpr double kZoomedScale = 3.7735848;
// The navigator in the settings window: 10 from the left, 8 below the top
// of the pane area (which starts 80 below the window's top), 240 x 140.
constexpr ScreenRect kNavigator{10, 88, 240, 140};

// The share of strongly coloured pixels (the pattern's bars) in a part of
// a screen picture.
double saturatedShare(const ScreenPicture& picture, ScreenRect part) {
    std::size_t saturated = 0, all = 0;
    for (int y = part.y; y < std::min(picture.height, part.y + part.height); ++y)
        for (int x = part.x; x < std::min(picture.width, part.x + part.width); ++x, ++all) {
            const std::uint32_t p = picture.at(x, y);
            const int r = int((p >> 16) & 0xFF), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
            saturated += std::max({r, g, b}) - std::min({r, g, b}) > 120;
        }
    return all ? double(saturated) / double(all) : 0.0;
}

class NavigatorOnX11 : public EndToEnd {
protected:
    std::map<std::string, std::string> displayEnv() const { return {{"DISPLAY", mXvfb.displayName()}}; }

    // The luma of the last of 30 frames a host that joins now receives.
    std::vector<double> joiningHostsPicture(const std::string& tag) {
        const std::string dump = mHome.path() + "/" + tag + ".2vuy";
        const HostResult run = runHost({"--frames", "30", "--dump", dump});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string frame = lastDumpedFrame(dump, kWidth, kHeight).bytes;
        EXPECT_FALSE(frame.empty()) << run.out << run.err;
        return frame.empty() ? std::vector<double>{} : lumaPlane(frame);
    }

    sys::testing::XvfbServer mXvfb;
};

TEST_F(NavigatorOnX11, TheZoomedPictureDraggedToTheTopLeftCornerIsWhatTheHostReceives) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    const std::string plainFrame = streamFromFreshAgent("plain");
    ASSERT_FALSE(plainFrame.empty());
    const std::vector<double> plain = lumaPlane(plainFrame);

    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "60"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();
    // The presets menus are built from the first client's picture.
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "name: Bored Cat") > 0; })) << mHome.allLogs();

    // The built-in "Zoomed" from the presets pop-up (102 x 24, 112 from the
    // window's right edge, 8 below its top), chosen with the keyboard: the
    // eighth preset, after a separator. Choosing it shows the geometry pane.
    const std::size_t before = countLines(mHome.allLogs(), "mode: 2 mShowError:0");
    x11.click(window->x + 260 - 112 + 51, window->y + 8 + 12);
    ASSERT_TRUE(waitFor([&] { return !x11.popUpMenus(agent->pid()).empty(); })) << "no presets menu";
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(x11.key(0xff54));  // Down
    ASSERT_TRUE(x11.key(0xff0d));                              // Return
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "mode: 2 mShowError:0") > before; }))
        << "the built-in Zoomed was not chosen\n" << mHome.allLogs();
    const std::string logs = mHome.allLogs();
    ASSERT_NE(logs.find("Zoomed", logs.find("presetChosen: {")), std::string::npos) << logs;

    const double zoom = 2.0 / kZoomedScale;
    std::vector<bool> middleStill, cornerStill;
    const std::vector<double> middle = boxOf(plain, 0.5 - zoom / 2, 0.5 - zoom / 2, zoom, middleStill);
    const std::vector<double> corner = boxOf(plain, 0, 0, zoom, cornerStill);

    // Zoomed, centred.
    const std::vector<double> zoomed = joiningHostsPicture("zoomed");
    ASSERT_FALSE(zoomed.empty());
    const Likeness zoomedMiddle = likeness(zoomed, middle, middleStill);
    std::printf("zoomed: correlation %.3f with the middle box, mean difference %.1f\n", zoomedMiddle.correlation,
                zoomedMiddle.meanDifference);
    EXPECT_GT(zoomedMiddle.correlation, 0.8) << "the zoomed picture is not the pattern's middle";
    EXPECT_LT(zoomedMiddle.meanDifference, 25.0);

    // The navigator shows the camera's picture.
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); }));
    ScreenPicture shown;
    EXPECT_TRUE(waitFor([&] {
        shown = settledPicture(x11, *window);
        return saturatedShare(shown, kNavigator) > 0.05;
    })) << "no thumbnail in the navigator\n" << mHome.allLogs();
    save(shown, "settings-window-navigator.png");

    // The box grabbed in its middle (the navigator's) and dragged far past
    // the top-left corner: it stops at the corner.
    const int fromX = window->x + kNavigator.x + kNavigator.width / 2;
    const int fromY = window->y + kNavigator.y + kNavigator.height / 2;
    x11.drag(fromX, fromY, window->x + kNavigator.x - 60, window->y + kNavigator.y - 60);
    std::this_thread::sleep_for(1s);
    const ScreenPicture moved = settledPicture(x11, *window);
    save(moved, "settings-window-navigator-top-left.png");
    // The box shows the thumbnail's bars at full strength at the top left;
    // outside it, to the right, they are darkened.
    const ScreenRect boxBars{kNavigator.x + 4, kNavigator.y + 4, 110, 35};
    const ScreenRect rightBars{kNavigator.x + 140, kNavigator.y + 4, 95, 35};
    EXPECT_GT(saturatedShare(moved, boxBars), 0.3) << "the box is not at the navigator's top left";
    EXPECT_LT(saturatedShare(moved, rightBars), 0.05) << "the right of the navigator is not outside the box";

    const std::vector<double> dragged = joiningHostsPicture("dragged");
    ASSERT_FALSE(dragged.empty());
    const Likeness atCorner = likeness(dragged, corner, cornerStill);
    const Likeness stillMiddle = likeness(dragged, middle, middleStill);
    std::printf("dragged: correlation %.3f with the top-left box (mean difference %.1f), %.3f with the middle\n",
                atCorner.correlation, atCorner.meanDifference, stillMiddle.correlation);
    EXPECT_GT(atCorner.correlation, 0.8) << "not the pattern's top-left part";
    EXPECT_LT(atCorner.meanDifference, 25.0);
    EXPECT_LT(stillMiddle.correlation, atCorner.correlation - 0.1) << "the drag did not move the picture";
    EXPECT_TRUE(agent->running()) << agent->err();
}

}  // namespace
}  // namespace e2e
