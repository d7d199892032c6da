// One run of lumivo-host, as a camera application would do it: load every
// plug-in of a folder, list the devices, choose one and its format, take
// the stream's queue, start the stream, take every sample buffer the
// stream announces, stop it, tear the plug-ins down and report.
//
// Sample buffers are taken from the queue in the queue-altered callback, on
// the plug-in's thread (so the queue never fills up behind a slow host), and
// handed to the main loop, which measures them and writes the dump. No
// buffer outlives the plug-in that made it: its memory and its release code
// belong to the plug-in's executable, which is unloaded at the end.
//
// Thread rules: main thread (the thread of `mainLoop`, which must be the
// loop that dal::Host posts its notices to).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

#include "Arguments.h"
#include "foundation/RunLoop.h"
#include "media/SampleBuffer.h"

namespace hosttool {

// Exit statuses of the program.
inline constexpr int kExitFrames = 0;
inline constexpr int kExitNoFrames = 1;
inline constexpr int kExitUsage = 2;

// Sees each sample buffer that the session measures, with its arrival (the
// host clock's nanoseconds when the host took it from the queue), on the
// main thread; for programs that run a session of their own (benchmarks).
using SampleObserver = std::function<void(const media::SampleBuffer& sample, std::int64_t arrivalNs)>;

// Runs the session; the summary goes to out, diagnostics to err. Answers
// kExitFrames when frames arrived and every requested file was written,
// otherwise kExitNoFrames.
int runHostSession(const HostArguments& arguments, foundation::RunLoop& mainLoop, std::ostream& out,
                   std::ostream& err, const SampleObserver& observer = {});

}  // namespace hosttool
