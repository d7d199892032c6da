// The receiver bridge: plain functions through which the device and stream
// code reach the one receiver of the process and the host rules, without
// knowing the receiver's class.
//
// Thread rules: any thread. ReceiverSetUpHostFlags runs first (the factory
// calls it before anything else of the plug-in runs); the host flags it
// decides are only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "HostIdentity.h"
#include "LumivoReceiver.h"
#include "PlugInVariant.h"
#include "foundation/Result.h"
#include "ipc/Remote.h"
#include "media/PixelBuffer.h"
#include "shared/LVFrameProtocol.h"

// The one receiver of the process, made on first use and never destroyed
// (the plug-in's code stays loaded for the life of the process).
extern std::atomic<LumivoReceiver*> gSharedReceiver;

// Makes the receiver when none exists and, on its first call in the
// process, decides the host flags from the host's identifier:
// gStrictFrameSize, gUsePortMode (on the platform's system version) and
// gUse2vuy (from the variant).
void ReceiverSetUpHostFlags(const HostIdentity& host, const PlugInVariant& variant);
// The host is the talk plug-in (its 'BGRA' pixels go byte-reversed).
// Decided at the first call; false while no receiver exists.
bool HostIsTalkPlugin();
// The host's presentation times go earlier. Decided at the first call;
// false while no receiver exists.
bool HostNeedsEarlierTimestamps();
// The newest frame in the host's pixel format, or none. Makes the receiver
// (for the running program) when none exists.
std::shared_ptr<media::PixelBuffer> ReceiverGetSurface(bool swap);
// The agent's aspect codes, or none; none while no receiver exists.
std::optional<std::vector<int>> ReceiverGetAvailableFormats(bool wait);
// Reports the stop and closes the link; false while no receiver exists.
bool ReceiverCloseConnections();
// The receiver's frame listener (LumivoReceiver::setFrameListener and
// clearFrameListener); false, and nothing done, while no receiver exists.
bool ReceiverSetFrameListener(const void* owner, std::function<void()> listener);
bool ReceiverClearFrameListener(const void* owner);

// Installs receiver as the process's one receiver when none exists yet (a
// test's, with links of its own); false, deleting it, when one does.
bool ReceiverInstall(LumivoReceiver* receiver);

// Where the receiver's work for the host's main thread goes. The plug-in
// object sets it while it lives; without one, the work runs on a thread of
// its own.
using MainThreadPoster = std::function<bool(const std::function<void()>& work)>;
void ReceiverSetMainThreadPoster(MainThreadPoster poster);
// The receiver's way to the host's main thread: through the poster, else a
// thread of its own (never the calling thread, which holds the receiver's
// lock).
void ReceiverPostToMainThread(std::function<void()> work);

// Opens connections to the agent's frame server: in port mode on loopback
// port `port`, otherwise under the name "LumivoFrameServer".
std::function<foundation::Result<std::shared_ptr<ipc::Connection>>()> frameServerConnector(
    bool portMode, std::uint16_t port = kLumivoFrameServerPort);
