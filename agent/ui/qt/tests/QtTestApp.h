// The QApplication the Qt view tests share: made once per test process,
// offscreen unless a platform is already chosen, with numbers back in the C
// locale and the pictures read from the sources' resources folder.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>

#include "foundation/testing/Wait.h"
#include "uiqt/Artwork.h"

namespace uiqt::test {

inline QApplication& application() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "lumivo_ui_qt_test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        // Qt took the user's locale; numbers in text stay in the C locale.
        std::setlocale(LC_NUMERIC, "C");
        setArtworkDirectory(LUMIVO_RESOURCES_DIR);
        return made;
    }();
    return *app;
}

// Runs Qt's events until done() holds (a generous bound; only a failing
// test waits that long).
inline bool processUntil(const std::function<bool()>& done) {
    return foundation::test::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    });
}

}  // namespace uiqt::test
