// The test-pattern camera: one camera that needs no hardware, so that a
// machine without one can run the whole road from capture to the host. It
// streams a moving pattern (colour bars, a box that moves with each frame and
// the frame number in binary) in YUYV at 640 x 480 or 1280 x 720, 30 frames
// a second from a thread of its own, paced by a Clock (a virtual clock in
// tests: each advance() of 1 s delivers 30 frames). It has no controls and
// never changes.
//
// A platform test device, listed only when its user adds the backend.
// Thread rules: as Backend.h says.
#pragma once

#include <memory>

#include "capture/Backend.h"
#include "foundation/Clock.h"

namespace capture {

inline constexpr char kTestPatternUniqueID[] = "lumivo-test-pattern";
inline constexpr char kTestPatternName[] = "Lumivo Test Pattern";
inline constexpr char kTestPatternModelID[] = "TestPattern";
inline constexpr double kTestPatternFrameRate = 30;

std::unique_ptr<Backend> makeTestPatternBackend();
// Frames paced by clock, which must outlive the backend and its cameras.
std::unique_ptr<Backend> makeTestPatternBackend(foundation::Clock& clock);

}  // namespace capture
