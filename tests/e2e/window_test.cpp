// The settings window of the real agent on a real X server (Xvfb, started
// by the test): it comes up beside the application that streams from the
// camera, goes when another application is brought to the front, and goes
// when the host leaves; and an agent with a display but no clients stays
// idle.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include <QImage>
#include <QString>

#include "E2EHarness.h"
#include "foundation/UserDefaults.h"
#include "ScreenPictures.h"
#include "X11Probe.h"
#include "sys/testing/Xvfb.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The processor time a process's threads have used so far, from the
// scheduler's own counters (nanoseconds, where the tick counts of
// /proc/<pid>/stat only resolve 10 ms).
std::chrono::nanoseconds cpuTime(pid_t pid) {
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        std::int64_t onCpu = 0;
        if (in >> onCpu) total += onCpu;
    }
    return std::chrono::nanoseconds(total);
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class SettingsWindowOnX11 : public EndToEnd {
protected:
    std::map<std::string, std::string> displayEnv() const { return {{"DISPLAY", mXvfb.displayName()}}; }

    sys::testing::XvfbServer mXvfb;
};

// The window follows the streaming application: it shows when the host's
// window is in front, goes when another application comes to the front and
// comes back with the host's window; it goes when the host leaves.
TEST_F(SettingsWindowOnX11, ShowsBesideTheStreamingApplicationAndGoesWithIt) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    // Shown only while a client application is in front.
    mHome.setDefaults({{"LogToFile", foundation::Value(true)}, {"AUTO_HIDING_KEY", foundation::Value(true)}});
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    ASSERT_NO_FATAL_FAILURE(warmUp(*agent));
    EXPECT_FALSE(x11.settingsWindowShown(agent->pid())) << "no clients: no window";

    auto host = startHost({"--seconds", "12"});
    ASSERT_TRUE(host->started());
    const xcb_window_t hostWindow = x11.makeApplicationWindow(host->pid(), "lumivo-host");
    Clock::time_point raised = Clock::now();
    ASSERT_TRUE(waitFor([&] { return x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();
    const double shownAfter = millisecondsSince(raised);

    x11.makeApplicationWindow(::getpid(), "other-application");
    raised = Clock::now();
    ASSERT_TRUE(waitFor([&] { return !x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();
    const double hiddenAfter = millisecondsSince(raised);

    x11.raise(hostWindow);
    ASSERT_TRUE(waitFor([&] { return x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();

    const HostResult run = finish(*host);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(waitFor([&] { return !x11.settingsWindowShown(agent->pid()); })) << "the host left";
    EXPECT_TRUE(agent->running()) << agent->err();
    std::printf("settings window: shown %.0f ms after the host's window came to the front (clients present), "
                "hidden %.0f ms after another application's did\n",
                shownAfter, hiddenAfter);
}

// How far, channel by channel on average, a band of the screen picture lies
// from the same band of a picture of the agent's artwork.
double bandDistance(const ScreenPicture& shown, const QImage& art, int top, int bottom, int left, int right) {
    double sum = 0;
    int count = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const std::uint32_t s = shown.at(x, y);
            const QRgb a = art.pixel(x, y);
            sum += std::abs(int((s >> 16) & 0xFF) - qRed(a)) + std::abs(int((s >> 8) & 0xFF) - qGreen(a)) +
                   std::abs(int(s & 0xFF) - qBlue(a));
            count += 3;
        }
    return count ? sum / count : 1e9;
}

std::size_t distinctColours(const ScreenPicture& picture) {
    std::vector<std::uint32_t> colours = picture.pixels;
    std::sort(colours.begin(), colours.end());
    return std::size_t(std::unique(colours.begin(), colours.end()) - colours.begin());
}

// The three panes chosen with the window's own tabs, the window minimised
// into the tray item and brought back from it, and the item's menu opened
// with the mouse under a real tray host: pictures of the panes and the menu
// are written beside the test and checked for the window's own drawing.
TEST_F(SettingsWindowOnX11, EachPaneTheTrayItemAndItsMenuAsTheUserSeesThem) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    auto tray = mXvfb.startProgram({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                    "120", "--height", "24", "--SetDockType", "true", "--transparent", "false"});
    ASSERT_TRUE(tray);
    // No automatic hiding: the window shows as long as clients exist.
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "40"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();

    const char* const backgrounds[] = {"fx", "adjust", "geometry"};
    std::vector<ScreenPicture> panes;
    for (int pane = 0; pane < 3; ++pane) {
        SCOPED_TRACE("pane " + std::to_string(pane));
        const std::string switched = "mode: " + std::to_string(pane) + " mShowError:0";
        const std::size_t before = countLines(mHome.allLogs(), switched);
        // The tabs sit in a row 40 points below the window's top edge, 82 apart.
        x11.click(window->x + 48 + 82 * pane, window->y + 55);
        ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), switched) > before; }))
            << mHome.allLogs();
        ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); }));
        // The pane's own background, pinned to the window's top: the band
        // above the top bar's buttons, inside the rounded corners. The
        // window shows the switch at its next paint, which a slow build
        // makes later than the log line.
        const QImage art(QString::fromStdString(std::string(LUMIVO_RESOURCES_DIR) + "/" + backgrounds[pane] + ".png"));
        ASSERT_FALSE(art.isNull());
        ScreenPicture shown;
        double distance = 0;
        EXPECT_TRUE(waitFor([&] {
            shown = settledPicture(x11, *window);
            distance = shown.width > 0 ? bandDistance(shown, art, 1, 7, 12, shown.width - 12) : 1e9;
            return distance < 12.0;
        })) << "the band is " << distance << " from the pane's background";
        ASSERT_GT(shown.width, 0);
        save(shown, std::string("settings-window-") + backgrounds[pane] + ".png");
        // Drawn controls, not a blank or a toolkit's plain grey window.
        EXPECT_GT(distinctColours(shown), 50u);
        const auto grey = std::count(shown.pixels.begin(), shown.pixels.end(), 0xEFEFEFu);
        EXPECT_LT(double(grey), 0.01 * double(shown.pixels.size()));
        panes.push_back(shown);
    }
    EXPECT_NE(panes[0].pixels, panes[2].pixels) << "the tabs changed nothing";

    std::optional<ScreenRect> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = x11.trayIcon(agent->pid())).has_value(); })) << "no icon in the tray";

    // The window's own close button minimises it into the tray item; a
    // click on the item brings it back.
    x11.click(window->x + 58, window->y + 20);
    ASSERT_TRUE(waitFor([&] { return !x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();
    EXPECT_GT(countLines(mHome.allLogs(), "closeButton"), 0u);
    ASSERT_TRUE(waitFor([&] { return (icon = x11.trayIcon(agent->pid())).has_value(); }));
    x11.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    ASSERT_TRUE(waitFor([&] { return x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();
    x11.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    std::vector<ScreenRect> menus;
    ASSERT_TRUE(waitFor([&] { return !(menus = x11.popUpMenus(agent->pid())).empty(); })) << "no menu opened";
    const ScreenPicture menu = settledPicture(x11, menus.front());
    save(menu, "tray-menu.png");
    save(x11.picture({0, 0, 1280, 800}), "screen-with-tray-menu.png");
    // A menu of several items: room for them, and text drawn on it.
    EXPECT_GT(menus.front().height, 100);
    EXPECT_GT(distinctColours(menu), 10u);
    EXPECT_TRUE(agent->running()) << agent->err();
}

// The effects pane as a user meets it: live thumbnails of the camera's
// picture through each effect fill the first page once the pane has loaded,
// and a click on the first cell ("/sepia") tones what every host receives.
TEST_F(SettingsWindowOnX11, TheEffectsPaneShowsLiveThumbnailsAndAClickAppliesTheEffect) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "50"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();
    const std::size_t before = countLines(mHome.allLogs(), "mode: 0 mShowError:0");
    x11.click(window->x + 48, window->y + 55);
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "mode: 0 mShowError:0") > before; }))
        << mHome.allLogs();
    // The first cycle in which every visible cell has its thumbnail ends the
    // loading display.
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "finishedLoading") > 0; }, 30s)) << mHome.allLogs();
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); }));
    // The strip (below the tabs, 213 high): the share of the test pattern's
    // saturated bars in the thumbnails, which the pane's own background has
    // none of. The window draws the ended loading display at its next paint.
    auto thumbnailShare = [](const ScreenPicture& picture) {
        const int top = 80, bottom = std::min(picture.height, 80 + 213);
        std::size_t saturated = 0, all = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < picture.width; ++x, ++all) {
                const std::uint32_t p = picture.at(x, y);
                const int r = int((p >> 16) & 0xFF), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
                saturated += std::max({r, g, b}) - std::min({r, g, b}) > 120;
            }
        }
        return all ? double(saturated) / double(all) : 0.0;
    };
    ScreenPicture shown;
    EXPECT_TRUE(waitFor([&] {
        shown = settledPicture(x11, *window);
        return thumbnailShare(shown) > 0.05;
    })) << "no thumbnails in the strip\n" << mHome.allLogs();
    save(shown, "settings-window-effects-thumbnails.png");
    EXPECT_GT(distinctColours(shown), 500u);

    // The first cell of the first page is sepia: its middle, 2 points left
    // of the window's edge by the strip's own margin.
    x11.click(window->x - 2 + 43, window->y + 80 + 2 + 33);
    ASSERT_TRUE(waitFor([&] { return mHome.allLogs().find("sepia.qtz") != std::string::npos; })) << mHome.allLogs();
    // A host that joins now gets the toned picture.
    std::this_thread::sleep_for(1s);
    const std::string dump = mHome.path() + "/after-click.2vuy";
    const HostResult joined = runHost({"--frames", "30", "--dump", dump});
    ASSERT_EQ(joined.status, 0) << joined.err;
    const std::string frame = lastDumpedFrame(dump, 640, 480).bytes;
    ASSERT_FALSE(frame.empty());
    const Chroma c = chromaOf(frame);
    EXPECT_GT(c.meanV - c.meanU, 6.0) << "not warm (U " << c.meanU << ", V " << c.meanV << ")";
    EXPECT_LT(c.spread, 8.0) << "the colours still spread " << c.spread;
    save(settledPicture(x11, *window), "settings-window-effects-sepia-selected.png");

    // Sepia's own parameter ("Intensity") gets its panel below the strip:
    // the window grows by it.
    std::optional<ScreenRect> grown;
    ASSERT_TRUE(waitFor([&] {
        grown = x11.settingsWindow(agent->pid());
        return grown && grown->height > window->height;
    })) << mHome.allLogs();
    save(settledPicture(x11, *grown), "settings-window-effects-parameters.png");

    // The host leaves: the agent saves the effect's parameters under its path.
    host->stop();
    ASSERT_TRUE(waitFor([&] {
        foundation::UserDefaults stored("com.kestrom.LumivoAgent");
        const foundation::Value params = stored.objectForKey("CompParams");
        if (!params.isDictionary()) return false;
        for (const auto& [path, values] : *params.getDictionary())
            if (path.ends_with("/Builtin/sepia.qtz") && !values["inputIntensity"].isNull()) return true;
        return false;
    })) << mHome.allLogs();
    EXPECT_TRUE(agent->running()) << agent->err();
}

