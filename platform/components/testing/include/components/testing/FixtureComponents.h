// Test helper: copies the test components (built under
// bundles/test-components/) into a component folder of a test's own, with
// modes fixed so that the manager's ownership checks pass unless a test
// changes them.
// Thread rules: any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace components::test {

// Copies "<fixturesDir>/<fixture>.component" to "<folder>/<asName>" (asName
// defaults to the fixture's own bundle name); creates folder (0755) when
// missing. Folders 0755, Info.plist 0644, executables 0755.
inline std::string installFixture(const std::string& fixturesDir, const std::string& fixture,
                                  const std::string& folder, std::string asName = {}) {
    namespace fs = std::filesystem;
    if (asName.empty()) asName = fixture + ".component";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path target = fs::path(folder) / asName;
    fs::copy(fs::path(fixturesDir) / (fixture + ".component"), target,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        const bool executable = entry.path().parent_path().filename() == "MacOS";
        fs::permissions(entry.path(), entry.is_directory() || executable ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(target, fs::perms(0755));
    return target.string();
}

}  // namespace components::test
