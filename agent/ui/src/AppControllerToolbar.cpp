// The tab buttons' actions of the settings window.
#include "ui/PaneController.h"

namespace ui {

void PaneController::effectsTab(TabSender sender) {
    animateGradientThing(sender);
    setMode(0);
}

void PaneController::settingsTab(TabSender sender) {
    animateGradientThing(sender);
    setMode(1);
}

void PaneController::geometryTab(TabSender sender) {
    animateGradientThing(sender);
    setMode(2);
}

void PaneController::showPreview(TabSender sender) { animateGradientThing(sender); }

// Panes 0 to 2 go through the tab actions with the pane number as sender, so the indicator takes
// that button's frame; another number, 7 say, goes straight to setMode without an indicator update
// here.
void PaneController::chooseTab(int pane) {
    switch (pane) {
        case 0: effectsTab(pane); break;
        case 1: settingsTab(pane); break;
        case 2: geometryTab(pane); break;
        default: setMode(pane);
    }
}

// Without a sender the indicator gets a default Rect instead of a button's frame.
void PaneController::animateGradientThing(TabSender sender) {
    mContext.panesView->setIndicatorFrame(sender ? mContext.panesView->tabButtonFrame(*sender) : Rect{});
}

}  // namespace ui
