// The capture patch, as far as the frame server sees it: the aspect codes
// that the chosen camera offers. Until the capture session exists no camera
// is chosen, and a query without a chosen camera offers both shapes.
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <vector>

class SGPatchPlugIn {
public:
    // The aspect codes of the chosen camera (13 for 4:3, 17 for 16:9).
    static std::vector<std::int32_t> availableFormats() { return {13, 17}; }
};
