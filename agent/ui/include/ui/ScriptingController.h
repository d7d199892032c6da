// The agent's scripting interface: the objects scripts address, served on
// the session bus under "com.kestrom.LumivoAgent".
//
//   /com/kestrom/LumivoAgent                        the application:
//       renderers, videoDevices (object paths, in order)
//   .../renderers/1                                 the one renderer
//       (LvInterfaceAppleScript): the picture properties in script units
//   .../videoDevices/<unique identifier>            a camera: uniqueID, name,
//       hardwareParameters (object paths)
//   .../videoDevices/<id>/hardwareParameters/<name> a hardware row of the
//       selected camera: name, val, locked (read), level, automatic
//
// Path components are the names escaped for the bus (ipc::busPathComponent).
// A camera other than the selected one lists no hardware rows: the rows are
// the selected camera's, and each lives at one path, under it.
//
// Owner: the agent controller, as its scripting controller, for the life of
// the process. Thread rules: main thread (the bus is served on the main
// loop, so scripts reach the properties where the window does).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/RunLoop.h"
#include "ipc/BusService.h"
#include "ui/HardwareParametersView.h"
#include "ui/LvInterfaceAppleScript.h"

namespace ui {

inline constexpr char kScriptingBusName[] = "com.kestrom.LumivoAgent";
inline constexpr char kScriptingRootPath[] = "/com/kestrom/LumivoAgent";
// The interfaces of the four kinds of object.
inline constexpr char kScriptingApplicationInterface[] = "com.kestrom.LumivoAgent.Application";
inline constexpr char kScriptingRendererInterface[] = "com.kestrom.LumivoAgent.Renderer";
inline constexpr char kScriptingVideoDeviceInterface[] = "com.kestrom.LumivoAgent.VideoDevice";
inline constexpr char kScriptingHardwareParameterInterface[] = "com.kestrom.LumivoAgent.HardwareParameter";

// A camera as scripts see it.
struct ScriptingVideoDevice {
    std::string uniqueID;
    std::string name;
};

// The bus path of an object specifier (renderer indexes count from 1 on
// the bus, as scripts count); none for a form the tree does not use there.
std::optional<std::string> scriptingPath(const ObjectSpecifier& specifier);

class ScriptingController final : public controller::InterfaceController, public ipc::BusObjectTree {
public:
    struct Context {
        foundation::RunLoop* mainLoop = nullptr;          // required: the bus's thread
        controller::PictureProperties* properties = nullptr;  // required: the controller's
        std::function<controller::Renderer*()> renderer;
        // The cameras in the camera menu's order, and the selected one.
        std::function<std::vector<ScriptingVideoDevice>()> videoDevices;
        std::function<std::optional<std::string>()> selectedVideoDevice;
        // The selected camera's hardware rows, or null.
        std::function<HardwareParametersView*()> hardwareParameters;
        // The bus side (tests change them).
        std::string busName = kScriptingBusName;
        std::function<std::optional<uid_t>(const std::string& sender)> callerUid;
    };

    explicit ScriptingController(Context context);
    ~ScriptingController() override;
    ScriptingController(const ScriptingController&) = delete;
    ScriptingController& operator=(const ScriptingController&) = delete;

    // Whether the bus service runs (a missing bus or a taken name is
    // logged and leaves it off).
    bool serving() const { return mService != nullptr; }
    // The application's renderers: this controller's one renderer.
    std::vector<const LvInterfaceAppleScript*> renderers() const { return {&mRenderer}; }

    // ipc::BusObjectTree
    std::optional<ipc::BusObject> object(const std::string& path) override;
    ipc::BusGetResult get(const std::string& path, const std::string& property) override;
    std::optional<ipc::BusError> set(const std::string& path, const std::string& property,
                                     const foundation::Value& value) override;

private:
    // What a path names.
    struct Target {
        enum class Kind { Application, Renderers, Renderer, Devices, Device, Rows, Row } kind;
        std::optional<ScriptingVideoDevice> device;
        LVToggleSliderViewController* row = nullptr;
    };
    std::optional<Target> resolve(const std::string& path) const;
    std::vector<std::string> devicePaths() const;
    std::vector<std::string> rowPaths(const ScriptingVideoDevice& device) const;
    // The rows scripts see under a camera: the selected camera's, else none.
    std::vector<LVToggleSliderViewController*> rowsOf(const ScriptingVideoDevice& device) const;

    Context mContext;
    LvInterfaceAppleScript mRenderer;
    std::unique_ptr<ipc::BusService> mService;
};

}  // namespace ui
