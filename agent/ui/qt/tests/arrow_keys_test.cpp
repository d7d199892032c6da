// The settings window's arrow keys on Qt (offscreen): a held key is one
// hold of the global remote, whatever the toolkit's auto-repeat sends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include "QtTestApp.h"
#include "StepFixture.h"
#include "foundation/Clock.h"
#include "ui/LvInterfaceAppleRemote.h"
#include "uiqt/LumivoSettingsWindow.h"

namespace uiqt {
namespace {

// sendEvent delivers at once, so the effect can be checked on the next line without running an
// event loop.
void send(QWidget& window, QEvent::Type type, Qt::Key key, bool autoRepeat) {
    QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(&window, &event);
}

TEST(SettingsWindowArrowKeys, AHeldKeyIsOneHoldUntilItsRealRelease) {
    test::qtApplication();
    foundation::VirtualClock clock;
    steptest::FakeProperties properties;
    properties.set("pan", 0.5);
    properties.set("tilt", 0.5);
    ui::LvInterfaceAppleRemote::RemoteOptions options;
    // The test leaves this clock where it starts, so a hold gets no time to step again and the
    // write counts below stay exact.
    options.stepping.clock = &clock;  // no remote hardware: the keys still step
    ui::LvInterfaceAppleRemote remote(properties, std::move(options));
    remote.startRemoteControl();
    LumivoSettingsWindow window(LumivoSettingsWindow::Config{});

    send(window, QEvent::KeyPress, Qt::Key_Right, false);
    EXPECT_TRUE(remote.isAnimating("pan"));
    // Qt reports a held key as pairs of release and press, both flagged as auto-repeat; four such
    // pairs are imitated here.
    for (int i = 0; i < 4; ++i) {
        send(window, QEvent::KeyRelease, Qt::Key_Right, true);
        send(window, QEvent::KeyPress, Qt::Key_Right, true);
    }
    EXPECT_TRUE(remote.isAnimating("pan")) << "auto-repeat releases do not end the hold";
    // One step of 0.01 from 0.5, written by the first press alone.
    EXPECT_EQ(properties.writtenValues("pan"), (std::vector<float>{0.5f + 0.01f})) << "nor start new ones";
    send(window, QEvent::KeyRelease, Qt::Key_Right, false);
    EXPECT_FALSE(remote.isAnimating("pan"));

    send(window, QEvent::KeyPress, Qt::Key_Up, false);
    send(window, QEvent::KeyRelease, Qt::Key_Up, false);
    // A key that is not an arrow must write nothing.
    send(window, QEvent::KeyPress, Qt::Key_A, false);
    send(window, QEvent::KeyRelease, Qt::Key_A, false);
    EXPECT_EQ(properties.writtenValues("tilt"), (std::vector<float>{0.5f + 0.01f}));
    // One write for pan and one for tilt, so no other property was touched either.
    EXPECT_EQ(properties.writes().size(), 2u);
}

}  // namespace
}  // namespace uiqt
