// Tests of the location table and the runtime folder's safety checks.
#include "foundation/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace foundation {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Gives permission, set-id and sticky bits without the file type. lstat makes a symbolic link
// report its own mode, not its target's. A path that cannot be examined gives mode_t(-1), which no
// masked mode can equal.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

// One row of the table. An absent optional leaves the variable unset, while an empty string sets
// it to nothing; both must lead to the default, and they are separate rows because code may treat
// them differently.
struct ResolveCase {
    const char* name;
    std::optional<std::string> config, state, data;  // XDG_*_HOME
    std::string root;                                 // root prefix
    std::string original;
    std::string expected;  // "{P}" stands for the product folder
};

// Puts the product folder's real name in for each "{P}", so the table does not depend on that
// name. The search restarts at the front after each replacement, so it ends only as long as the
// name itself does not contain "{P}".
std::string fill(std::string text) {
    const std::string folder(paths::productFolder());
    for (std::size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, folder);
    return text;
}

TEST(Paths, ResolveFollowsTheTable) {
    // Columns are name, config, state, data, root, original, expected. The root prefix goes before
    // system-wide entries only: with "/r", "/Library/Components" moves below "/r/usr/local/lib",
    // while "~/Library/Components" follows the data variable or HOME. Names match by whole
    // components, so "/ApplicationsOld" is not taken for "/Applications", and paths matching no
    // entry keep their text apart from a leading "~/".
    const ResolveCase cases[] = {
        {"preferences default", {}, {}, {}, "", "~/Library/Preferences", "/h/.config/{P}/Preferences"},
        {"preferences file under XDG_CONFIG_HOME", "/c", {}, {}, "", "~/Library/Preferences/a.b.plist",
         "/c/{P}/Preferences/a.b.plist"},
        {"relative XDG value is ignored", "rel/dir", {}, {}, "", "~/Library/Preferences",
         "/h/.config/{P}/Preferences"},
        {"empty XDG value is ignored", "", {}, {}, "", "~/Library/Preferences", "/h/.config/{P}/Preferences"},
        {"logs default", {}, {}, {}, "", "~/Library/Logs/{P}/Agent", "/h/.local/state/{P}/Logs/Agent"},
        {"logs under XDG_STATE_HOME", {}, "/s", {}, "", "~/Library/Logs/{P}", "/s/{P}/Logs"},
        {"application support default", {}, {}, {}, "", "~/Library/Application Support/X",
         "/h/.local/share/X"},
        {"application support under XDG_DATA_HOME", {}, {}, "/d", "", "~/Library/Application Support", "/d"},
        {"system application support", {}, {}, {}, "", "/Library/Application Support/{P}",
         "/usr/local/share/{P}"},
        {"system application support, root prefix", {}, {}, {}, "/r", "/Library/Application Support/{P}/x",
         "/r/usr/local/share/{P}/x"},
        {"device plug-ins, root prefix", {}, {}, {}, "/r", "/Library/CoreMediaIO/Plug-Ins/DAL/Cam.plugin",
         "/r/usr/local/lib/{P}/Plug-Ins/DAL/Cam.plugin"},
        {"user components default", {}, {}, {}, "", "~/Library/Components/A.component",
         "/h/.local/share/{P}/Components/A.component"},
        {"user components under XDG_DATA_HOME", {}, {}, "/d", "/r", "~/Library/Components", "/d/{P}/Components"},
        {"system components, root prefix", {}, {}, "/d", "/r", "/Library/Components/A.component",
         "/r/usr/local/lib/{P}/Components/A.component"},
        {"second plug-in folder beside the first", {}, {}, {}, "/r", "/Library/CoreMediaIO/Plug-Ins/FCP-DAL/C.plugin",
         "/r/usr/local/lib/{P}/Plug-Ins/FCP-DAL/C.plugin"},
        {"plug-in folder's parent", {}, {}, {}, "/r", "/Library/CoreMediaIO", "/r/usr/local/lib/{P}"},
        {"older plug-in folder", {}, {}, {}, "/r", "/Library/Tundra/Plug-Ins/DAL", "/r/usr/local/lib/{P}/Tundra/Plug-Ins/DAL"},
        {"applications", {}, {}, {}, "/r", "/Applications/Lumivo.app", "/r/usr/local/lib/{P}/Applications/Lumivo.app"},
        {"launch agents are system-wide user units", {}, {}, {}, "/r", "/Library/LaunchAgents",
         "/r/usr/local/lib/systemd/user"},
        {"system input managers", {}, {}, {}, "/r", "/Library/InputManagers/K", "/r/usr/local/lib/{P}/InputManagers/K"},
        {"user input managers", {}, {}, {}, "/r", "~/Library/InputManagers/K", "/h/.local/share/{P}/InputManagers/K"},
        {"system QuickTime components", {}, {}, {}, "/r", "/Library/QuickTime/A.component",
         "/r/usr/local/lib/{P}/QuickTime/A.component"},
        {"user QuickTime components", {}, {}, "/d", "/r", "~/Library/QuickTime", "/d/{P}/QuickTime"},
        {"applications match whole components only", {}, {}, {}, "/r", "/ApplicationsOld", "/ApplicationsOld"},
        {"the user's own units, under XDG_CONFIG_HOME", "/c", {}, {}, "/r", "~/Library/LaunchAgents/u.service",
         "/c/systemd/user/u.service"},
        {"the user's own units", {}, {}, {}, "/r", "~/Library/LaunchAgents", "/h/.config/systemd/user"},
        {"root prefix leaves per-user entries alone", "/c", {}, {}, "/r", "~/Library/Preferences",
         "/c/{P}/Preferences"},
        {"home alone", {}, {}, {}, "", "~", "/h"},
        {"home sub-path not in the table", {}, {}, {}, "", "~/Documents/x", "/h/Documents/x"},
        {"entry matches whole components only", {}, {}, {}, "", "~/Library/PreferencesOld",
         "/h/Library/PreferencesOld"},
        {"logs of another folder are plain home paths", {}, {}, {}, "", "~/Library/Logs/Other",
         "/h/Library/Logs/Other"},
        {"another user's home is not expanded", {}, {}, {}, "", "~other/x", "~other/x"},
        {"unknown absolute path unchanged", {}, {}, {}, "/r", "/etc/hosts", "/etc/hosts"},
        {"relative path unchanged", {}, {}, {}, "", "Library/Preferences", "Library/Preferences"},
    };
    // A fixed home makes the expected paths literal and independent of the account running the
    // tests.
    ScopedEnv home("HOME", "/h");
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The three variables are scoped to one pass, so a row's values cannot reach the next row.
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        ScopedEnv state("XDG_STATE_HOME", c.state);
        ScopedEnv data("XDG_DATA_HOME", c.data);
        // The prefix is process-wide and has no scoped helper here, so each row sets it, even to
        // empty, and it is cleared after the loop for the tests that follow.
        paths::setRootPrefix(c.root);
        EXPECT_EQ(paths::resolve(fill(c.original)), fill(c.expected));
    }
    paths::setRootPrefix("");
}

