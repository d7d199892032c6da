// The engine's own patch classes, registered before any other.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph/PatchRegistry.h"

namespace graph {

// Class name and factory of every built-in class.
std::vector<std::pair<std::string, PatchRegistry::Factory>> builtinPatchClasses();

// Those that draw (GLPatches.cpp) and those that hold graphs (GraphPatches.cpp).
void addDrawingPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes);
void addGraphPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes);

}  // namespace graph
