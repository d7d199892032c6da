// The render size's shared state: the aspect code last applied to the size
// that the renderer renders and the capture patch captures.
// Thread rules: any thread (an atomic: written where a size change is
// applied, read by the frame server's connection threads and the media patch).
#pragma once

#include <atomic>
#include <cstdint>

// 0 until the first size is applied; then 13 (4:3) or 17 (16:9), the code
// the clients asked for (also when a forced mode chose the other shape).
extern std::atomic<std::int32_t> gCurrentAspect;
