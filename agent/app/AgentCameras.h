// Where the agent's cameras come from. The shipped agent lists this system's
// cameras (AgentCameras.cpp); the test-only build LumivoAgentFakeV4l2 lists
// one camera on the capture layer's scripted V4L2 driver instead
// (FakeV4l2Cameras.cpp). CMake links one of the two into each build.
//
// Thread rules: main thread, once, before the controller starts.
#pragma once

#include <memory>

#include "capture/Registry.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"

// The registry lives as long as the process, as the controller does; its
// notices go to center on mainLoop.
std::unique_ptr<capture::Registry> makeAgentCameras(const foundation::UserDefaults& defaults,
                                                    foundation::RunLoop& mainLoop,
                                                    foundation::NotificationCenter& center);
