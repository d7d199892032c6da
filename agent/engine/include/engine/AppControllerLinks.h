// The narrow interfaces through which the agent controller reaches the
// rest of the agent: the renderer, the settings window and its panes, the
// effect picker, presets, the remote and scripting controllers, the camera
// choice, settings persistence, media sharing and the picture controls.
//
// Each interface holds exactly the calls the controller makes. Every method
// but the renderer's has a default that does nothing (or answers "none"),
// so the agent runs with whatever pieces are built; the code that builds a
// piece derives from its interface and hands an instance to the controller
// (AppController::Options), which owns it for the life of the process.
//
// Thread rules: each method says the thread it is called on; "posting
// thread" means the thread that posted the notification it answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstddef>
#include <functional>

#include "engine/MenuModel.h"
#include "foundation/Format.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "graph/Composition.h"
#include "graph/Port.h"
#include "graph/PublishedPorts.h"

class LumivoFrameSender;

namespace gl {
class GLContext;
}

namespace controller {

// A size in pixels (the render size requested of the renderer).
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// "{640, 480}", for log lines.
inline std::string sizeText(Size size) { return foundation::format("{%g, %g}", size.width, size.height); }

// The agent's render object: renders the root composition on the render
// thread and keeps its own view of whether clients exist.
class Renderer {
public:
    virtual ~Renderer() = default;
    // Set-up, on the render thread, in this order, before anything else.
    virtual void setFrameSender(LumivoFrameSender& frameSender) = 0;
    virtual void setContext(gl::GLContext& context) = 0;
    virtual void initMe(Size size) = 0;
    // Main thread: apply the frame server's client state now (the renderer
    // began to observe "ClientsChanged" only in initMe, so it missed the
    // first one).
    virtual void clientsChanged() = 0;
    // Any thread: the renderer's own view of whether clients exist.
    virtual bool haveClients() const = 0;
    // Any thread: how many client applications the frame server counts.
    virtual std::size_t numClients() const = 0;
    // Any thread, serialised by the controller (its aspect lock, which is
    // taken before the draw lock): the size to render from the next frame on.
    virtual void setFormatSize(Size size) = 0;
    // Render thread: the render loop. It does not return in the agent.
    virtual void timerThreadLoop() = 0;
    // Any thread: a string input of the root composition ("inputDevice",
    // "sluiceServerName", "sluiceAppName"), from the next frame on.
    virtual void setInputString(const std::string& key, const std::string& value) {
        setInputValue(key, foundation::Value(value));
    }
    // Any thread: an input of the root composition by key. A value set is
    // kept in the renderer's input table and applied at the next frame (never
    // written into the running graph from another thread); the value read
    // is the one that frame will see. Null for a key the composition lacks.
    virtual void setInputValue(const std::string& /*key*/, const foundation::Value& /*value*/) {}
    virtual foundation::Value inputValue(const std::string& /*key*/) const { return {}; }
    // Any thread: the root composition's input keys in its order, an input's
    // port type (none for a key it lacks), and an input's value as its port
    // holds it (an image on an image port, which inputValue answers as null).
    virtual std::vector<std::string> inputKeys() const { return {}; }
    virtual std::optional<graph::PortType> inputType(const std::string& /*key*/) const { return std::nullopt; }
    virtual graph::PortValue inputPortValue(const std::string& key) const { return inputValue(key); }
    // Any thread: render one frame soon.
    virtual void doUpdate() {}
    // Main thread: the camera is still starting (the window shows its
    // spinner meanwhile).
    virtual bool loading() const { return false; }
    // Main thread: the effects pane (live thumbnails) and the geometry pane
    // (navigator pictures) came up or went; while one is up the renderer
    // keeps its pictures coming.
    virtual void pickerWindowDidBecomeKey() {}
    virtual void pickerWindowDidResignKey() {}
    virtual void zoomWindowDidBecomeKey() {}
    virtual void zoomWindowDidResignKey() {}
    // Main thread: the client mirrors its preview, so the picture is drawn
    // mirrored.
    virtual void setFlipped(bool /*flipped*/) {}
    // Main thread: while off, each frame's follow-up steps hold (hosts keep
    // the last picture) until a newly chosen effect is set up.
    virtual void displayIt(bool /*display*/) {}
    // Main thread: a new effect was chosen; "UpdatePatch" is posted after
    // the next frame.
    virtual void setNeedsDisplay() {}
    // Any thread: the published ports of the effect the root composition has
    // loaded (its inputs in key order, settable from any thread), or null
    // while none is loaded.
    virtual std::shared_ptr<graph::PublishedPorts> effectPatch() const { return nullptr; }
    // Any thread: the camera's own controls as the capture patch last
    // reported them (exposure lock, exposure value, white balance, focus).
    virtual bool haveExposureLock() const { return false; }
    virtual bool haveExposure() const { return false; }
    virtual bool haveWB() const { return false; }
    virtual bool haveFocus() const { return false; }
    // Any thread: an output of the root composition as the last frame left
    // it; null for a key the composition lacks.
    virtual foundation::Value outputValue(const std::string& /*key*/) const { return {}; }
    // Any thread: changed runs on the render thread after each frame that
    // changed "patch.<key>.value"; false when the key path is refused.
    virtual bool observeValue(const std::string& /*keyPath*/, std::function<void()> /*changed*/) { return false; }
};

// The settings window, its panes and its menus. Main thread.
class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;
    // The window's own wake-up (outlets, titles, edition differences).
    virtual void awakeFromNib() {}
    virtual void setupAutoHideMenu() {}
    // Every 0.5 s (fromTimer) and at each client change: keep the window
    // beside the frontmost application.
    virtual void checkActiveApp(bool /*fromTimer*/) {}
    virtual void setMode(int /*pane*/) {}
    // The pane shown (-1 none, 0 effects, 1 adjustments, 2 geometry).
    virtual int currentMode() const { return -1; }
    // Runs the pane switch in full for the current pane, after the message
    // flag changed (the message view replaces the pane or gives it back).
    virtual void rerunPaneSwitch() {}
    // The window is minimised into the menu-bar item.
    virtual bool weWereMinimizedToStatusBar() const { return false; }
    virtual void showErrorMessage() {}
    virtual void hideShowErrorMessage() {}
    virtual void restoreWindowPosition() {}
    virtual void saveWindowPosition() {}
    virtual void showOrHideOurWindows(bool /*show*/) {}
    // Opens the window out of the menu-bar item.
    virtual void openButton() {}
    virtual void startZoomSpinner() {}
    virtual void stopZoomSpinner() {}
    // Appends the three debug items (the debug-log item tagged 3141 among
    // them) to the end of the corner or status menu.
    virtual void addDebugItemsToMenu(Menu& /*menu*/) {}
    // An information sheet on the settings window with one default button;
    // the window ends it itself.
    virtual void showInformationSheet(const std::string& /*title*/, const std::string& /*defaultButton*/,
                                      const std::string& /*message*/) {}
    // The message panel's text, its two buttons hidden, and whether its
    // camera pop-up (menu: the camera choice's third copy) is shown.
    virtual void setMessagePanel(const std::string& /*text*/, bool /*showCameraPopup*/) {}
    // The window's height follows the panes and the current effect's
    // parameters panel (animated when asked: a new panel slides in).
    virtual void updateWindowSize(bool /*animate*/) {}
};

