// Text and JSON forms of lumivo-host's summary.
#include "Summary.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "media/PixelFormat.h"

namespace hosttool {
namespace {

// Turns a finished HostSummary into one JSON object or into lines of text. Both forms read the
// same FrameTally and differ in how they show a value that is not there: orNull makes an empty
// optional a JSON null, orDash makes it a dash. Sizes go through sizeText in both. The summary is
// read and not changed, and no state is kept between calls.
template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <class T>
std::string orDash(const std::optional<T>& value) {
    if (!value) return "-";
    // Floating values get two decimals, so 16.666 prints as 16.67; whole numbers take the
    // to_string branch. snprintf cuts a very long result to fit the buffer.
    if constexpr (std::is_floating_point_v<T>) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", *value);
        return text;
    } else {
        return std::to_string(*value);
    }
}

}  // namespace

std::string sizeText(FrameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string summaryJson(const HostSummary& summary) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const DeviceEntry& device : summary.devices)
        devices.push_back({{"name", device.name}, {"maker", device.maker}, {"uid", device.uid}});
    nlohmann::ordered_json formats = nlohmann::ordered_json::array();
    for (const FrameSize& format : summary.formats) formats.push_back(sizeText(format));

    const FrameTally& tally = summary.tally;
    // ordered_json keeps keys in the order of insertion, so this list fixes the order in the
    // output. dumpSizes starts as null to keep its key present without a dump.
    nlohmann::ordered_json object = {
        {"devices", devices},
        {"formats", formats},
        {"pixelFormat", summary.pixelFormat ? nlohmann::ordered_json(media::fourCharCodeText(*summary.pixelFormat))
                                            : nlohmann::ordered_json(nullptr)},
        {"width", summary.size.width},
        {"height", summary.size.height},
        {"frames", tally.frames()},
        {"timescale", orNull(tally.timescale())},
        {"firstPTS", orNull(tally.firstPresentationValue())},
        {"lastPTS", orNull(tally.lastPresentationValue())},
        {"blackFrames", tally.blackFrames()},
        {"meanLuma", orNull(tally.meanLuma())},
        {"droppedFrames", tally.droppedFrames()},
        {"lateFrames", tally.lateFrames()},
        {"sizeMismatchFrames", orNull(tally.sizeMismatchFrames())},
        {"dumpSizes", nullptr},
    };
    // Replaces the null under the existing key. A dump that wrote no frames gives an empty array,
    // which stays distinct from null.
    if (summary.dumpSizes) {
        object["dumpSizes"] = nlohmann::ordered_json::array();
        for (const FrameSize& size : *summary.dumpSizes) object["dumpSizes"].push_back(sizeText(size));
    }
    // An indent of -1 keeps the object on one line. The replace handler is needed because dump by
    // default throws on invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string summaryText(const HostSummary& summary) {
    const FrameTally& tally = summary.tally;
    std::string text;
    // Both must be missing for "none"; a size without a pixel format still prints, as in "format:
    // 640x480".
    if (summary.size == FrameSize{} && !summary.pixelFormat)
        text += "format: none\n";
    else
        text += "format: " + (summary.pixelFormat ? "'" + media::fourCharCodeText(*summary.pixelFormat) + "' " : "") +
                sizeText(summary.size) + "\n";
    text += "frames: " + std::to_string(tally.frames()) + " (black " + std::to_string(tally.blackFrames()) +
            ", dropped " + std::to_string(tally.droppedFrames()) + ", late " + std::to_string(tally.lateFrames()) +
            ")\n";
    text += "presentation times: " + orDash(tally.firstPresentationValue()) + " to " +
            orDash(tally.lastPresentationValue()) + " (timescale " + orDash(tally.timescale()) + ")\n";
    text += "frames of another size than chosen: " + orDash(tally.sizeMismatchFrames()) + "\n";
    text += "mean luma: " + orDash(tally.meanLuma()) + "\n";
    // A single size needs no mention here, though the JSON form lists it.
    if (summary.dumpSizes && summary.dumpSizes->size() > 1) {
        text += "dump: mixed sizes";
        for (std::size_t i = 0; i < summary.dumpSizes->size(); ++i)
            text += (i == 0 ? " " : ", ") + sizeText((*summary.dumpSizes)[i]);
        text += "\n";
    }
    return text;
}

}  // namespace hosttool
