// Helpers of the dal tests: plug-in bundles made in a private folder (an
// Info.plist and an executable, copied from the fake plug-in or written).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dal/PlugInInterface.h"
#include "foundation/Plist.h"
#include "foundation/Value.h"

namespace dal::test {

// The fake plug-in's bundle as the build laid it out, and its factory.
inline const std::string kFakeBundle = FAKE_PLUGIN_BUNDLE;
inline const std::string kFakeExecutable = kFakeBundle + "/Contents/MacOS/FakeCamera";
inline constexpr const char* kFakeFactoryId = "5A1E0B8C-3F7D-4C2A-9E61-0D4B7F2A8C13";

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void writeInfo(const std::string& bundle, const foundation::Value& info) {
    auto bytes = foundation::plist::encode(info, foundation::plist::Format::Xml);
    if (!bytes) throw std::runtime_error(bytes.message());
    writeFile(bundle + "/Contents/Info.plist", std::string(bytes->begin(), bytes->end()));
}

// The Info.plist of a plug-in whose hardware type is served by factoryName.
inline foundation::Dictionary plugInInfo(const std::string& factoryName, const std::string& executable = "FakeCamera") {
    return foundation::Dictionary{
        {"CFBundleIdentifier", "com.example.test." + factoryName},
        {"CFBundleExecutable", executable},
        {"CFPlugInFactories", foundation::Dictionary{{kFakeFactoryId, factoryName}}},
        {"CFPlugInTypes",
         foundation::Dictionary{{DAL_HARDWARE_PLUGIN_TYPE_ID, foundation::Array{foundation::Value(kFakeFactoryId)}}}},
    };
}

// <root>/<name> with info and a copy of the fake plug-in's executable.
inline std::string makeFakeBundle(const std::string& root, const std::string& name,
                                  const foundation::Value& info) {
    const std::string bundle = root + "/" + name;
    writeInfo(bundle, info);
    const std::string* exe = info["CFBundleExecutable"].getString();
    const std::string target = bundle + "/Contents/MacOS/" + (exe ? *exe : "FakeCamera");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(kFakeExecutable, target, std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return bundle;
}

}  // namespace dal::test
