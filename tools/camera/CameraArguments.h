// The command line of lumivo-camera:
//   lumivo-camera [--device /dev/videoN] [--size WxH] [--pixel-format yuyv|i420|uyvy]
//                 [--plugin-dir DIR] [--unit] [--help]
// Every option also takes the form --name=value.
// Thread rules: pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CameraBridge.h"
#include "PixelConvert.h"
#include "foundation/Result.h"

namespace cameratool {

// Exit statuses: 0 after SIGTERM or SIGINT; 1 a failure the message
// explains (no module, no permission, busy node, no plug-in); 2 a usage
// error.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct CameraArguments {
    std::string device;  // empty: the node labelled "Lumivo"
    std::optional<FrameSize> size;
    OutputPixelFormat pixelFormat = OutputPixelFormat::Yuyv;
    std::string plugInFolder;
    bool unit = false;  // print the user unit and exit
    bool help = false;
};

// The arguments after the program name; the error names the argument.
foundation::Result<CameraArguments> parseCameraArguments(std::span<const std::string_view> arguments);

std::string cameraUsageText();

}  // namespace cameratool
