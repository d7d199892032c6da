// The scripting objects on the bus: paths to objects, their properties and
// the checks on values that come from outside.
#include "ui/ScriptingController.h"

#include <algorithm>
#include <cmath>

#include "foundation/Format.h"
#include "shared/KestromLogger.h"

namespace ui {
namespace {

using foundation::Value;
using ipc::BusProperty;
using ipc::BusType;

// These path segments are used both to build paths and to parse them in resolve. They are separate
// from the specifier keys, which contain spaces, such as "video devices".
constexpr char kRenderersNode[] = "renderers";
constexpr char kDevicesNode[] = "videoDevices";
constexpr char kRowsNode[] = "hardwareParameters";

// Cuts the part of a path after the root into segments: "/videoDevices/ab" gives "videoDevices"
// and "ab". Text that does not start with a slash gives an empty list, as does an empty rest, so
// resolve has to tell the two apart. A trailing slash yields an empty last segment, which matches
// no node name.
std::vector<std::string> splitPath(std::string_view rest) {
    std::vector<std::string> parts;
    while (!rest.empty()) {
        if (rest.front() != '/') return {};
        rest.remove_prefix(1);
        const std::size_t end = rest.find('/');
        parts.emplace_back(rest.substr(0, end));
        // The slash stays at the front of the rest, because the check at the top of the loop
        // expects one before each segment.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return parts;
}

Value pathArray(const std::vector<std::string>& paths) {
    foundation::Array a;
    for (const std::string& p : paths) a.emplace_back(p);
    return Value(std::move(a));
}

ipc::BusError noProperty(const std::string& path, const std::string& property) {
    return {ipc::kBusErrorUnknownProperty, foundation::format("%s has no property \"%s\"", path, property)};
}

// Builds the same shape as the unique-ID case of scriptingPath, and resolve undoes the escaping
// with busPathComponentText. The three have to change together, or listed devices stop resolving.
std::string devicePath(const ScriptingVideoDevice& device) {
    return foundation::format("%s/%s/%s", kScriptingRootPath, kDevicesNode, ipc::busPathComponent(device.uniqueID));
}

}  // namespace

std::optional<std::string> scriptingPath(const ObjectSpecifier& s) {
    std::string prefix = kScriptingRootPath;
    // A container is turned into its own path first and becomes the prefix, so a hardware
    // parameter lands below its device. If the container has no path, neither has the object
    // inside it.
    if (s.container) {
        std::optional<std::string> container = scriptingPath(*s.container);
        if (!container) return std::nullopt;
        prefix = *container;
    }
    // Specifier indexes count from zero and path numbers from one: index 0 becomes
    // ".../renderers/1", the one renderer path that resolve accepts.
    if (s.key == "renderers" && s.form == ObjectSpecifier::Form::Index && !s.container)
        return foundation::format("%s/%s/%zu", prefix, kRenderersNode, s.index + 1);
    if (s.key == "video devices" && s.form == ObjectSpecifier::Form::UniqueID && !s.container)
        return foundation::format("%s/%s/%s", prefix, kDevicesNode, ipc::busPathComponent(s.name));
    if (s.key == "hardware parameters" && s.form == ObjectSpecifier::Form::Name && s.container)
        return foundation::format("%s/%s/%s", prefix, kRowsNode, ipc::busPathComponent(s.name));
    return std::nullopt;
}

ScriptingController::ScriptingController(Context context)
    : mContext(std::move(context)),
      mRenderer(LvInterfaceAppleScript::Context{mContext.properties, mContext.renderer}) {
    ipc::BusService::Options options;
    options.busName = mContext.busName;
    options.rootPath = kScriptingRootPath;
    // The service is handed a raw pointer to this controller and asks it for objects and
    // properties, so it must not be used after the controller is gone.
    options.tree = this;
    options.loop = mContext.mainLoop;
    options.callerUid = mContext.callerUid;
    auto service = ipc::BusService::open(std::move(options));
    // Failing to open the bus is not fatal: mService stays empty and the application runs on
    // without scripting.
    if (!service) {
        KestromLog("Scripting is off: %@", Value(service.message()));
        return;
    }
    mService = std::move(service).value();
    KestromLog("Scripting: serving %@ on the session bus", Value(mContext.busName));
}

ScriptingController::~ScriptingController() = default;

std::vector<std::string> ScriptingController::devicePaths() const {
    std::vector<std::string> paths;
    if (!mContext.videoDevices) return paths;
    for (const ScriptingVideoDevice& d : mContext.videoDevices())
        if (videoDeviceSpecifier(d.uniqueID)) paths.push_back(devicePath(d));
    return paths;
}

// Only the selected device has rows, since the view shows the parameters of that device alone; for
// other devices, for no selection or without a view the list is empty. The pointers are borrowed
// from the view and are good only while it keeps those rows, so they are looked up anew for each
// request and not stored.
std::vector<LVToggleSliderViewController*> ScriptingController::rowsOf(const ScriptingVideoDevice& device) const {
    std::vector<LVToggleSliderViewController*> rows;
    const std::optional<std::string> selected =
        mContext.selectedVideoDevice ? mContext.selectedVideoDevice() : std::nullopt;
    HardwareParametersView* view = mContext.hardwareParameters ? mContext.hardwareParameters() : nullptr;
    // With nothing selected the optional is empty and compares unequal to any ID, so that case
    // returns here too.
    if (!view || selected != device.uniqueID) return rows;
    for (const auto& row : view->hardwareParameters())
        if (hardwareParameterSpecifier(row->name(), selected)) rows.push_back(row.get());
    return rows;
}

// Starts from rowsOf, as resolve does, so a row path that is listed can also be looked up while
// the selection stays the same.
std::vector<std::string> ScriptingController::rowPaths(const ScriptingVideoDevice& device) const {
    std::vector<std::string> paths;
    for (LVToggleSliderViewController* row : rowsOf(device))
        if (auto s = hardwareParameterSpecifier(row->name(), device.uniqueID))
            if (auto path = scriptingPath(*s)) paths.push_back(*path);
    return paths;
}

// Turns a bus path into the thing it names, walking down one segment at a time; object, get and
// set all go through it. An empty result means that there is no such object at this moment: a path
// stops resolving once its device is unplugged from the list or its row is no longer shown.
std::optional<ScriptingController::Target> ScriptingController::resolve(const std::string& path) const {
    const std::string root = kScriptingRootPath;
    // This compares the leading characters only, so the root followed by other text without a
    // slash still passes. splitPath then returns no segments, and the length check below turns the
    // path away.
    if (path.compare(0, root.size(), root) != 0) return std::nullopt;
    const std::vector<std::string> parts = splitPath(std::string_view(path).substr(root.size()));
    if (parts.empty()) {
        if (path.size() != root.size()) return std::nullopt;
        return Target{Target::Kind::Application, {}, nullptr};
    }
    if (parts[0] == kRenderersNode) {
        if (parts.size() == 1) return Target{Target::Kind::Renderers, {}, nullptr};
        // The one renderer: the first of the application's renderers.
        if (parts.size() == 2 && parts[1] == "1") return Target{Target::Kind::Renderer, {}, nullptr};
        return std::nullopt;
    }
    if (parts[0] != kDevicesNode) return std::nullopt;
    if (parts.size() == 1) return Target{Target::Kind::Devices, {}, nullptr};
    const std::optional<std::string> uniqueID = ipc::busPathComponentText(parts[1]);
    if (!uniqueID || !mContext.videoDevices) return std::nullopt;
    // The match is copied out of the list. A device with an empty ID never matches, and if two
    // share an ID the later one is taken.
    std::optional<ScriptingVideoDevice> device;
    for (const ScriptingVideoDevice& d : mContext.videoDevices())
        if (d.uniqueID == *uniqueID && !d.uniqueID.empty()) device = d;
    if (!device) return std::nullopt;
    if (parts.size() == 2) return Target{Target::Kind::Device, device, nullptr};
    if (parts[2] != kRowsNode) return std::nullopt;
    if (parts.size() == 3) return Target{Target::Kind::Rows, device, nullptr};
    // The fourth segment exists here, because lengths one to three have already returned; deeper
    // paths are refused by the next check.
    const std::optional<std::string> rowName = ipc::busPathComponentText(parts[3]);
    if (parts.size() != 4 || !rowName) return std::nullopt;
    for (LVToggleSliderViewController* row : rowsOf(*device))
        if (row->name() == *rowName) return Target{Target::Kind::Row, device, row};
    return std::nullopt;
}

std::optional<ipc::BusObject> ScriptingController::object(const std::string& path) {
    const std::optional<Target> t = resolve(path);
    if (!t) return std::nullopt;
    ipc::BusObject o;
    // Children are reported by their last segment: ".../renderers/1" becomes "1". Without a slash,
    // npos + 1 wraps to 0 and the whole text is kept.
    const auto childNames = [](const std::vector<std::string>& paths) {
        std::vector<std::string> names;
        for (const std::string& p : paths) names.push_back(p.substr(p.rfind('/') + 1));
        return names;
    };
    switch (t->kind) {
    case Target::Kind::Application:
        o.interface = kScriptingApplicationInterface;
        o.properties = {{"renderers", BusType::ObjectPaths, false}, {"videoDevices", BusType::ObjectPaths, false}};
        o.children = {kRenderersNode, kDevicesNode};
        break;
    case Target::Kind::Renderers: o.children = {"1"}; break;
    case Target::Kind::Renderer:
        o.interface = kScriptingRendererInterface;
        // The key list decides what is published: read-only keys appear as strings, the others as
        // writable reals.
        for (const std::string& key : LvInterfaceAppleScript::scriptableKeys()) {
            const bool readOnly = LvInterfaceAppleScript::isReadOnly(key);
            o.properties.push_back({key, readOnly ? BusType::String : BusType::Real, !readOnly});
        }
        break;
    case Target::Kind::Devices: o.children = childNames(devicePaths()); break;
    case Target::Kind::Device:
        o.interface = kScriptingVideoDeviceInterface;
        o.properties = {{"uniqueID", BusType::String, false},
                        {"name", BusType::String, false},
                        {"hardwareParameters", BusType::ObjectPaths, false}};
        o.children = {kRowsNode};
        break;
    case Target::Kind::Rows: o.children = childNames(rowPaths(*t->device)); break;
    case Target::Kind::Row:
        o.interface = kScriptingHardwareParameterInterface;
        // level is offered as writable only for a row with a value input, the same condition that
        // set tests before it accepts a level.
        o.properties = {{"name", BusType::String, false},
                        {"val", BusType::Real, false},
                        {"locked", BusType::Bool, false},
                        {"level", BusType::Real, t->row->valueInput().has_value()},
                        {"automatic", BusType::Bool, true}};
        break;
    }
    return o;
}

ipc::BusGetResult ScriptingController::get(const std::string& path, const std::string& property) {
    const std::optional<Target> t = resolve(path);
    if (!t) return ipc::BusError{ipc::kBusErrorUnknownObject, foundation::format("no object at %s", path)};
    switch (t->kind) {
    case Target::Kind::Application: {
        if (property == "renderers") {
            std::vector<std::string> paths;
            const std::vector<const LvInterfaceAppleScript*> all = renderers();
            for (const LvInterfaceAppleScript* r : all)
                if (auto s = r->objectSpecifier(all))
                    if (auto p = scriptingPath(*s)) paths.push_back(*p);
            return pathArray(paths);
        }
        if (property == "videoDevices") return pathArray(devicePaths());
        break;
    }
    case Target::Kind::Renderer: {
        ScriptValue v = mRenderer.valueForUndefinedKey(property);
        // The error has to be taken out first, since std::get<Value> throws when the variant holds
        // the other alternative.
        if (auto* e = std::get_if<ipc::BusError>(&v)) return *e;
        return std::get<Value>(v);
    }
    case Target::Kind::Device:
        if (property == "uniqueID") return Value(t->device->uniqueID);
        if (property == "name") return Value(t->device->name);
        if (property == "hardwareParameters") return pathArray(rowPaths(*t->device));
        break;
    case Target::Kind::Row:
        if (property == "name") return Value(t->row->name());
        if (property == "val") return Value(t->row->val());
        if (property == "locked") return Value(t->row->locked());
        if (property == "level") return Value(t->row->level());
        if (property == "automatic") return Value(t->row->automatic());
        break;
    // The grouping nodes exist only to list children, so any property asked of them ends in the
    // unknown-property error below.
    case Target::Kind::Renderers:
    case Target::Kind::Devices:
    case Target::Kind::Rows: break;
    }
    return noProperty(path, property);
}

// An empty result means success. The path is resolved again on each call, and values for the
// renderer are passed on to mRenderer, which answers for them itself.
std::optional<ipc::BusError> ScriptingController::set(const std::string& path, const std::string& property,
                                                      const Value& value) {
    const std::optional<Target> t = resolve(path);
    if (!t) return ipc::BusError{ipc::kBusErrorUnknownObject, foundation::format("no object at %s", path)};
    if (t->kind == Target::Kind::Renderer) return mRenderer.setValueForUndefinedKey(value, property);
    if (t->kind != Target::Kind::Row) return noProperty(path, property);
    if (property == "level" && t->row->valueInput()) {
        const double level = value.toReal();
        // NaN has to be stopped before the clamp: its comparisons are all false, so std::clamp
        // would hand it on unchanged to the row.
        if (!value.isReal() || !std::isfinite(level))
            return ipc::BusError{ipc::kBusErrorInvalidArgs,
                                 foundation::format("level takes a finite number, not %s", value.description())};
        // Finite values out of range are limited, not refused: 1.7 sets 1.0 and -0.2 sets 0.0.
        t->row->setLevel(std::clamp(float(level), 0.0f, 1.0f));
        return std::nullopt;
    }
    if (property == "automatic" && value.isBool()) {
        t->row->setAutomatic(value.toBool());
        // The slider follows the switch, as when the user flips it.
        t->row->view().setSwitchState(value.toBool() ? 1 : 0);
        // Runs last, when the row and its switch both hold the new value.
        t->row->setup();
        return std::nullopt;
    }
    return ipc::BusError{ipc::kBusErrorPropertyReadOnly, foundation::format("%s: %s is read-only", path, property)};
}

}  // namespace ui