TEST(Paths, RootPrefixDropsTrailingSlashes) {
    paths::setRootPrefix("/r//");
    EXPECT_EQ(paths::rootPrefix(), "/r");
    EXPECT_EQ(paths::resolve("/Library/Application Support"), "/r/usr/local/share");
    // A lone slash reduces to an empty prefix; kept as it is, it would give "//usr/local/share".
    paths::setRootPrefix("/");
    EXPECT_EQ(paths::resolve("/Library/Application Support"), "/usr/local/share");
    paths::setRootPrefix("");
}

TEST(Paths, HomeFallsBackToThePasswordEntry) {
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') GTEST_SKIP() << "no password entry with a home";
    // Copied at once, because getpwuid returns storage that a later call may overwrite, and the
    // code under test may look up the same entry.
    const std::string expected = entry->pw_dir;
    // An unset HOME and a relative one are treated alike: neither names a usable home, so the
    // password entry decides.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(paths::homeDirectory(), expected);
        EXPECT_EQ(paths::resolve("~/x"), expected + "/x");
    }
}

TEST(Paths, RuntimeFolderIsCreatedOwnerOnly) {
    TempDir dir;
    // The temporary folder plays the session's runtime folder, so nothing is created in the real
    // one.
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    // A permissive umask must not leak into the folder's mode, nor a strict one lock us out.
    for (const mode_t mask : {mode_t(0), mode_t(0077), mode_t(0777)}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is changed only around the call. It is put
        // back before the ASSERT below, which would leave the function on failure.
        const mode_t old = ::umask(mask);
        std::string why;
        const std::string path = paths::runtimeDirectory(&why);
        ::umask(old);
        ASSERT_FALSE(path.empty()) << why;
        // rfind with position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
        // Under mask 0777 a plain mkdir with mode 0700 yields mode 0, so this holds only if the
        // mode is also set explicitly. The folder is then removed so that the next mask starts
        // from nothing.
        EXPECT_EQ(modeOf(path), 0700u);
        ::rmdir(path.c_str());
    }
}

