// The privileged tool over a private root folder, with the real coreutils
// and tar: install, reinstall, uninstall, and every request it refuses.
// The tool runs as root, so these tests do too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "InstallTool.h"
#include "LaunchFile.h"
#include "ToolRun.h"
#include "foundation/Paths.h"
#include "foundation/testing/RunProgram.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using foundation::Dictionary;
using foundation::Value;
using test::entriesOf;
using test::fileText;
using test::listing;
using test::ToolRoot;

// Where things land below the root folder.
constexpr char kAgent[] = "usr/local/share/Lumivo3/Lumivo.app";
// Lies in the same Lumivo3 folder as the agent. A reinstall started from this copy therefore
// cannot move the whole folder aside, and takes the agent's app alone.
constexpr char kInstallerCopy[] = "usr/local/share/Lumivo3/Install Lumivo.app";
constexpr char kPlugIn[] = "usr/local/lib/Lumivo3/Plug-Ins/DAL/Lumivo.plugin";
// Has the same last name as kPlugIn, which is why items moved aside are numbered: the two become
// Lumivo.plugin.1 and Lumivo.plugin.2.
constexpr char kSecondPlugIn[] = "usr/local/lib/Lumivo3/Plug-Ins/FCP-DAL/Lumivo.plugin";
constexpr char kUnit[] = "usr/local/lib/systemd/user/com.kestrom.lumivo3agent.service";
// systemd starts the units linked from a target's .wants folder along with the target, so this
// link is what enables the agent. The camera's unit must have none.
constexpr char kWantsLink[] = "usr/local/lib/systemd/user/graphical-session.target.wants/com.kestrom.lumivo3agent.service";
constexpr char kCameraUnit[] = "usr/local/lib/systemd/user/com.kestrom.lumivocamera.service";

// A build with the help app installs it and, on the next run, moves its
// contents aside into a holder folder of their own.
constexpr bool kWithHelpApp = INSTALLER_PAYLOAD_HAS_HELP_APP;

// Callers compare the result with == against entriesOf, so the order counts. With the help app,
// Lumivotemp.1 sorts last, after Lumivo3.1, because '3' comes before 't'.
std::vector<std::string> asideAfterReinstall(std::vector<std::string> names) {
    if (kWithHelpApp) names.push_back("Lumivotemp.1");
    std::sort(names.begin(), names.end());
    return names;
}

// Reads a link's own mode, not its target's. The mask keeps the setuid, setgid and sticky bits, so
// a stray one makes a comparison with 0755 fail. A missing path gives 0, which matches none of the
// modes expected here.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The struct starts zeroed, so a path that is not there gives 0, the same as root. Where root is
// the expected owner, the tests check the item's mode as well.
uid_t ownerOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_uid;
}

// The aside folders a run made in the root's /tmp (of root, or of the user).
std::vector<std::string> asideFolders(const ToolRoot& root, const std::string& prefix = "lumivo-aside.") {
    std::vector<std::string> found;
    // The dot that ends the default prefix matters: it leaves out the user's own
    // "lumivo-aside-nobody." folders and the bare "lumivo-aside" link that one test plants.
    for (const std::string& name : entriesOf(root / "tmp"))
        if (name.starts_with(prefix)) found.push_back(root / ("tmp/" + name));
    return found;
}

