// The engine's own patch classes, registered before any other.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "graph/PatchRegistry.h"
#include "graph/Port.h"

namespace graph {

// Class name and factory of every built-in class.
std::vector<std::pair<std::string, PatchRegistry::Factory>> builtinPatchClasses();

// Those that draw (GLPatches.cpp) and those that hold graphs (GraphPatches.cpp).
void addDrawingPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes);
void addGraphPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes);

// The description of one of a built-in class's own ports.
PortInfo port(std::string key, PortType type, foundation::Value def = {},
              std::optional<double> min = std::nullopt, std::optional<double> max = std::nullopt);

}  // namespace graph
