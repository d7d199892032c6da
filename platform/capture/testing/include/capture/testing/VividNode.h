// Finding the kernel's virtual capture driver (vivid) for the tests that run
// against it in the VM of tools/v4l2vm/run; elsewhere there is none and
// those tests skip.
//
// Thread rules: any thread.
#pragma once

#include <string>

#include "capture/V4l2Io.h"

namespace capture::testing {

// The first /dev/videoN whose driver is vivid; empty when there is none.
std::string findVividNode(V4l2Io& io);

// Why a test skips where findVividNode finds nothing.
inline constexpr const char* kNoVividNode =
    "no vivid node among /dev/video*: these tests run in the VM of tools/v4l2vm/run "
    "(vivid n_devs=1 node_types=0x1)";

}  // namespace capture::testing