// Gives each test a root folder of its own with a copy of the built bundle in it. install() and
// uninstall() send a request through ToolRoot and return the reply code, the exit status and the
// error text; expectInstalled() then inspects the resulting tree.
class InstallToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs, which does no harm as
        // it just clears the prefix.
        if (::geteuid() != 0) GTEST_SKIP() << "the install tool runs as root; these tests need root";
        ASSERT_TRUE(fs::exists(INSTALLER_BUNDLE + std::string("/Contents/Resources/contents.kinstall")));
        bundle = root.copyBundle();
        // Makes path helpers called in this process, such as launchFileContents and
        // helpAppDesktopEntryPath, answer with paths below the root, so their results can be
        // compared with what the tool wrote there.
        foundation::paths::setRootPrefix(root.path());
    }
    void TearDown() override { foundation::paths::setRootPrefix(""); }

    test::ToolResult install(const std::string& from = {}) {
        return root.run(root.request("DoInstall", from.empty() ? bundle : from));
    }
    test::ToolResult uninstall() { return root.run(root.request("DoUninstall", bundle)); }

    void expectInstalled() {
        // The app built next to the bundle is the reference, so the installed copy is compared
        // with the real build and not with text kept in the test.
        const std::string built = std::string(INSTALLER_BUNDLE) + "/../Lumivo.app/Contents/Info.plist";
        EXPECT_EQ(fileText(root / (std::string(kAgent) + "/Contents/Info.plist")), fileText(built));
        const std::string agent = root / (std::string(kAgent) + "/Contents/MacOS/LumivoAgent");
        EXPECT_EQ(::access(agent.c_str(), X_OK), 0);
        EXPECT_EQ(modeOf(agent), 0755u);
        EXPECT_EQ(ownerOf(agent), 0u);
        EXPECT_TRUE(fs::exists(root / (std::string(kInstallerCopy) + "/Contents/MacOS/install")));
        EXPECT_TRUE(fs::exists(root / (std::string(kInstallerCopy) + "/Contents/Resources/contents.kinstall")));
        for (const char* plugIn : {kPlugIn, kSecondPlugIn}) {
            EXPECT_TRUE(fs::exists(root / (std::string(plugIn) + "/Contents/MacOS/Lumivo"))) << plugIn;
            EXPECT_EQ(modeOf(root / plugIn), 0755u) << plugIn;
        }
        // The folders in between are listed too, because each must be open to other users for the
        // agent and the plug-ins to be reached. A umask of 077 that got through would show here as
        // 0700.
        for (const char* folder :
             {"usr/local/share", "usr/local/share/Lumivo3", "usr/local/lib/Lumivo3/Components", "usr/local/lib/Lumivo3",
              "usr/local/lib/Lumivo3/Plug-Ins", "usr/local/lib/Lumivo3/Plug-Ins/DAL",
              "usr/local/lib/Lumivo3/Plug-Ins/FCP-DAL", "usr/local/lib/Lumivo3/Tundra",
              "usr/local/lib/Lumivo3/Tundra/Plug-Ins", "usr/local/lib/Lumivo3/Tundra/Plug-Ins/DAL"})
            EXPECT_EQ(modeOf(root / folder), 0755u) << folder;
        if (kWithHelpApp) {
            const std::string help = root / "usr/local/lib/Lumivo3/Applications/Lumivo.app";
            EXPECT_TRUE(fs::exists(help + "/Contents/Info.plist"));
            // The leading newline ties Exec= to the start of a line, and the opening quote must
            // come straight after it. The match stops at MacOS/, so the program's own name is left
            // open.
            EXPECT_NE(fileText(helpAppDesktopEntryPath()).find("\nExec=\"" + help + "/Contents/MacOS/"),
                      std::string::npos);
        }
        EXPECT_EQ(fileText(root / kUnit), renderLaunchUnit(launchFileContents()));
        EXPECT_EQ(modeOf(root / kUnit), 0644u);
        // The target is relative: from the .wants folder, ".." is the folder that holds the unit,
        // so the link stays right under any root prefix.
        EXPECT_EQ(fs::read_symlink(root / kWantsLink), "../com.kestrom.lumivo3agent.service");
        // The V4L2 camera's unit names the installed program, and stays off
        // until the user starts it.
        const std::string camera = root / (std::string(kAgent) + "/Contents/MacOS/lumivo-camera");
        EXPECT_EQ(::access(camera.c_str(), X_OK), 0);
        // A newline on both sides makes this a match of the whole line, so an argument after the
        // program would fail it.
        EXPECT_NE(fileText(root / kCameraUnit).find("\nExecStart=\"" + camera + "\"\n"), std::string::npos)
            << fileText(root / kCameraUnit);
        EXPECT_EQ(modeOf(root / kCameraUnit), 0644u);
        EXPECT_FALSE(fs::exists(root / "usr/local/lib/systemd/user/graphical-session.target.wants/com.kestrom.lumivocamera.service"));
    }

    ToolRoot root;
    std::string bundle;
};

