// The engine's menu models drawn as Qt menus: what each item shows, that a
// pick reaches the live model item, and the rebuild on each opening.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPoint>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "uiqt/MenuRenderer.h"

namespace {

using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;

MenuItem item(std::string title, int tag, MenuItemState state = MenuItemState::Off, bool enabled = true) {
    MenuItem made(std::move(title), tag);
    made.state = state;
    made.enabled = enabled;
    return made;
}

// A camera menu with an aspect submenu, as the engine builds them.
Menu cameraMenu() {
    Menu menu;
    menu.addItem(item("Built-in Camera", 10, MenuItemState::On));
    menu.addItem(item("Tom & Jerry's Camera", 11));
    menu.addItem(MenuItem::separatorItem());
    menu.addItem(item("No Camera Found", 12, MenuItemState::Off, false));
    menu.addItem(item("Some Presets", 13, MenuItemState::Mixed));
    MenuItem aspect("Forced Aspect", 20);
    aspect.submenu = std::make_unique<Menu>();
    aspect.submenu->addItem(item("Off", 21));
    aspect.submenu->addItem(item("16:9", 22, MenuItemState::On));
    menu.addItem(std::move(aspect));
    return menu;
}

class MenuRendererTest : public uiqt::test::QtTest {};

TEST_F(MenuRendererTest, EachItemShowsItsTitleStateAndSubmenu) {
    Menu model = cameraMenu();
    QMenu menu;
    uiqt::MenuBinding binding(menu, [&] { return &model; });

    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), 6);
    struct Row {
        const char* shown;  // the title as it reads on screen
        bool separator, checkable, checked, enabled, mixedMark, submenu;
    };
    const Row rows[] = {
        {"Built-in Camera", false, true, true, true, false, false},
        {"Tom & Jerry's Camera", false, false, false, true, false, false},
        {"", true, false, false, true, false, false},
        {"No Camera Found", false, false, false, false, false, false},
        {"Some Presets", false, false, false, true, true, false},
        {"Forced Aspect", false, false, false, true, false, true},
    };
    for (int i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        const QAction* action = actions[i];
        const Row& row = rows[i];
        EXPECT_EQ(action->isSeparator(), row.separator);
        if (row.separator) continue;
        // iconText() is the title with its shortcut marks taken out: what the
        // user reads.
        EXPECT_EQ(action->iconText().toStdString(), row.shown);
        EXPECT_EQ(action->isCheckable(), row.checkable);
        EXPECT_EQ(action->isChecked(), row.checked);
        EXPECT_EQ(action->isEnabled(), row.enabled);
        EXPECT_EQ(!action->icon().isNull(), row.mixedMark);
        EXPECT_EQ(action->menu() != nullptr, row.submenu);
    }
    const QMenu* aspect = actions[5]->menu();
    ASSERT_NE(aspect, nullptr);
    ASSERT_EQ(aspect->actions().size(), 2);
    EXPECT_EQ(aspect->actions()[0]->text(), "Off");
    EXPECT_FALSE(aspect->actions()[0]->isChecked());
    EXPECT_EQ(aspect->actions()[1]->text(), "16:9");
    EXPECT_TRUE(aspect->actions()[1]->isChecked());
}

TEST_F(MenuRendererTest, APickCallsTheLiveModelItem) {
    Menu model = cameraMenu();
    std::vector<const MenuItem*> picked;
    model.items[1].action = [&](const MenuItem& it) { picked.push_back(&it); };
    model.items[5].submenu->items[0].action = [&](const MenuItem& it) { picked.push_back(&it); };
    QMenu menu;
    uiqt::MenuBinding binding(menu, [&] { return &model; });

    // The engine changes the item after the menu was drawn: the action sees
    // the item as it is now, not a copy taken when drawing.
    model.items[1].representedObject = foundation::Value("camera-uid-2");
    menu.actions()[1]->trigger();
    menu.actions()[5]->menu()->actions()[0]->trigger();

    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0], &model.items[1]);
    EXPECT_EQ(picked[0]->representedObject, foundation::Value("camera-uid-2"));
    EXPECT_EQ(picked[1], &model.items[5].submenu->items[0]);
}

TEST_F(MenuRendererTest, APickAfterTheModelChangedUnderneathReachesNoOtherItem) {
    Menu model = cameraMenu();
    int picks = 0;
    QMenu menu;
    uiqt::MenuBinding binding(menu, [&] { return &model; });
    QAction* tomAndJerry = menu.actions()[1];

    // A camera came in while the menu was open: index 1 now holds another
    // camera, with an action of its own.
    // Camera items may share a tag; the title tells them apart.
    MenuItem plugged = item("Plugged-in Camera", 11);
    plugged.action = [&](const MenuItem&) { ++picks; };
    model.insertItem(std::move(plugged), 1);
    tomAndJerry->trigger();

    EXPECT_EQ(picks, 0);
}

TEST_F(MenuRendererTest, OpeningRunsWillOpenThenRebuildsFromTheModel) {
    Menu model = cameraMenu();
    std::vector<std::string> events;
    QMenu menu;
    uiqt::MenuBinding binding(menu, [&] { return &model; }, [&] {
        // What the engine's menu update does: it changes the model just
        // before the menu shows.
        events.push_back("will open");
        model.items[0].state = MenuItemState::Off;
        model.addItem(item("Plugged-in Camera", 14, MenuItemState::On));
    });
    ASSERT_EQ(menu.actions().size(), 6);

    menu.popup(QPoint(10, 10));
    ASSERT_TRUE(uiqt::test::processEventsUntil([&] { return menu.isVisible(); }));
    menu.hide();

    EXPECT_EQ(events, std::vector<std::string>{"will open"});
    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), 7);
    EXPECT_FALSE(actions[0]->isChecked());
    EXPECT_EQ(actions[6]->text(), "Plugged-in Camera");
    EXPECT_TRUE(actions[6]->isChecked());
}

TEST_F(MenuRendererTest, RebuildsLeaveNoOldSubmenusBehind) {
    Menu model = cameraMenu();
    QMenu menu;
    uiqt::MenuBinding binding(menu, [&] { return &model; });
    for (int i = 0; i < 5; ++i)
        emit menu.aboutToShow();

    EXPECT_EQ(menu.findChildren<QMenu*>().size(), 1);
    EXPECT_EQ(menu.actions()[5]->menu()->actions().size(), 2);
}

TEST_F(MenuRendererTest, NoModelLeavesTheMenuEmpty) {
    Menu model = cameraMenu();
    Menu* current = &model;
    QMenu menu;
    uiqt::MenuBinding binding(menu, [&] { return current; });
    current = nullptr;
    emit menu.aboutToShow();
    EXPECT_TRUE(menu.actions().isEmpty());
}

}  // namespace
