// Test support: the one QApplication of a Qt test process, on the offscreen
// platform unless the run chose another, with numbers in text kept in the C
// locale as everywhere in this system; and a wait that runs Qt's events.
// Header-only: a test that includes it links Qt's widgets itself.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/testing/Wait.h"

namespace sys::testing {

// Made on the first call, named `name`; afterMade runs once, right after.
inline QApplication& qtTestApplication(const char* name, const std::function<void()>& afterMade = {}) {
    static QApplication* app = [&] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static std::string programName = name;
        static char* argv[] = {programName.data(), nullptr};
        auto* made = new QApplication(argc, argv);
        // Qt takes the whole locale from the environment.
        std::setlocale(LC_NUMERIC, "C");
        if (afterMade) afterMade();
        return made;
    }();
    return *app;
}

// Runs Qt's events until done() holds (the bound only keeps a broken test
// from hanging); whether it held.
inline bool processQtEventsUntil(const std::function<bool()>& done) {
    return foundation::test::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    });
}

}  // namespace sys::testing
