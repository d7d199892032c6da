// LvInterfaceAppleScript: the renderer object that scripts address. It
// reads and writes the agent controller's picture properties by name in
// script units (pan 0 to 1 in the model is 100 to 0 for scripts, zoom 1 to
// 0.1 is 1 to 100, and so on) and applies written values as an absolute
// step of the stepping engine it is: clamped to the property's range (which
// also ends a running hold of it), or wrapped for the rotation.
//
// Only the twelve stepping properties, "brightness" and a read-only
// "compositionIdentifier" are reachable; a value of another type than the
// property's, or a number that is not finite, is refused. The camera's
// mirrored values are written where they act: "whiteBalance" and "focus"
// go to the camera's white-balance and focus inputs, "brightness" to its
// exposure value input, each only when the camera has that control (else
// the write is refused and nothing changes).
//
// Owner: the scripting controller. Thread rules: main thread (the bus
// service's calls and the controller's queries).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/Value.h"
#include "ipc/BusService.h"
#include "ui/LvInterfaceController.h"

namespace ui {

// One row of the stepping engine's property map or of the script-unit
// range table: model (or script) units, "min" to "max" ("min" above "max"
// for the zoom's model range and the pan's and tilt's script ranges).
struct PropertyRange {
    float increment = 0;
    float min = 0;
    float max = 0;
    bool loopAround = false;
    bool integral = false;  // "type" "int": the property holds whole numbers
};

// The twelve properties the remote and scripts step, in the map's order.
const std::vector<std::string>& steppingPropertyNames();
// A property's row of the stepping engine's map (model units); none for a
// name without one.
std::optional<PropertyRange> propertyMapRow(const std::string& property);
// A property's script range; the "default" row for a name without its own.
PropertyRange appleScriptRangeRow(const std::string& property);

// How an object is named inside its container: by its index among the
// container's elements of that key, by its unique identifier or by name.
struct ObjectSpecifier {
    enum class Form { Index, UniqueID, Name };
    std::string key;  // "renderers", "video devices", "hardware parameters"
    Form form = Form::Index;
    std::size_t index = 0;  // Index: 0-based (scripts count from 1)
    std::string name;       // UniqueID and Name
    // The container's specifier; null: the application.
    std::shared_ptr<const ObjectSpecifier> container;
};
// A capture device by unique identifier; none when it has none.
std::optional<ObjectSpecifier> videoDeviceSpecifier(const std::string& uniqueID);
// A hardware row by name inside the selected device; none when the row has
// no name or the selected device has no specifier.
std::optional<ObjectSpecifier> hardwareParameterSpecifier(const std::string& rowName,
                                                          const std::optional<std::string>& selectedDevice);

using ScriptValue = std::variant<foundation::Value, ipc::BusError>;

class LvInterfaceAppleScript : public LvInterfaceController {
public:
    struct Context {
        // The controller's properties by name (required).
        controller::PictureProperties* delegate = nullptr;
        // The renderer once it exists, else null: the camera's controls and
        // inputs, and the current effect.
        std::function<controller::Renderer*()> renderer;
    };

    explicit LvInterfaceAppleScript(Context context);

    // The names scripts may use, and the ones they may only read.
    static const std::vector<std::string>& scriptableKeys();
    static bool isReadOnly(const std::string& key);
    // (v - fromMin) / (fromMax - fromMin) x (toMax - toMin) + toMin, in
    // 32-bit floats.
    static float mapValue(float v, float fromMin, float fromMax, float toMin, float toMax);

    // The property in script units (a string property as it is).
    ScriptValue valueForUndefinedKey(const std::string& key) const;
    // Takes a value in script units; none when it was applied.
    std::optional<ipc::BusError> setValueForUndefinedKey(const foundation::Value& value, const std::string& key);

    // This renderer's place among the application's renderers (identity);
    // none when it is not among them.
    std::optional<ObjectSpecifier> objectSpecifier(const std::vector<const LvInterfaceAppleScript*>& renderers) const;

private:
    // The refusal of a mirrored property whose camera lacks its control.
    std::optional<ipc::BusError> cameraRefusal(const std::string& key) const;
    // The camera input a mirrored property acts through, set from the
    // property's model value.
    void writeCameraInput(const std::string& key, float modelValue);

    Context mContext;
};

}  // namespace ui
