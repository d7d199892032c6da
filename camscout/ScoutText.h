// The scout's text conversion: a component's bytes to text that is safe on
// the scout's one output line.
// Thread rules: any thread.
#pragma once

#include <string>
#include <string_view>

namespace camscout {

// Valid UTF-8 out of any bytes: each ill-formed sequence (its longest valid
// start, or a single byte) becomes U+FFFD; every control character (C0, DEL,
// C1, and the line and paragraph separators) becomes a blank, so a name can
// neither split the agent's tab-separated fields nor start a line of its own.
std::string scoutText(std::string_view bytes);

}  // namespace camscout
