// LVFrameProtocol: the control link between the camera plug-in and the
// agent's frame server. The plug-in asks which aspect codes it may use, pings
// on every frame tick and reports when its stream stops; the agent answers
// with the identity of its frame-sharing server. Both ends build against this
// one declaration so that selectors, argument counts and call modes agree.
//
// Operations (selector text as sent on the wire):
//   "getAvailableFormats:"              bundle id (string or null)
//                                       -> array of aspect codes (integers); waits for the result
//   "pingFrame:appName:currentAspect:"  pid (int32), bundle id (string), aspect code (int32)
//                                       -> frame-sharing server identity (string or null); waits
//   "clientStoppedNotification:"        client-stopped record (dictionary)
//                                       -> nothing; waits for completion (not one-way)
//
// Thread rules: constants and free functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "foundation/Value.h"
#include "ipc/Remote.h"

namespace LVFrameProtocol {

inline constexpr std::string_view kName = "LVFrameProtocol";

inline constexpr std::string_view kGetAvailableFormats = "getAvailableFormats:";
inline constexpr std::string_view kPingFrame = "pingFrame:appName:currentAspect:";
inline constexpr std::string_view kClientStoppedNotification = "clientStoppedNotification:";

// The protocol object that the frame server exports and that callers check
// their selectors against.
const ipc::Protocol& protocol();

// Client-stopped record: {"PID": int, "BundleID": string, "VDIG": bool}.
// The plug-in sends VDIG false; a legacy video-digitizer sender sends true.
inline constexpr std::string_view kPIDKey = "PID";
inline constexpr std::string_view kBundleIDKey = "BundleID";
inline constexpr std::string_view kVDIGKey = "VDIG";

// Builds the record; a null bundleId leaves "BundleID" out.
foundation::Value makeClientStoppedRecord(std::int32_t pid, const foundation::Value& bundleId, bool vdig);

}  // namespace LVFrameProtocol

// Where the agent's frame server is reached: a named endpoint in the runtime
// folder, and the loopback TCP port for hosts that cannot use names.
inline constexpr std::string_view kLumivoFrameServerName = "LumivoFrameServer";
inline constexpr std::uint16_t kLumivoFrameServerPort = 51622;
// The request and reply time-outs of the port endpoint, and of the plug-in's
// connections on either endpoint.
inline constexpr std::chrono::milliseconds kLumivoFrameServerTimeout{1000};

// The identity of the agent's frame-sharing server that a ping answers with
// (hosts in port mode get the server's port number as text instead).
inline constexpr std::string_view kLumivoSluiceServer = "LumivoSluiceServer";
