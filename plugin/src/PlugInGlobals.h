// The plug-in's process-wide values. One device with one stream exists per
// host process, so these describe that stream and that host.
//
// Thread rules: any thread. The host flags are written once, by
// ReceiverSetUpHostFlags before the device exists, and only read
// afterwards; the format size is written by the format list under the
// device's state mutex and read by the receiver on the stream thread.
#pragma once

#include <atomic>
#include <cstdint>

// Frames go to the host as '2vuy' (true) or as 'BGRA' (false).
extern std::atomic<bool> gUse2vuy;
// Frames whose size differs from the stream's current format are dropped.
extern std::atomic<bool> gStrictFrameSize;
// The agent is reached over its loopback port and frames through the port
// transport.
extern std::atomic<bool> gUsePortMode;

// Width and height of the stream's current format (640 x 480 at first).
extern std::atomic<std::int32_t> gFormatWidth;
extern std::atomic<std::int32_t> gFormatHeight;