// The presets pop-up of the real window, once the first client has come:
// its menu opens under the button with the built-in presets and the two
// commands; choosing "Sepia" there tones what a host receives, and the menu
// then shows its check mark.
TEST_F(SettingsWindowOnX11, ThePresetsPopUpListsThePresetsAndChoosesOne) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "50"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();
    // The menus are built from the first client's picture.
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "name: Bored Cat") > 0; })) << mHome.allLogs();

    // The pop-up button: 102 x 24 points, 112 from the window's right edge
    // and 8 below its top.
    auto openPopUp = [&] {
        x11.click(window->x + 260 - 112 + 51, window->y + 8 + 12);
        std::vector<ScreenRect> menus;
        return waitFor([&] { return !(menus = x11.popUpMenus(agent->pid())).empty(); }) ? menus.front()
                                                                                           : ScreenRect{};
    };
    const ScreenRect menu = openPopUp();
    ASSERT_GT(menu.height, 0) << "no menu opened";
    const ScreenPicture shown = settledPicture(x11, menu);
    save(shown, "presets-menu.png");
    save(x11.picture({0, 0, 1280, 800}), "screen-with-presets-menu.png");
    // Nine presets and two commands: far taller than the few items of the
    // corner menu, and text drawn on it.
    EXPECT_GT(menu.height, 11 * 16);
    EXPECT_GT(distinctColours(shown), 10u);

    // Eleven rows of one height and a separator: the third row, Sepia, is
    // centred at 2.5 of about 11.4 rows from the top.
    x11.click(menu.x + menu.width / 2, menu.y + int(menu.height * 2.5 / 11.4));
    ASSERT_TRUE(waitFor([&] {
        const std::string logs = mHome.allLogs();
        const std::size_t chosen = logs.find("presetChosen: {");
        return chosen != std::string::npos && logs.find("Name = Sepia;", chosen) != std::string::npos;
    })) << mHome.allLogs();
    EXPECT_TRUE(waitFor([&] { return x11.popUpMenus(agent->pid()).empty(); })) << "the menu stayed open";

    // A host that joins now gets the toned picture.
    std::this_thread::sleep_for(1s);
    const std::string dump = mHome.path() + "/after-preset.2vuy";
    const HostResult joined = runHost({"--frames", "30", "--dump", dump});
    ASSERT_EQ(joined.status, 0) << joined.err;
    const std::string frame = lastDumpedFrame(dump, 640, 480).bytes;
    ASSERT_FALSE(frame.empty());
    const Chroma c = chromaOf(frame);
    EXPECT_GT(c.meanV - c.meanU, 6.0) << "not warm (U " << c.meanU << ", V " << c.meanV << ")";

    // Opened again, the menu shows the chosen preset's check mark.
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); }));
    const ScreenRect again = openPopUp();
    ASSERT_GT(again.height, 0) << "no menu opened";
    save(settledPicture(x11, again), "presets-menu-chosen.png");

    // The built-in "Zoomed", the eighth row, brings up the geometry pane.
    const std::size_t before = countLines(mHome.allLogs(), "mode: 2 mShowError:0");
    x11.click(again.x + again.width / 2, again.y + int(again.height * 7.5 / 11.4));
    ASSERT_TRUE(waitFor([&] {
        const std::string logs = mHome.allLogs();
        const std::size_t chosen = logs.rfind("presetChosen: {");
        return chosen != std::string::npos && logs.find("Name = Zoomed;", chosen) != std::string::npos;
    })) << mHome.allLogs();
    EXPECT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "mode: 2 mShowError:0") > before; }))
        << mHome.allLogs();

    // "Bored Cat", the ninth, brings up the effects pane with the media
    // composition, movie or not, and the agent goes on serving.
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); }));
    const ScreenRect third = openPopUp();
    ASSERT_GT(third.height, 0) << "no menu opened";
    const std::size_t effectsBefore = countLines(mHome.allLogs(), "mode: 0 mShowError:0");
    x11.click(third.x + third.width / 2, third.y + int(third.height * 8.5 / 11.4));
    ASSERT_TRUE(waitFor([&] {
        const std::string logs = mHome.allLogs();
        const std::size_t chosen = logs.rfind("presetChosen: {");
        return chosen != std::string::npos && logs.find("Name = \"Bored Cat\";", chosen) != std::string::npos;
    })) << mHome.allLogs();
    EXPECT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "mode: 0 mShowError:0") > effectsBefore; }))
        << mHome.allLogs();
    const HostResult after = runHost({"--frames", "15"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(agent->running()) << agent->err();
}

// "Bored Cat" from the presets pop-up: the media effect's panel grows the
// window by the media controls (drop well, recent-media pop-up, transport),
// and the preset's movie, which ships in the bundle, joins the recent media.
TEST_F(SettingsWindowOnX11, TheBoredCatPresetShowsTheMediaControlsAndItsMovieJoinsTheRecentMedia) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "50"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "name: Bored Cat") > 0; })) << mHome.allLogs();
    ASSERT_TRUE(std::filesystem::is_regular_file(std::string(LUMIVO_AGENT_BUNDLE) + "/Contents/Resources/Cat.mov"))
        << "the bundle carries the preset's movie";
    // The height to grow from is the window's own once laid out.
    window = settledSettingsWindow(x11, agent->pid());
    ASSERT_TRUE(window.has_value());

    // The presets pop-up (as above); "Bored Cat" is its ninth row.
    x11.click(window->x + 260 - 112 + 51, window->y + 8 + 12);
    std::vector<ScreenRect> menus;
    ASSERT_TRUE(waitFor([&] { return !(menus = x11.popUpMenus(agent->pid())).empty(); })) << "no menu opened";
    const ScreenRect menu = menus.front();
    // Clicked once it is drawn and still, as a user would.
    settledPicture(x11, menu);
    x11.click(menu.x + menu.width / 2, menu.y + int(menu.height * 8.5 / 11.4));
    ASSERT_TRUE(waitFor([&] {
        const std::string logs = mHome.allLogs();
        const std::size_t chosen = logs.rfind("presetChosen: {");
        return chosen != std::string::npos && logs.find("Name = \"Bored Cat\";", chosen) != std::string::npos;
    })) << mHome.allLogs();

    // The media effect's panel, with the media controls' holding view,
    // makes the window taller.
    std::optional<ScreenRect> grown;
    ASSERT_TRUE(waitFor([&] {
        grown = x11.settingsWindow(agent->pid());
        return grown && grown->height > window->height + 20;
    })) << "window " << window->height << " -> " << (grown ? grown->height : -1) << "\n" << mHome.allLogs();
    grown = settledSettingsWindow(x11, agent->pid());
    ASSERT_TRUE(grown && grown->height > window->height + 20) << window->height << " -> " << (grown ? grown->height : -1);
    const ScreenPicture shown = settledPicture(x11, *grown);
    save(shown, "settings-window-media-controls.png");
    const ScreenPicture controls =
        settledPicture(x11, {grown->x, grown->y + window->height, grown->width, grown->height - window->height});
    EXPECT_GT(distinctColours(controls), 10u) << "the controls are drawn below the pane";

    // The movie of the agent's own (copied) bundle.
    std::string recentFirst;
    ASSERT_TRUE(waitFor([&] {
        foundation::UserDefaults stored("com.kestrom.LumivoAgent");
        const std::optional<foundation::Array> recent = stored.arrayForKey("RecentMedia");
        const std::string* first = recent && !recent->empty() ? (*recent)[0].getString() : nullptr;
        recentFirst = first ? *first : "";
        return recentFirst.ends_with("/Lumivo.app/Contents/Resources/Cat.mov");
    })) << "first recent item: " << recentFirst << "\n" << mHome.allLogs();
    EXPECT_TRUE(std::filesystem::is_regular_file(recentFirst)) << recentFirst;
    EXPECT_TRUE(agent->running()) << agent->err();
}

