// One scout run: the line about the video digitizer at a position.
// Thread rules: thread-bound.
#pragma once

#include <string>
#include <string_view>

#include "components/ComponentManager.h"

namespace camscout {

// The position as the command line gives it: leading blanks, a sign and
// decimal digits; anything else counts as 0. Values past the range of the
// type are held at its ends.
long long readPosition(std::string_view argument);

// The one output line (with its line break) for the video digitizer at
// position, or "" for none. May load and open that one component (only
// that one); a component that crashes or hangs takes the process with it.
std::string scoutLine(const components::ComponentManager& manager, long long position);

}  // namespace camscout
