// The pane layout planner: the state table and the window height rules.
#include "ui/PaneLayout.h"

namespace ui {

PaneLayout planPaneLayout(const PaneState& state, const PaneGeometry& geometry, Rect currentWindowFrame) {
    PaneLayout layout;
    const bool replaced = state.showAbout || state.showError;

    // The pane view: none while the about or message view replaces the
    // pane; a pane of -1 leaves the one shown as it is.
    layout.keepPaneView = !replaced && state.mode < 0;
    if (replaced)
        layout.paneView = -1;
    else if (state.mode >= 0 && state.mode <= 2)
        layout.paneView = state.mode;
    else
        layout.paneView = state.shownPaneView;

    layout.backgroundMode = replaced ? -1 : state.mode;
    layout.cornerMenuEnabled = !replaced;
    layout.presetsPopupShown = !replaced;
    layout.aboutShown = state.showAbout;
    layout.messageShown = !state.showAbout && state.showError;
    layout.messageHeight = state.showError && geometry.messageCameraPopupVisible ? kMessageHeightWithCameraPopup
                                                                                 : kMessageHeight;

    const bool inPane0 = !replaced && state.mode == 0;
    const bool inPane1 = !replaced && state.mode == 1;
    double extra = 0;
    if (inPane0 && geometry.parametersPanelHeight) extra = *geometry.parametersPanelHeight;
    if (inPane1 && geometry.hardwareRowsHeight) extra = *geometry.hardwareRowsHeight;

    double height;
    if (state.showAbout) {
        height = geometry.aboutHeight.value_or(0.0);
    } else if (state.showError) {
        height = layout.messageHeight;
    } else {
        const int view = layout.paneView;
        const double viewHeight = view >= 0 && view <= 2 ? geometry.paneViewHeights[view] : 0.0;
        height = geometry.originalWindowFrame.height + (viewHeight - geometry.originalTabViewHeight) + extra;
    }
    // The change is taken in single precision, as the window system's
    // geometry is; the top edge stays, so only the height moves.
    const float dH = static_cast<float>(height - currentWindowFrame.height);
    layout.windowFrame = {currentWindowFrame.x, currentWindowFrame.y, geometry.originalWindowFrame.width,
                          currentWindowFrame.height + dH};

    // The panel or the rows fill the bottom E points of the content.
    const Rect bottomStrip{0, layout.windowFrame.height - extra, geometry.contentWidth, extra};
    if (inPane0 && geometry.parametersPanelHeight) {
        layout.parametersPanelShown = true;
        layout.parametersPanelFrame = bottomStrip;
    }
    if (inPane1 && geometry.hardwareRowsHeight) {
        layout.hardwareRowsShown = true;
        layout.hardwareRowsFrame = bottomStrip;
    }
    // Pane 1 keeps the adjustments view at the top of the pane area, also
    // while the about or message view covers it.
    if (state.mode == 1) layout.settingsViewFrame = Rect{0, 0, geometry.settingsViewWidth, geometry.paneViewHeights[1]};
    return layout;
}

}  // namespace ui
