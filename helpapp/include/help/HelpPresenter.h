// What the help app's delegate asks of its window: the panel with its
// pictures, menu, preview and buttons, the alerts and the application's
// end. The Qt panel implements it; tests use a headless one that records
// each call.
// Thread rules: main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "help/HelpGeometry.h"
#include "help/HelpMenu.h"

namespace help {

class HelpPresenter {
public:
    virtual ~HelpPresenter() = default;

    // The panel's frame, none when the window description has no panel.
    virtual std::optional<Rect> panelFrame() const = 0;
    // The size of a picture resource, none when there is no such picture.
    virtual std::optional<Size> pictureSize(const std::string& name) const = 0;

    // Empties the pop-up and fills it with the entries; the user's choice of
    // an item comes back as the delegate's changeAppIntructions(key).
    virtual void setMenuEntries(const std::vector<MenuEntry>& entries) = 0;
    virtual void setBackgroundPicture(const std::string& name) = 0;
    virtual void setInstructionsPicture(const std::string& name) = 0;
    // Moves the panel to frame, animated and displaying as it goes; done
    // runs once it is there.
    virtual void animatePanelFrame(const Rect& frame, std::function<void()> done) = 0;
    virtual void hideOkButton() = 0;
    // The panel's preview of the "Lumivo" camera.
    virtual void setupCaptureSession() = 0;
    // Just under the floating level, centred, key and in front.
    virtual void showPanel() = 0;

    // A critical alert; returns once the user has dismissed it.
    virtual void showCriticalAlert(const std::string& title, const std::string& message,
                                   const std::string& button) = 0;
    // The application's normal termination.
    virtual void quit() = 0;
};

}  // namespace help
