// The agent's cameras: this system's capture registry (V4L2, hot-plug from
// udev), with the built-in test-pattern camera listed only when the agent's
// default "TestPatternCamera" is YES, so that a machine without a camera can
// show the whole road.
//
// Thread rules: the main thread (the registry posts its notices on the loop
// it is given).
#pragma once

#include <memory>

#include "capture/Registry.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"

inline constexpr char kTestPatternCameraKey[] = "TestPatternCamera";

// base with the test pattern as the defaults say (the rest of base, e.g. the
// io and root prefix of a test, is kept).
capture::Registry::SystemOptions captureRegistryOptions(const foundation::UserDefaults& defaults,
                                                        capture::Registry::SystemOptions base = {});

std::unique_ptr<capture::Registry> makeCaptureRegistry(const foundation::UserDefaults& defaults,
                                                       foundation::RunLoop& loop,
                                                       foundation::NotificationCenter& center,
                                                       capture::Registry::SystemOptions base = {});
