/*
 * Checks ui::planPaneLayout, which turns a pane state, the loaded geometry and the current window
 * frame into a complete PaneLayout. A table runs each kind of state through the same comparisons,
 * and a second test covers content narrower than the window. No controller or view takes part, so
 * a failure here points to the planning and not to how a layout is applied.
 */
#include "ui/PaneLayout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "UiFixture.h"

namespace {

using ui::PaneState;
using ui::Rect;

// One state with its inputs and the layout expected from it. An empty panel or rows means that the
// extra view is absent; an empty expected frame means that it must not be shown.
struct Row {
    std::string name;
    PaneState state;
    std::optional<double> panel;
    std::optional<double> rows;
    bool aboutView = true;
    bool cameraPopup = false;
    // Expected.
    double height;
    int paneView;
    // True only in the rows with no pane, where the view already on screen stays and still decides
    // the height.
    bool keepPaneView;
    int background;
    bool replaced;  // corner menu off, presets pop-up hidden
    bool about;
    bool message;
    double messageHeight;
    std::optional<Rect> panelFrame;
    std::optional<Rect> rowsFrame;
    std::optional<Rect> settingsFrame;
};

// The loaded window is 300 x 400 with a 250-point pane area; the pane views
// are 250, 200 and 280 tall, the about view 330.
TEST(PaneLayoutPlan, EveryStateGetsItsViewsBackgroundAndHeight) {
    const Rect settingsTop{0, 0, 290, 200};
    // A pane's height is 400 - 250 plus its view, plus any extra: adjustments with rows make 150 +
    // 200 + 120 = 470. A panel counts only in pane 0 and rows only in pane 1, so several states
    // carry both to show that they are ignored. The about view wins over a message, and either one
    // replaces the pane height with its own.
    const Row rowsTable[] = {
        {"effects", {0}, {}, {}, true, false, 400, 0, false, 0, false, false, false, 140, {}, {}, {}},
        {"effects with a panel", {0}, 90, 120, true, false, 490, 0, false, 0, false, false, false, 140,
         Rect{0, 400, 300, 90}, {}, {}},
        {"adjustments", {1}, 90, {}, true, false, 350, 1, false, 1, false, false, false, 140, {}, {}, settingsTop},
        {"adjustments with rows", {1}, 90, 120, true, false, 470, 1, false, 1, false, false, false, 140, {},
         Rect{0, 350, 300, 120}, settingsTop},
        {"geometry", {2}, 90, 120, true, false, 430, 2, false, 2, false, false, false, 140, {}, {}, {}},
        {"about", {2, true}, 90, 120, true, false, 330, -1, false, -1, true, true, false, 140, {}, {}, {}},
        {"about without its view", {0, true}, 90, {}, false, false, 0, -1, false, -1, true, true, false, 140, {}, {}, {}},
        {"about over a message", {1, true, true}, {}, 120, true, true, 330, -1, false, -1, true, true, false, 179, {},
         {}, settingsTop},
        {"message in adjustments", {1, false, true}, {}, 120, true, false, 140, -1, false, -1, true, false, true, 140,
         {}, {}, settingsTop},
        {"message with the camera pop-up", {0, false, true}, 90, {}, true, true, 179, -1, false, -1, true, false, true,
         179, {}, {}, {}},
        {"no pane, geometry view shown", {-1, false, false, 2}, 90, 120, true, false, 430, 2, true, -1, false, false,
         false, 140, {}, {}, {}},
        {"no pane, nothing shown", {-1}, {}, {}, true, false, 150, -1, true, -1, false, false, false, 140, {}, {}, {}},
    };
    for (const Row& row : rowsTable) {
        SCOPED_TRACE(row.name);
        ui::PaneGeometry g = uitest::loadedGeometry();
        g.parametersPanelHeight = row.panel;
        g.hardwareRowsHeight = row.rows;
        // Without an about height the planned window height falls to 0.
        if (!row.aboutView) g.aboutHeight.reset();
        g.messageCameraPopupVisible = row.cameraPopup;
        // The window was moved and widened since it was loaded.
        const ui::PaneLayout l = ui::planPaneLayout(row.state, g, Rect{200, 100, 320, 380});

        EXPECT_EQ(l.windowFrame, (Rect{200, 100, 300, row.height})) << "top edge kept, loaded width";
        EXPECT_EQ(l.paneView, row.paneView);
        EXPECT_EQ(l.keepPaneView, row.keepPaneView);
        EXPECT_EQ(l.backgroundMode, row.background);
        EXPECT_EQ(l.cornerMenuEnabled, !row.replaced);
        EXPECT_EQ(l.presetsPopupShown, !row.replaced);
        EXPECT_EQ(l.aboutShown, row.about);
        EXPECT_EQ(l.messageShown, row.message);
        EXPECT_EQ(l.messageHeight, row.messageHeight);
        // The flag is compared on its own, and the frame only where one is expected.
        EXPECT_EQ(l.parametersPanelShown, row.panelFrame.has_value());
        if (row.panelFrame) {
            EXPECT_EQ(l.parametersPanelFrame, *row.panelFrame);
        }
        EXPECT_EQ(l.hardwareRowsShown, row.rowsFrame.has_value());
        if (row.rowsFrame) {
            EXPECT_EQ(l.hardwareRowsFrame, *row.rowsFrame);
        }
        EXPECT_EQ(l.settingsViewFrame, row.settingsFrame);
    }
}

// The window keeps its 300-point width while the panel takes the content's 280. The height is 400
// + 64.5 = 464.5, so fractions are not rounded, and a negative origin is kept as it is.
TEST(PaneLayoutPlan, ExtraViewFillsTheBottomOfTheNarrowerContent) {
    ui::PaneGeometry g = uitest::loadedGeometry();
    g.contentWidth = 280;
    g.parametersPanelHeight = 64.5;
    const ui::PaneLayout l = ui::planPaneLayout({0}, g, Rect{-50, -20, 300, 400});
    EXPECT_EQ(l.windowFrame, (Rect{-50, -20, 300, 464.5}));
    EXPECT_EQ(l.parametersPanelFrame, (Rect{0, 400, 280, 64.5}));
    EXPECT_EQ(l.parametersPanelFrame.bottom(), l.windowFrame.height);
}

}  // namespace
