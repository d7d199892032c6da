// install: the installer's privileged tool. One request on standard input,
// one reply on standard output, diagnostics on standard error; no arguments.
//
// LUMIVO_INSTALL_ROOT, when it holds an absolute path, moves every location
// the tool touches under that folder (tests install into a folder of their
// own). pkexec clears the environment, so an authorised run never has it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "InstallRequest.h"
#include "InstallTool.h"
#include "PayloadDigest.h"
#include "foundation/Paths.h"
#include "installer/InstallMessage.h"

namespace {

// InstallToolMain
int installToolMain() {
    ::umask(022);
    // A reply to an installer that has gone must end in a status, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // Nothing the caller's environment says about temporary folders counts:
    // the tool makes its own private ones.
    ::unsetenv("TMPDIR");
    if (const char* root = std::getenv("LUMIVO_INSTALL_ROOT"); root && root[0] == '/')
        foundation::paths::setRootPrefix(root);
    ::unsetenv("LUMIVO_INSTALL_ROOT");
    {
        std::error_code error;
        std::filesystem::create_directories(foundation::paths::rootPrefix() + "/tmp", error);
    }

    foundation::Value request;
    int result = installer::readInstallMessage(STDIN_FILENO, &request);
    if (result == 0) {
        installer::InstallRequest checked;
        const auto user = installer::invokingUser();
        result = user ? installer::checkInstallRequest(request, *user, foundation::paths::rootPrefix(), &checked)
                      : installer::kInstallParamErr;
        if (result == 0) {
            // "~" in the tool's paths is the user's home, in its default
            // layout: the user's own XDG settings are not root's to read.
            ::setenv("HOME", checked.userDir.c_str(), 1);
            for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
            installer::InstallTool tool(std::move(checked), *user, installer::kPayloadSha256);
            result = tool.run();
        }
    }
    if (result != 0) {
        std::fprintf(stderr, "KestromInstaller:  err    = %d\n", result);
        std::fflush(stderr);
    }
    const int written = installer::writeInstallMessage(
        foundation::Dictionary{{installer::kErrorNumberKey, std::int32_t(result)}}, STDOUT_FILENO);
    return written & 0xff;
}

}  // namespace

int main() { return installToolMain(); }
