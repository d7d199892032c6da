// The plug-in's factory: what the exported New_Lumivo_PlugIn does.
// Thread rules: the host's loading thread.
#pragma once

#include "CameraPlugIn.h"
#include "dal/PlugInInterface.h"

struct FactoryChecks {
    // Whether the build's media-framework check passes. The reference build
    // links its media library directly, so its check always passes.
    bool mediaFrameworksFound = true;
};

// In order: no plug-in in the movie editor or in the agent itself (by the
// host's main bundle identifier); the receiver and the host flags; the
// media-framework check, which only the pro video editor may fail; the
// hardware plug-in type; then a CameraPlugIn with one reference for the
// caller. Null for every refusal and failure.
DalPlugInRef makeLumivoPlugIn(const DalHostInterface* host, const char* typeId, PlugInOptions options = {},
                              FactoryChecks checks = {});
