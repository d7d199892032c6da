// Finding the kernel's virtual capture driver (vivid) for the tests that run
// against it in the VM of tools/v4l2vm/run, and what those tests share;
// elsewhere there is no vivid node and those tests skip.
//
// Thread rules: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/Backend.h"
#include "capture/V4l2Io.h"
#include "foundation/Result.h"

namespace capture::testing {

// The first /dev/videoN whose driver is vivid; empty when there is none.
std::string findVividNode(V4l2Io& io);

// Why a test skips where findVividNode finds nothing.
inline constexpr const char* kNoVividNode =
    "no vivid node among /dev/video*: these tests run in the VM of tools/v4l2vm/run "
    "(vivid n_devs=1 node_types=0x1)";

// How long a vivid test waits for what it waits for. Emulation is slow; the
// bound only keeps a broken driver from hanging the run.
inline constexpr std::chrono::seconds kVividPatience{60};

// Makes YUYV at width x height vivid's format and 1/5 s its frame interval,
// on a node of its own (vivid keeps both for the device), so that a stream
// of that size starts in it. The slow rate leaves the emulated machine room:
// vivid numbers frames by the time since the stream started, so a capture
// thread that wakes half an interval late skips a number, which shows as a
// sequence gap (at 1/10 s about one run in seven of the VM had one).
foundation::Result<void> slowVividDown(V4l2Io& io, const std::string& path, std::uint32_t width,
                                       std::uint32_t height);

// The id of the camera's first control whose name contains part; the
// failure names every control it has.
foundation::Result<std::uint32_t> vividControlNamed(BackendCamera& camera, const std::string& part);

// The sequence numbers that do not follow the one before them.
std::vector<std::uint64_t> sequenceGaps(const std::vector<std::uint64_t>& sequences);

}  // namespace capture::testing
