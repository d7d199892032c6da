// This system's registry: the V4L2 cameras, with hot-plug from udev, then
// the test-pattern camera when asked for.
#include <utility>
#include <vector>

#include "capture/Registry.h"
#include "capture/TestPatternBackend.h"
#include "capture/UdevMonitor.h"
#include "capture/V4l2Backend.h"
#include "foundation/SystemLog.h"

namespace capture {

std::unique_ptr<Registry> Registry::makeSystem(foundation::RunLoop& loop, foundation::NotificationCenter& center,
                                               const SystemOptions& options) {
    V4l2BackendOptions v4l2;
    v4l2.rootPrefix = options.rootPrefix;
    if (options.hotplug) {
        // Without udev (a container, say) the cameras there are still
        // listed; only their coming and going goes unseen.
        if (auto monitor = UdevMonitor::make(loop))
            v4l2.hotplug = std::move(*monitor);
        else
            foundation::systemLog("cameras plugged in or out will not be noticed: " + monitor.message());
    }
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(makeV4l2Backend(options.io ? *options.io : V4l2Io::system(), loop, std::move(v4l2)));
    if (options.testPatternCamera) backends.push_back(makeTestPatternBackend());
    return std::make_unique<Registry>(std::move(backends), loop, center);
}

}  // namespace capture
