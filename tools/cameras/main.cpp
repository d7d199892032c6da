// lumivo-cameras: the cameras that the agent would list on this machine (its
// V4L2 cameras without the test pattern, less the system's own virtual
// cameras and suspended ones), one line each: unique identifier, a tab, the
// name. scripts/run asks it whether there is a camera to show.
//
// Exit status 0, also when there is none.
#include <cstdio>

#include "capture/Registry.h"
#include "engine/AppControllerCameraChoice.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"

int main() {
    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    capture::Registry::SystemOptions options;
    options.hotplug = false;  // one look, nothing to follow
    auto registry = capture::Registry::makeSystem(loop, center, options);
    for (capture::MediaType type : {capture::MediaType::Video, capture::MediaType::Muxed}) {
        for (const auto& device : registry->inputDevices(type)) {
            if (controller::CameraChoiceController::isOwnCamera(device->uniqueID()) || device->isSuspended()) continue;
            std::printf("%s\t%s\n", device->uniqueID().c_str(), device->localizedDisplayName().c_str());
        }
    }
    return 0;
}
