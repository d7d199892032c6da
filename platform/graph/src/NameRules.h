// Which names composition files may use for ports, nodes and patch classes.
#pragma once

#include <string_view>

namespace graph {

// Port keys: letters, digits and "_" (they never contain the "." that
// separates node and port in a file's connections).
bool isValidPortKey(std::string_view key);
// Node identifiers: letters, digits, "_" and "-".
bool isValidNodeIdentifier(std::string_view id);
// Patch class names: letters, digits, "_", "-" and ".".
bool isValidClassName(std::string_view name);

}  // namespace graph
