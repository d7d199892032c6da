// The plug-in's process-wide values.
#include "PlugInGlobals.h"

// Defines the shared atomics with the values readers see before anything stores to them.
std::atomic<bool> gUse2vuy{true};
std::atomic<bool> gStrictFrameSize{false};
std::atomic<bool> gUsePortMode{false};
std::atomic<std::int32_t> gFormatWidth{640};
std::atomic<std::int32_t> gFormatHeight{480};