// The current effect's parameters panel: one labelled control per published
// input the user sets, writing straight into the effect's ports. Made by
// AppController::Options::makeParametersPanel, owned by the controller, shown
// by the settings window. Main thread.
class ParametersPanel {
public:
    virtual ~ParametersPanel() = default;
    // The size the panel needs; zero: the effect has nothing to show.
    virtual Size minimumSize() const = 0;
    // The path of the panel's composition: the key of its "CompParams" entry.
    virtual const std::string& compositionID() const = 0;
    virtual void setCompositionID(const std::string& path) = 0;
    // Applies stored parameters (null: none stored) to the effect's ports
    // and the controls; from then on the panel answers its values.
    virtual void setParameters(const foundation::Value& stored) = 0;
    // The effect's parameters by input key, as stored forms (colour text,
    // TIFF data) when asked; null until setParameters ran or a control
    // changed.
    virtual foundation::Value parameters(bool storedForms) const = 0;
    // Takes the panel out of the window.
    virtual void remove() = 0;
};

// What a parameters panel is built from and calls back (main thread).
struct ParametersPanelSpec {
    std::shared_ptr<const graph::Composition> composition;  // the effect as loaded
    std::shared_ptr<graph::PublishedPorts> patch;          // its live ports
    foundation::Value stored;                              // its "CompParams" entry, or null
    // A root composition input ("compInputX", "compInputY": the effect's position).
    std::function<void(const std::string& key, const foundation::Value& value)> setCompInput;
    // The user changed the picture: the selected preset is marked modified.
    std::function<void(bool modified)> presetModified;
};

