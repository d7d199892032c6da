// Plug-in bundles: a folder "<Name>.plugin/Contents/{Info.plist, MacOS/<exe>}"
// whose Info.plist names the factory function for a plug-in type:
//
//   "CFBundleExecutable": "<exe>"
//   "CFPlugInTypes":      { "<type id>": ["<factory id>", ...] }
//   "CFPlugInFactories":  { "<factory id>": "<exported C function name>" }
//
// Ids are UUID texts, matched without regard to letter case. The first
// factory id of the type's list that "CFPlugInFactories" names is used.
// Reading a bundle never loads its code (see Host for that).
//
// Thread rules: any thread.
#pragma once

#include <string>
#include <vector>

#include "dal/PlugInInterface.h"
#include "foundation/Result.h"

namespace dal {

struct PlugInBundle {
    std::string bundlePath;      // ".../Name.plugin"
    std::string name;            // "Name.plugin", for messages
    std::string identifier;      // CFBundleIdentifier, or ""
    std::string executablePath;  // ".../Name.plugin/Contents/MacOS/<exe>"
    std::string typeId;          // the plug-in type asked for
    std::string factoryId;       // the chosen factory's id
    std::string factoryName;     // its exported function
};

// Reads one bundle's Info.plist for the factory of typeId. The error names
// the bundle and what is missing or wrong.
foundation::Result<PlugInBundle> readPlugInBundle(const std::string& bundlePath,
                                                  const std::string& typeId = DAL_HARDWARE_PLUGIN_TYPE_ID);

struct PlugInScan {
    std::vector<PlugInBundle> bundles;  // in name order
    std::vector<std::string> errors;    // one per folder entry that could not be read
};

// Every "*.plugin" folder directly inside folder (hidden entries skipped).
// A missing or unreadable folder gives no bundles and one error.
PlugInScan scanPlugInFolder(const std::string& folder,
                            const std::string& typeId = DAL_HARDWARE_PLUGIN_TYPE_ID);

}  // namespace dal
