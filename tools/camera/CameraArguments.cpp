/*
 * Turns a list of argument strings into a CameraArguments and supplies the usage text. The parser
 * walks the list once, splits --name=value where it finds one, deals first with the options that
 * take no value, then fetches and checks a value for the others. The first argument it cannot
 * accept ends the parse with an error, so a caller gets a complete result or none.
 */
#include "CameraArguments.h"

#include <charconv>

namespace cameratool {

namespace {

foundation::Error wrong(std::string_view option, std::string_view value, const std::string& why) {
    return foundation::Error{std::string(option) + " \"" + std::string(value) + "\" " + why};
}

// Accepts only a whole decimal number above zero. from_chars takes no leading space or plus sign
// and reports overflow through ec; the check of end rejects trailing text, so "480x2" fails
// although 480 was read.
std::optional<std::int32_t> number(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

foundation::Result<CameraArguments> parseCameraArguments(std::span<const std::string_view> arguments) {
    CameraArguments parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view option = arguments[i];
        std::optional<std::string_view> inlineValue;
        // Splits at the first equals sign only, so a value may contain more of them.
        // "--size=640x480" becomes "--size" and "640x480"; "-h=1" stays whole and ends as an
        // unknown argument.
        if (const auto eq = option.find('='); option.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = option.substr(eq + 1);
            option = option.substr(0, eq);
        }
        if (option == "--unit" || option == "--help" || option == "-h") {
            if (inlineValue) return foundation::Error{std::string(option) + " takes no value"};
            (option == "--unit" ? parsed.unit : parsed.help) = true;
            continue;
        }
        if (option != "--device" && option != "--size" && option != "--pixel-format" && option != "--plugin-dir")
            return foundation::Error{"unknown argument \"" + std::string(arguments[i]) + "\""};
        std::string_view v;
        if (inlineValue) {
            v = *inlineValue;
        } else {
            if (i + 1 >= arguments.size()) return foundation::Error{std::string(option) + " needs a value"};
            // Advancing i here keeps the loop from reading the value as an option of its own.
            v = arguments[++i];
        }
        if (option == "--device" || option == "--plugin-dir") {
            // Reached with "--device=", for instance. An empty string in the result stands for an
            // option that was not given.
            if (v.empty()) return wrong(option, v, "must not be empty");
            (option == "--device" ? parsed.device : parsed.plugInFolder) = std::string(v);
        } else if (option == "--size") {
            const auto x = v.find('x');
            const auto w = x == std::string_view::npos ? std::nullopt : number(v.substr(0, x));
            const auto h = x == std::string_view::npos ? std::nullopt : number(v.substr(x + 1));
            if (!w || !h) return wrong(option, v, "is not WIDTHxHEIGHT (e.g. 640x480)");
            parsed.size = FrameSize{*w, *h};
        } else {
            const auto format = parsePixelFormat(v);
            if (!format) return wrong(option, v, "is not one of yuyv, i420, uyvy");
            parsed.pixelFormat = *format;
        }
    }
    return parsed;
}

std::string cameraUsageText() {
    return "usage: lumivo-camera [--device /dev/videoN] [--size WxH] [--pixel-format yuyv|i420|uyvy]\n"
           "                     [--plugin-dir DIR] [--unit]\n"
           "Shows the Lumivo camera to every V4L2 application through the v4l2loopback node\n"
           "labelled \"Lumivo\" (or the node --device names). Load the module with:\n"
           "  " + std::string(kLoadCommand) + "\n"
           "--size chooses one of the camera's formats (640x480, 320x240, 1280x720 as the\n"
           "agent offers them); --pixel-format what applications read (yuyv by default).\n"
           "--unit prints the user unit that starts this program.\n";
}

}  // namespace cameratool
