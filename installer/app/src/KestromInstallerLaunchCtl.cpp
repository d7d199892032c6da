// KestromInstaller(LaunchCtl): the agent's user service. The tool installs
// the unit for every user; these run the user's own service manager.
#include <unistd.h>

#include <cerrno>

#include "installer/KestromInstaller.h"

namespace installer {

void KestromInstaller::startServer() {
    // The unit file may be new or changed: the manager reads it again before
    // the agent (re)starts.
    mCommands.run(kSystemctlPath, {"--user", "daemon-reload"});
    mCommands.run(kSystemctlPath, {"--user", "restart", kAgentUnit});
}

void KestromInstaller::stopServer() { mCommands.run(kSystemctlPath, {"--user", "stop", kAgentUnit}); }

void KestromInstaller::removeOldLaunchFile() {
    // A per-user unit of the same name would hide the installed one.
    if (!mContext.oldUserLaunchFile.empty()) ::unlink(mContext.oldUserLaunchFile.c_str());
}

}  // namespace installer