// The effect picker with its live thumbnails.
class EffectPicker {
public:
    virtual ~EffectPicker() = default;
    // Main thread: clients arrived (context: the render context) or left.
    virtual void doSetup(gl::GLContext* /*renderContext*/) {}
    virtual void doUnsetup() {}
    // Posting thread: "CompositionChanged" (object: the posting cell; user
    // info "UserClicked").
    virtual void compositionChanged(const foundation::Notification&) {}
    // Posting thread (main): the effect that notification names (the
    // posting cell's), or null when it names none of the picker's.
    virtual std::shared_ptr<const graph::Composition> compositionOf(const foundation::Notification&) const {
        return nullptr;
    }
    // Main thread: loads the effect composition at that path (and its
    // parameters panel), as when the user picks it.
    virtual void selectCompositionWithID(const std::string& /*path*/) {}
    // Main thread: the thumbnails run while the effects pane is up; stop
    // may also drop them; loadingUI shows that the camera is starting.
    virtual void startPicker() {}
    virtual void stop(bool /*flushThumbnails*/) {}
    virtual void loadingUI(bool /*loading*/) {}
};

class Presets {
public:
    virtual ~Presets() = default;
    // Main thread.
    virtual void setupPresetMenu() {}
    // Any thread: the user changed the picture (or undid that); the mark
    // is handed to the main thread without waiting.
    virtual void presetModified(bool /*modified*/) {}
    // Main thread: the selected preset's name (none: no selection), and
    // choosing presets by name as their menu items would.
    virtual std::optional<std::string> currentPresetName() const { return std::nullopt; }
    virtual void setCurrentPresetName(const std::string& /*name*/) {}
};

// The infra-red remote's and the scripting interface's controller.
class InterfaceController {
public:
    virtual ~InterfaceController() = default;
    // Main thread.
    virtual void startRemoteControl() {}
    virtual void stopRemoteControl() {}
    // Remote hardware has been reported (the "Use Remote" menu items
    // appear only then). Any thread.
    virtual bool foundRemote() const { return false; }
};

// Camera and frame-sharing-source choice.
class CameraChoice {
public:
    virtual ~CameraChoice() = default;
    // Render thread, once the renderer is made.
    virtual void startupCamera() {}
    // Any thread: the selected video device's unique identifier, and the
    // selected frame-sharing source, when there is one.
    virtual std::optional<std::string> selectedVideoDevice() const { return std::nullopt; }
    virtual std::optional<std::string> selectedSluice() const { return std::nullopt; }
    // Main thread: the camera list may have changed (0.5 s after a wake).
    virtual void refreshDevices() {}
    // Main thread: a camera was connected or disconnected, or one of its
    // attributes changed (the capture registry's notices).
    virtual void devicesDidChange(const foundation::Notification&) {}
    virtual void deviceAttributeDidChange(const foundation::Notification&) {}
    // Posting thread: "Lumivo3QTKitStarted", "LumivoCaptureError".
    virtual void qtkitStarted(const foundation::Notification&) {}
    virtual void qtCaptureError(const foundation::Notification&) {}
    // Main thread: the message panel for the pending camera error, shown,
    // or taken down when no error is pending; and the menu of its camera
    // pop-up (null: none).
    virtual void showErrorMessage() {}
    virtual void hideShowErrorMessage() {}
    virtual Menu* messagePanelCameraMenu() { return nullptr; }
    // Main thread: how many cameras are known now.
    virtual std::size_t videoDeviceCount() { return 0; }
};

