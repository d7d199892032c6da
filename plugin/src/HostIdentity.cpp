// The host's identity from its main bundle.
#include "HostIdentity.h"

#include <unistd.h>

#include "foundation/Bundle.h"

HostIdentity HostIdentity::make(pid_t pid, std::string mainBundleIdentifier, const std::string& executableName) {
    HostIdentity host;
    host.pid = pid;
    // Has to read mainBundleIdentifier before the next line moves it away; afterwards its content
    // is unspecified, and the choice between bundle identifier and executable name could go wrong.
    host.hostIdentifier = mainBundleIdentifier.empty() ? executableName : mainBundleIdentifier;
    host.mainBundleIdentifier = std::move(mainBundleIdentifier);
    return host;
}

HostIdentity HostIdentity::current() {
    const foundation::Bundle& bundle = foundation::Bundle::main();
    return make(::getpid(), bundle.identifier(), bundle.executableName());
}
