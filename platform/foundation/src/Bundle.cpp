// Bundle: finds a program's bundle folder from its executable and reads its
// Info.plist.
#include "foundation/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/SystemLog.h"

namespace foundation {
namespace {

// The strict comparison demands something before the suffix: "X.app" matches, a bare ".app" does
// not.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Looks at the last path component only, so a trailing slash would leave an empty name; forPath
// strips those first.
bool isBundleFolderName(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return endsWith(name, ".app") || endsWith(name, ".plugin");
}

// Returns a view into the caller's text, and an empty one both for a path without a slash and for
// "/x". Chained calls therefore end in an empty view rather than failing.
std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash);
}

std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A bundle without Info.plist is still a bundle, only without identity; an
// unreadable one is worth a line in the system log.
Value readInfo(const std::string& bundlePath) {
    const std::string path = bundlePath + "/Contents/Info.plist";
    struct stat info {};
    // Any stat failure counts as "no Info.plist" and stays silent; only a file that is there but
    // cannot be decoded, or is no dictionary, gets logged. Either way the result is a dictionary.
    if (::stat(path.c_str(), &info) != 0) return Value(Dictionary{});
    auto decoded = plist::readFile(path);
    if (!decoded) {
        systemLog("cannot read bundle information: " + decoded.message());
        return Value(Dictionary{});
    }
    if (!decoded->isDictionary()) {
        systemLog("cannot read bundle information " + path + ": its top level is not a dictionary");
        return Value(Dictionary{});
    }
    return std::move(decoded).value();
}

// A file name from Info.plist must stay inside Contents/MacOS.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string readSelfExe() {
    std::vector<char> buffer(512);
    for (;;) {
        // readlink adds no terminating NUL and cuts a long target without an error. A completely
        // filled buffer may thus hold a cut path, so the call is repeated with twice the room
        // (512, then 1024) until some space is left over.
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            systemLog(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
            return {};
        }
        if (std::size_t(n) < buffer.size()) return std::string(buffer.data(), std::size_t(n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

const Bundle& Bundle::main() {
    // Worked out once, on first use, and kept for the life of the process. If the link cannot be
    // read, the empty path gives a Bundle with no paths and no information.
    static const Bundle bundle = forPath(readSelfExe());
    return bundle;
}

Bundle Bundle::forPath(const std::string& path) {
    Bundle bundle;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return bundle;

    // A bundle folder given directly: its executable comes from Info.plist.
    if (isBundleFolderName(p) && isDirectory(p + "/Contents")) {
        bundle.mBundlePath = p;
        bundle.mInfo = readInfo(p);
        // A missing key yields a null Value and a non-string yields a null pointer, so in both
        // cases, as for a name that is not plain, the executable path stays empty while the bundle
        // path stays set.
        if (const std::string* exe = bundle.mInfo["CFBundleExecutable"].getString(); exe && isPlainFileName(*exe))
            bundle.mExecutablePath = p + "/Contents/MacOS/" + *exe;
        return bundle;
    }

    // An executable: <Name>.app/Contents/MacOS/<exe> (or a .plugin).
    bundle.mExecutablePath = p;
    // These views point into p, which must stay unchanged while they are used. For
    // "/opt/Foo.app/Contents/MacOS/foo", macos ends in "MacOS", contents in "Contents", and folder
    // is "/opt/Foo.app". A program outside such a layout keeps just its executable path.
    const std::string_view macos = parentOf(p);
    const std::string_view contents = parentOf(macos);
    const std::string_view folder = parentOf(contents);
    if (baseName(macos) == "MacOS" && baseName(contents) == "Contents" && !folder.empty() &&
        isBundleFolderName(folder)) {
        bundle.mBundlePath = std::string(folder);
        bundle.mInfo = readInfo(bundle.mBundlePath);
    }
    return bundle;
}

std::string Bundle::executableName() const { return std::string(baseName(mExecutablePath)); }

std::string Bundle::identifier() const {
    const std::string* id = mInfo["CFBundleIdentifier"].getString();
    return id ? *id : std::string();
}

std::string Bundle::shortVersion() const {
    const std::string* version = mInfo["CFBundleShortVersionString"].getString();
    return version ? *version : std::string();
}

std::string Bundle::resourcePath() const {
    return mBundlePath.empty() ? std::string() : mBundlePath + "/Contents/Resources";
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const {
    if (mBundlePath.empty() || name.empty()) return std::nullopt;
    // Resource names may name a sub-folder ("Effects/x"), never a way out of it.
    std::string_view rest = name;
    if (rest.front() == '/') return std::nullopt;
    // Checks one component at a time, so only a whole ".." is refused: "Effects/../x" fails at its
    // second component, while "a..b" passes. For the last component slash is npos, and substr then
    // takes all that remains.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string path = resourcePath() + "/" + name;
    // "icon" with type "png" becomes "icon.png"; an empty type leaves the name as it is.
    if (!type.empty()) path += "." + type;
    struct stat info {};
    // Anything that exists at the path will do, a folder included.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return path;
}

}  // namespace foundation
