// The whole installation: the installer's tool installs the built bundle
// into a private root folder; the agent its unit names serves, a host that
// loads the plug-in from the installed plug-in folder streams its frames;
// the uninstall then leaves nothing of ours behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "E2EHarness.h"
#include "ToolRun.h"
#include "foundation/testing/RunProgram.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The program of a unit's ExecStart line (quoted, with "%%" for "%").
std::string unitProgram(const std::string& unitText) {
    std::smatch match;
    if (!std::regex_search(unitText, match, std::regex("\nExecStart=\"((?:[^\"\\\\]|\\\\.)*)\"\n"))) return {};
    std::string program;
    const std::string quoted = match[1];
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
        else if (quoted[i] == '%' && i + 1 < quoted.size() && quoted[i + 1] == '%') ++i;
        program += quoted[i];
    }
    return program;
}

class InstallEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the install tool runs as root; this test needs root";
        EndToEnd::SetUp();
    }

    installer::test::ToolRoot mRoot;
};

TEST_F(InstallEndToEnd, TheInstalledAgentAndPlugInStreamAndUninstallLeavesNothingBehind) {
    const auto before = installer::test::listing(mRoot.path(), {"tmp"});
    const std::string bundle = mRoot.copyBundle();
    const auto withBundle = installer::test::listing(mRoot.path(), {"tmp"});

    const auto installed = mRoot.run(mRoot.request("DoInstall", bundle));
    ASSERT_EQ(installed.reply, 0) << installed.err;

    // The agent as its user unit would start it.
    const std::string unit = installer::test::fileText(
        mRoot / "usr/local/lib/systemd/user/com.kestrom.lumivo3agent.service");
    const std::string program = unitProgram(unit);
    ASSERT_EQ(program, mRoot / "usr/local/share/Lumivo3/Lumivo.app/Contents/MacOS/LumivoAgent") << unit;
    auto agent = mHome.start(program, {"-TestPatternCamera", "YES"}, busEnv());
    ASSERT_TRUE(waitFor([&] { return !agent->running() || frameServerAnswers(); })) << agent->err();
    ASSERT_TRUE(agent->running()) << agent->err();
    EXPECT_EQ(agent->exe(), program);

    const std::string plugIns = mRoot / "usr/local/lib/Lumivo3/Plug-Ins/DAL";
    const std::string dump = mHome.path() + "/installed.2vuy";
    AgentProcess host({LUMIVO_HOST_PATH, "--plugin-dir", plugIns, "--bundle-id", "com.example.Host", "--json",
                       "--frames", "60", "--dump", dump},
                      mHome.environment(busEnv()), mHome.path() + "/host.out", mHome.path() + "/host.err");
    const HostResult run = finish(host);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.summary["devices"][0]["name"], "Lumivo") << run.out;
    const DumpedFrame last = lastDumpedFrame(dump, 640, 480);
    EXPECT_GE(last.count, 60u);
    ASSERT_FALSE(last.bytes.empty());
    EXPECT_TRUE(showsPicture(meanLuma(last.bytes))) << "the installed agent's picture did not arrive";
    agent->stop();

    const auto removed = mRoot.run(mRoot.request("DoUninstall", bundle));
    EXPECT_EQ(removed.reply, 0) << removed.err;
    EXPECT_EQ(installer::test::listing(mRoot.path(), {"tmp"}), withBundle);
    fs::remove_all(mRoot / "media");
    EXPECT_EQ(installer::test::listing(mRoot.path(), {"tmp"}), before);
}

}  // namespace
