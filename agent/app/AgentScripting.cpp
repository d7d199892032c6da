// The scripting controller of the agent, on the agent's own parts.
#include "AgentScripting.h"

#include "AgentDisplay.h"
#include "engine/AppControllerCameraChoice.h"
#include "ui/HardwareParametersController.h"
#include "ui/ScriptingController.h"

// Gives the scripting controller callbacks that read the agent's state when asked, so a renderer
// made later is still found. app and display are held by reference and pointer and must outlive
// the result.
std::unique_ptr<controller::InterfaceController> makeAgentScripting(AppController& app, const AgentDisplay* display) {
    ui::ScriptingController::Context c;
    c.mainLoop = &app.mainLoop();
    c.properties = &app.pictureProperties();
    c.renderer = [&app] { return app.renderer(); };
    c.videoDevices = [&app] {
        std::vector<ui::ScriptingVideoDevice> devices;
        // With another kind of camera link the list stays empty.
        if (auto* choice = dynamic_cast<controller::CameraChoiceController*>(&app.cameraChoice()))
            for (const auto& device : choice->videoDevices())
                devices.push_back({device->uniqueID(), device->localizedDisplayName()});
        return devices;
    };
    c.selectedVideoDevice = [&app] { return app.cameraChoice().selectedVideoDevice(); };
    c.hardwareParameters = [display]() -> ui::HardwareParametersView* {
        // A null display, as in a headless run, or rows not made yet both give a null view.
        auto* rows = display ? dynamic_cast<ui::HardwareParametersController*>(display->hardwareRows()) : nullptr;
        return rows ? rows->hardwareParametersView() : nullptr;
    };
    return std::make_unique<ui::ScriptingController>(std::move(c));
}
