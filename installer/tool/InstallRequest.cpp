// InstallRequest: the checks of the tool's one request.
#include "InstallRequest.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace installer {
namespace {

// The leading slash makes the match begin at a component: "/a/MyContents/Resources/" does not end
// in it.
constexpr std::string_view kResourcesSuffix = "/Contents/Resources/";

// Three answers: no value when the variable is unset, so the caller may try the next source;
// uid_t(-1) when it is set but unusable, which ends the search; otherwise the id.
std::optional<uid_t> uidFromVariable(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    std::string_view digits(text);
    // Ten digits are enough for the largest 32-bit id, 4294967295, and cannot overflow the 64-bit
    // sum below.
    if (digits.empty() || digits.size() > 10) return uid_t(-1);
    unsigned long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return uid_t(-1);
        value = value * 10 + unsigned(c - '0');
    }
    // Checked before narrowing: 4294967296 would otherwise wrap to 0, which is root.
    if (value >= (unsigned long long)(uid_t(-1))) return uid_t(-1);
    return uid_t(value);
}

// "/home/zoe//" becomes "/home/zoe", while "/" keeps its one slash.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Compares whole components, so "a..b" or ".hidden" pass while "/a/../b", split into "", "a",
// "..", is caught at the third.
bool hasDotComponent(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<InvokingUser> invokingUser() {
    std::optional<uid_t> uid = uidFromVariable("PKEXEC_UID");
    // Reached only when the first variable is unset. A malformed one holds uid_t(-1), which counts
    // as a value, so it fails below and never falls back to another identity.
    if (!uid) uid = uidFromVariable("SUDO_UID");
    if (!uid) uid = ::getuid();
    if (*uid == uid_t(-1)) return std::nullopt;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is not an error to getpwuid_r: it returns 0 and leaves found null, so both
    // are tested. The entry's strings point into buffer and are copied before it goes.
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    InvokingUser user;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name ? found->pw_name : "";
    user.home = found->pw_dir ? found->pw_dir : "";
    return user;
}

int checkInstallRequest(const foundation::Value& request, const InvokingUser& user,
                        const std::string& rootPrefix, InstallRequest* out) {
    const std::string* command = request["CommandName"].getString();
    const std::string* pathToStuff = request["PathToStuff"].getString();
    const std::string* userDir = request["UserDir"].getString();
    const std::string* userName = request["User"].getString();
    if (!command || !pathToStuff || !userDir || !userName) return kInstallParamErr;
    if (pathToStuff->size() > kMaxPathToStuffBytes) return kInstallParamErr;

    // Filled in locally and moved to out only at the end, so a refused request leaves the caller's
    // object untouched.
    InstallRequest checked;
    if (*command == "DoInstall")
        checked.command = InstallCommand::Install;
    else if (*command == "DoUninstall")
        checked.command = InstallCommand::Uninstall;
    else
        return kInstallParamErr;

    // The bundle is found by cutting the resources folder off the end: a
    // path that does not end in it would make root copy some other folder,
    // "/" itself for a path as short as the suffix.
    std::string source = *pathToStuff;
    // The system calls below stop at a zero byte, so they would look at a shorter path than the
    // one compared here.
    if (source.find('\0') != std::string::npos) return kInstallParamErr;
    if (source.empty() || source.front() != '/') return kInstallParamErr;
    if (source.back() != '/') source += '/';
    if (hasDotComponent(source)) return kInstallParamErr;
    if (source.size() <= kResourcesSuffix.size() || !source.ends_with(kResourcesSuffix)) return kInstallParamErr;
    // "/media/disk/Install.app/Contents/Resources/" gives "/media/disk/Install.app".
    // "//Contents/Resources/" would leave "/", which the next line refuses.
    std::string bundle = source.substr(0, source.size() - kResourcesSuffix.size());
    if (bundle.empty() || bundle.back() == '/') return kInstallParamErr;
    char resolved[PATH_MAX];
    // realpath() fails for a path that does not exist, and it follows links, so a link that leads
    // to "/" is refused too.
    if (!::realpath(bundle.c_str(), resolved) || std::string_view(resolved) == "/") return kInstallParamErr;
    struct stat info {};
    if (::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) return kInstallParamErr;

    // The per-user moves act in this folder as that user: it must be the
    // home of the user who authorised the run, not one the request names.
    if (userDir->find('\0') != std::string::npos || user.home.empty()) return kInstallParamErr;
    // Both sides lose their trailing slashes and are then compared as text; links are not resolved
    // here.
    const std::string expectedHome = withoutTrailingSlashes(rootPrefix + user.home);
    const std::string requestedHome = withoutTrailingSlashes(*userDir);
    if (requestedHome != expectedHome) return kInstallParamErr;

    checked.sourceFolder = std::move(source);
    checked.bundle = std::move(bundle);
    checked.userDir = requestedHome;
    if (out) *out = std::move(checked);
    return 0;
}

}  // namespace installer
