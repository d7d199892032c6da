// The agent's process entry: before anything else runs it decides whether
// this start must go on as the agent's 32-bit build, which alone can open
// legacy capture components (legacy-camera mode).
//
// The 32-bit build is a build variant shipped beside the agent as its own
// executable: the running executable's path (from /proc/self/exe, never
// argv[0]) with "32" appended, e.g. .../MacOS/LumivoAgent32. Re-launching
// re-executes that file in place (execve: same process id), with the
// arguments the process was started with and "-respawn" appended, which
// marks the new run and stops a loop of re-executions.
//
// No logger exists yet at this point: every message goes to the system log.
// Thread rules: main thread, before any other thread exists.
#pragma once

#include <string>

namespace foundation {
class UserDefaults;
}

// Which build of the agent is running.
enum class AgentBuild {
    Bit64,  // the agent itself
    Bit32,  // the legacy-camera variant
};

// "64-bit" or "32-bit", as the first log line shows it.
const char* buildModeName(AgentBuild build);

// The argument that marks a re-executed process.
inline constexpr const char* kRespawnArgument = "-respawn";

// True exactly when "EnteredLegacy2" is present and true (a false value of
// any kind, "NO" included, counts as false).
bool shouldRespawn32Bit(const foundation::UserDefaults& defaults);
// The same on the program's own defaults domain.
bool shouldRespawn32Bit();

// Where the 32-bit variant of the executable at path lives.
std::string legacyBuildPath(const std::string& executablePath);

// Returns only when the process goes on in the build that is running.
// 64-bit build: with "-respawn" among the arguments it logs that the
// re-launch failed and returns (no second attempt); otherwise, when legacy
// mode is wanted, it re-executes the 32-bit variant in place, and returns
// after logging "posix_spawn failed" when that cannot be done (variant
// missing or not executable), so that this build starts normally. Either
// failure turns "EnteredLegacy2" off (logged), so that the mode never sticks
// on a machine that cannot run the 32-bit build.
// 32-bit build: never re-executes; logs the re-launch's success when
// "-respawn" is among the arguments.
void respawnAppropriateArchitecture(int argc, char** argv, char** envp, AgentBuild build);
