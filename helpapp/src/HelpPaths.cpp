// The help app's installed locations.
#include "help/HelpPaths.h"

#include <cstdlib>

#include "foundation/Paths.h"
#include "foundation/SystemLog.h"

namespace help {
namespace {

// An absolute path from the environment, or empty (a relative one is logged:
// it would depend on where the program was started).
std::string absoluteVariable(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return {};
    if (value[0] != '/') {
        foundation::systemLog(std::string(variable) + " is not an absolute path; ignored");
        return {};
    }
    return value;
}

}  // namespace

void applyTestRoot() {
    if (std::string root = absoluteVariable(kTestRootVariable); !root.empty())
        foundation::paths::setRootPrefix(std::move(root));
}

std::string plugInFolder() {
    if (std::string folder = absoluteVariable(kTestPlugInFolderVariable); !folder.empty()) return folder;
    return foundation::paths::resolve(kInstalledPlugInFolder);
}

}  // namespace help
