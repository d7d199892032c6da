// The shipped agent's cameras: this system's V4L2 cameras, with the
// test-pattern camera when the defaults ask for it.
#include "AgentCameras.h"

#include "engine/CaptureDevices.h"

std::unique_ptr<capture::Registry> makeAgentCameras(const foundation::UserDefaults& defaults,
                                                    foundation::RunLoop& mainLoop,
                                                    foundation::NotificationCenter& center) {
    return makeCaptureRegistry(defaults, mainLoop, center);
}
