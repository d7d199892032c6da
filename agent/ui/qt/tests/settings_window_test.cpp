// The settings window on Qt (offscreen): its style whatever is asked, the
// background's own pixels per mode, the sliders' reset and labels, the
// controls driving the picture adjustments, the zoom's no-op rules, the
// pane layout, the sheet and the about view. One test writes a grab of each
// pane into the build folder for a person to look at.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <filesystem>
#include <fstream>
#include <map>

#include "QtTestApp.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/TempDir.h"
#include "uiqt/LumivoSettingsWindow.h"

namespace uiqt {
namespace {

using M = SettingsWindowMetrics;

// Common ground for the window tests: the Qt application has to exist before the first widget, so
// the constructor makes sure of it. Links the window would open are recorded instead of opened.
// The recording callback points at the fixture, so a window made here must not outlive it.
class SettingsWindowTest : public testing::Test {
protected:
    SettingsWindowTest() { test::qtApplication(); }

    std::unique_ptr<LumivoSettingsWindow> makeWindow(Qt::WindowFlags asked = {}) {
        LumivoSettingsWindow::Config config;
        config.openUrl = [this](const std::string& url) { opened.push_back(url); };
        return std::make_unique<LumivoSettingsWindow>(config, asked);
    }

    // Counts the zoom pictures on screen, telling a flight that is under way (1) from none or a
    // finished one (0). Hidden ones are left out, since a finished ZoomWindow may still be among
    // the application's top level widgets.
    static int zoomWindows() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<ZoomWindow*>(widget) && widget->isVisible()) ++count;
        return count;
    }

    std::vector<std::string> opened;
};

// A pixel's colour as drawn, straight (not premultiplied) alpha.
QColor colourAt(const QImage& image, int x, int y) {
    // Conversion to ARGB32 divides the alpha back out, and fromRgba keeps it, where a QColor made
    // from a bare QRgb would be opaque. An image already in this format is not converted again,
    // which keeps sampling many points cheap.
    return QColor::fromRgba(image.convertToFormat(QImage::Format_ARGB32).pixel(x, y));
}

