// This build's variant, from the build options.
#include "PlugInVariant.h"

#include "media/Attachments.h"

#ifndef LUMIVO_PLUGIN_SENDS_BGRA
// Turns the two build options into a PlugInVariant. An option the build leaves undefined counts as
// 0, which gives '2vuy' frames and the current host-time key.
#define LUMIVO_PLUGIN_SENDS_BGRA 0
#endif
#ifndef LUMIVO_PLUGIN_LEGACY_HOSTTIME_KEY
#define LUMIVO_PLUGIN_LEGACY_HOSTTIME_KEY 0
#endif

PlugInVariant PlugInVariant::thisBuild() {
    PlugInVariant variant;
    variant.sends2vuy = !LUMIVO_PLUGIN_SENDS_BGRA;
    variant.hostTimeAttachmentKey =
        LUMIVO_PLUGIN_LEGACY_HOSTTIME_KEY ? media::kLegacyHostTimeAttachmentKey : media::kHostTimeAttachmentKey;
    return variant;
}
