// The host-application rules of the plug-in.
#include "HostRules.h"

#include <array>

namespace HostRules {

namespace {

// The web engine's plug-in processes and the video-conference daemon (a
// process without a bundle, known by its executable's name).
constexpr std::array<std::string_view, 3> kPortModeHosts = {
    "com.apple.WebKit.PluginProcess",
    "com.apple.WebKit.Plugin.64",
    "avconferenced",
};

// The closing dot keeps the match to whole name parts: com.apple.WebKit.PluginProcess matches,
// com.applesauce would not.
constexpr std::string_view kEarlierTimestampPrefix = "com.apple.";

}  // namespace

// Exact and case-sensitive, so an empty identifier, from a program outside a bundle, is not
// refused.
bool refusesFactory(std::string_view mainBundleIdentifier) {
    return mainBundleIdentifier == kMovieEditorBundleIdentifier || mainBundleIdentifier == kAgentBundleIdentifier;
}

bool loadsWithoutMediaCheck(std::string_view mainBundleIdentifier) {
    return mainBundleIdentifier == kFinalCutBundleIdentifier;
}

// Both results view compile-time constants, so they stay valid after the argument's text is gone.
std::string_view deviceName(std::string_view mainBundleIdentifier) {
    return mainBundleIdentifier == kVisiMeetBundleIdentifier ? kVisiMeetDeviceName : kDeviceName;
}

bool modelIdentifierFollowsHD(std::string_view mainBundleIdentifier) {
    return mainBundleIdentifier == kSkypeBundleIdentifier;
}

bool needsStrictFrameSize(std::string_view hostIdentifier) {
    return hostIdentifier == kScreenFlowRecorderBundleIdentifier;
}

// The version decides first: 6 gives false for every host, 7 or more leaves it to the table. The
// table's bare executable name can match because callers pass the host identifier, not the
// bundle's alone.
bool needsPortMode(std::string_view hostIdentifier, unsigned systemMinorVersion) {
    if (systemMinorVersion < kFirstPortModeSystemMinorVersion) return false;
    for (std::string_view host : kPortModeHosts)
        if (hostIdentifier == host) return true;
    return false;
}

bool isTalkPlugin(std::string_view hostIdentifier) { return hostIdentifier == kTalkPluginBundleIdentifier; }

// The web engine's entries in kPortModeHosts pass here by prefix as well; avconferenced has no
// prefix and does not.
bool needsEarlierTimestamps(std::string_view hostIdentifier) {
    return hostIdentifier.starts_with(kEarlierTimestampPrefix) || hostIdentifier == kSkypeBundleIdentifier;
}

// Answers 7, the lowest value that passes the version test in needsPortMode.
unsigned systemMinorVersion() { return kFirstPortModeSystemMinorVersion; }

}  // namespace HostRules
