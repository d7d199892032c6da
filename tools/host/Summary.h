// What lumivo-host reports at the end of a run, as text for people or as
// one JSON object for scripts.
// Thread rules: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"
#include "FrameTally.h"

namespace hosttool {

struct DeviceEntry {
    std::string name;
    std::string maker;
    std::string uid;
};

struct HostSummary {
    std::vector<DeviceEntry> devices;
    // The chosen device's stream formats, in the stream's order.
    std::vector<FrameSize> formats;
    // The format streamed: from the frames when some arrived, else the one chosen.
    std::optional<std::uint32_t> pixelFormat;
    FrameSize size;
    FrameTally tally;
    // With --dump: the sizes of the frames written, in the order they first
    // came; more than one means the dump mixed sizes.
    std::optional<std::vector<FrameSize>> dumpSizes;
};

// {"devices": [{"name", "maker", "uid"}], "formats": ["WxH"], "pixelFormat",
//  "width", "height", "frames", "timescale", "firstPTS", "lastPTS",
//  "blackFrames", "meanLuma", "droppedFrames", "lateFrames",
//  "sizeMismatchFrames", "dumpSizes": ["WxH"]}; values that no frame gave
// (or without a chosen format, a dump) are null. Texts that are not valid UTF-8 are repaired.
std::string summaryJson(const HostSummary& summary);

// The same, as lines of text.
std::string summaryText(const HostSummary& summary);

// "640x480".
std::string sizeText(FrameSize size);

}  // namespace hosttool
