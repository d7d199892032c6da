// Pictures of the installer on an X server of the test's own (Xvfb): its
// window at the start, its licence, and the sheet of a finished install,
// written into the build folder.
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "InstallerFakes.h"
#include "InstallerQtApp.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "installer/KestromInstaller.h"
#include "installerqt/InstallerWindow.h"
#include "sys/testing/Xvfb.h"

namespace installerqt {
namespace {

using namespace std::chrono_literals;

// The whole screen once it holds still (two pictures alike) and shows what
// the test waits for: a window just shown may not have drawn yet (a slow,
// sanitized build), and an empty screen holds still too.
QImage settledScreen(const std::function<bool(const QImage&)>& shows) {
    QImage last;
    // Each round sleeps 50 ms, so 200 rounds give up after at least 10 seconds. The last picture
    // is then returned although it may not show what was wanted, so callers check it themselves.
    for (int i = 0; i < 200; ++i) {
        test::processEventsUntil([] { return true; });
        std::this_thread::sleep_for(50ms);
        test::processEventsUntil([] { return true; });
        QImage now = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // Needs a picture from an earlier round, so the first round cannot succeed.
        if (!last.isNull() && now == last && shows(now)) return now;
        last = std::move(now);
    }
    return last;
}

int distinctColours(const QImage& image) {
    std::set<QRgb> colours;
    // Takes every second pixel both ways, a quarter of the image: 640 by 400 samples for a screen
    // of 1280 by 800.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    return int(colours.size());
}

void save(const QImage& image, const std::string& name) {
    const std::string path = std::string(TEST_BINARY_DIR) + "/" + name;
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

TEST(InstallerScreenshots, TheWindowTheLicenceAndTheFinishedSheet) {
    sys::testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // Both variables must be set before the QApplication is made, because Qt picks its platform
    // and display at that moment.
    foundation::test::ScopedEnv display("DISPLAY", xvfb.displayName());
    foundation::test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    test::qtApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    foundation::test::TempDir home;
    foundation::test::ScopedEnv config("XDG_CONFIG_HOME", home.path());
    // The flow's timers run on this virtual clock and move only when the test advances it; the
    // window's own timers are Qt's and run in real time.
    foundation::VirtualClock clock;
    foundation::RunLoop loop(clock);
    installer::test::FakeRunner runner;
    installer::test::FakeCommands commands;
    installer::test::FakeProc proc;
    const installer::ProcessTable processes = proc.table();
    installer::InstallerContext context;
    context.bundleName = "Install Lumivo";
    context.bundleVersion = "3.0.0";

    InstallerWindow window(INSTALLER_LICENSE_HTML, "");
    installer::KestromInstaller controller(window, runner, commands, processes, loop, context);
    window.setController(&controller);
    controller.awakeFromNib();
    window.presentAtStart();
    ASSERT_TRUE(test::processEventsUntil([&] { return window.isVisible(); }));

    const QImage start = settledScreen([](const QImage& screen) { return distinctColours(screen) > 20; });
    save(start, "installer-window.png");
    EXPECT_GT(distinctColours(start), 20) << "the window drew nothing";

    window.installButton()->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return window.licensePanel()->isVisible(); }));
    const QImage license = settledScreen([&](const QImage& screen) { return screen != start; });
    save(license, "installer-licence.png");
    EXPECT_NE(license, start);

    // Accept is found by its label, so renaming the button in buildLicensePanel would leave the
    // licence open and fail the next assertion.
    for (QPushButton* button : window.licensePanel()->findChildren<QPushButton*>())
        if (button->text() == "Accept") button->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return !window.licensePanel()->isVisible(); }));
    // Accepting leads to the flow's short timers, one step after another; 200 ms must be enough
    // for them to reach the tool.
    clock.advance(200ms);
    ASSERT_TRUE(runner.running());
    runner.complete(0);
    // Gets past the flow's one-second pause after the tool, so that the result sheet is up.
    clock.advance(1s);
    QMessageBox* sheet = window.currentSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), "Lumivo Installed");
    ASSERT_TRUE(test::processEventsUntil([&] { return sheet->isVisible(); }));
    // Just this area is compared with the start picture, so a change elsewhere, such as in the
    // status line, does not pass for the sheet being drawn.
    const QRect sheetArea = sheet->frameGeometry();
    const QImage finished =
        settledScreen([&](const QImage& screen) { return screen.copy(sheetArea) != start.copy(sheetArea); });
    save(finished, "installer-finished-sheet.png");
    EXPECT_NE(finished, start);
    // The sheet lies over the window: the part of the screen it covers changed.
    const QRect covered = sheet->frameGeometry().intersected(finished.rect());
    // An empty intersection is a null rectangle, for which copy() returns the whole image, and the
    // comparison would no longer be about the sheet.
    ASSERT_FALSE(covered.isEmpty());
    EXPECT_NE(finished.copy(covered), start.copy(covered));

    sheet->defaultButton()->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return controller.state() == installer::KestromInstaller::State::Quitting; }));
    // The controller is declared after the window and is destroyed before it, so the window must
    // let go of it first.
    window.setController(nullptr);
}

}  // namespace
}  // namespace installerqt
