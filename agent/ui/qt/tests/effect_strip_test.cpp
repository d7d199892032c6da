// The effects strip on Qt (offscreen): cells drawn where they belong (the
// thumbnail inside its bounds, the name band darker at the bottom, the name
// in white, the ring around the selected cell, the media cell's picture,
// the drop highlight), and the settings window's strip turning a page on a
// plain wheel and on the arrow keys, selecting the cell clicked and sharing
// the first of two dropped files. One test writes a grab of the strip into
// the build folder for a person to look at.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QWheelEvent>
#include <memory>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "graph/Composition.h"
#include "ui/CellLabel.h"
#include "ui/PreviewQCView.h"
#include "uiqt/EffectStripView.h"
#include "uiqt/LumivoSettingsWindow.h"

namespace uiqt {
namespace {

using namespace std::chrono_literals;

QColor colourAt(const QImage& image, double x, double y) {
    return QColor::fromRgba(image.convertToFormat(QImage::Format_ARGB32).pixel(int(x), int(y)));
}

bool close(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A 128 x 96 thumbnail of one opaque colour (BGRA bytes).
std::shared_ptr<const graph::Bitmap> thumbnail(QColor colour) {
    auto bitmap = std::make_shared<graph::Bitmap>();
    bitmap->width = 128;
    bitmap->height = 96;
    bitmap->bytesPerRow = 128 * 4;
    bitmap->bytes.resize(bitmap->bytesPerRow * 96);
    for (std::size_t i = 0; i < bitmap->bytes.size(); i += 4) {
        bitmap->bytes[i] = std::uint8_t(colour.blue());
        bitmap->bytes[i + 1] = std::uint8_t(colour.green());
        bitmap->bytes[i + 2] = std::uint8_t(colour.red());
        bitmap->bytes[i + 3] = 255;
    }
    return bitmap;
}

// The picker's layout: 86 x 66 cells on an 88 x 68 pitch, nine a page.
ui::Rect cellRect(int i) {
    const int page = i / 9, place = i % 9;
    return {88.0 * (3 * page + place % 3), 2.0 + 68 * (place / 3), 86, 66};
}

const QColor kBackground(70, 80, 95);

class EffectStripDrawingTest : public test::QtTest {
protected:
    QImage draw(const ui::StripDrawing& drawing) {
        QImage image(264, 213, QImage::Format_ARGB32_Premultiplied);
        image.fill(kBackground);
        QPainter painter(&image);
        drawStrip(painter, drawing, StripPictures::load(1.0));
        painter.end();
        return image;
    }
};

TEST_F(EffectStripDrawingTest, ACellIsItsPictureWithADarkeningNameBand) {
    ui::CellDrawState cell{cellRect(4), "Sepia", thumbnail(QColor(200, 40, 30)), true, false, false};
    const QImage image = draw({{cell}, std::nullopt});
    const ui::Rect r = ui::cellPictureRect(cell.bounds);  // 90, 72, 82 x 62

    // The picture fills the bounds inset by 2, and nothing past them.
    EXPECT_TRUE(close(colourAt(image, r.x + 1, r.y + 1), QColor(200, 40, 30)));
    EXPECT_TRUE(close(colourAt(image, r.right() - 1, r.y + 20), QColor(200, 40, 30)));
    EXPECT_TRUE(close(colourAt(image, r.x - 1, r.y + 20), kBackground)) << "the 2-point inset";
    EXPECT_TRUE(close(colourAt(image, r.x + 20, r.bottom() + 1), kBackground));

    // The band: clear at its top, darker row by row to the bottom edge
    // (sampled at the left edge, clear of the name).
    const int left = int(r.x + 1);
    const int topOfBand = int(r.bottom() - ui::kCellNameBandHeight);
    EXPECT_TRUE(close(colourAt(image, left, topOfBand - 1), QColor(200, 40, 30)));
    int previous = 256;
    for (int y = topOfBand + 2; y < r.bottom(); y += 4) {
        const int red = colourAt(image, left, y).red();
        EXPECT_LT(red, previous) << "row " << y;
        previous = red;
    }
    EXPECT_LT(colourAt(image, left, r.bottom() - 1).red(), 120) << "60% black at the bottom";

    // The name: light pixels in the band, centred, none above the band.
    int whiteLeft = 1000, whiteRight = -1;
    for (int y = topOfBand; y < r.bottom(); ++y)
        for (int x = int(r.x); x < r.right(); ++x) {
            const QColor c = colourAt(image, x, y);
            // Light enough that only the text makes it: the picture has
            // hardly any green or blue.
            if (c.green() > 150 && c.blue() > 150) {
                whiteLeft = std::min(whiteLeft, x);
                whiteRight = std::max(whiteRight, x);
            }
        }
    ASSERT_GE(whiteRight, 0) << "no white name drawn";
    EXPECT_GT(whiteRight - whiteLeft, 15) << "a whole word";
    EXPECT_NEAR((whiteLeft + whiteRight) / 2.0, r.x + r.width / 2, 3.0);
    for (int x = int(r.x); x < r.right(); ++x)
        EXPECT_LT(colourAt(image, x, r.y + 10).blue(), 150) << "text above the band at x " << x;
}

TEST_F(EffectStripDrawingTest, TheRingSurroundsOnlyTheSelectedCell) {
    const ui::CellDrawState plain{cellRect(0), "Dent", thumbnail(QColor(30, 160, 40)), true, false, false};
    const ui::CellDrawState chosen{cellRect(4), "Bulge", thumbnail(QColor(30, 160, 40)), true, true, false};
    const QImage image = draw({{plain, chosen}, std::nullopt});
    const ui::Rect a = ui::cellPictureRect(plain.bounds), b = ui::cellPictureRect(chosen.bounds);
    // Three points out from every side of the selected picture: the ring,
    // light and bluish.
    const QPointF around[] = {{b.x - 3, b.y + 31}, {b.right() + 2, b.y + 31}, {b.x + 41, b.y - 3}, {b.x + 41, b.bottom() + 2}};
    for (QPointF p : around) {
        const QColor c = colourAt(image, p.x(), p.y());
        EXPECT_GT(c.blue(), 200) << p.x() << ", " << p.y();
        EXPECT_GT(c.blue(), kBackground.blue() + 60);
    }
    // None around the other one.
    EXPECT_TRUE(close(colourAt(image, a.x + 41, a.bottom() + 2), kBackground));
    EXPECT_TRUE(close(colourAt(image, a.x + 41, a.bottom() + 5), kBackground));
}

TEST_F(EffectStripDrawingTest, CellsThatMayNotDrawAndTheMediaCell) {
    const ui::CellDrawState loading{cellRect(0), "Sepia", thumbnail(Qt::red), false, false, false};
    const ui::CellDrawState noPicture{cellRect(1), "Glow", nullptr, true, false, false};
    const ui::CellDrawState media{cellRect(2), "Share Media", nullptr, true, false, true};
    const QImage image = draw({{loading, noPicture, media}, ui::Rect{1, 1, 262, 201}});
    EXPECT_TRUE(close(colourAt(image, 40, 30), kBackground)) << "drawing is off while loading";
    EXPECT_TRUE(close(colourAt(image, 128, 30), kBackground)) << "no picture yet";
    // The media cell shows its own picture, opaque, wherever it has one.
    const QImage picture = artwork("sharemedia", 1.0).toImage();
    ASSERT_FALSE(picture.isNull());
    const ui::Rect r = ui::cellPictureRect(media.bounds);
    EXPECT_TRUE(close(colourAt(image, r.x + 41, r.y + 20), colourAt(picture, 41, 20), 12));
    EXPECT_FALSE(close(colourAt(image, r.x + 41, r.y + 20), kBackground));
    // The drop highlight: light grey along the visible rectangle's edge,
    // over the cells.
    EXPECT_TRUE(close(colourAt(image, 230, 1), QColor(211, 211, 211)));
    EXPECT_TRUE(close(colourAt(image, 1, 100), QColor(211, 211, 211)));
    EXPECT_TRUE(close(colourAt(image, 100, 202), QColor(211, 211, 211)));
    EXPECT_TRUE(close(colourAt(image, 100, 207), kBackground)) << "clear of the bottom 10 points";
}

// The settings window's strip with 18 real cells (two pages) on a
// virtual-clock main loop.
class EffectStripWindowTest : public test::QtTest {
protected:
    EffectStripWindowTest() : mLoop(mClock) {
        LumivoSettingsWindow::Config config;
        config.mainLoop = &mLoop;
        mWindow = std::make_unique<LumivoSettingsWindow>(config);
        ui::MySnappingView& strip = *mWindow->effectStrip();
        std::vector<ui::PreviewQCView*> cells;
        for (int i = 0; i < 18; ++i) {
            mCells.push_back(std::make_unique<ui::PreviewQCView>(
                cellRect(i), ui::PreviewQCView::Context{nullptr, &strip, &mCenter, {}}));
            cells.push_back(mCells.back().get());
        }
        strip.setQCViews(cells);
        strip.setContentWidth(2 * 264);
        strip.setSnapAmount(264);
        strip.scrollContentTo({0, 0});
    }

    EffectStripView& view() { return *mWindow->effectStripArea(); }
    ui::MySnappingView& strip() { return *mWindow->effectStrip(); }

    void advance(foundation::Duration d) {
        mClock.advance(d);
        while (mLoop.runOnce()) {
        }
    }

    void wheel(QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent event(QPointF(100, 100), view().mapToGlobal(QPointF(100, 100)), QPoint(), angle, Qt::NoButton,
                          Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(&view(), &event);
    }

    void key(int which) {
        QKeyEvent event(QEvent::KeyPress, which, Qt::NoModifier);
        QCoreApplication::sendEvent(&view(), &event);
    }

    void click(QPointF at, QPointF releaseAt) {
        QMouseEvent press(QEvent::MouseButtonPress, at, view().mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&view(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, releaseAt, view().mapToGlobal(releaseAt), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view(), &release);
    }

    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    foundation::NotificationCenter mCenter;
    std::vector<const void*> mClicked;
    foundation::Observation mObservation = mCenter.addObserver(
        ui::kCompositionChangedNotification, [this](const foundation::Notification& n) {
            if (n.userInfo[ui::kUserClickedKey].toBool()) mClicked.push_back(n.object);
        });
    std::unique_ptr<LumivoSettingsWindow> mWindow;
    std::vector<std::unique_ptr<ui::PreviewQCView>> mCells;
};

TEST_F(EffectStripWindowTest, StripShowsOnePageAndTheScrollerSitsBelowIt) {
    EXPECT_EQ(view().geometry(), QRect(-2, 0, 264, 213));
    EXPECT_EQ(strip().visibleRect(), (ui::Rect{0, 0, 264, 213}));
    const QRect scroller = mWindow->effectScroller()->geometry();
    EXPECT_GE(scroller.top(), view().geometry().bottom() - 2);
    EXPECT_LE(scroller.bottom(), mWindow->paneView(0)->height());
    EXPECT_GE(scroller.left(), 0);
    EXPECT_LE(scroller.right(), SettingsWindowMetrics::kWidth);
    // Two pages: the scroller draws its knob.
    const QImage drawn = mWindow->effectScroller()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int x = 0; x < drawn.width(); ++x) opaque += qAlpha(drawn.pixel(x, 6)) > 100;
    EXPECT_GT(opaque, 20);
}

TEST_F(EffectStripWindowTest, PlainWheelTurnsOnePageAndMomentumNone) {
    wheel({0, -120}, Qt::NoScrollPhase);
    EXPECT_EQ(strip().selectionIndex(), 1);
    EXPECT_EQ(view().scrollTarget(), QPointF(264, 0));
    EXPECT_EQ(strip().scroller().integerValue(), 1);
    wheel({0, -120}, Qt::NoScrollPhase);  // within the lock-out
    EXPECT_EQ(strip().selectionIndex(), 1);

    advance(300ms);
    wheel({120, 0}, Qt::ScrollMomentum);
    EXPECT_EQ(strip().selectionIndex(), 1) << "coasting never turns a page";
    wheel({120, 0}, Qt::ScrollUpdate);
    EXPECT_EQ(strip().selectionIndex(), 0);
    EXPECT_EQ(view().scrollTarget(), QPointF(0, 0));
}

TEST_F(EffectStripWindowTest, ArrowKeysTurnPagesAndTheClipGetsThere) {
    key(Qt::Key_Right);
    EXPECT_EQ(strip().selectionIndex(), 1);
    EXPECT_EQ(view().scrollTarget(), QPointF(264, 0));
    // The page slides in; the strip (and the preview thread through it)
    // sees the second page once it is there.
    ASSERT_TRUE(test::processEventsUntil([&] { return !view().isAnimating(); }));
    EXPECT_EQ(view().scrollOrigin(), QPointF(264, 0));
    EXPECT_EQ(strip().visibleRect(), (ui::Rect{264, 0, 264, 213}));
    EXPECT_EQ(mCells[9]->visibleRect(), cellRect(9));
    EXPECT_TRUE(mCells[0]->visibleRect().isEmpty());
    key(Qt::Key_Right);
    EXPECT_EQ(strip().selectionIndex(), 1);
    key(Qt::Key_Left);
    EXPECT_EQ(strip().selectionIndex(), 0);
}

TEST_F(EffectStripWindowTest, AClickSelectsTheCellUnderIt) {
    // The clip starts two points left of the pane: view coordinates are the
    // content's.
    click({88 + 40, 70 + 30}, {88 + 42, 70 + 31});
    EXPECT_EQ(mClicked, (std::vector<const void*>{mCells[4].get()}));
    // Released outside the strip, or between cells: nothing.
    click({40, 30}, {40, 230});
    click({87, 30}, {87, 30});
    EXPECT_EQ(mClicked.size(), 1u);

    // On the second page, once it has been scrolled to.
    key(Qt::Key_Right);
    view().immediateScrollToPoint({264, 0});
    click({10, 140 + 10}, {10, 140 + 10});
    EXPECT_EQ(mClicked.back(), mCells[15].get());
}

TEST_F(EffectStripWindowTest, ADropOfTwoFilesSharesTheFirst) {
    std::vector<std::string> shared;
    strip().setMoviePathCallback([&](const std::string& path) { shared.push_back(path); });
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/first clip.mov"), QUrl::fromLocalFile("/tmp/second.mov"),
                  QUrl(QStringLiteral("https://example.com/remote.mov"))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(strip().highlight());
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(strip().highlight());
    EXPECT_TRUE(shared.empty()) << "shared a little after the drop";
    advance(50ms);
    EXPECT_EQ(shared, (std::vector<std::string>{"/tmp/first clip.mov"}));

    // A move-only drag, or one without files, is refused.
    QDragEnterEvent moveOnly(QPoint(100, 100), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view(), &moveOnly);
    EXPECT_FALSE(moveOnly.isAccepted());
    QMimeData text;
    text.setText(QStringLiteral("/tmp/first clip.mov"));
    QDragEnterEvent noFiles(QPoint(100, 100), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view(), &noFiles);
    EXPECT_FALSE(noFiles.isAccepted());
    EXPECT_FALSE(strip().highlight());
}

TEST_F(EffectStripWindowTest, GrabShowsTheThumbnailsNamesAndRing) {
    const QColor colours[9] = {{200, 60, 40}, {60, 160, 60}, {50, 90, 200}, {210, 180, 60}, {120, 120, 120},
                               {160, 60, 170}, {60, 170, 170}, {230, 120, 40}, {100, 100, 180}};
    const char* names[9] = {"Sepia", "Black & White", "Glow", "Comic Book", "Normal", "Thermal Cam", "X-Ray",
                            "Pop Art", "Bulge"};
    for (int i = 0; i < 9; ++i) {
        foundation::Dictionary attributes{{"name", foundation::Value(std::string(names[i]))}};
        auto entry = graph::Composition::fromValue(
            foundation::Value(foundation::Dictionary{{"attributes", foundation::Value(attributes)}}));
        ASSERT_TRUE(entry.ok()) << entry.error().message;
        mCells[i]->loadComposition(entry.value());
        mCells[i]->setImage(thumbnail(colours[i]));
        mCells[i]->setShouldDraw(true);
    }
    mCells[4]->setSelected(true);
    mWindow->applyPaneLayout([] {
        ui::PaneLayout layout;
        layout.paneView = 0;
        layout.backgroundMode = 0;
        return layout;
    }(), false);
    mWindow->show();
    const QImage window = mWindow->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(window.save(QString::fromStdString(std::string(TEST_BINARY_DIR) + "/effects-strip.png")));
    // Window coordinates: the pane starts at (0, 80), the clip at x = -2.
    const QPoint offset(-2, SettingsWindowMetrics::kPaneAreaTop);
    for (int i = 0; i < 9; ++i) {
        const ui::Rect r = ui::cellPictureRect(cellRect(i));
        EXPECT_TRUE(close(colourAt(window, r.x + 20 + offset.x(), r.y + 10 + offset.y()), colours[i])) << names[i];
    }
    const ui::Rect chosen = ui::cellPictureRect(cellRect(4));
    EXPECT_GT(colourAt(window, chosen.x - 3 + offset.x(), chosen.y + 30 + offset.y()).blue(), 200) << "the ring";
}

}  // namespace
}  // namespace uiqt
