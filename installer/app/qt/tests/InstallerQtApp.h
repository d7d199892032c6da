// Test fixture: the one QApplication of an installer window test process,
// on the platform the test chose before (offscreen unless set).
#pragma once

#include <QApplication>
#include <functional>

#include "sys/testing/QtTestApplication.h"

namespace installerqt::test {

inline QApplication& qtApplication() { return sys::testing::qtTestApplication("lumivo-installer-test"); }

// Runs Qt's events until done() holds; whether it held.
inline bool processEventsUntil(const std::function<bool()>& done) { return sys::testing::processQtEventsUntil(done); }

}  // namespace installerqt::test
