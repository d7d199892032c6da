// What the window tests do with pictures of the screen: save one as a PNG
// into the build folder, and take one once the screen has settled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <QImage>
#include <QString>

#include "E2EHarness.h"
#include "X11Probe.h"

namespace e2e {

// Saves the picture under the build folder's end-to-end directory and says
// where.
inline void save(const ScreenPicture& picture, const std::string& name) {
    QImage image(picture.width, picture.height, QImage::Format_RGB32);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) image.setPixel(x, y, picture.at(x, y) | 0xFF000000u);
    const std::string path = std::string(E2E_BINARY_DIR) + "/" + name;
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

// Waits until the screen in r holds still (two pictures alike), so a picture
// is taken after the window has drawn itself.
inline ScreenPicture settledPicture(X11Probe& x11, ScreenRect r) {
    using namespace std::chrono_literals;
    ScreenPicture last = x11.picture(r);
    waitFor([&] {
        std::this_thread::sleep_for(50ms);
        ScreenPicture now = x11.picture(r);
        const bool same = now.pixels == last.pixels;
        last = std::move(now);
        return same;
    });
    return last;
}

// The agent's settings window once its frame has held still for half a
// second: a size taken while the window still lays itself out (at start, or
// growing for a new panel) is not the one to compare against.
inline std::optional<ScreenRect> settledSettingsWindow(X11Probe& x11, pid_t agent) {
    using namespace std::chrono_literals;
    std::optional<ScreenRect> last = x11.settingsWindow(agent);
    int stillFor = 0;
    waitFor([&] {
        std::this_thread::sleep_for(50ms);
        const std::optional<ScreenRect> now = x11.settingsWindow(agent);
        const bool same = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                          now->height == last->height;
        stillFor = same ? stillFor + 1 : 0;
        last = now;
        return stillFor >= 10;
    });
    return last;
}

}  // namespace e2e
