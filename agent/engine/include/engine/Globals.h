// The agent controller's process-wide settings that other parts of the
// engine read.
// Thread rules: any thread (atomics).
#pragma once

#include <atomic>
#include <cstdint>

// Forced-aspect mode: 0 none, 1 forces 4:3 (code 13), 2 forces 16:9 (code 17).
// Loaded at launch from the "AspectOverride" default; 0 until then.
extern std::atomic<std::int32_t> gForcedAspect;