TEST_F(InstallToolTest, InstallPutsEveryPartInPlaceAndSaysNothing) {
    const auto run = install();
    EXPECT_EQ(run.reply, 0) << run.err;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    expectInstalled();
    // The work folder stays, private.
    std::vector<std::string> work;
    // The tool's work folder shares tmp with aside folders, and its "install." prefix tells them
    // apart. One run must make exactly one.
    for (const std::string& name : entriesOf(root / "tmp"))
        if (name.starts_with("install.")) work.push_back(root / ("tmp/" + name));
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(modeOf(work[0]), 0700u);
    // Nothing was there to move aside, so no aside folder was made.
    EXPECT_TRUE(asideFolders(root).empty());

    // The service manager's checker takes the installed unit as it is (it
    // also checks that the installed agent it names is there to run).
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) return;
    // systemd-analyze --user wants a runtime folder, and root may have none in a test session, so
    // it gets a private one below the root.
    const std::string runtime = root / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    const auto verify = foundation::test::runProgram(
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime, "/usr/bin/systemd-analyze", "--user", "verify", root / kUnit});
    // Where no user manager can be set up, as in some containers, the checker says nothing about
    // the unit. The test then ends with what it has already shown.
    if (verify.err.find("Failed to initialize manager") != std::string::npos) return;
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_EQ(verify.err, "");
}

TEST_F(InstallToolTest, ReinstallMovesTheFirstInstallAsideUnderFreshNamesEachTime) {
    ASSERT_EQ(install().reply, 0);
    const auto second = install();
    EXPECT_EQ(second.reply, 0) << second.err;
    EXPECT_EQ(second.err, "");
    expectInstalled();
    auto aside = asideFolders(root);
    // There is one folder and not two, because the first install found nothing to move and made
    // none.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(modeOf(aside[0]), 0700u);
    EXPECT_EQ(ownerOf(aside[0]), 0u);
    // From a disk image: the whole install folder went, and both plug-ins
    // (one name, two places) under names of their own.
    EXPECT_EQ(entriesOf(aside[0]), asideAfterReinstall({"Lumivo.plugin.1", "Lumivo.plugin.2", "Lumivo3.1"}));
    EXPECT_TRUE(fs::exists(aside[0] + "/Lumivo3.1/Lumivo.app/Contents/MacOS/LumivoAgent"));

    ASSERT_EQ(install().reply, 0);
    // The earlier list in aside is kept on purpose: aside[0] still names the second run's folder,
    // whichever order the new list has.
    const auto folders = asideFolders(root);
    ASSERT_EQ(folders.size(), 2u);
    // The first aside folder is untouched by the third run.
    EXPECT_EQ(entriesOf(aside[0]), asideAfterReinstall({"Lumivo.plugin.1", "Lumivo.plugin.2", "Lumivo3.1"}));
}

TEST_F(InstallToolTest, ReinstallFromTheInstalledCopyLeavesThatCopyAlone) {
    ASSERT_EQ(install().reply, 0);
    const std::string copy = root / kInstallerCopy;
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);
    const auto run = install(copy);
    EXPECT_EQ(run.reply, 0) << run.err;
    expectInstalled();
    struct stat after {};
    ASSERT_EQ(::stat(copy.c_str(), &after), 0);
    // The same inode means the copy's folder was neither moved away nor replaced by a new one. Had
    // it been moved, the run would have lost the source it was installing from.
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto aside = asideFolders(root);
    ASSERT_EQ(aside.size(), 1u);
    // Lumivo.app.1 stands where a run from the disk image gives Lumivo3.1: the agent's app went by
    // itself and the folder around it stayed.
    EXPECT_EQ(entriesOf(aside[0]), asideAfterReinstall({"Lumivo.app.1", "Lumivo.plugin.1", "Lumivo.plugin.2"}));
}

