// The agent's launch file as a user unit: its text, its quoting, what the
// service manager makes of it, and writing, rewriting and removing it.
#include "LaunchFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/Paths.h"
#include "foundation/testing/RunProgram.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LaunchFileTest : public ::testing::Test {
protected:
    void SetUp() override { foundation::paths::setRootPrefix(root.path()); }
    void TearDown() override { foundation::paths::setRootPrefix(""); }
    foundation::test::TempDir root;
};

TEST_F(LaunchFileTest, TheLaunchDictionaryRendersAsAGraphicalSessionUnit) {
    const foundation::Value contents = launchFileContents();
    EXPECT_EQ(contents.size(), 7u);
    EXPECT_EQ(contents["ProcessType"], foundation::Value("Interactive"));
    EXPECT_EQ(renderLaunchUnit(contents),
              "# com.kestrom.lumivo3agent: written by the installer's tool.\n"
              "[Unit]\n"
              "Description=Lumivo agent\n"
              "PartOf=graphical-session.target\n"
              "After=graphical-session.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"" + root.path() + "/usr/local/share/Lumivo3/Lumivo.app/Contents/MacOS/LumivoAgent\"\n"
              "Restart=always\n"
              "RestartSec=10\n"
              "Nice=0\n"
              "\n"
              "[Install]\n"
              "WantedBy=graphical-session.target\n");
    EXPECT_EQ(launchFilePath(), root.path() + "/usr/local/lib/systemd/user/com.kestrom.lumivo3agent.service");
    EXPECT_EQ(launchFileWantsLinkPath(),
              root.path() + "/usr/local/lib/systemd/user/graphical-session.target.wants/com.kestrom.lumivo3agent.service");
}

TEST_F(LaunchFileTest, TheProgramStaysOneLiteralArgument) {
    foundation::Dictionary contents = *launchFileContents().getDictionary();
    contents["Program"] = "/opt/a b/100% \"x\" $HOME \\n";
    contents["KeepAlive"] = false;
    contents["RunAtLoad"] = false;
    const std::string text = renderLaunchUnit(contents);
    EXPECT_NE(text.find("ExecStart=\"/opt/a b/100%% \\\"x\\\" $HOME \\\\n\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Restart="), std::string::npos);
    EXPECT_EQ(text.find("[Install]"), std::string::npos);
}

// The service manager's own checker over the rendered unit, with the program
// in place (an odd name, so the quoting is checked too).
TEST_F(LaunchFileTest, TheServiceManagerAcceptsTheRenderedUnit) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    foundation::Dictionary contents = *launchFileContents().getDictionary();
    const std::string program = root / "opt/my agent 100%/$Lumivo";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file("/bin/true", program);
    contents["Program"] = program;
    const std::string unit = root / "com.kestrom.lumivo3agent.service";
    std::ofstream(unit) << renderLaunchUnit(contents);
    const std::string runtime = root / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto verify = foundation::test::runProgram(
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime, "/usr/bin/systemd-analyze", "--user", "verify", unit});
    if (verify.err.find("Failed to initialize manager") != std::string::npos)
        GTEST_SKIP() << "systemd-analyze cannot run here: " << verify.err;
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    // Warnings (an unknown key, a value it ignores) do not fail the check; they count here.
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.out, "");

    // And the check is a real one: a missing program is refused.
    fs::remove(program);
    auto missing = foundation::test::runProgram(
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime, "/usr/bin/systemd-analyze", "--user", "verify", unit});
    EXPECT_NE(missing.exitCode, 0);
}

TEST_F(LaunchFileTest, WriteLeavesAnEqualUnitAloneUpdateRewritesRemoveDeletes) {
    ASSERT_TRUE(writeLaunchFile());
    const std::string path = launchFilePath();
    const std::string link = launchFileWantsLinkPath();
    EXPECT_EQ(fileText(path), renderLaunchUnit(launchFileContents()));
    EXPECT_EQ(fs::read_symlink(link), "../com.kestrom.lumivo3agent.service");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // An equal unit is not written again (its inode stays).
    const ino_t first = info.st_ino;
    ASSERT_TRUE(writeLaunchFile());
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, first);

    // A changed unit, group-writable folder and file: rewritten, both closed.
    std::ofstream(path) << "[Service]\nExecStart=/bin/false\n";
    ::chmod(path.c_str(), 0666);
    const std::string folder = fs::path(path).parent_path();
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(updateLaunchFile(), 0);
    EXPECT_EQ(fileText(path), renderLaunchUnit(launchFileContents()));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    removeLaunchFile();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::path(link).parent_path()));
    removeLaunchFile();  // nothing there: no error
}

TEST_F(LaunchFileTest, AFailedUpdateIsAFailure) {
    // The unit's folder cannot be made: a file stands where it should be.
    const std::string folder = fs::path(launchFilePath()).parent_path();
    fs::create_directories(fs::path(folder).parent_path());
    std::ofstream(folder) << "in the way";
    foundation::test::SystemLogCapture log;
    EXPECT_EQ(updateLaunchFile(), kInstallErrLaunchFile);
    EXPECT_TRUE(log.contains("Couldn't create dir " + folder));
}

}  // namespace
}  // namespace installer
