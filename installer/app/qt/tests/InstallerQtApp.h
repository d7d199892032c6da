// Test fixture: the one QApplication of an installer window test process,
// on the platform the test chose before (offscreen unless set).
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <clocale>
#include <cstdlib>
#include <functional>

#include "foundation/testing/Wait.h"

namespace installerqt::test {

inline QApplication& qtApplication() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "lumivo-installer-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        std::setlocale(LC_NUMERIC, "C");
        return made;
    }();
    return *app;
}

// Runs Qt's events until done() holds; whether it held.
inline bool processEventsUntil(const std::function<bool()>& done) {
    return foundation::test::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    });
}

}  // namespace installerqt::test