// The settings kept in the defaults. Main thread.
class SettingsPersistence {
public:
    virtual ~SettingsPersistence() = default;
    // The adjustment settings now (a dictionary).
    virtual foundation::Value currentSettings() { return foundation::Value(foundation::Dictionary{}); }
    virtual void restoreSettings(const std::string& /*defaultsKey*/) {}
    virtual void saveCurrentSettings() {}
    // The distributed "LumivoSaveThePrefs" and "LumivoRefreshFromPrefs".
    virtual void saveThePrefs() {}
    virtual void refreshFromPrefs() {}
    // The current effect's parameters panel values into "CompParams" (the
    // panel's own entry); without a panel nothing.
    virtual void saveCompParams() {}
    // The controls brought into line with the composition's inputs.
    virtual void updateUIFromCompInputs() {}
};

// Sharing a movie or a picture in place of the camera. Posting thread.
class MediaSharing {
public:
    virtual ~MediaSharing() = default;
    virtual void lvPluginPush(const foundation::Notification&) {}
    virtual void lvPluginDestroy(const foundation::Notification&) {}
    virtual void movieScrubUpdate(const foundation::Notification&) {}
    virtual void mediaThumbReady(const foundation::Notification&) {}
};

// The picture's adjustment and geometry properties by name: the names the
// remote and the scripting interface drive, and that the refresh from the
// composition's inputs fills. Main thread unless the property says
// otherwise.
class PictureProperties {
public:
    virtual ~PictureProperties() = default;
    // Null for a name that is no property.
    virtual foundation::Value valueForKey(const std::string& /*key*/) const { return {}; }
    virtual void setValueForKey(const foundation::Value& /*value*/, const std::string& /*key*/) {}
    // The same for the refresh from the composition's inputs, which is no
    // user change: the selected preset's modified mark stays as it is.
    virtual void refreshValueForKey(const foundation::Value& value, const std::string& key) {
        setValueForKey(value, key);
    }
};

// The picture controls: adjustment and geometry inputs, the composition
// parameters panel, the hardware rows and the pan, tilt and zoom navigator.
class PictureControls {
public:
    virtual ~PictureControls() = default;
    // Main thread, at wake-up.
    virtual void setRotation(double /*degrees*/) {}
    virtual void setRotateImage() {}
    // Posting thread: "LumivoCameraFeaturesChanged".
    virtual void cameraFeaturesChanged(const foundation::Notification&) {}
    // Render thread, once the renderer is set up: watch its hardware outputs.
    virtual void observeRenderer(Renderer&) {}
    // Main thread, 3 s after video started.
    virtual void grabLatestHardwareSettings() {}
    // Main thread: the hardware row for that value input shows the value
    // and the lock (the refresh from the composition's inputs); without
    // rows nothing.
    virtual void setValsFor(const std::string& /*valueKey*/, float /*value*/, bool /*locked*/) {}
    // Main thread: redraw the navigator.
    virtual void navigatorNeedsDisplay() {}
    // Main thread: the client mirrors its preview (the navigator draws its
    // picture the same way).
    virtual void setAppShowsMirrored(bool /*mirrored*/) {}
    // The thread of an accepted aspect change (any thread), under the
    // controller's aspect lock, so they must not wait for another thread:
    // the navigator's shape, and the rotation re-applied for the new shape.
    virtual void setIs169(bool /*is169*/) {}
    virtual void setupRotation() {}
};

}  // namespace controller
