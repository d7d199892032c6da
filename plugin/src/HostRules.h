// The rules that depend on which application hosts the plug-in, decided from
// its identity. Each rule is a plain function of the identifier so that the
// whole table is tested in one place; the cached, once-per-process answers
// live in ReceiverBridge.h.
//
// Two identities are in play (HostIdentity.h): the main bundle's identifier
// alone (empty outside a bundle) for the factory's refusals and the device's
// name and model identifier, and the receiver's host identifier (the bundle
// identifier, else the executable's base name) for everything else.
//
// Thread rules: free functions; any thread.
#pragma once

#include <string_view>

namespace HostRules {

// The agent itself.
inline constexpr std::string_view kAgentBundleIdentifier = "com.kestrom.LumivoAgent";
inline constexpr std::string_view kMovieEditorBundleIdentifier = "com.apple.iMovie7";
inline constexpr std::string_view kFinalCutBundleIdentifier = "com.apple.FinalCut";
inline constexpr std::string_view kSkypeBundleIdentifier = "com.skype.skype";
inline constexpr std::string_view kVisiMeetBundleIdentifier = "com.iocom.visimeet";
inline constexpr std::string_view kScreenFlowRecorderBundleIdentifier = "net.telestream.screenflowrecorder";
inline constexpr std::string_view kTalkPluginBundleIdentifier = "com.google.GoogleTalkPluginD";

inline constexpr std::string_view kDeviceName = "Lumivo";
inline constexpr std::string_view kVisiMeetDeviceName = "Lumivo Camera";
inline constexpr std::string_view kModelIdentifier = "Lumivo";
// What the model identifier becomes in Skype once the agent offers 16:9.
inline constexpr std::string_view kSkypeHDModelIdentifier = "UVC Camera VendorID_8754 ProductID_4152";

// The first system minor version on which the web engine's plug-in
// processes and the video-conference daemon reach the agent in port mode.
inline constexpr unsigned kFirstPortModeSystemMinorVersion = 7;

// Main bundle's identifier: the factory gives no plug-in in the movie editor
// and in the agent itself.
bool refusesFactory(std::string_view mainBundleIdentifier);
// Main bundle's identifier: the factory loads even when the build's
// media-framework check fails.
bool loadsWithoutMediaCheck(std::string_view mainBundleIdentifier);
// Main bundle's identifier: the device's name (and unique identifier).
std::string_view deviceName(std::string_view mainBundleIdentifier);
// Main bundle's identifier: whether the model identifier follows the
// agent's 16:9 offer (Skype).
bool modelIdentifierFollowsHD(std::string_view mainBundleIdentifier);

// Host identifier: frames of another size than the current format are dropped.
bool needsStrictFrameSize(std::string_view hostIdentifier);
// Host identifier: the agent is reached over its loopback port and frames
// through the port transport; only from kFirstPortModeSystemMinorVersion on.
bool needsPortMode(std::string_view hostIdentifier, unsigned systemMinorVersion);
// Host identifier: the talk plug-in gets its 'BGRA' pixels byte-reversed.
bool isTalkPlugin(std::string_view hostIdentifier);
// Host identifier: presentation times are stamped kEarlierTimestampShift earlier.
bool needsEarlierTimestamps(std::string_view hostIdentifier);

// The system minor version this platform answers as: Linux offers every
// interface the later systems do, so hosts get the later systems' rules.
unsigned systemMinorVersion();

}  // namespace HostRules
