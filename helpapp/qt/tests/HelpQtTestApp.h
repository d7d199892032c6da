// Test fixture: the one QApplication of a help-app Qt test process, on the
// offscreen platform unless the run chose another, with the C locale for
// numbers and the main run loop driven from Qt's events as in the program; and mouse events handed to a window as the window system hands
// them (so that they reach whichever widget takes clicks at that place).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <clocale>
#include <cstdlib>
#include <functional>

#include "foundation/RunLoop.h"
#include "foundation/testing/Wait.h"
#include "sys/QtRunLoopDriver.h"

namespace helpqt::test {

inline QApplication& qtApplication() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "lumivo-help-qt-test";
        static char* argv[] = {name, nullptr};
        foundation::RunLoop& loop = foundation::RunLoop::main();
        auto* made = new QApplication(argc, argv);
        std::setlocale(LC_NUMERIC, "C");
        static sys::QtRunLoopDriver driver(loop);
        return made;
    }();
    return *app;
}

inline bool processEventsUntil(const std::function<bool()>& done) {
    return foundation::test::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    });
}

// One mouse event at a place on the screen, delivered to the top-level
// widget's window.
inline void sendMouse(QWidget& topLevel, QEvent::Type type, QPoint global, Qt::MouseButtons held) {
    QWindow* window = topLevel.windowHandle();
    ASSERT_NE(window, nullptr);
    const QPointF local = QPointF(global - topLevel.geometry().topLeft());
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, local, QPointF(global), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
}

inline void drag(QWidget& topLevel, QPoint from, QPoint to) {
    sendMouse(topLevel, QEvent::MouseButtonPress, from, Qt::LeftButton);
    sendMouse(topLevel, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    sendMouse(topLevel, QEvent::MouseMove, to, Qt::LeftButton);
    sendMouse(topLevel, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

class QtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qtApplication(); }
};

}  // namespace helpqt::test
