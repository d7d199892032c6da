// The agent's windows on a display: the Qt application (X11), the settings
// window with its panes, the tray item with its hint, the menus drawn from
// the engine's models, the window list, and the controllers that give them
// their behaviour, put together for the agent controller.
//
// main() opens the display first; without one (no DISPLAY, or it cannot be
// reached) the agent runs headless as before. The display then makes the
// controller's settings-window link (AppController::Options), is woken with
// the controller before the controller's own wake-up, and runs Qt's event
// loop, which carries the main run loop, until the main loop is stopped.
//
// Owner: main(), for the life of the process (never destroyed: the process
// ends without unwinding). Thread rules: main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/AppControllerLinks.h"
#include "engine/AppViewIntercept.h"
#include "foundation/Bundle.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"

class AppController;

namespace controller {
class PictureAdjustments;
class PictureWidgets;
}

class AgentDisplay {
public:
    // The display DISPLAY names, with the Qt application on it; null when
    // there is none, with the reason in whyNot. argc and argv must outlive it.
    static std::unique_ptr<AgentDisplay> open(int& argc, char** argv, foundation::RunLoop& mainLoop,
                                              std::string& whyNot);
    ~AgentDisplay();
    AgentDisplay(const AgentDisplay&) = delete;
    AgentDisplay& operator=(const AgentDisplay&) = delete;

    // The effect picker, for the controller's link (AppController::Options::
    // effectPicker): made before the controller, given its strip and loading
    // display by the window later. The display keeps a pointer to it.
    std::unique_ptr<controller::EffectPicker> makeEffectPicker(const foundation::Bundle& bundle,
                                                               const foundation::UserDefaults& defaults);
    // The renderer factory (AppController::Options::makeRenderer): the render
    // object whose intercept side feeds the picker and sees the window.
    AppViewIntercept::RendererFactory rendererFactory();
    // The presets link (AppController::Options::presets): it hands every
    // call to the presets made with the settings window.
    std::unique_ptr<controller::Presets> makePresets();
    // The media-sharing link (AppController::Options::mediaSharing): it hands
    // the media patch's notices to the media sharing made with the settings
    // window.
    std::unique_ptr<controller::MediaSharing> makeMediaSharing();
    // The settings-window link, made from within the controller's
    // construction (it keeps the controller for later).
    std::unique_ptr<controller::SettingsWindow> makeSettingsWindow(AppController& controller);
    // The current effect's parameters panel, shown in the settings window
    // (made by the controller at each "UpdatePatch").
    std::unique_ptr<controller::ParametersPanel> makeParametersPanel(controller::ParametersPanelSpec spec);
    // The window's adjustment controls, for the picture adjustments; null
    // before makeSettingsWindow.
    controller::PictureWidgets* pictureWidgets() const;
    // The camera's hardware rows, for the picture controls; null before
    // makeSettingsWindow.
    controller::PictureControls* hardwareRows() const;
    // Once the controller is made, before its wake-up: the menus, the
    // controls' bindings and the window's title.
    void wakeUp(AppController& controller);
    // Runs Qt's event loop (and the main run loop within it) until the main
    // loop is stopped; answers exec's status.
    int exec();

private:
    struct Parts;
    AgentDisplay();
    // The geometry pane's navigator over these adjustments (at wake-up).
    void makeNavigator(AppController& controller, controller::PictureAdjustments& adjustments);

    std::unique_ptr<Parts> mParts;
};
