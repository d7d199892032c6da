// The engine's headless menus (controller::Menu) drawn as Qt menus: the
// tray item's menu, the settings window's corner menu, its presets pop-up
// and the message view's camera pop-up.
//
// Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/MenuModel.h"

namespace uiqt {

// A QMenu kept in step with a menu model. Each time the menu is about to
// show, the will-open callback runs first (where the agent lets the engine
// bring the model up to date) and the QMenu is then rebuilt from the model,
// submenus and all, so whatever the engine changed shows.
//
// The model stays the one source of truth: every Qt action only remembers
// the path of indices from the root model to its item. When the user picks
// it, the path is followed in the model as it is then and the item's action
// is called with that live item; when the model changed underneath so that
// the path no longer leads to the item the action was drawn from (same tag
// and title), the pick is dropped rather than sent to another item.
//
// Owner: whoever shows the menu (the tray item, the settings window). The
// model is reached through a function so that a model the engine replaces
// is still found; it may answer null (the menu is then empty).
class MenuBinding : public QObject {
    Q_OBJECT

public:
    using ModelSource = std::function<controller::Menu*()>;

    // menu is borrowed and must outlive the binding, or be dropped before
    // it (the binding then does nothing). The menu is built once at once.
    MenuBinding(QMenu& menu, ModelSource model, std::function<void()> willOpen = {}, QObject* parent = nullptr);
    ~MenuBinding() override;

    // Runs the will-open callback and rebuilds; what the menu does before it
    // shows.
    void prepareToShow();
    // Rebuilds the QMenu from the model as it is now.
    void rebuild();

    QMenu* menu() const { return mMenu.data(); }

private:
    void fill(QMenu& menu, const controller::Menu& model, const std::vector<std::size_t>& prefix);
    void pick(const std::vector<std::size_t>& path, int tag, const std::string& title);
    void dropSubmenus();

    QPointer<QMenu> mMenu;
    ModelSource mModel;
    std::function<void()> mWillOpen;
    // The submenus made by the last rebuild (children of mMenu), dropped by
    // the next one.
    std::vector<QPointer<QMenu>> mSubmenus;
};

// The text a menu title shows as in Qt: '&' would otherwise mark a shortcut
// letter and vanish ("Tom & Jerry" would read "Tom  Jerry").
QString menuTitleText(const std::string& title);

// The model item at the path of indices from the root (through submenus),
// or null when the path leads nowhere.
controller::MenuItem* menuItemAtPath(controller::Menu& root, const std::vector<std::size_t>& path);

}  // namespace uiqt
