// What sets one build of the plug-in apart from another. The reference build
// sends '2vuy' frames and attaches the host time under the current key; the
// CMake options LUMIVO_PLUGIN_SENDS_BGRA and LUMIVO_PLUGIN_LEGACY_HOSTTIME_KEY
// make the 'BGRA' build and the build for hosts that read the older key.
// Only PlugInVariant.cpp sees those options; everything else is handed the
// variant, so tests run every variant in one binary.
// Thread rules: a value type; any thread.
#pragma once

#include <string_view>

struct PlugInVariant {
    // Frames, descriptions and the blank frame are '2vuy' (else 'BGRA').
    bool sends2vuy = true;
    // The sample-buffer attachment that carries the host time.
    std::string_view hostTimeAttachmentKey;

    // This build's variant.
    static PlugInVariant thisBuild();
};
