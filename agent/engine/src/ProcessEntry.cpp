// The process entry's legacy-mode re-launch.
#include "engine/ProcessEntry.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/SystemLog.h"
#include "foundation/UserDefaults.h"

namespace {

// The marker may stand anywhere in the arguments. It is how a process knows that it was started by
// a re-launch.
bool hasRespawnArgument(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::string_view(argv[i]) == kRespawnArgument) return true;
    }
    return false;
}

std::string ownExecutable() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // error or an empty result gives an empty string, which the caller takes as failure.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, std::size_t(n));
}

// A re-launch that cannot happen must not be tried at every start: the
// mode is turned off, so that this start and the next run the 64-bit build
// and the user can choose again.
void leaveModeAfterFailure(foundation::UserDefaults& defaults) {
    // With the mode already off there is nothing to store or log.
    if (!shouldRespawn32Bit(defaults)) return;
    defaults.setBool("EnteredLegacy2", false);
    defaults.synchronize();
    foundation::systemLog("legacy camera mode turned off: the 32-bit build could not be started");
}

}  // namespace

const char* buildModeName(AgentBuild build) { return build == AgentBuild::Bit32 ? "32-bit" : "64-bit"; }

bool shouldRespawn32Bit(const foundation::UserDefaults& defaults) {
    return defaults.hasKey("EnteredLegacy2") && defaults.boolForKey("EnteredLegacy2");
}

bool shouldRespawn32Bit() { return shouldRespawn32Bit(foundation::UserDefaults::standard()); }

// The 32-bit build lies beside the running one: "/opt/agent" gives "/opt/agent32".
std::string legacyBuildPath(const std::string& executablePath) { return executablePath + "32"; }

// Returns when no re-launch is wanted or when it failed; on success execve replaces the process
// image and nothing after it runs. The build is tested first, since the marker means success in
// the 32-bit build and failure in the 64-bit one.
void respawnAppropriateArchitecture(int argc, char** argv, char** envp, AgentBuild build) {
    if (build == AgentBuild::Bit32) {
        if (hasRespawnArgument(argc, argv)) foundation::systemLog("re-spawn to 32-bit successful");
        return;
    }
    // The marker in a 64-bit process means that the re-launch ended in the wrong build. Trying
    // again here would loop without end.
    if (hasRespawnArgument(argc, argv)) {
        foundation::systemLog("re-spawn to 32-bit failed (may be single-arch debug executable?)");
        leaveModeAfterFailure(foundation::UserDefaults::standard());
        return;
    }
    if (!shouldRespawn32Bit()) return;

    foundation::systemLog("attempting re-spawn to 32-bit mode");
    const std::string self = ownExecutable();
    std::string why;
    if (self.empty()) {
        why = std::string("cannot read /proc/self/exe: ") + std::strerror(errno);
    } else {
        const std::string variant = legacyBuildPath(self);
        // The original arguments are kept in order, then come the marker for the new process and
        // the null pointer with which execve requires the list to end.
        std::vector<char*> arguments(argv, argv + argc);
        arguments.push_back(const_cast<char*>(kRespawnArgument));
        arguments.push_back(nullptr);
        ::execve(variant.c_str(), arguments.data(), envp);
        // Only a failure comes back.
        why = "cannot execute " + variant + ": " + std::strerror(errno);
    }
    foundation::systemLog("posix_spawn finished");
    foundation::systemLog("posix_spawn failed");
    foundation::systemLog(why + "; going on as the 64-bit build");
    leaveModeAfterFailure(foundation::UserDefaults::standard());
}
