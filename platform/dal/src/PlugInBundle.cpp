// Plug-in bundles: reading a bundle's factory entry and scanning a folder.
#include "dal/PlugInBundle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/Bundle.h"
#include "foundation/Plist.h"

namespace dal {
namespace {

using foundation::Error;
using foundation::Value;

// The two tables are joined by factory id: this one maps a type id to a list of factory ids, the
// next maps a factory id to a function name.
constexpr std::string_view kTypesKey = "CFPlugInTypes";
constexpr std::string_view kFactoriesKey = "CFPlugInFactories";

// The sizes are compared first because this form of std::equal takes b's length on trust and would
// read past a shorter b.
bool sameId(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The dictionary entry whose key matches id regardless of case.
const Value* findById(const foundation::Dictionary& dictionary, std::string_view id) {
    // An exact key wins over one that differs only in case. The pointer returned leads into the
    // dictionary, so it must not outlive it.
    if (const auto it = dictionary.find(id); it != dictionary.end()) return &it->second;
    for (const auto& [key, value] : dictionary)
        if (sameId(key, id)) return &value;
    return nullptr;
}

// The ranges are spelled out so that the locale can't let other letters in. "New_X" passes;
// "9lives" fails on its first character, "rm -rf /" on the space.
bool isCName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// A path that ends in a slash would give an empty name, which is why readPlugInBundle strips
// slashes before it calls this.
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// stat follows symbolic links, so a link to a directory counts; a path that can't be examined
// counts as no directory.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The first check that fails ends the read with an Error. The order matters for the message:
// folder, Info.plist, executable name, type entry, factory, then the executable on disk.
foundation::Result<PlugInBundle> readPlugInBundle(const std::string& bundlePath, const std::string& typeId) {
    // The size test keeps "/" itself from becoming an empty path.
    std::string path = bundlePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    PlugInBundle result;
    result.bundlePath = path;
    result.name = baseName(path);
    result.typeId = typeId;
    // Holds path by reference, so each message shows the stripped path.
    const auto fail = [&](const std::string& why) { return Error{"plug-in " + path + ": " + why}; };

    if (!isDirectory(path + "/Contents")) return fail("not a bundle (no Contents folder)");
    const std::string infoPath = path + "/Contents/Info.plist";
    struct stat infoStat {};
    // Called for errno, which tells a missing file from a forbidden one.
    if (::stat(infoPath.c_str(), &infoStat) != 0)
        return fail("cannot read Contents/Info.plist: " + std::string(std::strerror(errno)));
    // Read it ourselves for the reason, rather than take the bundle's empty
    // dictionary for an unreadable file.
    auto info = foundation::plist::readFile(infoPath);
    if (!info) return fail(info.message());
    if (!info->isDictionary()) return fail("Contents/Info.plist is not a dictionary");

    const foundation::Bundle bundle = foundation::Bundle::forPath(path);
    result.identifier = bundle.identifier();
    if (bundle.executablePath().empty())
        return fail("Info.plist has no usable \"CFBundleExecutable\" (a file name in Contents/MacOS)");
    result.executablePath = bundle.executablePath();

    // A missing key and a value of another kind both end up as null here, so they share one
    // message.
    const foundation::Dictionary* types = (*info)[kTypesKey].getDictionary();
    if (!types) return fail("Info.plist has no \"CFPlugInTypes\" dictionary");
    // factoryIds, and the other pointers taken below, lead into info, which has to stay alive and
    // unchanged until the loop is done.
    const Value* factoryIds = findById(*types, typeId);
    if (!factoryIds) return fail("\"CFPlugInTypes\" has no entry for type " + typeId);
    const foundation::Array* ids = factoryIds->getArray();
    if (!ids || ids->empty())
        return fail("\"CFPlugInTypes\" entry for type " + typeId + " is not a list of factory ids");
    const foundation::Dictionary* factories = (*info)[kFactoriesKey].getDictionary();
    if (!factories) return fail("Info.plist has no \"CFPlugInFactories\" dictionary");

    std::string tried;
    // The list order is the order of preference: the first id that CFPlugInFactories knows is
    // taken and later ones aren't looked at. An unknown id is only noted, while one that is not a
    // text fails the bundle.
    for (const Value& id : *ids) {
        const std::string* idText = id.getString();
        if (!idText) return fail("\"CFPlugInTypes\" entry for type " + typeId + " holds a factory id that is not a text");
        const Value* function = findById(*factories, *idText);
        if (!function) {
            tried += (tried.empty() ? "" : ", ") + *idText;
            continue;
        }
        // An id that is known but has a bad function name fails the bundle; the next id is not
        // tried in its place.
        const std::string* functionName = function->getString();
        if (!functionName || !isCName(*functionName))
            return fail("factory " + *idText + " in \"CFPlugInFactories\" is not a C function name");
        // Keeps the spelling of the CFPlugInTypes list, which may differ in case from the key in
        // CFPlugInFactories.
        result.factoryId = *idText;
        result.factoryName = *functionName;
        break;
    }
    // An empty name can only mean that no id matched, since isCName refuses empty names.
    if (result.factoryName.empty())
        return fail("none of the factories of type " + typeId + " (" + tried + ") is in \"CFPlugInFactories\"");

    // Only existence and file kind are checked; nothing is loaded, and the execute permission is
    // not looked at.
    struct stat exeStat {};
    if (::stat(result.executablePath.c_str(), &exeStat) != 0)
        return fail("cannot find its executable " + result.executablePath + ": " + std::strerror(errno));
    if (!S_ISREG(exeStat.st_mode)) return fail("its executable " + result.executablePath + " is not a file");
    return result;
}

// One broken bundle doesn't stop the scan: its message goes to errors and the others are still
// read.
PlugInScan scanPlugInFolder(const std::string& folder, const std::string& typeId) {
    PlugInScan scan;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        scan.errors.push_back("cannot read plug-in folder " + folder + ": " + std::strerror(errno));
        return scan;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        // The view points into the directory entry, which the next readdir may overwrite; names
        // therefore stores copies.
        const std::string_view name = entry->d_name;
        constexpr std::string_view suffix = ".plugin";
        if (name.empty() || name.front() == '.') continue;
        // The name needs at least one character before the 7 of the suffix. The entry's kind isn't
        // checked, so a plain file "x.plugin" turns up as an error.
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        names.emplace_back(name);
    }
    // readdir promises no order; sorting makes both result lists repeatable. It goes by byte, so
    // "Zed" comes before "alpha".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        auto bundle = readPlugInBundle(folder + "/" + name, typeId);
        if (bundle)
            scan.bundles.push_back(std::move(bundle).value());
        else
            scan.errors.push_back(bundle.message());
    }
    return scan;
}

}  // namespace dal
