// Test fixture: the one QApplication of a help-app Qt test process (see
// sys/testing/QtTestApplication.h), with the main run loop driven from Qt's
// events as in the program; and mouse events handed to a window as the
// window system hands them (so that they reach whichever widget takes clicks
// at that place).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <functional>

#include "foundation/RunLoop.h"
#include "sys/QtRunLoopDriver.h"
#include "sys/testing/QtTestApplication.h"

namespace helpqt::test {

inline QApplication& qtApplication() {
    static QApplication& app = [] {
        foundation::RunLoop& loop = foundation::RunLoop::main();
        QApplication& made = sys::testing::qtTestApplication("lumivo-help-qt-test");
        static sys::QtRunLoopDriver driver(loop);
        return std::ref(made);
    }();
    return app;
}

inline bool processEventsUntil(const std::function<bool()>& done) { return sys::testing::processQtEventsUntil(done); }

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
