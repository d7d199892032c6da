// The pane switch and the window height.
#include "ui/PaneController.h"

#include <cassert>
#include <utility>

#include "shared/KestromLogger.h"

namespace ui {

namespace {
constexpr const char* kLastModeChoiceKey = "LastModeChoice";
}

PaneController::PaneController(Context context) : mContext(std::move(context)) {
    // These four are used without a further test; the other members of the context may be empty
    // and are tested where they are used.
    assert(mContext.defaults && mContext.mainLoop && mContext.panesView && mContext.windowView);
}

controller::Renderer* PaneController::renderer() const { return mContext.renderer ? mContext.renderer() : nullptr; }

bool PaneController::showError() const { return mContext.showError && mContext.showError(); }

void PaneController::awakeFromNib() {
    if (mContext.forFenno && mContext.forFenno()) settingsTab(std::nullopt);
}

void PaneController::setMode(int pane) {
    if (!mContext.mainLoop->isCurrent()) {
        KestromLog("setMode called from other thread than main thread");
        return;
    }
    const bool error = showError();
    KestromLog("mode: %d mShowError:%d", pane, int(error));
    // Only a different pane number gets past this. A change of the about state alone does not, so
    // showAbout and hideAbout go through rerunPaneSwitch.
    if (pane == mCurrentMode) return;

    if (controller::Renderer* r = renderer()) {
        // Both are told, whichever pane was open, before a branch below makes one of them key
        // again.
        r->pickerWindowDidResignKey();
        r->zoomWindowDidResignKey();
    }
    mCurrentMode = pane;

    controller::EffectPicker* picker = mContext.effectPicker;
    // The about view or an error replaces the pane, but mCurrentMode already holds the one asked
    // for, so hideAbout can switch back to it.
    if (mShowAbout || error) {
        setView(-1);
        if (picker) picker->stop(false);
    } else if (pane == 2) {
        if (controller::Renderer* r = renderer()) {
            r->zoomWindowDidBecomeKey();
            r->doUpdate();
        }
        setView(2);
        if (picker) picker->stop(false);
    } else if (pane == 1) {
        setView(1);
        if (picker) picker->stop(false);
    } else if (pane == 0) {
        setView(0);
        if (controller::Renderer* r = renderer()) r->pickerWindowDidBecomeKey();
        const bool clients = mContext.haveClients && mContext.haveClients();
        const bool minimised = mContext.minimised && mContext.minimised();
        if (picker && clients && !minimised) picker->startPicker();
    }
    // Any other pane leaves the pane view and the picker as they are.

    updateWindowSize(false);
    saveMode();
    if (mShowAbout && mContext.hideShowErrorMessage) mContext.hideShowErrorMessage();
}

void PaneController::rerunPaneSwitch() {
    // Forget the pane so that the switch runs in full for it again.
    const int pane = mCurrentMode;
    mCurrentMode = -1;
    setMode(pane);
}

void PaneController::showAbout() {
    // Set before the switch, because setMode reads it to pick the view.
    mShowAbout = true;
    rerunPaneSwitch();
    if (mContext.minimised && mContext.minimised() && mContext.openButton) mContext.openButton();
}

void PaneController::hideAbout() {
    mShowAbout = false;
    rerunPaneSwitch();
}

void PaneController::setView(int paneView) { mCurrentView = paneView; }

void PaneController::saveMode() {
    // A negative pane is not a choice, so the stored one stays as it was.
    if (mCurrentMode >= 0) mContext.defaults->setInteger(kLastModeChoiceKey, mCurrentMode);
}

void PaneController::updateWindowSize(bool animate) {
    // Built from the members, so setMode has to set the pane and the view first. The planner keeps
    // the window frame's origin and works out the height change from its present height.
    const PaneState state{mCurrentMode, mShowAbout, showError(), mCurrentView};
    const PaneLayout layout =
        planPaneLayout(state, mContext.panesView->paneGeometry(), mContext.windowView->frame());
    mContext.panesView->applyPaneLayout(layout, animate);
}

}  // namespace ui