TEST_F(InstallToolTest, UninstallLeavesNothingOfOursBehind) {
    // tmp is left out because the work and aside folders stay there after a run. Everything else
    // must return to this exact state, including folders the install created.
    const auto before = listing(root.path(), {"tmp"});
    ASSERT_EQ(install().reply, 0);
    // Guards the comparison at the end: if listing() did not notice an install, that comparison
    // would pass without proving anything.
    ASSERT_NE(listing(root.path(), {"tmp"}), before);
    const auto run = uninstall();
    EXPECT_EQ(run.reply, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listing(root.path(), {"tmp"}), before);
    // Moved aside, not destroyed.
    auto aside = asideFolders(root);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::exists(aside[0] + "/Lumivo3.1/Install Lumivo.app/Contents/MacOS/install"));
}

TEST_F(InstallToolTest, UninstallFromTheInstalledCopyMovesTheWholeFolder) {
    ASSERT_EQ(install().reply, 0);
    // Here the folder being removed holds the very bundle the request names. A reinstall spares
    // that copy, but an uninstall takes it along with the rest.
    const auto run = root.run(root.request("DoUninstall", root / kInstallerCopy));
    EXPECT_EQ(run.reply, 0) << run.err;
    EXPECT_FALSE(fs::exists(root / "usr/local/share/Lumivo3"));
    EXPECT_FALSE(fs::exists(root / kUnit));
}

TEST_F(InstallToolTest, RefusedRequestsAreParamErrAndChangeNothing) {
    ASSERT_EQ(install().reply, 0);
    // Nothing is left out this time, not even tmp, so a work or aside folder made before the
    // request was checked would count as a change. The install above gives a refused run something
    // it could damage.
    const auto before = listing(root.path());
    const Dictionary good = root.request("DoInstall", bundle);
    struct Case {
        const char* name;
        const char* key;
        Value value;  // null: removed
    } cases[] = {
        {"unknown command", "CommandName", "DoUpgrade"},
        {"command in another case", "CommandName", "DOINSTALL"},
        {"command of the wrong type", "CommandName", 1},
        {"no command", "CommandName", Value()},
        {"bundle path without the resources suffix", "PathToStuff", bundle + "/Contents"},
        {"bundle path of the suffix alone", "PathToStuff", "/Contents/Resources"},
        {"bundle path that climbs out", "PathToStuff", bundle + "/../../usr/Contents/Resources"},
        {"relative bundle path", "PathToStuff", "media/Install Lumivo.app/Contents/Resources"},
        {"bundle path of 1,024 bytes", "PathToStuff", "/" + std::string(1003, 'a') + "/Contents/Resources"},
        {"no bundle path", "PathToStuff", Value()},
        {"another user's home", "UserDir", root / "root"},
        {"the user's home outside the root", "UserDir", "/nonexistent"},
        {"home of the wrong type", "UserDir", 7},
        {"no user", "User", Value()},
        {"user of the wrong type", "User", true},
    };
    for (const Case& c : cases) {
        Dictionary bad = good;
        if (c.value.isNull())
            bad.erase(c.key);
        else
            bad[c.key] = c.value;
        const auto run = root.run(bad);
        // The refusal travels in the reply while the exit status stays 0: the tool did its job by
        // answering. The error text is compared whole, so any extra line fails too.
        EXPECT_EQ(run.reply, -50) << c.name;
        EXPECT_EQ(run.exitStatus, 0) << c.name;
        EXPECT_EQ(run.err, "KestromInstaller:  err    = -50\n") << c.name;
        EXPECT_EQ(listing(root.path()), before) << c.name;
    }
    // An invoking user the tool cannot tell is refused the same way.
    const auto unknown = root.run(good, {{"PKEXEC_UID", "nobody"}});
    EXPECT_EQ(unknown.reply, -50);
    EXPECT_EQ(listing(root.path()), before);
    // And so is a request that claims the user's home when another user
    // authorised the run.
    const auto otherUser = root.run(good, {{"PKEXEC_UID", "0"}});
    // Uid 0 is a valid user, but its home is not the one in the request, so the home check is what
    // refuses this.
    EXPECT_EQ(otherUser.reply, -50);
    EXPECT_EQ(listing(root.path()), before);
}

