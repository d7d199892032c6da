// Bundle: a program's folder "<Name>.app/Contents/{Info.plist, MacOS/<exe>,
// Resources/}", its identity and its resources. A program outside a bundle
// has an empty identifier; callers fall back to the executable's base name.
// A missing Info.plist leaves the bundle without identity; an unreadable one
// does too, with a system-log line.
// Thread rules: any thread (immutable once made).
#pragma once

#include <optional>
#include <string>

#include "foundation/Value.h"

namespace foundation {

class Bundle {
public:
    // The bundle of the running executable (found from /proc/self/exe).
    static const Bundle& main();
    // The bundle that holds the executable at path (or a bundle folder
    // "<Name>.app" / "<Name>.plugin" given directly).
    static Bundle forPath(const std::string& path);

    bool isBundle() const { return !mBundlePath.empty(); }
    const std::string& bundlePath() const { return mBundlePath; }  // "" outside a bundle
    const std::string& executablePath() const { return mExecutablePath; }
    std::string executableName() const;
    // CFBundleIdentifier, or "" when none.
    std::string identifier() const;
    // CFBundleShortVersionString, or "".
    std::string shortVersion() const;
    const Value& infoDictionary() const { return mInfo; }
    const Value& objectForInfoKey(std::string_view key) const { return mInfo[key]; }
    // Contents/Resources, or "" outside a bundle.
    std::string resourcePath() const;
    // Resources/<name>.<type> (type may be empty) when the file exists. The
    // name may hold sub-folders but never ".." nor a leading "/".
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

private:
    std::string mBundlePath;
    std::string mExecutablePath;
    Value mInfo;
};

}  // namespace foundation
