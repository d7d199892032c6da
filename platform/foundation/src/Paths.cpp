// Paths: the table of well-known locations and the per-user runtime folder.
#include "foundation/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/UniqueFd.h"

#ifndef PLATFORM_PRODUCT_FOLDER
#error "PLATFORM_PRODUCT_FOLDER must be set by the build"
#endif
#ifndef PLATFORM_RUNTIME_FOLDER
#error "PLATFORM_RUNTIME_FOLDER must be set by the build"
#endif

namespace foundation::paths {
namespace {

// Only written by setRootPrefix, which runs before other threads start.
std::string gRootPrefix;

enum class Base { ConfigHome, StateHome, DataHome, Root };

struct Entry {
    std::string_view original;
    Base base;
    std::string_view tail;  // appended to the base folder
};

// The one table. Keep the original location on the left exactly as callers
// spell it; the right side is where it lives here.
constexpr Entry kTable[] = {
    {"~/Library/Preferences", Base::ConfigHome, "/" PLATFORM_PRODUCT_FOLDER "/Preferences"},
    {"~/Library/Logs/" PLATFORM_PRODUCT_FOLDER, Base::StateHome, "/" PLATFORM_PRODUCT_FOLDER "/Logs"},
    {"~/Library/Application Support", Base::DataHome, ""},
    {"/Library/Application Support", Base::Root, "/usr/local/share"},
    {"/Library/CoreMediaIO/Plug-Ins/DAL", Base::Root,
     "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER "/Plug-Ins/DAL"},
    {"~/Library/Components", Base::DataHome, "/" PLATFORM_PRODUCT_FOLDER "/Components"},
    {"/Library/Components", Base::Root, "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER "/Components"},
    // Where the installer puts things (and where older versions put theirs).
    // The DAL entry above must stay before its parent folder here.
    {"/Library/CoreMediaIO", Base::Root, "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER},
    {"/Library/Tundra", Base::Root, "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER "/Tundra"},
    {"/Applications", Base::Root, "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER "/Applications"},
    {"/Library/LaunchAgents", Base::Root, "/usr/local/lib/systemd/user"},
    {"/Library/InputManagers", Base::Root, "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER "/InputManagers"},
    {"~/Library/InputManagers", Base::DataHome, "/" PLATFORM_PRODUCT_FOLDER "/InputManagers"},
    {"/Library/QuickTime", Base::Root, "/usr/local/lib/" PLATFORM_PRODUCT_FOLDER "/QuickTime"},
    {"~/Library/QuickTime", Base::DataHome, "/" PLATFORM_PRODUCT_FOLDER "/QuickTime"},
    {"~/Library/LaunchAgents", Base::ConfigHome, "/systemd/user"},
};

// An XDG variable counts only when it holds an absolute path; anything
// else is ignored, as the XDG rules ask.
std::string xdgFolder(const char* variable, std::string_view fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return homeDirectory() + "/" + std::string(fallbackUnderHome);
}

std::string baseFolder(Base base) {
    switch (base) {
    case Base::ConfigHome: return xdgFolder("XDG_CONFIG_HOME", ".config");
    case Base::StateHome: return xdgFolder("XDG_STATE_HOME", ".local/state");
    case Base::DataHome: return xdgFolder("XDG_DATA_HOME", ".local/share");
    case Base::Root: return gRootPrefix;
    }
    return {};
}

// True when path is prefix itself or prefix followed by a '/'.
bool startsWithComponent(std::string_view path, std::string_view prefix) {
    if (path.substr(0, prefix.size()) != prefix) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::string errnoText(int error) { return std::strerror(error); }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

}  // namespace

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

std::string_view productFolder() { return PLATFORM_PRODUCT_FOLDER; }

void setRootPrefix(std::string prefix) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix == "/") prefix.clear();
    gRootPrefix = std::move(prefix);
}

const std::string& rootPrefix() { return gRootPrefix; }

std::string resolve(std::string_view original) {
    for (const Entry& entry : kTable) {
        if (startsWithComponent(original, entry.original))
            return baseFolder(entry.base) + std::string(entry.tail) +
                   std::string(original.substr(entry.original.size()));
    }
    if (startsWithComponent(original, "~")) return homeDirectory() + std::string(original.substr(1));
    return std::string(original);
}

Result<void> makePrivateFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // umask may have narrowed the mode; a folder we made ourselves
            // gets exactly 0700.
            if (::chmod(prefix.c_str(), 0700) != 0)
                return Error{"cannot set mode 0700 on folder " + prefix + ": " + errnoText(errno)};
        } else if (errno != EEXIST) {
            return Error{"cannot create folder " + prefix + ": " + errnoText(errno)};
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Error{"cannot use folder " + path + ": " + errnoText(errno)};
    if (!S_ISDIR(info.st_mode)) return Error{"cannot use folder " + path + ": " + errnoText(ENOTDIR)};
    return {};
}

std::string runtimeDirectory(std::string* why) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return std::string();
    };
    const uid_t uid = ::geteuid();
    std::string parent;
    std::string path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        parent = runtime;
        path = parent + "/" PLATFORM_RUNTIME_FOLDER;
    } else {
        parent = gRootPrefix + "/tmp";
        path = parent + "/" PLATFORM_RUNTIME_FOLDER "-" + std::to_string(uid);
    }

    // A parent that others may write and that lacks the sticky bit would let
    // them swap our folder for one of theirs after we checked it.
    struct stat parentInfo {};
    if (::stat(parent.c_str(), &parentInfo) != 0)
        return fail("cannot use runtime folder " + path + ": " + parent + ": " + errnoText(errno));
    if ((parentInfo.st_mode & S_IWOTH) && !(parentInfo.st_mode & S_ISVTX))
        return fail("refusing runtime folder " + path + ": its parent " + parent +
                    " is writable by everyone and not sticky (mode " + octal(parentInfo.st_mode) + ")");

    if (::mkdir(path.c_str(), 0700) == 0) {
        // umask may have narrowed the mode; a folder we made ourselves gets
        // exactly 0700. (The parent check above means nobody else can have
        // swapped it since.)
        if (::chmod(path.c_str(), 0700) != 0)
            return fail("cannot set mode 0700 on runtime folder " + path + ": " + errnoText(errno));
    } else if (errno != EEXIST) {
        return fail("cannot create runtime folder " + path + ": " + errnoText(errno));
    }

    // O_NOFOLLOW: a symbolic link planted under our name is refused, not followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return fail("refusing runtime folder " + path + ": it is not a folder (a link or a file stands there)");
        return fail("cannot open runtime folder " + path + ": " + errnoText(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail("cannot inspect runtime folder " + path + ": " + errnoText(errno));
    // Sockets in a folder that another user owns, or that others may enter,
    // could be replaced or reached by them.
    if (info.st_uid != uid)
        return fail("refusing runtime folder " + path + ": it belongs to uid " + std::to_string(info.st_uid) +
                    ", not to us (uid " + std::to_string(uid) + ")");
    if (info.st_mode & 077)
        return fail("refusing runtime folder " + path + ": group or others have access (mode " +
                    octal(info.st_mode) + ", must be 0700)");
    return path;
}

}  // namespace foundation::paths
