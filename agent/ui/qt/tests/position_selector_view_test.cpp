/*
 * Drives the position selector's view with synthetic mouse clicks and checks the pan, tilt and box
 * the model ends up with, then the pixels that are painted. A click goes from the view to the
 * selector, which sets values on Geometry; the single-value setters report back to the selector,
 * and a redraw is asked for through its context. Qt counts y downwards and the model upwards, so
 * the tests compare both sides of that flip.
 */
#include "uiqt/PositionSelectorView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QWidget>
#include <memory>

#include "QtTestApp.h"
#include "foundation/RunLoop.h"
#include "ui/PositionSelector.h"

namespace {

// Plain geometry values; a notifying setter comes straight back into the
// navigator, as the controller's do.
class Geometry final : public ui::PositionSelector::Controller {
public:
    ui::PositionSelector* selector = nullptr;
    float panValue = 0.5f, tiltValue = 0.5f, zoomValue = 1.0f;
    float pan() const override { return panValue; }
    float tilt() const override { return tiltValue; }
    float zoom() const override { return zoomValue; }
    // The assignment sits in the argument, so the new value is stored before notify() runs and the
    // selector finds it when called back.
    void setPan(float v) override { notify("pan", panValue = v); }
    void setTilt(float v) override { notify("tilt", tiltValue = v); }
    void setZoom(float v) override { notify("zoom", zoomValue = v); }
    void setPanTilt(float p, float t) override {
        panValue = p;
        tiltValue = t;
    }
    void panTiltZoomChanged() override {}
    void setZoomSliderValue(float) override {}

private:
    void notify(const char* key, float) {
        if (selector) selector->geometryChanged(key);
    }
};

class PositionSelectorViewTest : public uiqt::test::QtTest {
protected:
    PositionSelectorViewTest() {
        ui::PositionSelector::Context c;
        c.mainLoop = &mLoop;
        c.controller = &mGeometry;
        // The selector exists before the view does, so a redraw asked for during setup finds mView
        // null and is dropped.
        c.redraw = [this] {
            if (mView) mView->update();
        };
        // The box as the thumbnail drawing paints it without a picture.
        c.drawThumbnail = [](graph::Bitmap& picture, ThumbRect image, bool mirrored, ThumbRect box) {
            drawZoomThumbnail(picture, nullptr, image, mirrored, box, ThumbColor{1, 1, 1, 1});
        };
        mSelector = std::make_unique<ui::PositionSelector>(std::move(c));
        mSelector->awakeFromNib();
        mGeometry.selector = mSelector.get();
        mArea.setGeometry(0, 0, 240, 140);
        // The area owns the view as its Qt parent. It is declared after the selector, so the view
        // goes before the model it refers to.
        mView = new uiqt::PositionSelectorView(*mSelector, &mArea);
        // Goes through the notifying setter so that the selector hears of it; the box is then half
        // the area each way, 120 by 70.
        mGeometry.setZoom(0.5f);
    }

    void press(QPointF at) {
        QMouseEvent down(QEvent::MouseButtonPress, at, mView->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(mView, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, at, mView->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        QCoreApplication::sendEvent(mView, &up);
    }

    foundation::RunLoop mLoop;
    Geometry mGeometry;
    std::unique_ptr<ui::PositionSelector> mSelector;
    QWidget mArea;
    uiqt::PositionSelectorView* mView = nullptr;
};

TEST_F(PositionSelectorViewTest, FillsItsAreaAndGivesTheModelItsSize) {
    EXPECT_EQ(mView->geometry(), mArea.rect());
    EXPECT_EQ(mSelector->bounds(), (controller::Size{240, 140}));
    // Qt holds a hidden widget's resize events back until it shows.
    mArea.show();
    mArea.resize(200, 100);
    EXPECT_EQ(mSelector->bounds(), (controller::Size{200, 100}));
}

TEST_F(PositionSelectorViewTest, AClickNearTheTopLeftMovesTheBoxThereInTheModelsUpwardSense) {
    press({5, 5});
    // The box stops at the corner instead of centring on the click: its centre is at 60 of 240, a
    // pan of 0.25, and at 105 of 140 counted from below, a tilt of 0.75.
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.25f);
    EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.75f) << "Qt's top is the model's high tilt";
    EXPECT_EQ(mSelector->zoomRect(), (ui::Rect{0, 70, 120, 70}));
}

TEST_F(PositionSelectorViewTest, PaintsTheBoxWhereItIsOnScreen) {
    press({5, 5});
    mArea.show();
    const QImage shown = mView->grab().toImage();
    ASSERT_EQ(shown.size(), QSize(240, 140));
    // The two points are the centres of the top left quarter, which the box fills, and of the
    // bottom right one.
    EXPECT_EQ(QColor(shown.pixel(60, 35)), QColor(Qt::white)) << "the box, top left";
    EXPECT_EQ(QColor(shown.pixel(180, 105)), QColor(85, 85, 85)) << "dark grey outside it";

    mSelector->setIs169(true);
    const QImage letterboxed = mView->grab().toImage();
    // 240 wide: a picture 135 high, centred, so black bands of 2.5 above and below.
    EXPECT_EQ(QColor(letterboxed.pixel(180, 0)), QColor(Qt::black));
    EXPECT_EQ(QColor(letterboxed.pixel(180, 139)), QColor(Qt::black));
    EXPECT_EQ(QColor(letterboxed.pixel(180, 105)), QColor(85, 85, 85));
}

}  // namespace