bool close(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// How many sample points of region in grabbed match picture (offset by
// pictureOffset) within a small tolerance, out of how many.
std::pair<int, int> matching(const QImage& grabbed, const QImage& picture, QRect region, QPoint pictureOffset = {}) {
    // Steps by 7 both ways, starting at the region's top left. A region at 60, 2 of 60 by 4 is
    // sampled on one row at x = 60, 67 and so on up to 116, nine points. An empty region gives 0
    // of 0, which a caller comparing the two numbers takes for a match.
    int same = 0, total = 0;
    for (int y = region.top(); y <= region.bottom(); y += 7)
        for (int x = region.left(); x <= region.right(); x += 7) {
            ++total;
            if (close(colourAt(grabbed, x, y), colourAt(picture, x + pictureOffset.x(), y + pictureOffset.y()))) ++same;
        }
    return {same, total};
}

QImage pictureImage(const std::string& name) { return artwork(name, 1.0).toImage(); }

QImage grabbed(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

TEST_F(SettingsWindowTest, StyleIsTheWindowsOwnWhateverIsAsked) {
    const Qt::WindowFlags asked = Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    auto window = makeWindow(asked);
    // Run twice, after construction and after a later setWindowFlags() with the same request. The
    // flags asked for name an ordinary titled window with a close button; the window has to put
    // its own in their place both times.
    auto check = [&] {
        const Qt::WindowFlags flags = window->windowFlags();
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
        EXPECT_TRUE(flags & Qt::FramelessWindowHint);
        EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
        EXPECT_FALSE(flags & Qt::WindowTitleHint);
        EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    };
    check();
    window->setWindowFlags(asked);
    check();
}

TEST_F(SettingsWindowTest, BackgroundOfEachModeIsThePanesOwnPicture) {
    auto window = makeWindow();
    WindowBackgroundView& background = *window->backgroundView();
    // Modes 0 to 2 go with the panes of the same number, and -1 is the background without a pane.
    // The accent map keeps one sampled colour per mode for the comparison after the loop.
    const std::pair<int, const char*> modes[] = {{0, "fx"}, {1, "adjust"}, {2, "geometry"}, {-1, "blank"}};
    std::map<int, QColor> accent;
    for (const auto& [mode, name] : modes) {
        SCOPED_TRACE(name);
        background.setMode(mode);
        const QImage image = grabbed(background);
        ASSERT_EQ(image.size(), QSize(M::kWidth, M::kHeight));
        const QImage picture = pictureImage(name);
        ASSERT_FALSE(picture.isNull());
        // Everything above the bottom corners is the picture, pixel for pixel.
        const auto [same, total] = matching(image, picture, QRect(0, 0, M::kWidth, M::kHeight - 12));
        // Equal counts mean that no sampled point was off. The last 12 rows are left out above,
        // since the cut corners make them differ from the picture.
        EXPECT_EQ(same, total);
        // Not a blank or a flat default grey: translucent and shaded.
        const QColor top = colourAt(image, 130, 20), low = colourAt(image, 130, 300);
        EXPECT_GT(top.alpha(), 150);
        EXPECT_LT(top.alpha(), 255);
        EXPECT_NE(top.rgb(), low.rgb());
        accent[mode] = top;
    }
    // Each pane has its own accent; the blank one none of them.
    EXPECT_FALSE(close(accent[0], accent[1], 10));
    EXPECT_FALSE(close(accent[1], accent[2], 10));
    EXPECT_FALSE(close(accent[0], accent[2], 10));
    EXPECT_FALSE(close(accent[-1], accent[0], 10));
}

TEST_F(SettingsWindowTest, DrawerArrowAndBottomCornersInATallWindow) {
    auto window = makeWindow();
    window->resize(M::kWidth, 400);
    WindowBackgroundView& background = *window->backgroundView();
    const QImage drawer = pictureImage("bottom");

    background.setMode(0);
    // The drawer is aligned to the bottom, so window row y is drawer row y + height - 400; row 399
    // falls on its last one. The sample covers columns 0 to 99, clear of the arrow in the middle,
    // and stays within rows 330 to 389, clear of the cut corners.
    QImage image = grabbed(background);
    // Below the picture, the drawer's bottom 80 rows (the arrow's middle left out).
    auto [same, total] = matching(image, drawer, QRect(0, 330, 100, 60), QPoint(0, drawer.height() - 400));
    EXPECT_EQ(same, total);
    // The arrow hangs from the drawer's top edge, centred: dark and opaque.
    const QColor arrow = colourAt(image, 130, 321);
    EXPECT_GT(arrow.alpha(), 220);
    EXPECT_LT(arrow.lightness(), 30);
    // The bottom corners are cut round: the very corner is clear, the edge's middle is not.
    EXPECT_EQ(colourAt(image, 0, 399).alpha(), 0);
    EXPECT_EQ(colourAt(image, 259, 399).alpha(), 0);
    EXPECT_GT(colourAt(image, 130, 399).alpha(), 200);

    // The adjustments pane has the drawer too, without the arrow.
    background.setMode(1);
    image = grabbed(background);
    // Row 321 is 79 rows up from the bottom edge at 400, hence drawer.height() - 79. The same
    // point was the arrow in mode 0 and must now be plain drawer.
    EXPECT_TRUE(close(colourAt(image, 130, 321), colourAt(drawer, 130, drawer.height() - 79)));

    // Geometry never shows it: clear below its picture.
    background.setMode(2);
    image = grabbed(background);
    EXPECT_EQ(colourAt(image, 130, 360).alpha(), 0);
    EXPECT_EQ(colourAt(image, 130, 321).alpha(), 0);
}

// Sends what Qt delivers for a real double click: press, release, then a double click event in
// place of the second press, then the last release. The first press is an ordinary click to the
// widget, so a slider may already have sent an action before it resets.
void doubleClick(QWidget& widget, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, {}, {});
    QMouseEvent twice(QEvent::MouseButtonDblClick, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(&widget, &press);
    QApplication::sendEvent(&widget, &release);
    QApplication::sendEvent(&widget, &twice);
    QMouseEvent release2(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, {}, {});
    QApplication::sendEvent(&widget, &release2);
}

QPoint knobCentre(const OurTransparentSlider& slider) {
    // Reads the knob where it is now, so call it after setting the value; a point taken earlier
    // could hit the bare track and move the slider.
    const ui::Rect knob = slider.knobRect();
    return QPoint(int(knob.x + knob.width / 2), int(knob.y + knob.height / 2));
}

TEST_F(SettingsWindowTest, DoubleClickResetsToTheDefaultAndSendsTheAction) {
    auto window = makeWindow();
    window->show();
    OurTransparentSlider& gamma = *window->adjustmentSlider(AdjustmentSlider::Gamma);
    ASSERT_EQ(gamma.defaultValue(), 0.5);
    std::vector<double> sent;
    QObject::connect(&gamma, &OurTransparentSlider::action, [&](double v) { sent.push_back(v); });
    gamma.setRealValue(0.8);
    EXPECT_TRUE(sent.empty()) << "a value set from code sends nothing";
    doubleClick(gamma, knobCentre(gamma));
    EXPECT_DOUBLE_EQ(gamma.realValue(), 0.5);
    ASSERT_FALSE(sent.empty());
    // The last value sent is the one that counts, since the first click of the two may have sent
    // an action of its own.
    EXPECT_DOUBLE_EQ(sent.back(), 0.5);

    // Without a default value the double click is an ordinary click on the knob.
    sent.clear();
    gamma.setDefaultValue(std::nullopt);
    gamma.setRealValue(0.8);
    doubleClick(gamma, knobCentre(gamma));
    // Pressing the knob at its centre must not nudge it. If such a click sends actions, they have
    // to carry the unchanged value; sending none is also accepted.
    EXPECT_NEAR(gamma.realValue(), 0.8, 1e-9);
    for (double v : sent) EXPECT_NEAR(v, 0.8, 1e-9);
}

TEST_F(SettingsWindowTest, TickedSlidersShowTheirValueLabel) {
    auto window = makeWindow();
    OurTransparentSlider& exposure = *window->adjustmentSlider(AdjustmentSlider::Exposure);
    ASSERT_TRUE(exposure.hasTickMarks());
    // The ends read -99 and 99, not 100. The tiny -0.001 has to come out as plain 0, without a
    // minus sign.
    const std::pair<double, const char*> cases[] = {{-1.0, "-99"}, {0.0, "0"}, {-0.001, "0"}, {1.0, "99"}, {0.5, "50"}};
    for (const auto& [value, text] : cases) {
        exposure.setRealValue(value);
        EXPECT_EQ(exposure.labelText(), text) << value;
    }
    // The knob rides the control's width: at the ends it touches either side.
    exposure.setRealValue(-1.0);
    EXPECT_EQ(exposure.knobRect().x, 0);
    exposure.setRealValue(1.0);
    EXPECT_EQ(exposure.knobRect().right(), exposure.width());
}

// Joins a real window to real picture adjustments. The adjustments get the window as their widgets
// and the window gets the adjustments to drive, so control runs both ways. The renderer callback
// returns null, so the tests look at stored values and widget states, not at a rendered picture.
class ControlsTest : public SettingsWindowTest {
protected:
    ControlsTest() {
        controller::PictureAdjustments::Context c;
        c.mainLoop = &mLoop;
        c.renderer = [] { return nullptr; };
        c.rendererSize = [] { return controller::Size{640, 480}; };
        c.presetModified = [this] { ++modified; };
        c.shouldFlip = [] { return false; };
        c.forZandoro = [] { return false; };
        // The window comes first because the context needs its address, and the adjustments are
        // built from the context; after that the window can be bound to them.
        window = makeWindow();
        c.widgets = window.get();
        adjustments = std::make_unique<controller::PictureAdjustments>(c);
        window->bindAdjustments(adjustments.get());
        window->show();
    }

    foundation::RunLoop mLoop;
    int modified = 0;
    std::unique_ptr<LumivoSettingsWindow> window;
    // Declared after the window and the loop, so it is destroyed before either of the two it was
    // given pointers to.
    std::unique_ptr<controller::PictureAdjustments> adjustments;
};

TEST_F(ControlsTest, SlidersAndButtonsDriveThePicture) {
    // An adjustment slider's action marks the preset; the focus slider sets "focus".
    OurTransparentSlider& saturation = *window->adjustmentSlider(AdjustmentSlider::Saturation);
    // setRealValue() sends no action, so it just moves the knob off its default; the double click
    // that resets it is what reaches the adjustments. For focus the same steps take 0.2 back to
    // 0.5, which the adjustments must then hold.
    saturation.setRealValue(0.6);
    doubleClick(saturation, knobCentre(saturation));
    EXPECT_GE(modified, 1);
    OurTransparentSlider& focus = *window->adjustmentSlider(AdjustmentSlider::Focus);
    focus.setRealValue(0.2);
    doubleClick(focus, knobCentre(focus));
    EXPECT_NEAR(adjustments->valueForKey("focus").toReal(), 0.5, 1e-6);

    // The angle stays within a full turn: 90, back to 0, then 270 rather than -90.
    window->rotateButton(90)->click();
    EXPECT_EQ(adjustments->rotation(), 90);
    window->rotateButton(-90)->click();
    window->rotateButton(-90)->click();
    EXPECT_EQ(adjustments->rotation(), 270);

    window->mirrorButton()->click();
    EXPECT_TRUE(adjustments->mirrorButtonState());
    window->mirrorButton()->click();
    EXPECT_FALSE(adjustments->mirrorButtonState());

    // The zoom slider reads how far in: 0.25 in is a zoom of 0.75.
    window->zoomSlider()->setRealValue(0.25);
    // A single step acts as a user's key press and sends the action that setRealValue() did not.
    // The slider moves a little above 0.25, so the zoom ends just under 0.75; the bound of 0.76
    // leaves some room for the slider's rounding.
    window->zoomSlider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_NEAR(adjustments->valueForKey("zoom").toReal(), 1.0 - window->zoomSlider()->realValue(), 1e-6);
    EXPECT_LT(adjustments->valueForKey("zoom").toReal(), 0.76);
}

TEST_F(ControlsTest, TheAdjustmentsMoveTheWidgetsWithoutSendingActions) {
    const int before = modified;
    window->setSliderValue(controller::PictureSlider::Tint, 0.25f);
    window->setSliderValue(controller::PictureSlider::Focus, 0.75f);
    window->setSliderValue(controller::PictureSlider::HardwareExposure, 0.9f);
    EXPECT_NEAR(window->adjustmentSlider(AdjustmentSlider::Tint)->realValue(), 0.25, 1e-9);
    EXPECT_NEAR(window->adjustmentSlider(AdjustmentSlider::Focus)->realValue(), 0.75, 1e-9);
    // If a widget moved from code sent its action, the adjustments would take it for a user's
    // change and mark the preset as modified.
    EXPECT_EQ(modified, before);
    adjustments->recenter(5);  // the gamma slider shows 0
    EXPECT_NEAR(window->adjustmentSlider(AdjustmentSlider::Gamma)->realValue(), 0.0, 1e-9);
    adjustments->setMirrorButtonState(true);
    EXPECT_TRUE(window->mirrorButton()->isChecked());
}

TEST_F(SettingsWindowTest, ZoomOnAVisibleWindowAndZoomOffAHiddenOneDoNothing) {
    auto window = makeWindow();
    window->setFrame({300, 200, M::kWidth, M::kHeight}, false);
    window->show();
    // The window is already up, so there is nothing to bring in and no picture may fly. The second
    // half is the mirror case: sending off a hidden window must not start a flight either.
    window->zoomOnFromRect({1000, 0, 22, 22});
    EXPECT_EQ(zoomWindows(), 0);
    EXPECT_TRUE(window->isVisible());

    window->hide();
    window->zoomOffToRect({1000, 0, 22, 22});
    EXPECT_EQ(zoomWindows(), 0);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SettingsWindowTest, ZoomCarriesTheWindowOutAndBack) {
    auto window = makeWindow();
    window->setFrame({300, 200, M::kWidth, M::kHeight}, false);
    window->show();
    window->zoomOffToRect({1000, 0, 22, 22});
    EXPECT_FALSE(window->isVisible()) << "the window goes at once, its picture flies";
    EXPECT_EQ(zoomWindows(), 1);
    // Waits for the flight to land before zooming back in; otherwise two pictures could overlap
    // and the counts below would not hold.
    ASSERT_TRUE(test::processEventsUntil([] { return zoomWindows() == 0; }));

    window->zoomOnFromRect({1000, 0, 22, 22});
    EXPECT_FALSE(window->isVisible()) << "the window shows once its picture has arrived";
    EXPECT_EQ(zoomWindows(), 1);
    // Both conditions at once: the window is shown and its picture has gone. The frame afterwards
    // is the one set at the start, so the trip out and back has not moved or resized it.
    ASSERT_TRUE(test::processEventsUntil([&] { return window->isVisible() && zoomWindows() == 0; }));
    EXPECT_EQ(window->frame(), (ui::Rect{300, 200, M::kWidth, M::kHeight}));
}

TEST_F(SettingsWindowTest, ZoomOnAWindowNeverShownBringsItsPictureAndThenIt) {
    auto window = makeWindow();
    window->backgroundView()->setMode(0);
    window->setFrame({300, 200, M::kWidth, M::kHeight}, false);
    // Number 0 means there is no native window yet, the case this test is about: the picture has
    // to be drawn from a window that was never on screen.
    ASSERT_EQ(window->windowNumber(), 0u);
    window->zoomOnFromRect({1000, 0, 22, 22});
    ZoomWindow* zoom = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* candidate = qobject_cast<ZoomWindow*>(widget); candidate && candidate->isVisible()) zoom = candidate;
    ASSERT_NE(zoom, nullptr);
    // It flies the window's own picture, not an empty one.
    const QImage picture = zoom->pixmap().toImage();
    ASSERT_EQ(picture.size(), QSize(M::kWidth, M::kHeight));
    EXPECT_GT(colourAt(picture, 130, 20).alpha(), 150);
    ASSERT_TRUE(test::processEventsUntil([&] { return window->isVisible() && zoomWindows() == 0; }));
}

TEST_F(SettingsWindowTest, PaneGeometryIsTheWindowAsLoaded) {
    auto window = makeWindow();
    const ui::PaneGeometry g = window->paneGeometry();
    EXPECT_EQ(g.originalWindowFrame.width, M::kWidth);
    EXPECT_EQ(g.originalWindowFrame.height, M::kHeight);
    EXPECT_EQ(g.originalTabViewHeight, M::kPaneAreaHeight);
    EXPECT_EQ(g.paneAreaTop, M::kPaneAreaTop);
    EXPECT_EQ(g.contentWidth, M::kWidth);
    EXPECT_EQ(g.paneViewHeights[0], M::kPaneAreaHeight);
    EXPECT_GT(g.paneViewHeights[1], M::kPaneAreaHeight) << "eight slider rows need more room";
    EXPECT_EQ(g.paneViewHeights[2], M::kPaneAreaHeight);
    // These heights are optional values. The about view's is present from the start; the
    // parameters panel and the hardware rows have none until a widget is given.
    ASSERT_TRUE(g.aboutHeight);
    EXPECT_GT(*g.aboutHeight, 0);
    EXPECT_FALSE(g.parametersPanelHeight);
    EXPECT_FALSE(g.hardwareRowsHeight);
    EXPECT_FALSE(g.messageCameraPopupVisible);

    QWidget panel;
    panel.resize(M::kWidth, 60);
    window->setParametersPanel(&panel);
    window->setMessage("No camera", true);
    const ui::PaneGeometry with = window->paneGeometry();
    EXPECT_EQ(with.parametersPanelHeight, 60);
    EXPECT_TRUE(with.messageCameraPopupVisible);
    window->setParametersPanel(nullptr);
    EXPECT_FALSE(window->paneGeometry().parametersPanelHeight);

    // A panel its owner deletes is gone from the window too.
    auto* rows = new QWidget;
    rows->setMinimumHeight(44);
    window->setHardwareRows(rows);
    EXPECT_EQ(window->paneGeometry().hardwareRowsHeight, 44);
    // Deleted without telling the window; the geometry must then be without a height again and not
    // read the dead widget.
    delete rows;
    EXPECT_FALSE(window->paneGeometry().hardwareRowsHeight);
}

TEST_F(SettingsWindowTest, ApplyPaneLayoutShowsThePaneAndSizesTheWindow) {
    auto window = makeWindow();
    window->show();
    QWidget panel;
    panel.resize(M::kWidth, 60);
    window->setParametersPanel(&panel);

    // The layouts in this test are applied one after another to the same window, so each step also
    // checks that the one before leaves nothing behind.
    ui::PaneLayout adjustments;
    adjustments.paneView = 1;
    adjustments.backgroundMode = 1;
    adjustments.windowFrame = {40, 50, M::kWidth, 386};
    // The pane's own height, taller than the pane area as loaded, so the area has to grow with it,
    // as checked below.
    adjustments.settingsViewFrame = ui::Rect{0, 0, M::kWidth, window->paneGeometry().paneViewHeights[1]};
    window->paneView(1)->move(0, 40);  // wherever it was, the layout pins it to the top
    window->applyPaneLayout(adjustments, false);
    EXPECT_EQ(fromQRect(window->paneView(1)->geometry()), *adjustments.settingsViewFrame);
    EXPECT_TRUE(window->paneView(1)->isVisible());
    EXPECT_FALSE(window->paneView(0)->isVisible());
    EXPECT_FALSE(window->paneView(2)->isVisible());
    EXPECT_EQ(window->backgroundView()->mode(), 1);
    EXPECT_EQ(window->frame(), (ui::Rect{40, 50, M::kWidth, 386}));
    EXPECT_EQ(window->backgroundView()->size(), QSize(M::kWidth, 386));
    EXPECT_EQ(window->paneArea()->height(), window->paneView(1)->height());
    EXPECT_FALSE(panel.isVisible());

    ui::PaneLayout effects;
    effects.paneView = 0;
    effects.backgroundMode = 0;
    effects.windowFrame = {40, 50, M::kWidth, 380};
    effects.parametersPanelShown = true;
    // The panel sits at 320 and is 60 high, so it ends exactly at the window's height of 380.
    effects.parametersPanelFrame = {0, 320, M::kWidth, 60};
    window->applyPaneLayout(effects, false);
    EXPECT_TRUE(window->paneView(0)->isVisible());
    EXPECT_FALSE(window->paneView(1)->isVisible());
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.geometry(), QRect(0, 320, M::kWidth, 60));
    EXPECT_EQ(window->frame().height, 380);

    // The message replaces the pane and the tabs; the pane stays chosen below it.
    ui::PaneLayout message;
    message.keepPaneView = true;
    message.backgroundMode = -1;
    message.cornerMenuEnabled = false;
    message.presetsPopupShown = false;
    message.messageShown = true;
    message.messageHeight = 179;
    message.windowFrame = {40, 50, M::kWidth, 179};
    window->applyPaneLayout(message, false);
    EXPECT_TRUE(window->messageView()->isVisible());
    EXPECT_EQ(window->messageView()->height(), 179);
    EXPECT_FALSE(window->aboutView()->isVisible());
    EXPECT_FALSE(window->tabButton(0)->isVisible());
    EXPECT_FALSE(window->paneArea()->isVisible());
    EXPECT_FALSE(window->cornerMenuButton()->isEnabled());
    EXPECT_FALSE(window->presetsPopup()->isVisible());
    EXPECT_FALSE(panel.isVisible());
    // The pane area around it is hidden, so isVisible() would be false here. isHidden() looks at
    // the pane's own state, which must be untouched for it to come back with its parent.
    EXPECT_FALSE(window->paneView(0)->isHidden()) << "kept for when the message goes";

    ui::PaneLayout about = message;
    about.messageShown = false;
    about.aboutShown = true;
    about.windowFrame = {40, 50, M::kWidth, double(window->aboutView()->height())};
    window->applyPaneLayout(about, false);
    EXPECT_TRUE(window->aboutView()->isVisible());
    EXPECT_FALSE(window->messageView()->isVisible());

    // Going straight from the about view to a pane has to bring back the tabs, the corner menu and
    // the presets popup that the two layouts before switched off.
    window->applyPaneLayout(adjustments, false);
    EXPECT_TRUE(window->paneView(1)->isVisible());
    EXPECT_TRUE(window->tabButton(0)->isVisible());
    EXPECT_TRUE(window->cornerMenuButton()->isEnabled());
    EXPECT_TRUE(window->presetsPopup()->isVisible());

    // No pane, not kept: the pane area is empty.
    ui::PaneLayout none = adjustments;
    none.paneView = -1;
    none.settingsViewFrame.reset();
    window->applyPaneLayout(none, false);
    for (int pane = 0; pane < 3; ++pane) EXPECT_FALSE(window->paneView(pane)->isVisible()) << pane;
    // The panel is a local variable; it is detached while both it and the window still exist.
    window->setParametersPanel(nullptr);
}

