// The tray item: its place on screen and the fallbacks when the tray gives
// none, the icon by picture name, the click and the menu.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <optional>

#include "QtTestApp.h"
#include "foundation/testing/TempDir.h"
#include "uiqt/Artwork.h"
#include "uiqt/TrayStatusItem.h"

namespace {

using ui::Rect;

TEST(StatusItemGeometry, TakesTheTrayThenTheLastPlaceThenTheScreenCorner) {
    const Rect tray{1800, 0, 24, 24};
    const Rect last{1700, 2, 22, 22};
    const Rect screen{1920, 0, 1280, 1024};  // a second screen to the right
    struct Row {
        std::optional<Rect> tray, last, screen;
        Rect expected;
    } rows[] = {
        {tray, last, screen, tray},
        {Rect{1800, 0, 0, 0}, last, screen, last},  // the tray has no size for it yet
        {std::nullopt, last, screen, last},
        {std::nullopt, std::nullopt, screen, Rect{3178, 0, 22, 22}},
        {std::nullopt, Rect{}, screen, Rect{3178, 0, 22, 22}},
        {std::nullopt, std::nullopt, std::nullopt, Rect{0, 0, 22, 22}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(uiqt::statusItemGeometry(row.tray, row.last, row.screen), row.expected);
}

class TrayStatusItemTest : public uiqt::test::QtTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(uiqt::test::writePicture(mPictures / "menubar_lumivo.png", 22, 22, Qt::red));
        ASSERT_TRUE(uiqt::test::writePicture(mPictures / "menubar_lumivo_blink.png", 22, 22, Qt::blue));
        uiqt::setArtworkDirectory(mPictures.path());
    }

    static QColor shownColour(uiqt::TrayStatusItem& item) {
        const QImage image = item.trayIcon().icon().pixmap(22, 22).toImage();
        return image.isNull() ? QColor() : image.pixelColor(11, 11);
    }

    foundation::test::TempDir mPictures;
};

TEST_F(TrayStatusItemTest, WithoutATrayItIsOffScreenInTheScreensTopRightCorner) {
    uiqt::TrayStatusItem item;
    item.addToTray();

    EXPECT_TRUE(item.isInTray());
    EXPECT_FALSE(item.isOnScreen());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(item.geometry(), (Rect{double(screen.x() + screen.width() - 22), double(screen.y()), 22, 22}));
}

TEST_F(TrayStatusItemTest, RemembersWhereTheTrayLastShowedIt) {
    QRect trayPlace(1500, 0, 24, 24);
    uiqt::TrayStatusItem item(nullptr, [&](const QSystemTrayIcon&) { return trayPlace; });
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const Rect corner{double(screen.x() + screen.width() - 22), double(screen.y()), 22, 22};

    // Not in the tray yet: the tray's answer is not about this item.
    EXPECT_EQ(item.geometry(), corner);

    item.addToTray();
    EXPECT_EQ(item.geometry(), (Rect{1500, 0, 24, 24}));
    trayPlace = QRect(1600, 0, 24, 24);  // another item came in before ours
    item.removeFromTray();
    EXPECT_EQ(item.geometry(), (Rect{1600, 0, 24, 24}));

    // Back in a tray that gives no place (yet): the last one stands.
    trayPlace = QRect();
    item.addToTray();
    EXPECT_EQ(item.geometry(), (Rect{1600, 0, 24, 24}));
}

TEST_F(TrayStatusItemTest, ShowsTheIconByNameAndNoneWhileTheButtonIsHidden) {
    uiqt::TrayStatusItem item;
    item.addToTray();
    EXPECT_EQ(shownColour(item), QColor(Qt::red));

    item.setIcon("menubar_lumivo_blink");
    EXPECT_EQ(shownColour(item), QColor(Qt::blue));

    item.setButtonHidden(true);
    EXPECT_EQ(shownColour(item).alpha(), 0);
    // A blink tick while hidden shows nothing, and shows once unhidden.
    item.setIcon("menubar_lumivo");
    EXPECT_EQ(shownColour(item).alpha(), 0);
    item.setButtonHidden(false);
    EXPECT_EQ(shownColour(item), QColor(Qt::red));
    EXPECT_EQ(item.iconName(), "menubar_lumivo");
}

TEST_F(TrayStatusItemTest, ALeftClickIsTheOpenButton) {
    uiqt::TrayStatusItem item;
    int opened = 0;
    item.setOpenButtonCallback([&] { ++opened; });
    item.addToTray();

    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
        emit item.trayIcon().activated(reason);
    EXPECT_EQ(opened, 0);
    emit item.trayIcon().activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(opened, 1);
    // The hidden button (a visibility test under way) is not there to click.
    item.setButtonHidden(true);
    emit item.trayIcon().activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(opened, 1);
}

TEST_F(TrayStatusItemTest, TheMenuIsRebuiltFromItsModelOnEachOpening) {
    uiqt::TrayStatusItem item;
    controller::Menu model;
    model.addItem(controller::MenuItem("Hide Lumivo", 42422));
    int willOpen = 0;
    item.setMenuModel([&] { return &model; }, [&] {
        ++willOpen;
        model.items[0].title = "Show Lumivo";
    });
    ASSERT_NE(item.contextMenu(), nullptr);
    EXPECT_EQ(item.trayIcon().contextMenu(), item.contextMenu());
    ASSERT_EQ(item.contextMenu()->actions().size(), 1);
    EXPECT_EQ(item.contextMenu()->actions()[0]->text(), "Hide Lumivo");

    emit item.contextMenu()->aboutToShow();

    EXPECT_EQ(willOpen, 1);
    ASSERT_EQ(item.contextMenu()->actions().size(), 1);
    EXPECT_EQ(item.contextMenu()->actions()[0]->text(), "Show Lumivo");
}

}  // namespace
