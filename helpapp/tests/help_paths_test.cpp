// The help app's locations: the installed ones through the paths table and
// its root prefix, and the tests' variables, which count only when they hold
// absolute paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/Paths.h"
#include "foundation/testing/ScopedEnv.h"
#include "help/HelpPaths.h"

namespace help {
namespace {

using foundation::test::ScopedEnv;

TEST(HelpPaths, ThePlugInFolderIsTheInstalledOneUnlessATestNamesAnAbsoluteFolder) {
    // With nullopt the variable is unset, so a test root inherited from the environment has no say
    // in this test.
    ScopedEnv root(kTestRootVariable, std::nullopt);
    const std::string installed = foundation::paths::resolve(kInstalledPlugInFolder);
    // If the table returned the path unchanged, the fallback cases below could not tell a resolved
    // folder from the raw constant.
    EXPECT_NE(installed, kInstalledPlugInFolder) << "the original location has a row of the paths table";
    struct Case {
        std::optional<std::string> value;
        std::string folder;
    };
    // Unset, empty and relative values all fall back to the installed folder; only the value that
    // begins with a slash is taken, and taken as it stands.
    const Case cases[] = {
        {std::nullopt, installed},
        {"", installed},
        {"relative/plug-ins", installed},
        {"/tmp/test-plug-ins", "/tmp/test-plug-ins"},
    };
    for (const Case& c : cases) {
        ScopedEnv folder(kTestPlugInFolderVariable, c.value);
        EXPECT_EQ(plugInFolder(), c.folder) << c.value.value_or("(unset)");
    }
}

TEST(HelpPaths, TheTestRootMovesTheInstalledLocationsUnderIt) {
    // The prefix is state shared by the whole process, so its value is kept here both for the
    // comparison and for putting it back at the end.
    const std::string before = foundation::paths::rootPrefix();
    {
        ScopedEnv root(kTestRootVariable, "relative/root");
        applyTestRoot();
        EXPECT_EQ(foundation::paths::rootPrefix(), before) << "a relative root was taken";
    }
    ScopedEnv root(kTestRootVariable, "/tmp/help-root");
    applyTestRoot();
    EXPECT_EQ(foundation::paths::resolve(kInstalledAgentPath), "/tmp/help-root/usr/local/share/Lumivo3/Lumivo.app");
    EXPECT_EQ(foundation::paths::resolve(kInstallerCopyPath),
              "/tmp/help-root/usr/local/share/Lumivo3/Install Lumivo.app");
    EXPECT_EQ(foundation::paths::resolve(kInstalledPlugInFolder), "/tmp/help-root/usr/local/lib/Lumivo3/Plug-Ins/DAL");
    // The prefix outlives the scoped variable, so it is restored by hand; otherwise later tests in
    // this process would resolve their paths under /tmp/help-root.
    foundation::paths::setRootPrefix(before);
}

}  // namespace
}  // namespace help
