// The plug-in's factory.
#include "Factory.h"

#include <strings.h>
#include <unistd.h>

#include <string>

#include "HostIdentity.h"
#include "HostRules.h"
#include "ReceiverBridge.h"
#include "foundation/Bundle.h"
#include "foundation/SystemLog.h"

namespace {

// The host application's bundle identifier, "" when it has none.
std::string mainBundleIdentifierOf(const DalHostInterface* host) {
    std::uint32_t size = 0;
    // A null buffer of size 0 asks only for the length. The bad-size status is accepted too,
    // because the length is checked separately below.
    const DalStatus sized = host->CopyMainBundleIdentifier(host, nullptr, 0, &size);
    if (sized != kDalStatusNoError && sized != kDalStatusBadPropertySize) return {};
    if (size == 0 || size > 4096) return {};
    std::string text(size, '\0');
    if (host->CopyMainBundleIdentifier(host, text.data(), size, &size) != kDalStatusNoError) return {};
    // Cuts the text at its first NUL. If the host counts the terminator, an 18-byte answer for the
    // 17 characters of com.apple.iMovie7 would otherwise fail the exact comparisons in HostRules.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

DalPlugInRef makeLumivoPlugIn(const DalHostInterface* host, const char* typeId, PlugInOptions options,
                              FactoryChecks checks) {
    try {
        // Version and size are tested before anything is called through the interface.
        if (!host || host->version < DAL_HOST_INTERFACE_VERSION || host->size < sizeof(DalHostInterface)) return nullptr;
        const std::string mainBundleIdentifier = mainBundleIdentifierOf(host);
        if (HostRules::refusesFactory(mainBundleIdentifier)) return nullptr;
        const bool loadsWithoutCheck = HostRules::loadsWithoutMediaCheck(mainBundleIdentifier);

        // Runs before the two refusals below, so the receiver has its host flags even when those
        // return null. An empty identifier makes the executable's name the host identifier.
        ReceiverSetUpHostFlags(
            HostIdentity::make(::getpid(), mainBundleIdentifier, foundation::Bundle::main().executableName()),
            options.variant);

        if (!checks.mediaFrameworksFound && !loadsWithoutCheck) return nullptr;
        if (!typeId || ::strcasecmp(typeId, DAL_HARDWARE_PLUGIN_TYPE_ID) != 0) return nullptr;

        auto* plugIn = new CameraPlugIn(host, typeId, mainBundleIdentifier, options);
        plugIn->addRef();
        return plugIn->ref();
    } catch (const std::exception& e) {
        // Exceptions end here as a null result; only those derived from std::exception carry a
        // text to log.
        foundation::systemLog(std::string("Lumivo: the plug-in could not be made: ") + e.what());
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}