TEST(Paths, PrivateFoldersAreMadeOwnerOnlyAndExistingOnesKeepTheirMode) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "/shared").c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask of the test run; chmod is not, so this fixes the
    // starting mode at exactly 0755.
    ASSERT_EQ(::chmod((dir.path() + "/shared").c_str(), 0755), 0);
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0777)}) {
        SCOPED_TRACE(mask);
        const mode_t old = ::umask(mask);
        // Two levels are missing here. Under mask 0777 the first would come out with no
        // permissions, and an ordinary user could not create the second inside it, so each level
        // needs its mode before the next is made.
        const Result<void> made = paths::makePrivateFolders(dir.path() + "/shared/a/b");
        ::umask(old);
        ASSERT_TRUE(made) << made.message();
        EXPECT_EQ(modeOf(dir.path() + "/shared"), 0755u);
        EXPECT_EQ(modeOf(dir.path() + "/shared/a"), 0700u);
        // The removals after this go innermost first, as rmdir takes only empty folders, and let
        // the next mask create both again.
        EXPECT_EQ(modeOf(dir.path() + "/shared/a/b"), 0700u);
        ::rmdir((dir.path() + "/shared/a/b").c_str());
        ::rmdir((dir.path() + "/shared/a").c_str());
    }
}

TEST(Paths, PrivateFoldersFailWhereAFileStands) {
    TempDir dir;
    std::ofstream(dir.path() + "/file") << "in the way";
    // The file stands once as the last component and once in the middle. For the first, mkdir
    // alone would report that the file exists, yet both must say that it is not a directory.
    const std::string cases[] = {dir.path() + "/file", dir.path() + "/file/below"};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const Result<void> made = paths::makePrivateFolders(path);
        ASSERT_FALSE(made);
        EXPECT_NE(made.message().find("Not a directory"), std::string::npos) << made.message();
    }
}

TEST(Paths, RuntimeFolderAlreadyThereIsReused) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    const std::string first = paths::runtimeDirectory();
    ASSERT_FALSE(first.empty());
    // The marker shows that the second call returns the same folder with its contents, not one
    // deleted and made anew at the same path.
    std::ofstream(first + "/marker") << "x";
    EXPECT_EQ(paths::runtimeDirectory(), first);
    EXPECT_EQ(::access((first + "/marker").c_str(), F_OK), 0);
}

