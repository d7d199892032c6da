// PatchRegistry: the process-wide table of patch classes by name, which
// composition files name in their nodes' "class". The engine's own classes
// are there from the start; programs add theirs at launch.
// Thread rules: any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "graph/Patch.h"

namespace graph {

class PatchRegistry {
public:
    using Factory = std::function<std::unique_ptr<Patch>()>;

    // Registers a class. Refused, saying why, for an empty or malformed name
    // (letters, digits, "_", "-" and "." only), a name already registered, or
    // an empty factory.
    static foundation::Result<void> registerClass(std::string name, Factory factory);

    static bool hasClass(std::string_view name);
    static std::vector<std::string> classNames();

    // A new patch of the class; the error names the class when it is not
    // registered or its factory makes no patch.
    static foundation::Result<std::unique_ptr<Patch>> create(std::string_view name);
};

}  // namespace graph
