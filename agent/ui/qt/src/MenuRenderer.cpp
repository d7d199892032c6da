/*
 * Fills a QMenu from a controller::Menu model and sends the user's picks back to the model's
 * items. The model is fetched through a callback at each rebuild and each pick, so no pointer to
 * it is kept in between. Each rebuild empties the menu and creates its actions anew, and each
 * selectable action remembers the index path, tag and title it was made from. A pick follows that
 * path in the current model and runs the item's action only if tag and title still match.
 */
#include "uiqt/MenuRenderer.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include "shared/KestromLogger.h"

namespace uiqt {

namespace {

// Qt's actions have no third check state: a mixed item shows a dash where
// the check mark would be.
QIcon mixedStateIcon() {
    // Built on first use, not at load time, because a QPixmap needs the running application
    // object.
    static const QIcon icon = [] {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(60, 60, 60), 2.0, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(4, 8), QPointF(12, 8));
        return QIcon(pixmap);
    }();
    return icon;
}

}  // namespace

// Qt takes a single ampersand as a shortcut mark, so it is doubled: "Cut & Paste" becomes "Cut &&
// Paste" and shows as written.
QString menuTitleText(const std::string& title) {
    return QString::fromStdString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Each index selects an item and the next one looks in its submenu: {2, 0} is the first entry in
// the submenu of the third item. An empty path, an index out of range or a step below an item
// without submenu gives null. The result points into the model, so it must not be kept across
// changes.
controller::MenuItem* menuItemAtPath(controller::Menu& root, const std::vector<std::size_t>& path) {
    controller::Menu* menu = &root;
    controller::MenuItem* item = nullptr;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!menu || path[i] >= menu->items.size()) return nullptr;
        item = &menu->items[path[i]];
        menu = item->submenu.get();
    }
    return item;
}

MenuBinding::MenuBinding(QMenu& menu, ModelSource model, std::function<void()> willOpen, QObject* parent)
    : QObject(parent), mMenu(&menu), mModel(std::move(model)), mWillOpen(std::move(willOpen)) {
    connect(&menu, &QMenu::aboutToShow, this, &MenuBinding::prepareToShow);
    rebuild();
}

MenuBinding::~MenuBinding() {
    // The submenus belong to the outside menu as children, so they are removed here while it
    // lives; if it went first, it took them with it.
    if (mMenu) {
        disconnect(mMenu, nullptr, this, nullptr);
        dropSubmenus();
    }
}

void MenuBinding::prepareToShow() {
    // The callback runs first so that the rebuild shows the changes it makes to the model.
    if (mWillOpen) mWillOpen();
    rebuild();
}

void MenuBinding::rebuild() {
    if (!mMenu) return;
    mMenu->clear();
    // clear() leaves the submenus' QMenus (children of the menu) alive.
    dropSubmenus();
    const controller::Menu* model = mModel ? mModel() : nullptr;
    if (model) fill(*mMenu, *model, {});
}

void MenuBinding::dropSubmenus() {
    // Nested submenus are also children of the top menu, so deleting one leaves the others alive
    // and each needs its own delete. A submenu already gone reads as null, which delete ignores.
    for (const QPointer<QMenu>& submenu : mSubmenus)
        delete submenu.data();
    mSubmenus.clear();
}

void MenuBinding::fill(QMenu& menu, const controller::Menu& model, const std::vector<std::size_t>& prefix) {
    for (std::size_t i = 0; i < model.items.size(); ++i) {
        const controller::MenuItem& item = model.items[i];
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        // Separators count in the index, since the path refers to the model: after an item and a
        // separator, the next item has path {2}.
        std::vector<std::size_t> path = prefix;
        path.push_back(i);
        QAction* action = nullptr;
        if (item.submenu) {
            auto* submenu = new QMenu(menuTitleText(item.title), mMenu.data());
            mSubmenus.emplace_back(submenu);
            fill(*submenu, *item.submenu, path);
            action = menu.addMenu(submenu);
        } else {
            action = menu.addAction(menuTitleText(item.title));
            connect(action, &QAction::triggered, this,
                    [this, path, tag = item.tag, title = item.title] { pick(path, tag, title); });
        }
        action->setEnabled(item.enabled);
        switch (item.state) {
            case controller::MenuItemState::Off:
                break;
            case controller::MenuItemState::On:
                // Only checked items are made checkable, so unchecked ones do not toggle when
                // picked.
                action->setCheckable(true);
                action->setChecked(true);
                break;
            case controller::MenuItemState::Mixed:
                action->setIcon(mixedStateIcon());
                // Overrides platform or application settings that hide icons in menus, which would
                // lose the dash.
                action->setIconVisibleInMenu(true);
                break;
        }
    }
}

void MenuBinding::pick(const std::vector<std::size_t>& path, int tag, const std::string& title) {
    controller::Menu* model = mModel ? mModel() : nullptr;
    controller::MenuItem* item = model ? menuItemAtPath(*model, path) : nullptr;
    // The model may have changed since the action was made, and the same path may now lead to
    // another item.
    if (!item || item->tag != tag || item->title != title) {
        KestromLog("menu item \"%@\" (tag %d) picked after its menu changed; ignored", title, tag);
        return;
    }
    if (!item->action) return;
    // The callable is copied first: the action may change its own menu, and
    // with it the item's function object, while it runs.
    const auto action = item->action;
    action(*item);
}

}  // namespace uiqt
