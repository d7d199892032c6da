// The agent controller's process-wide settings.
#include "engine/Globals.h"

std::atomic<std::int32_t> gForcedAspect{0};
