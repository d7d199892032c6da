// Command-line parsing for lumivo-host. Numbers are read with from_chars,
// so the C locale applies whatever the environment says.
#include "Arguments.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace hosttool {
namespace {

// Sizes beyond what a pixel buffer may hold are refused here already.
constexpr std::int32_t kMaxSide = 16384;

// Accepts the text only when the number fills it completely: "12" passes, while "12x" and " 12"
// fail. A value that does not fit T comes back as an error code from from_chars and is refused
// too, so nothing wraps or is cut short.
template <class T>
std::optional<T> readNumber(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// Splits at the first 'x', so "1280x720" gives 1280 and 720. In "1280x720x2" the second part is
// "720x2", which readNumber refuses because of the trailing text.
std::optional<FrameSize> readSize(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto width = readNumber<std::int32_t>(text.substr(0, x));
    const auto height = readNumber<std::int32_t>(text.substr(x + 1));
    // The parse results are tested first, since the comparisons after them dereference both.
    if (!width || !height || *width <= 0 || *height <= 0 || *width > kMaxSide || *height > kMaxSide)
        return std::nullopt;
    return FrameSize{*width, *height};
}

// Builds messages such as: invalid value "20" for --rate: expected 30 or 15.
foundation::Error wrong(std::string_view option, std::string_view value, std::string_view why) {
    return foundation::Error{"invalid value \"" + std::string(value) + "\" for " + std::string(option) + ": " +
                             std::string(why)};
}

}  // namespace

// Reads the arguments once from left to right and returns at the first error. A repeated option
// overwrites the earlier value. --help does not end the parsing, so a mistake after it is still
// reported as an error.
foundation::Result<HostArguments> parseArguments(std::span<const std::string_view> arguments) {
    HostArguments parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view option = arguments[i];
        std::optional<std::string_view> inlineValue;
        // Only the first '=' splits, so "--dump=a=b" names the file "a=b". Arguments without the
        // two dashes stay whole, which makes "-h=1" an unknown argument.
        if (const auto eq = option.find('='); option.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = option.substr(eq + 1);
            option = option.substr(0, eq);
        }
        auto flag = [&]() -> foundation::Result<void> {
            if (inlineValue) return foundation::Error{std::string(option) + " takes no value"};
            return {};
        };
        // Takes the inline value or else moves i on to the next argument, so it must run at most
        // once per option. The next argument is taken whatever it looks like: "--device --json"
        // asks for a device named "--json".
        auto value = [&]() -> foundation::Result<std::string_view> {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= arguments.size()) return foundation::Error{std::string(option) + " needs a value"};
            return arguments[++i];
        };

        if (option == "--json" || option == "--help" || option == "-h") {
            if (auto ok = flag(); !ok) return ok.error();
            (option == "--json" ? parsed.json : parsed.help) = true;
            continue;
        }
        // The name is checked before value() runs, so an unknown option at the end is reported as
        // unknown and not as lacking a value. It also means i still points at the option itself
        // for the message. A new option that takes a value must be added here as well as to the
        // branches below.
        if (option != "--plugin-dir" && option != "--bundle-id" && option != "--device" && option != "--seconds" &&
            option != "--frames" && option != "--rate" && option != "--size" && option != "--dump" &&
            option != "--snapshot")
            return foundation::Error{"unknown argument \"" + std::string(arguments[i]) + "\""};
        auto text = value();
        if (!text) return text.error();
        const std::string_view v = *text;

        if (option == "--plugin-dir" || option == "--device" || option == "--dump" || option == "--snapshot") {
            // Reached by "--dump=" or by an empty argument. An empty string in these fields
            // already means that the option was not given, or the installed folder for
            // --plugin-dir.
            if (v.empty()) return wrong(option, v, "must not be empty");
            std::string& target = option == "--plugin-dir" ? parsed.plugInFolder
                                  : option == "--device"   ? parsed.deviceName
                                  : option == "--dump"     ? parsed.dumpPath
                                                           : parsed.snapshotPath;
            target = std::string(v);
        } else if (option == "--bundle-id") {
            // Empty stands for a program outside a bundle.
            parsed.bundleIdentifier = std::string(v);
        } else if (option == "--seconds") {
            // from_chars also reads "inf" and "nan" as doubles. A NaN would pass both range
            // comparisons, so isfinite has to catch it.
            const auto seconds = readNumber<double>(v);
            if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > 86400)
                return wrong(option, v, "expected a number of seconds above 0 and at most 86400");
            parsed.seconds = *seconds;
        } else if (option == "--frames") {
            // For an unsigned type from_chars takes no minus sign, so "-1" is refused instead of
            // wrapping to a huge count.
            const auto frames = readNumber<std::uint32_t>(v);
            if (!frames || *frames == 0 || *frames > 10'000'000)
                return wrong(option, v, "expected a whole number from 1 to 10000000");
            parsed.frames = *frames;
        } else if (option == "--rate") {
            const auto rate = readNumber<int>(v);
            if (!rate || (*rate != 30 && *rate != 15)) return wrong(option, v, "expected 30 or 15");
            parsed.rate = *rate;
        } else if (option == "--size") {
            const auto size = readSize(v);
            if (!size) return wrong(option, v, "expected WIDTHxHEIGHT, each from 1 to 16384");
            parsed.size = *size;
        }
    }
    // Checked after the loop, so the order of the two options does not matter.
    if (parsed.seconds && parsed.frames) return foundation::Error{"--seconds and --frames exclude each other"};
    return parsed;
}

// The 3 s and 5 s in this text are typed out by hand; they have to follow kDefaultSeconds and
// kFramesGraceSeconds when those change.
std::string usageText() {
    return "usage: lumivo-host [--plugin-dir DIR] [--bundle-id ID] [--device NAME]\n"
           "                   [--seconds S | --frames N] [--rate 30|15] [--size WxH]\n"
           "                   [--dump FILE] [--snapshot FILE.png] [--json]\n"
           "\n"
           "Loads every camera plug-in in DIR (default: the installed plug-in folder),\n"
           "lists the devices, streams from the device named NAME (default \"Lumivo\")\n"
           "for S seconds (default 3) or until N frames came (giving up N frame periods\n"
           "plus 5 s after the start), then tears the plug-ins down and prints a summary.\n"
           "\n"
           "  --bundle-id ID   the application identifier the plug-ins see (\"\" for none)\n"
           "  --rate R         ask the stream for R frames a second\n"
           "  --size WxH       choose the stream format of that size\n"
           "  --dump FILE      write every frame's pixels, one frame after another\n"
           "  --snapshot FILE  write the last frame as a PNG picture\n"
           "  --json           print the summary as one JSON object\n"
           "\n"
           "Exit status: 0 when frames arrived, 1 when none did or an output file\n"
           "could not be written, 2 on a usage error.\n";
}

}  // namespace hosttool
