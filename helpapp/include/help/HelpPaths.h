// The installed locations the help app looks at, each through the platform's
// paths table, and the test variables that move them into a test's folders.
// Thread rules: any thread (reads the environment).
#pragma once

#include <string>

namespace help {

// The installed agent: its presence means the product is installed.
inline constexpr const char* kInstalledAgentPath = "/Library/Application Support/Lumivo3/Lumivo.app";
// The installer's own copy, opened for a re-install.
inline constexpr const char* kInstallerCopyPath = "/Library/Application Support/Lumivo3/Install Lumivo.app";
// Where the camera plug-in is installed.
inline constexpr const char* kInstalledPlugInFolder = "/Library/CoreMediaIO/Plug-Ins/DAL";

// For tests only: an absolute folder that every system-wide location moves
// under (the paths table's root prefix). Nothing in the system sets it.
inline constexpr const char* kTestRootVariable = "LUMIVO_TEST_ROOT";
// For tests only: the absolute folder to load camera plug-ins from in place
// of the installed one (the build's bundles). Nothing in the system sets it.
inline constexpr const char* kTestPlugInFolderVariable = "LUMIVO_TEST_PLUGIN_DIR";

// Sets the paths table's root prefix from kTestRootVariable when it holds an
// absolute path (before other threads start).
void applyTestRoot();

// The folder the preview loads plug-ins from.
std::string plugInFolder();

}  // namespace help
