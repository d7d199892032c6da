// InstallRequest: who asked the tool for what, checked before anything on
// disk changes. The user comes from the process that granted the rights
// (pkexec's PKEXEC_UID, or sudo's SUDO_UID), never from the request: the
// request only has to agree with it.
// Thread rules: any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "foundation/Value.h"

namespace installer {

// paramErr: a malformed, incomplete or refused request.
inline constexpr int kInstallParamErr = -50;
// The longest "PathToStuff" in UTF-8 bytes (it once had to fit a
// 1,024-byte buffer with its terminator).
inline constexpr size_t kMaxPathToStuffBytes = 1023;

struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;  // from the password database
};

// The user on whose behalf the tool runs: PKEXEC_UID when set, else
// SUDO_UID, else the real user id. None when the variable is not a plain
// decimal number or the id has no password entry.
std::optional<InvokingUser> invokingUser();

enum class InstallCommand { Install, Uninstall };

struct InstallRequest {
    InstallCommand command = InstallCommand::Install;
    std::string sourceFolder;  // S: the resources folder, ends in "/Contents/Resources/"
    std::string bundle;        // B: the installer bundle that holds it
    std::string userDir;       // the user's home, without a trailing "/"
};

// Checks every field before deciding (kInstallParamErr for any fault):
// "CommandName", "PathToStuff", "UserDir" and "User" must be strings;
// "CommandName" is exactly "DoInstall" or "DoUninstall"; "PathToStuff" is at
// most kMaxPathToStuffBytes, absolute, without "." or ".." components and
// ends in "/Contents/Resources" (a "/" is added when missing) inside an
// existing bundle folder that is not "/"; "UserDir" is the invoking user's
// home (under rootPrefix, which tests set) give or take trailing "/".
int checkInstallRequest(const foundation::Value& request, const InvokingUser& user,
                        const std::string& rootPrefix, InstallRequest* out);

}  // namespace installer