TEST_F(InstallToolTest, AMessageThatCannotBeReadIsAnsweredWithTheReadersCode) {
    // Builds a message as an 8-byte length in the machine's own byte order, followed by the body.
    // framed("DoInstall") is 17 bytes: eight that hold 9, then the nine letters.
    auto framed = [](const std::string& body) {
        std::uint64_t length = body.size();
        return std::string(reinterpret_cast<const char*>(&length), 8) + body;
    };
    // Well-formed, so it gets through the property list reader and is refused later as a request,
    // with -50. The bare text "DoInstall" fails in the reader itself, with -4960.
    const std::string arrayXml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array><string>DoInstall</string></array>\n</plist>\n";
    struct Case {
        const char* name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"nothing at all", "", 32},
        {"length zero", framed(""), -50},
        {"an array", framed(arrayXml), -50},
        {"not a property list", framed("DoInstall"), -4960},
        {"over the cap", framed(std::string(kMaxInstallMessageBody + 1, ' ')), -108},
    };
    const auto before = listing(root.path());
    for (const Case& c : cases) {
        const auto run = root.runRaw(c.bytes);
        EXPECT_EQ(run.reply, c.expected) << c.name;
        EXPECT_EQ(run.err, "KestromInstaller:  err    = " + std::to_string(c.expected) + "\n") << c.name;
        EXPECT_EQ(listing(root.path()), before) << c.name;
    }
}

TEST_F(InstallToolTest, ATamperedPayloadIsRefusedAndTheInstallIsUntouched) {
    ASSERT_EQ(install().reply, 0);
    const std::string tampered = root.copyBundle("evil/Install Lumivo.app");
    {
        // Opening for both reading and writing keeps the existing contents; std::ios::out without
        // std::ios::in would empty the file first.
        std::fstream payload(tampered + "/Contents/Resources/contents.kinstall",
                             std::ios::in | std::ios::out | std::ios::binary);
        // Replaces one byte in place, so the payload keeps its size and only a look at its
        // contents can tell the difference.
        payload.seekp(600);
        payload.put('X');
    }
    const auto before = listing(root.path(), {"tmp", "evil"});
    const auto run = install(tampered);
    EXPECT_EQ(run.reply, kInstallErrPayloadExtract);
    EXPECT_EQ(run.err, "KestromInstaller: " + tampered +
                           "/Contents/Resources/contents.kinstall is not the payload this installer was built with\n"
                           "KestromInstaller:  err    = 7732\n");
    EXPECT_EQ(listing(root.path(), {"tmp", "evil"}), before);
    // The first install was there to be moved, so an empty list shows that the payload is checked
    // before anything is put aside. The listing above cannot show this, as it leaves out tmp.
    EXPECT_TRUE(asideFolders(root).empty());

    // A payload that is not a file at all (a FIFO) is refused without hanging.
    fs::remove(tampered + "/Contents/Resources/contents.kinstall");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a tool
    // that just opened the payload would block this test for good.
    ASSERT_EQ(::mkfifo((tampered + "/Contents/Resources/contents.kinstall").c_str(), 0644), 0);
    EXPECT_EQ(install(tampered).reply, kInstallErrPayloadExtract);
    EXPECT_EQ(listing(root.path(), {"tmp", "evil"}), before);
}

