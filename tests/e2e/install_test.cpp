// The whole installation: the installer's tool installs the built bundle
// into a private root folder; the agent its unit names serves, a host that
// loads the plug-in from the installed plug-in folder streams its frames;
// the uninstall then leaves nothing of ours behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Under the user service manager of whoever runs the tests, where one runs:
// the installed unit, under a name of its own in the manager's runtime unit
// folder (so nothing of the user's own set-up changes), starts the installed
// agent, in the test's home and on the test's bus, and keeps it running
// until stopped.
TEST_F(InstallEndToEnd, TheInstalledUnitStartsTheInstalledAgentUnderTheUserServiceManager) {
    // The manager's own runtime folder: the test's environment has its own.
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    auto systemctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime, "/usr/bin/systemctl", "--user"});
        return foundation::test::runProgram(args);
    };
    const auto manager = systemctl({"show-environment"});
    if (!fs::is_directory("/run/systemd/system") || manager.exitCode != 0)
        GTEST_SKIP() << "no user service manager runs here (" << (manager.err.empty() ? "no systemd" : manager.err)
                     << "); the unit's text is checked by systemd-analyze instead";

    const std::string bundle = mRoot.copyBundle();
    ASSERT_EQ(mRoot.run(mRoot.request("DoInstall", bundle)).reply, 0);
    std::string unit = installer::test::fileText(mRoot / "usr/local/lib/systemd/user/com.kestrom.lumivo3agent.service");
    const std::string program = unitProgram(unit);
    ASSERT_FALSE(program.empty()) << unit;
    std::string environment = "Environment=";
    for (const std::string& entry : mHome.environment(busEnv()))
        for (const char* name : {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "LUMIVO_TEST_", "LP_NUM_THREADS="})
            if (entry.starts_with(name)) environment += " \"" + entry + "\"";
    unit = std::regex_replace(unit, std::regex("\n\\[Service\\]\n"), "\n[Service]\n" + environment + "\n");
    const std::string name = "lumivo-install-test-" + std::to_string(::getpid()) + ".service";
    const fs::path folder = fs::path(runtime) / "systemd/user";
    fs::create_directories(folder);
    std::ofstream(folder / name) << unit;
    ASSERT_EQ(systemctl({"daemon-reload"}).exitCode, 0);
    const auto started = systemctl({"start", name});
    EXPECT_EQ(started.exitCode, 0) << started.err;
    EXPECT_TRUE(waitFor([&] { return frameServerAnswers(); })) << systemctl({"status", name}).out;
    const auto pid = systemctl({"show", "--property=MainPID", "--value", name});
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + pid.out.substr(0, pid.out.find('\n')) + "/exe", error).string(), program);
    EXPECT_EQ(systemctl({"is-active", name}).out, "active\n");

    systemctl({"stop", name});
    fs::remove(folder / name);
    systemctl({"daemon-reload"});
    EXPECT_EQ(mRoot.run(mRoot.request("DoUninstall", bundle)).reply, 0);
}

}  // namespace
