// Who the host is: the process that loaded the plug-in, by its process id,
// its main bundle's identifier and the identifier the agent knows it by.
// Thread rules: a value type; any thread.
#pragma once

#include <sys/types.h>

#include <string>

struct HostIdentity {
    pid_t pid = 0;
    // CFBundleIdentifier of the host's main bundle; "" outside a bundle.
    std::string mainBundleIdentifier;
    // The main bundle's identifier, or, for a program outside a bundle, the
    // base name of its executable.
    std::string hostIdentifier;

    // The running process, from its main bundle.
    static HostIdentity current();
    // A host with the given main bundle identifier; "" stands for a program
    // outside a bundle whose executable is executableName.
    static HostIdentity make(pid_t pid, std::string mainBundleIdentifier, const std::string& executableName);
};
