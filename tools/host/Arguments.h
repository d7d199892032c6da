// The command line of lumivo-host:
//   lumivo-host [--plugin-dir DIR] [--bundle-id ID] [--device NAME]
//               [--seconds S | --frames N] [--rate 30|15] [--size WxH]
//               [--dump FILE] [--snapshot FILE.png] [--json]
// Every option also takes the form --name=value.
// Thread rules: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace hosttool {

struct FrameSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct HostArguments {
    // Empty: the installed plug-in folder.
    std::string plugInFolder;
    // The identity the plug-ins see; unset: the program's own.
    std::optional<std::string> bundleIdentifier;
    std::string deviceName = "Lumivo";
    // How long to stream, or how many frames to take (at most one is set).
    std::optional<double> seconds;
    std::optional<std::uint32_t> frames;
    // Frames a second to ask the stream for; unset: the stream's own rate.
    std::optional<int> rate;
    // Unset: the stream's current format.
    std::optional<FrameSize> size;
    std::string dumpPath;
    std::string snapshotPath;
    bool json = false;
    bool help = false;
};

// Streaming time when neither --seconds nor --frames is given.
inline constexpr double kDefaultSeconds = 3.0;
// With --frames N the host waits N frame periods and this much more.
inline constexpr double kFramesGraceSeconds = 5.0;

// The arguments after the program name. The error says which argument is
// wrong and why.
foundation::Result<HostArguments> parseArguments(std::span<const std::string_view> arguments);

std::string usageText();

}  // namespace hosttool