// With a display and no clients the agent waits: its 0.5 s check of the
// frontmost application has nothing to compare, and nothing else runs.
TEST_F(SettingsWindowOnX11, AnAgentWithADisplayAndNoClientsStaysIdle) {
    auto agent = startAgent({}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    // Past the start-up work (the frame server answers by now).
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(mHome.allLogs().find("settings window unavailable"), std::string::npos) << mHome.allLogs();
    const std::chrono::nanoseconds before = cpuTime(agent->pid());
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(10s);
    const std::chrono::nanoseconds used = cpuTime(agent->pid()) - before;
    const double wall = millisecondsSince(start) * 1e6;  // nanoseconds
    const double percent = 100.0 * double(used.count()) / wall;
    std::printf("idle agent with a display: %.3f %% of one core over %.1f s (%.2f ms of processor time)\n", percent,
                wall / 1e9, double(used.count()) / 1e6);
    EXPECT_TRUE(agent->running()) << agent->err();
    // A busy loop between the two event loops would take a whole core; the
    // figure itself is reported above.
    EXPECT_LT(percent, 25.0);
}

// The adjustments pane of a streaming agent: below the software sliders
// the camera's own controls get their rows (the test-pattern camera offers
// only the exposure lock: one row, its slider hidden). The row's switch,
// clicked as a user does, locks the exposure in the capture patch. Pictures
// of the pane before and after are written beside the test.
TEST_F(SettingsWindowOnX11, TheAdjustmentsPaneShowsTheCamerasHardwareRows) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    auto host = startHost({"--seconds", "40"});
    ASSERT_TRUE(host->started());
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); })) << mHome.allLogs();
    // The rows are built once the camera's features are known.
    ASSERT_TRUE(waitFor([&] { return mHome.allLogs().find("Exposure slider inputExposureLock") != std::string::npos; }))
        << mHome.allLogs();

    const std::string switched = "mode: 1 mShowError:0";
    const std::size_t before = countLines(mHome.allLogs(), switched);
    x11.click(window->x + 48 + 82, window->y + 55);
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), switched) > before; })) << mHome.allLogs();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(waitFor([&] { return (window = x11.settingsWindow(agent->pid())).has_value(); }));
    const ScreenPicture automatic = settledPicture(x11, *window);
    save(automatic, "settings-window-hardware-rows.png");

    // The row fills the window's bottom 40 points (30 for the row, 10 below
    // it), 24 in from the left; its switch sits 86 points into the row.
    constexpr int kRowsHeight = 40;
    x11.click(window->x + 24 + 86 + 22, window->y + window->height - kRowsHeight + 16);
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), "inputExposureLock changed to: 1") > 0; }))
        << mHome.allLogs();
    const ScreenPicture locked = settledPicture(x11, *window);
    save(locked, "settings-window-hardware-rows-locked.png");
    auto band = [&](const ScreenPicture& p) {
        return std::vector<std::uint32_t>(p.pixels.end() - std::ptrdiff_t(p.width) * kRowsHeight, p.pixels.end());
    };
    ASSERT_EQ(automatic.width, locked.width);
    EXPECT_NE(band(automatic), band(locked)) << "the switch's picture did not change";
    EXPECT_TRUE(agent->running()) << agent->err();
}

}  // namespace
}  // namespace e2e
