// The receiver bridge: plain functions through which the device and stream
// code reach the one receiver of the process and the host rules, without
// knowing the receiver's class.
//
// Thread rules: any thread. ReceiverSetUpHostFlags runs first (the factory
// calls it before anything else of the plug-in runs); the host flags it
// decides are only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/Result.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

// Opens connections to the agent's frame server: in port mode on loopback
// port `port`, otherwise under the name "LumivoFrameServer".
std::function<foundation::Result<std::shared_ptr<ipc::Connection>>()> frameServerConnector(
    bool portMode, std::uint16_t port = kLumivoFrameServerPort);
