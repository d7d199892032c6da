// The render size's shared state.
#include "engine/RenderSize.h"

std::atomic<std::int32_t> gCurrentAspect{0};