TEST_F(InstallToolTest, LinksPlantedAtAsideNamesAreNeverFollowed) {
    ASSERT_EQ(install().reply, 0);
    // Someone who may write to /tmp plants links where guessed aside names
    // would fall, pointing at a folder of root's.
    const std::string victim = root / "victim";
    // Each link leads here, so an item moved to a planted name such as tmp/Lumivo3.1 would land in
    // this folder. It must still be empty after the run.
    fs::create_directory(victim);
    for (const char* name : {"Lumivo3", "Lumivo3.1", "Lumivo.app", "Lumivo.app.1", "Lumivo.plugin", "Lumivo.plugin.1",
                             "lumivo-aside", "install.1"})
        fs::create_directory_symlink(victim, root / (std::string("tmp/") + name));
    const auto links = listing(root / "tmp");
    const auto run = install();
    EXPECT_EQ(run.reply, 0) << run.err;
    expectInstalled();
    EXPECT_TRUE(entriesOf(victim).empty());
    // The run adds folders of its own to tmp, so the two listings cannot be equal. Each earlier
    // line must still be present, which shows that no link was replaced or removed.
    for (const std::string& line : links) EXPECT_TRUE(listing(root / "tmp").count(line)) << line;
    auto aside = asideFolders(root);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_FALSE(fs::is_symlink(aside[0]));
    EXPECT_EQ(entriesOf(aside[0]), asideAfterReinstall({"Lumivo.plugin.1", "Lumivo.plugin.2", "Lumivo3.1"}));
}

TEST_F(InstallToolTest, TheUsersOldItemsAreMovedByTheUserNotByRoot) {
    const std::string userComponents = root.home() + "/.local/share/Lumivo3/Components";
    fs::create_directories(userComponents + "/Lumivo.component");
    // A folder of root's in the user's home: the user cannot move out of it,
    // so a move that really runs as the user leaves this one in place.
    const std::string userQuickTime = root.home() + "/.local/share/Lumivo3/QuickTime";
    fs::create_directories(userQuickTime + "/Lumivo.component");
    // QuickTime is missing from this list on purpose and stays root's. Taking an item out of a
    // folder needs write access to that folder, and moving a directory to a new parent needs it on
    // the directory too, hence both Components and the item inside.
    for (const std::string& path : {root.home() + "/.local", root.home() + "/.local/share",
                                    root.home() + "/.local/share/Lumivo3", userComponents,
                                    userComponents + "/Lumivo.component"})
        ::chown(path.c_str(), root.uid(), root.uid());
    // And the same item system-wide, which root moves.
    fs::create_directories(root / "usr/local/lib/Lumivo3/Components/Lumivo.component");

    const auto run = install();
    // The QuickTime item could not be moved, yet the reply is 0: a move that fails on the user's
    // side does not fail the install.
    EXPECT_EQ(run.reply, 0) << run.err;
    EXPECT_FALSE(fs::exists(userComponents + "/Lumivo.component"));
    EXPECT_TRUE(fs::exists(userQuickTime + "/Lumivo.component"));
    EXPECT_FALSE(fs::exists(root / "usr/local/lib/Lumivo3/Components/Lumivo.component"));

    auto userAside = asideFolders(root, "lumivo-aside-nobody.");
    ASSERT_EQ(userAside.size(), 1u);
    EXPECT_EQ(ownerOf(userAside[0]), root.uid());
    EXPECT_EQ(modeOf(userAside[0]), 0700u);
    EXPECT_EQ(entriesOf(userAside[0]), std::vector<std::string>{"Lumivo.component.1"});
    EXPECT_EQ(ownerOf(userAside[0] + "/Lumivo.component.1"), root.uid());
    auto aside = asideFolders(root);
    ASSERT_EQ(aside.size(), 1u);
    // Root's folder holds the system-wide item alone. Both items are numbered .1, since each aside
    // folder counts for itself.
    EXPECT_EQ(entriesOf(aside[0]), std::vector<std::string>{"Lumivo.component.1"});
}

