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
#include "CameraExit.h"
#include "PixelConvert.h"
#include "foundation/Result.h"

namespace cameratool {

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