TEST_F(SettingsWindowTest, AnimatedFrameChangeArrives) {
    auto window = makeWindow();
    window->setFrame({100, 100, M::kWidth, M::kHeight}, false);
    window->show();
    // Code that asks frame() during the animation gets the target; the wait below therefore looks
    // at geometry(), which lags behind.
    window->setFrame({100, 100, M::kWidth, 400}, true);
    // The frame is the one asked for at once, the window gets there.
    EXPECT_EQ(window->frame(), (ui::Rect{100, 100, M::kWidth, 400}));
    ASSERT_TRUE(test::processEventsUntil([&] { return window->geometry() == QRect(100, 100, M::kWidth, 400); }));
    EXPECT_EQ(window->frame(), (ui::Rect{100, 100, M::kWidth, 400}));
}

TEST_F(SettingsWindowTest, IndicatorFollowsTheTabs) {
    auto window = makeWindow();
    const ui::Rect tab = window->tabButtonFrame(2);
    EXPECT_EQ(tab, fromQRect(window->tabButton(2)->geometry()));
    EXPECT_GE(tab.y, M::kTabRowTop);
    EXPECT_LE(tab.bottom(), M::kPaneAreaTop);
    window->setIndicatorFrame(tab);
    EXPECT_EQ(window->indicator()->geometry(), window->tabButton(2)->geometry());
    // An empty frame takes the indicator away. tabButtonFrame() gives such a frame for an index
    // past the last tab, as with 3 here.
    window->setIndicatorFrame({});
    EXPECT_TRUE(window->indicator()->geometry().isEmpty());
    EXPECT_EQ(window->tabButtonFrame(3), ui::Rect{});
}

