/*
 * Builds the system capture registry from the caller's base options, in which
 * captureRegistryOptions overwrites just the test pattern camera switch with the value stored in
 * the user defaults, whatever the caller had set there.
 */
#include "engine/CaptureDevices.h"

#include <utility>

capture::Registry::SystemOptions captureRegistryOptions(const foundation::UserDefaults& defaults,
                                                        capture::Registry::SystemOptions base) {
    base.testPatternCamera = defaults.boolForKey(kTestPatternCameraKey);
    return base;
}

std::unique_ptr<capture::Registry> makeCaptureRegistry(const foundation::UserDefaults& defaults,
                                                       foundation::RunLoop& loop,
                                                       foundation::NotificationCenter& center,
                                                       capture::Registry::SystemOptions base) {
    return capture::Registry::makeSystem(loop, center, captureRegistryOptions(defaults, std::move(base)));
}
