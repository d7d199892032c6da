// The settings window's pane switch: the three panes (effects, adjustments,
// geometry), the about view and the message view in their place, the
// window's height for each, the tab actions and the remembered pane
// ("LastModeChoice"). Drawing is the PanesView's; what goes with a state is
// planned by planPaneLayout.
//
// Thread rules: main thread only (setMode refuses, with a log line, any
// other thread). Owner: the settings window's controller; the views and the
// links in the context are borrowed and outlive it.
#pragma once

#include <functional>
#include <optional>

#include "engine/AppControllerLinks.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "ui/PaneLayout.h"
#include "ui/WindowParts.h"

namespace ui {

class PaneController final : public Panes {
public:
    struct Context {
        foundation::UserDefaults* defaults = nullptr;
        foundation::RunLoop* mainLoop = nullptr;  // its thread is the main thread
        PanesView* panesView = nullptr;
        SettingsWindowView* windowView = nullptr;
        // The renderer once the first client came, else null (its calls
        // then have no effect).
        std::function<controller::Renderer*()> renderer;
        std::function<bool()> haveClients;
        // The window is minimised into the menu-bar item.
        std::function<bool()> minimised;
        controller::EffectPicker* effectPicker = nullptr;
        // A camera message is pending (the message view replaces the pane).
        std::function<bool()> showError;
        std::function<void()> hideShowErrorMessage;
        // Opens the window out of the menu-bar item.
        std::function<void()> openButton;
        std::function<bool()> forFenno;
    };

    // A tab action's sender: the tab button of that pane, or none.
    using TabSender = std::optional<int>;

    explicit PaneController(Context context);

    // Window wake-up: in the Fennora edition the adjustments tab is chosen
    // without a sender (the indicator starts with a zero frame).
    void awakeFromNib();

    // Panes.
    int currentMode() const override { return mCurrentMode; }
    void setMode(int pane) override;
    void rerunPaneSwitch() override;
    bool showingAbout() const override { return mShowAbout; }
    void showAbout() override;
    void hideAbout() override;

    // The pane view now shown (-1 none).
    int currentView() const { return mCurrentView; }
    // Hides the view shown and shows this one (-1: none).
    void setView(int paneView);
    // Stores the pane under "LastModeChoice" (never -1).
    void saveMode();
    // Plans the layout for the state and hands it to the view; the frame
    // change animates when asked (a new parameters panel does).
    void updateWindowSize(bool animate) override;

    // The tab actions (AppControllerToolbar.cpp).
    void effectsTab(TabSender sender);
    void settingsTab(TabSender sender);
    void geometryTab(TabSender sender);
    void showPreview(TabSender sender);
    // The tab action of a pane (0 effects, 1 adjustments, 2 geometry) with
    // that pane's tab as sender, so that the indicator marks the pane shown:
    // for the tab row's clicks and a preset that brings up its pane.
    void chooseTab(int pane);
    // The selection indicator to the sender tab's frame at once (a zero
    // rectangle without a sender).
    void animateGradientThing(TabSender sender);

private:
    controller::Renderer* renderer() const;
    bool showError() const;

    Context mContext;
    int mCurrentMode = -1;
    int mCurrentView = -1;
    bool mShowAbout = false;
};

}  // namespace ui