TEST_F(SettingsWindowTest, TabsAboutAndCloseButtonsReportClicks) {
    auto window = makeWindow();
    std::vector<int> tabs;
    int closed = 0;
    int minimised = 0;
    QObject::connect(window.get(), &LumivoSettingsWindow::tabClicked, [&](int pane) { tabs.push_back(pane); });
    QObject::connect(window.get(), &LumivoSettingsWindow::aboutCloseClicked, [&] { ++closed; });
    QObject::connect(window.get(), &LumivoSettingsWindow::closeClicked, [&] { ++minimised; });
    window->tabButton(2)->click();
    window->tabButton(0)->click();
    // click() works on a button that is not on screen, so neither the window nor the about view
    // has to be shown. The two close buttons have signals of their own, and a count of 1 for each
    // shows that neither sets off the other's.
    window->aboutView()->closeButton()->click();
    window->closeButton()->click();
    EXPECT_EQ(tabs, (std::vector<int>{2, 0}));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(minimised, 1);
}

TEST_F(SettingsWindowTest, AlertSheetAttachesAndEnds) {
    auto window = makeWindow();
    window->show();
    EXPECT_FALSE(window->hasAttachedSheet());
    window->showAlertSheet("Camera in use", "OK", "Another application holds the camera.");
    EXPECT_TRUE(window->hasAttachedSheet());
    EXPECT_EQ(window->sheet()->button()->text(), "OK");
    // The code given here has to be readable from the sheet after it has ended. The second sheet
    // ends through its button instead and gets kFirstButtonReturn, so 7 is not carried over.
    window->endSheet(7);
    EXPECT_FALSE(window->hasAttachedSheet());
    EXPECT_EQ(window->sheet()->lastReturnCode(), 7);
    window->showAlertSheet("t", "Close", "x");
    window->sheet()->button()->click();
    EXPECT_FALSE(window->hasAttachedSheet());
    EXPECT_EQ(window->sheet()->lastReturnCode(), AlertSheet::kFirstButtonReturn);
}

