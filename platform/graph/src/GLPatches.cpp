// The engine's patches that draw.
#include "BuiltinPatches.h"

namespace graph {

void addDrawingPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>&) {}

}  // namespace graph