TEST(Paths, RuntimeFolderFallsBackUnderTheRootPrefix) {
    TempDir dir;
    // With no runtime folder given, the path falls back to "tmp" below the root prefix, which
    // keeps the test out of the real /tmp.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
    // The mode of a usual /tmp: writable by all, but sticky, so users cannot remove or rename each
    // other's entries. Without the sticky bit the parent would be refused.
    ASSERT_EQ(::chmod((dir / "tmp").c_str(), 01777), 0);
    paths::setRootPrefix(dir.path());
    std::string why;
    const std::string path = paths::runtimeDirectory(&why);
    // Cleared before the first ASSERT, since an early return would leave the prefix set for later
    // tests.
    paths::setRootPrefix("");
    ASSERT_FALSE(path.empty()) << why;
    // The folder name ends in the effective uid, such as "-1000", so users sharing one tmp get
    // separate folders.
    const std::string suffix = "-" + std::to_string(::geteuid());
    EXPECT_EQ(path.rfind(dir / "tmp/", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
    EXPECT_EQ(modeOf(path), 0700u);
}

// A folder under our name that is not ours alone is refused and left as it was.
TEST(Paths, RuntimeFolderRefusesUnsafeFolders) {
    // prepare puts one obstacle in place, given the parent and the path the folder would have; its
    // lambdas capture nothing, so they convert to plain function pointers. why is a fragment that
    // the reported reason must contain.
    struct Case {
        const char* name;
        void (*prepare)(const std::string& parent, const std::string& path);
        const char* why;
    };
    // Each case breaks a single condition. The link's target is an owner-only folder, so only the
    // link itself can be the ground for refusal. The last case leaves the path absent and changes
    // just the parent, where others could swap entries. Modes are set by chmod because mkdir's are
    // subject to the umask.
    const Case cases[] = {
        {"others may enter", [](const std::string&, const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0755);
         }, "group or others have access (mode 0755"},
        {"group may write", [](const std::string&, const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0770);
         }, "group or others have access (mode 0770"},
        {"a link to a safe folder", [](const std::string& parent, const std::string& path) {
             ::mkdir((parent + "/elsewhere").c_str(), 0700);
             ::symlink((parent + "/elsewhere").c_str(), path.c_str());
         }, "is not a folder"},
        {"a plain file", [](const std::string&, const std::string& path) { std::ofstream(path) << "x"; },
         "is not a folder"},
        {"parent writable by all, not sticky", [](const std::string& parent, const std::string&) {
             ::chmod(parent.c_str(), 0777);
         }, "not sticky"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
        // The code under test chooses the folder's name, so the path is learned by letting it
        // create the folder once and then removing that again.
        const std::string expectedPath = [&] {
            const std::string made = paths::runtimeDirectory();
            ::rmdir(made.c_str());
            return made;
        }();
        ASSERT_FALSE(expectedPath.empty());
        c.prepare(dir.path(), expectedPath);
        // In the parent case nothing exists at the path, so this is mode_t(-1), and the same value
        // afterwards shows that the refusal came before any folder was made.
        const mode_t before = modeOf(expectedPath);
        std::string why;
        EXPECT_EQ(paths::runtimeDirectory(&why), "");
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // The reason must name the refused path even when the fault lies with its parent.
        EXPECT_NE(why.find(expectedPath), std::string::npos) << why;
        EXPECT_EQ(modeOf(expectedPath), before);
        ::chmod(dir.path().c_str(), 0700);
    }
}

TEST(Paths, RuntimeFolderRefusesAnotherUsersFolder) {
    // Only a privileged process may give a folder away, so other runs skip this test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another uid";
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    const std::string path = paths::runtimeDirectory();
    ASSERT_FALSE(path.empty());
    // The mode stays 0700, which leaves the owner as the only ground for refusal. The uid needs no
    // account, as chown accepts plain numbers.
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    std::string why;
    EXPECT_EQ(paths::runtimeDirectory(&why), "");
    EXPECT_NE(why.find("belongs to uid 4242"), std::string::npos) << why;
}

TEST(Paths, RuntimeFolderReportsAMissingRuntimeDir) {
    TempDir dir;
    // This folder is never created. A runtime folder that is named but missing must be reported,
    // neither made on the spot nor quietly replaced by the tmp fallback.
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir / "gone");
    std::string why;
    EXPECT_EQ(paths::runtimeDirectory(&why), "");
    EXPECT_NE(why.find(dir / "gone"), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

}  // namespace
}  // namespace foundation
