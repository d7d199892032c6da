// Test fixture: the one QApplication of a Qt test process, on the offscreen
// platform unless the run chose another, with the C locale for numbers and
// the pictures read from the sources' resources folder (a test may point
// uiqt::setArtworkDirectory elsewhere).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QString>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/testing/Wait.h"
#include "uiqt/Artwork.h"

namespace uiqt::test {

inline QApplication& qtApplication() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "lumivo-ui-qt-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        // Qt takes the whole locale from the environment; numbers in text
        // stay in the C locale everywhere in this system.
        std::setlocale(LC_NUMERIC, "C");
        setArtworkDirectory(LUMIVO_RESOURCES_DIR);
        return made;
    }();
    return *app;
}

// Runs Qt's events until done() holds (the bound only keeps a broken test
// from hanging); whether it held.
inline bool processEventsUntil(const std::function<bool()>& done) {
    return foundation::test::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    });
}

// Writes a picture for uiqt::artwork: the left part of width `filled` in
// colour, the rest clear (the whole width when filled is negative).
inline bool writePicture(const std::string& path, int width, int height, QColor colour, int filled = -1) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(0, 0, filled < 0 ? width : filled, height, colour);
    painter.end();
    return image.save(QString::fromStdString(path), "PNG");
}

class QtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qtApplication(); }
};

}  // namespace uiqt::test
