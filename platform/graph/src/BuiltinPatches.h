// The engine's own patch classes, registered before any other.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph/PatchRegistry.h"

namespace graph {

// Class name and factory of every built-in class.
std::vector<std::pair<std::string, PatchRegistry::Factory>> builtinPatchClasses();

// Those in the part of the engine that draws (GLPatches.cpp).
void addDrawingPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes);

}  // namespace graph