TEST_F(SettingsWindowTest, SpinnerTurnsOnlyWhileShown) {
    auto window = makeWindow();
    window->show();
    window->startZoomSpinner();
    EXPECT_TRUE(window->spinner()->isVisible());
    EXPECT_TRUE(window->spinner()->isSpinning());
    window->stopZoomSpinner();
    EXPECT_FALSE(window->spinner()->isVisible());
    EXPECT_FALSE(window->spinner()->isSpinning());
}

TEST_F(SettingsWindowTest, DraggingTheBackgroundMovesTheWindow) {
    auto window = makeWindow();
    window->setFrame({100, 100, M::kWidth, M::kHeight}, false);
    window->show();
    // A point on the bare background, between the tabs and the panes.
    QWidget* target = window->childAt(130, 76);
    // childAt() gives null where no child covers the point, and the window itself then takes the
    // press. A child that ignores the press has it passed up to its parents by Qt, which is how it
    // can get to the window.
    QWidget& receiver = target ? *target : *window;
    const QPoint local = receiver.mapFrom(window.get(), QPoint(130, 76));
    const QPoint global = window->mapToGlobal(QPoint(130, 76));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(&receiver, &press);
    // A move reports no button of its own but the left one as held. The pointer shifts by 30, 20,
    // so the window has to go from 100, 100 to 130, 120. Move and release are sent to the window
    // directly.
    QMouseEvent move(QEvent::MouseMove, local + QPoint(30, 20), global + QPoint(30, 20), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(window.get(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global + QPoint(30, 20), Qt::LeftButton, {}, {});
    QApplication::sendEvent(window.get(), &release);
    EXPECT_EQ(window->pos(), QPoint(130, 120));
}

TEST_F(SettingsWindowTest, ScreenQueriesFollowTheScreens) {
    auto window = makeWindow();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    window->setFrame({double(area.x() + 10), double(area.y() + 10), M::kWidth, M::kHeight}, false);
    EXPECT_EQ(window->screenVisibleFrame(), fromQRect(area));
    EXPECT_TRUE(window->displayContainsPoint({double(area.x() + 1), double(area.y() + 1)}));
    EXPECT_FALSE(window->displayContainsPoint({-50000, -50000}));
    // No screen is expected this far out, so the result is an absent value rather than an empty
    // rectangle.
    window->setFrame({-50000, -50000, M::kWidth, M::kHeight}, false);
    EXPECT_FALSE(window->screenVisibleFrame());
    EXPECT_EQ(window->windowNumber(), 0u) << "never shown, no window yet";
    window->show();
    EXPECT_NE(window->windowNumber(), 0u);
}

TEST_F(SettingsWindowTest, AboutViewShowsTheVersionAndOpensTheLinkOnARelease) {
    foundation::test::TempDir dir;
    const std::string bundle = dir.path() + "/Lumivo.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>2.4.1</string></dict></plist>\n";
    EXPECT_EQ(PDAboutBoxWindow::versionText(bundle), "v2.4.1");
    // A missing bundle and a bundle without its Info.plist both give a question mark instead of an
    // empty text or an error.
    EXPECT_EQ(PDAboutBoxWindow::versionText(dir.path() + "/nowhere"), "?");
    const std::string bare = dir.path() + "/Bare.app";
    std::filesystem::create_directories(bare + "/Contents");
    EXPECT_EQ(PDAboutBoxWindow::versionText(bare), "?");

    PDAboutBoxWindow about(bundle, [this](const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(about.versionLabel()->text(), "v2.4.1");
    QLabel& link = *about.websiteLabel();
    EXPECT_TRUE(link.font().underline());
    EXPECT_TRUE(link.alignment() & Qt::AlignHCenter);
    // The press is inside the link both times and the place of the release differs, as a user may
    // slide off the link to call the click off.
    auto click = [&](QPoint releaseAt) {
        const QPoint inside(5, 5);
        QMouseEvent press(QEvent::MouseButtonPress, inside, link.mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(&link, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, releaseAt, link.mapToGlobal(releaseAt), Qt::LeftButton, {}, {});
        QApplication::sendEvent(&link, &release);
    };
    click(QPoint(link.width() + 40, 5));
    EXPECT_TRUE(opened.empty()) << "a release outside the link opens nothing";
    click(QPoint(10, 5));
    EXPECT_EQ(opened, (std::vector<std::string>{PDAboutBoxWindow::kMakerWebAddress}));
}

// Grabs of each pane, the about view and the message, for a person to look
// at (build folder), each checked for the pane's own pixels.
TEST_F(SettingsWindowTest, GrabsOfEachPaneAreWrittenToTheBuildFolder) {
    auto window = makeWindow();
    window->setFrame({100, 100, M::kWidth, M::kHeight}, false);
    window->show();
    const char* names[3] = {"effects", "adjustments", "geometry"};
    const char* pictures[3] = {"fx", "adjust", "geometry"};
    for (int pane = 0; pane < 3; ++pane) {
        SCOPED_TRACE(names[pane]);
        const ui::PaneGeometry g = window->paneGeometry();
        ui::PaneLayout layout;
        layout.paneView = pane;
        layout.backgroundMode = pane;
        // The window grows by as much as the pane exceeds the area it was loaded with. For panes 0
        // and 2 that is zero; for pane 1 it is the extra height of its slider rows.
        layout.windowFrame = {100, 100, M::kWidth, M::kHeight + g.paneViewHeights[pane] - M::kPaneAreaHeight};
        if (pane == 1) layout.settingsViewFrame = ui::Rect{0, 0, M::kWidth, g.paneViewHeights[1]};
        window->setIndicatorFrame(window->tabButtonFrame(pane));
        window->applyPaneLayout(layout, false);
        const QImage image = grabbed(*window);
        const std::string file = std::string(TEST_BINARY_DIR) + "/settings-window-" + names[pane] + ".png";
        ASSERT_TRUE(image.save(QString::fromStdString(file)));
        // The pane's own picture shows through its bare corner at the top.
        const QImage picture = pictureImage(pictures[pane]);
        // Nine points on row 2, from x 60 to 116. They must match the picture of this very pane,
        // so a grab with the wrong background fails.
        const auto [same, total] = matching(image, picture, QRect(60, 2, 60, 4));
        EXPECT_EQ(same, total);
        if (pane == 1) {
            // A slider being dragged: the big knob with its value under it.
            OurTransparentSlider& exposure = *window->adjustmentSlider(AdjustmentSlider::Exposure);
            exposure.setRealValue(0.3);
            // The pressed state makes the slider draw its large knob and the label. The label's
            // place is worked out below from the knob while it is still down.
            exposure.setSliderDown(true);
            // Over the window's own background (a slider alone has none).
            const QRect place(exposure.mapTo(window.get(), QPoint(0, 0)), exposure.size());
            const ui::Rect label = sliderLabelRect(exposure.knobRect(), 0);
            const QImage pressed = grabbed(*window).copy(place);
            exposure.setSliderDown(false);
            ASSERT_TRUE(pressed.save(QString::fromStdString(std::string(TEST_BINARY_DIR) + "/settings-window-slider.png")));
            // Below the big knob's tip only the label's digits are light (the
            // ticks there are faint).
            auto whitePixels = [&](const QImage& image) {
                // Looks at seven rows and 24 columns around the label, cut off at the image's
                // edges, and counts the light pixels. Four are enough to show that digits were
                // drawn, without fixing their exact shape.
                int white = 0;
                for (int y = int(label.y) + 6; y < std::min(image.height(), int(label.y) + 13); ++y)
                    for (int x = int(label.x) - 8; x < int(label.x) + 16; ++x)
                        if (x >= 0 && x < image.width() && colourAt(image, x, y).lightness() > 160) ++white;
                return white;
            };
            EXPECT_GE(whitePixels(pressed), 4) << "the value label shows while dragged";
        }
    }
    window->setMessage("The camera is used by another application.", true);
    // The text comes from setMessage() and the showing from this layout, so both calls are needed
    // for the grab.
    ui::PaneLayout message;
    message.keepPaneView = true;
    message.messageShown = true;
    message.messageHeight = 179;
    message.cornerMenuEnabled = false;
    message.presetsPopupShown = false;
    message.windowFrame = {100, 100, M::kWidth, 179};
    window->applyPaneLayout(message, false);
    EXPECT_TRUE(grabbed(*window).save(QString::fromStdString(std::string(TEST_BINARY_DIR) + "/settings-window-message.png")));
    ui::PaneLayout about = message;
    about.messageShown = false;
    about.aboutShown = true;
    about.windowFrame = {100, 100, M::kWidth, double(window->aboutView()->height())};
    window->applyPaneLayout(about, false);
    EXPECT_TRUE(grabbed(*window).save(QString::fromStdString(std::string(TEST_BINARY_DIR) + "/settings-window-about.png")));
}

}  // namespace
}  // namespace uiqt

namespace uiqt {
namespace {

// The partner edition has no effects tab: one centred adjustments tab stands
// in place of the first two (the other editions never show it), and its about
// view names the partner's product.
TEST(SettingsWindowEditions, ThePartnerEditionHasOneCentredAdjustmentsTabAndItsOwnName) {
    test::qtApplication();
    // ownEditionPictures is the one setting that differs between the two rounds, so the
    // differences checked below come from it.
    for (bool partner : {false, true}) {
        SCOPED_TRACE(partner ? "partner edition" : "standard edition");
        LumivoSettingsWindow::Config config;
        config.ownEditionPictures = partner;
        LumivoSettingsWindow window(config);
        window.show();
        EXPECT_EQ(window.tabButton(0)->isVisible(), !partner);
        EXPECT_EQ(window.tabButton(1)->isVisible(), !partner);
        EXPECT_TRUE(window.tabButton(2)->isVisible());
        EXPECT_EQ(window.centeredAdjustmentsButton()->isVisible(), partner);
        EXPECT_EQ(window.aboutView()->productNameLabel()->text(),
                  partner ? QString::fromUtf8("Fennora\u00ae Settings") : QStringLiteral("Lumivo"));
        std::vector<int> tabs;
        QObject::connect(&window, &LumivoSettingsWindow::tabClicked, [&](int pane) { tabs.push_back(pane); });
        // In the standard edition the button exists but is hidden, and click() still works on it.
        // In both rounds it has to report pane 1, the adjustments pane, and not a number of its
        // own.
        window.centeredAdjustmentsButton()->click();
        EXPECT_EQ(tabs, std::vector<int>{1});
        const QRect centred = window.centeredAdjustmentsButton()->geometry();
        EXPECT_EQ(centred.x() + centred.width() / 2, window.width() / 2);
    }
}

}  // namespace
}  // namespace uiqt
