// ComponentManager: finds, describes and opens components, the bundles
// "<Name>.component/Contents/{Info.plist, MacOS/<exe>}" in the component
// folders. Info.plist names the component:
//
//   "ComponentType", "ComponentSubtype", "ComponentManufacturer":
//                        four-character texts ("vdig", "wcam", "mk  ")
//   "ComponentName":     its name (may be empty)
//   "ComponentFactory":  the exported C function (ComponentInterface.h)
//   "CFBundleExecutable": the shared object in Contents/MacOS
//
// Listing and describing read Info.plist only; open() loads the code. A
// bundle that fails a safety check or whose Info.plist is malformed is
// skipped with a log line and never loaded.
//
// Thread rules: thread-bound (one thread makes the manager and uses it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/ComponentInterface.h"
#include "foundation/Result.h"

namespace components {

using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCharCode(const char (&text)[5]) {
    return FourCharCode(std::uint8_t(text[0])) << 24 | FourCharCode(std::uint8_t(text[1])) << 16 |
           FourCharCode(std::uint8_t(text[2])) << 8 | FourCharCode(std::uint8_t(text[3]));
}

constexpr FourCharCode kVideoDigitizerType = fourCharCode("vdig");

// What find() matches: a field of 0 matches any value.
struct ComponentDescription {
    FourCharCode type = 0;
    FourCharCode subtype = 0;
    FourCharCode manufacturer = 0;

    bool operator==(const ComponentDescription&) const = default;
};

// One component found in a folder (nothing of it is loaded).
struct Component {
    ComponentDescription description;
    std::string name;            // as Info.plist holds it; may be empty
    std::string bundlePath;      // ".../Name.component"
    std::string executablePath;  // ".../Name.component/Contents/MacOS/<exe>"
    std::string factory;         // the exported function
};

// An open instance; closed when it goes. Keeps its code loaded.
class ComponentInstance {
public:
    ComponentInstance(ComponentInstance&&) noexcept;
    ComponentInstance& operator=(ComponentInstance&&) noexcept;
    ~ComponentInstance();

    // The name of a video digitizer's input; an Error when the component
    // reports a failure. The name is the component's bytes as given (at
    // most 255), not checked for anything.
    foundation::Result<std::string> inputName(int input) const;

    // Ends the instance now (the destructor does it otherwise).
    void close();

    struct Loaded;

private:
    friend class ComponentManager;
    explicit ComponentInstance(std::unique_ptr<Loaded> loaded);
    std::unique_ptr<Loaded> mLoaded;
};

class ComponentManager {
public:
    using Log = std::function<void(std::string_view)>;

    // The component folders of the paths table, in search order: the user's
    // ("~/Library/Components"), then the system's ("/Library/Components").
    static std::vector<std::string> defaultFolders();

    // Reads the folders now (missing folders hold nothing). Refused bundles
    // are reported through log (the system log when empty).
    explicit ComponentManager(std::vector<std::string> folders = defaultFolders(), Log log = {});

    // Every component matching pattern, folders in order, bundles by name
    // within a folder.
    std::vector<Component> find(const ComponentDescription& pattern) const;
    std::size_t count(const ComponentDescription& pattern) const;

    // Loads the component's code and makes an instance. An Error names the
    // bundle and the reason (a failed check, a missing symbol, a refusal).
    foundation::Result<ComponentInstance> open(const Component& component) const;

private:
    void scanFolder(const std::string& folder);
    void log(const std::string& text) const;

    Log mLog;
    std::vector<Component> mComponents;
};

// "vdig" for kVideoDigitizerType; bytes outside printable ASCII as '?'.
std::string fourCharText(FourCharCode code);

}  // namespace components
