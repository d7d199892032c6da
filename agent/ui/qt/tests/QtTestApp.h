// Test fixture: the one QApplication of a Qt test process, on the offscreen
// platform unless the run chose another, with the C locale for numbers and
// the pictures read from the sources' resources folder (a test may point
// uiqt::setArtworkDirectory elsewhere).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <functional>
#include <string>

#include "sys/testing/QtTestApplication.h"
#include "uiqt/Artwork.h"

namespace uiqt::test {

inline QApplication& qtApplication() {
    return sys::testing::qtTestApplication("lumivo-ui-qt-test", [] { setArtworkDirectory(LUMIVO_RESOURCES_DIR); });
}

inline bool processEventsUntil(const std::function<bool()>& done) { return sys::testing::processQtEventsUntil(done); }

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
