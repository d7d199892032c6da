// The settings window's pane layout as a pure function: which views, which
// background and which frames go with a state of the pane switch (a pane,
// the about view or the message view). No toolkit and no side effects, so
// every rule is tested without a display.
//
// Thread rules: any thread (a pure function).
#pragma once

#include "ui/WindowParts.h"

namespace ui {

// The state the layout is planned for.
struct PaneState {
    int mode = -1;            // -1 none, 0 effects, 1 adjustments, 2 geometry
    bool showAbout = false;   // the about view replaces the pane
    bool showError = false;   // the message view replaces the pane
    // The pane view shown now (-1 none); only a pane of -1 keeps it.
    int shownPaneView = -1;
};

// The message view's heights, without and with its camera pop-up.
inline constexpr double kMessageHeight = 140.0;
inline constexpr double kMessageHeightWithCameraPopup = 179.0;

// The layout for the state. The window keeps its top edge (y) and goes back
// to its loaded width; its height follows the state. The parameters panel
// (pane 0) or the hardware rows (pane 1) fill the bottom of the content
// below the pane area and make the window that much taller.
PaneLayout planPaneLayout(const PaneState& state, const PaneGeometry& geometry, Rect currentWindowFrame);

}  // namespace ui
