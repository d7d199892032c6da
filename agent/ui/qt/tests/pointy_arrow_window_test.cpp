// The hint window: a floating, focus-less, translucent picture that fades
// in and out and reports a click.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include "QtTestApp.h"
#include "foundation/testing/TempDir.h"
#include "uiqt/Artwork.h"
#include "uiqt/PointyArrowWindow.h"

namespace {

class PointyArrowWindowTest : public uiqt::test::QtTest {
protected:
    void SetUp() override {
        // Green on the left, clear on the right, as the real picture is an
        // arrow and a bubble on a clear ground.
        ASSERT_TRUE(uiqt::test::writePicture(mPictures / "message.png", 60, 30, Qt::green, 40));
        uiqt::setArtworkDirectory(mPictures.path());
    }

    foundation::test::TempDir mPictures;
};

TEST_F(PointyArrowWindowTest, IsAFramelessTranslucentToolWindowOnTopThatTakesNoFocus) {
    uiqt::PointyArrowWindow hint;
    const QWidget& widget = hint.widget();

    EXPECT_TRUE(widget.isWindow());
    const Qt::WindowFlags flags = widget.windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    EXPECT_TRUE(widget.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(widget.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(widget.focusPolicy(), Qt::NoFocus);
    // It starts unseen and the size of its picture.
    EXPECT_EQ(widget.windowOpacity(), 0.0);
    EXPECT_EQ(hint.width(), 60);
    EXPECT_EQ(hint.height(), 30);
}

TEST_F(PointyArrowWindowTest, WithoutItsPictureItKeepsItsDesignedSize) {
    foundation::test::TempDir empty;
    uiqt::setArtworkDirectory(empty.path());
    uiqt::PointyArrowWindow hint;
    EXPECT_EQ(hint.width(), uiqt::PointyArrowWindow::kDefaultWidth);
    EXPECT_EQ(hint.height(), uiqt::PointyArrowWindow::kDefaultHeight);
}

// (That it takes no focus rests on the flags above: the offscreen platform
// gives the focus to every window it shows, whatever the flags say.)
TEST_F(PointyArrowWindowTest, ComesToTheFrontWhereItIsPlaced) {
    uiqt::PointyArrowWindow hint;
    hint.setOrigin({120.6, 40.2});
    hint.orderFront();
    ASSERT_TRUE(uiqt::test::processEventsUntil(
        [&] { return hint.widget().windowHandle() && hint.widget().windowHandle()->isExposed(); }));

    EXPECT_TRUE(hint.widget().isVisible());
    EXPECT_EQ(hint.widget().pos(), QPoint(121, 40));
    hint.setOrigin({120, 60});
    EXPECT_EQ(hint.widget().pos(), QPoint(120, 60));
}

TEST_F(PointyArrowWindowTest, FadesInAndANewFadeTakesOverFromTheRunningOne) {
    uiqt::PointyArrowWindow hint;
    hint.orderFront();

    hint.fadeTo(1.0);
    EXPECT_TRUE(hint.isFading());
    ASSERT_TRUE(uiqt::test::processEventsUntil([&] { return !hint.isFading(); }));
    EXPECT_EQ(hint.widget().windowOpacity(), 1.0);

    hint.fadeTo(0.0);
    ASSERT_TRUE(uiqt::test::processEventsUntil([&] { return hint.widget().windowOpacity() < 0.9; }));
    // Halfway out, it is asked back in (a new activation): no jump, and it
    // ends shown.
    const double halfway = hint.widget().windowOpacity();
    hint.fadeTo(1.0);
    EXPECT_NEAR(hint.widget().windowOpacity(), halfway, 0.01);
    ASSERT_TRUE(uiqt::test::processEventsUntil([&] { return !hint.isFading(); }));
    EXPECT_EQ(hint.widget().windowOpacity(), 1.0);
    // A faded-out hint stays up until it is closed.
    hint.fadeTo(0.0);
    ASSERT_TRUE(uiqt::test::processEventsUntil([&] { return !hint.isFading(); }));
    EXPECT_EQ(hint.widget().windowOpacity(), 0.0);
    EXPECT_TRUE(hint.widget().isVisible());
}

TEST_F(PointyArrowWindowTest, HidingEndsAFade) {
    uiqt::PointyArrowWindow hint;
    hint.orderFront();
    hint.fadeTo(1.0);
    hint.hide();
    EXPECT_FALSE(hint.isFading());
    EXPECT_FALSE(hint.widget().isVisible());
}

TEST_F(PointyArrowWindowTest, AClickIsReported) {
    uiqt::PointyArrowWindow hint;
    int clicks = 0;
    hint.setClickCallback([&] { ++clicks; });
    hint.orderFront();

    const QPointF inside(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, inside, hint.widget().mapToGlobal(inside), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&hint.widget(), &press);
    EXPECT_EQ(clicks, 0);
    QMouseEvent release(QEvent::MouseButtonRelease, inside, hint.widget().mapToGlobal(inside), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&hint.widget(), &release);
    EXPECT_EQ(clicks, 1);
}

TEST_F(PointyArrowWindowTest, PaintsItsPictureOnAClearGround) {
    uiqt::PointyArrowWindow hint;
    const QImage shown = hint.widget().grab().toImage();
    ASSERT_EQ(shown.size(), QSize(60, 30));
    EXPECT_EQ(shown.pixelColor(20, 15), QColor(Qt::green));
    EXPECT_EQ(shown.pixelColor(50, 15).alpha(), 0);
}

}  // namespace