TEST_F(InstallToolTest, OldVersionsFoldersLoseTheirHiddenFilesAndGoWhenEmpty) {
    const std::string scripts = root / "usr/local/lib/Lumivo3/Applications/Lumivo/Scripting/Sample Scripts";
    fs::create_directories(scripts);
    std::ofstream(scripts + "/Mirror.scpt") << "old";
    std::ofstream(scripts + "/.DS_Store") << "hidden";
    // The name ends in a real carriage return, as the Finder's custom icon files do. It has no
    // leading dot, yet it must go like the hidden files.
    std::ofstream(root / "usr/local/lib/Lumivo3/Applications/Lumivo/Icon\r") << "icon";
    std::ofstream(root / "usr/local/lib/Lumivo3/Applications/Lumivo/Keep me.txt") << "the user's";
    const auto run = install();
    EXPECT_EQ(run.reply, 0) << run.err;
    EXPECT_FALSE(fs::exists(root / "usr/local/lib/Lumivo3/Applications/Lumivo/Scripting"));
    // One file of the user's is enough to keep this folder, while Scripting, emptied of its script
    // and its .DS_Store, is gone.
    EXPECT_EQ(entriesOf(root / "usr/local/lib/Lumivo3/Applications/Lumivo"), std::vector<std::string>{"Keep me.txt"});
    auto aside = asideFolders(root);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileText(aside[0] + "/Mirror.scpt.1"), "old");
}

TEST_F(InstallToolTest, AFailedPlugInCopyFailsTheInstall) {
    // A file where the plug-in folder belongs: the copy cannot go in.
    fs::create_directories(root / "usr/local/lib/Lumivo3/Plug-Ins");
    std::ofstream(root / "usr/local/lib/Lumivo3/Plug-Ins/DAL") << "in the way";
    const auto run = install();
    // A program that exits with 1 has the wait status 1 * 256, and that raw status becomes the
    // reply.
    EXPECT_EQ(run.reply, 256);
    EXPECT_NE(run.err.find("KestromInstaller: cp 11 returns 256\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("KestromInstaller:  err    = 256\n")) << run.err;
    // The unit is written after the plug-ins are copied, so a failed copy leaves no unit that
    // would start the agent.
    EXPECT_FALSE(fs::exists(root / kUnit));
}

TEST_F(InstallToolTest, AFailedLaunchFileUpdateFailsTheInstall) {
    fs::create_directories(root / "usr/local/lib/systemd");
    std::ofstream(root / "usr/local/lib/systemd/user") << "in the way";
    const auto run = install();
    // A failure this late is not rolled back: the plug-in checked below stays where it was copied.
    EXPECT_EQ(run.reply, kInstallErrLaunchFile);
    EXPECT_NE(run.err.find("Error: Couldn't update launch file"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("KestromInstaller:  err    = -87\n")) << run.err;
    // Everything before the unit is in place.
    EXPECT_TRUE(fs::exists(root / kPlugIn));
}

TEST_F(InstallToolTest, AReplyNobodyReadsEndsInAStatusNotASignal) {
    // Standard output is a pipe whose reader has gone.
    int fds[2];
    // The read end is closed before the tool starts, so its reply must fail. Writing to such a
    // pipe raises SIGPIPE, which ends a process by default, and gives EPIPE where the signal is
    // ignored.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const std::string requestFile = root / "request";
    int fd = ::open(requestFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // An unknown command still gets a reply but installs nothing. Writing leaves the offset at the
    // end of the file and the child shares that offset, so without the rewind below it would find
    // no request to read.
    writeInstallMessage(Dictionary{{"CommandName", "DoNothing"}}, fd);
    ::lseek(fd, 0, SEEK_SET);
    std::vector<std::string> env = root.environment({});
    std::vector<char*> envp;
    // These pointers reach into the strings of env, so env must stay alive and unchanged until the
    // spawn. The closing null marks the end of the list.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(INSTALLER_TOOL_PATH), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, INSTALLER_TOOL_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // A reply that cannot be delivered shows in the exit status, unlike a refused request, which
    // is answered and exits with 0.
    EXPECT_EQ(WEXITSTATUS(status), EPIPE);
}

TEST_F(InstallToolTest, TheCallersFileCreationMaskDoesNotReachTheInstall) {
    // A child process inherits this mask, which would turn 0755 into 0700 and 0644 into 0600. It
    // is put back right after the run, before any check, so later tests do not see it.
    const mode_t old = ::umask(077);
    const auto run = install();
    ::umask(old);
    EXPECT_EQ(run.reply, 0) << run.err;
    expectInstalled();
    EXPECT_EQ(modeOf(root / (std::string(kAgent) + "/Contents/Info.plist")), 0644u);
}

}  // namespace
}  // namespace installer
