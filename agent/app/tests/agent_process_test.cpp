// End-to-end tests of the built agent program, started from a copy of
// build/bundles/Lumivo.app with a private home, runtime folder and session
// bus: its log file, "LumivoFrameServerStarted", the frame server on its
// name and its loopback port, a second instance giving way, an idle agent
// that uses no processor time, and the first client's road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "foundation/Bundle.h"
#include "foundation/Format.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"
#include "ipc/DistributedNotificationCenter.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

namespace {

using namespace agentproc;
using namespace std::chrono_literals;
using foundation::Value;

// The environment of the test process itself for one test (each test case
// runs in a process of its own).
void useHome(const AgentHome& home, const PrivateBus& bus) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.runtimeDir().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.configDir().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// utime + stime of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::stringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = readFile(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

bool hasThread(pid_t pid, const std::string& name) {
    for (const std::string& n : threadNames(pid))
        if (n == name) return true;
    return false;
}

// A GL driver is mapped once a GL context was made.
bool glDriverLoaded(pid_t pid) {
    const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
    return maps.find("_dri.so") != std::string::npos || maps.find("libgallium") != std::string::npos;
}

// Calls getAvailableFormats: on a connection; the codes, or empty on failure.
std::vector<std::int64_t> formatsOver(foundation::Result<std::shared_ptr<ipc::Connection>> connected) {
    std::vector<std::int64_t> codes;
    if (!connected) return codes;
    std::shared_ptr<ipc::Connection> connection = connected.value();
    connection->setRequestTimeout(kLumivoFrameServerTimeout);
    connection->setReplyTimeout(kLumivoFrameServerTimeout);
    try {
        const ipc::RemoteValue answer = connection->rootProxy()->call(
            LVFrameProtocol::kGetAvailableFormats, {ipc::RemoteValue(Value("com.example.Host"))});
        if (const foundation::Array* array = answer.value().getArray())
            for (const Value& code : *array) codes.push_back(code.toInteger());
    } catch (const ipc::RemoteError&) {
        codes.clear();
    }
    connection->invalidate();
    return codes;
}

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mBus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        useHome(mHome, mBus);
        mHome.setDefaults({{"LogToFile", Value(true)}});
    }

    std::unique_ptr<AgentProcess> startAgent() {
        return mHome.start(mHome.agent(), {}, {{"DBUS_SESSION_BUS_ADDRESS", mBus.address()}});
    }

    AgentHome mHome;
    PrivateBus mBus{mHome.path()};
};

TEST_F(AgentProgram, LogsServesGivesWayToNoSecondAndStaysIdle) {
    // Watch the bus before the agent starts.
    foundation::LoopThread watcher("bus-watch");
    ipc::DistributedNotificationCenter center;
    ASSERT_TRUE(center.postsAreDelivered());
    std::atomic<int> serverStarted{0};
    ipc::DistributedObservation observation = center.addObserver(
        "LumivoFrameServerStarted", [&](const ipc::DistributedNotification&) { ++serverStarted; }, watcher.loop());

    auto agent = startAgent();
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(waitFor([&] { return serverStarted.load() >= 1 || !agent->running(); })) << agent->err();
    ASSERT_TRUE(agent->running()) << agent->err();

    // The frame server on its name and on the loopback port.
    std::vector<std::int64_t> byName;
    ASSERT_TRUE(waitFor([&] {
        byName = formatsOver(ipc::Connection::connectToName(kLumivoFrameServerName));
        return !byName.empty();
    })) << agent->err();
    std::vector<std::int64_t> byPort;
    ASSERT_TRUE(waitFor([&] {
        byPort = formatsOver(ipc::Connection::connectToLoopbackPort(mHome.port()));
        return !byPort.empty();
    })) << agent->err();
    EXPECT_EQ(byName, byPort);

    // Its log: one file, named by the program and the time it started.
    const std::vector<std::string> files = mHome.logFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string fileName = std::filesystem::path(files[0]).filename().string();
    EXPECT_TRUE(std::regex_match(fileName,
                                 std::regex(R"(LumivoAgent \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.log)")))
        << fileName;
    const std::vector<std::string> logLines = lines(readFile(files[0]));
    ASSERT_GE(logLines.size(), 2u);
    EXPECT_TRUE(std::regex_match(logLines[0], std::regex(R"(===== .+ =====)"))) << logLines[0];
    const std::string version = foundation::Bundle::forPath(mHome.bundle()).shortVersion();
    ASSERT_FALSE(version.empty());
    const std::string firstLine = foundation::format("Lumivo version %@ starting up (%s mode)", version, "64-bit");
    // "<date> <time>.<ms> " and then the line.
    ASSERT_GT(logLines[1].size(), 24u);
    EXPECT_TRUE(std::regex_match(logLines[1].substr(0, 24), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )")))
        << logLines[1];
    EXPECT_EQ(logLines[1].substr(24), firstLine);

    // A second instance finds the name taken, waits a second and ends with 0.
    const auto secondStarted = std::chrono::steady_clock::now();
    auto second = startAgent();
    ASSERT_TRUE(waitFor([&] { return second->exitStatus().has_value(); })) << second->err();
    const auto secondLived = std::chrono::steady_clock::now() - secondStarted;
    EXPECT_EQ(second->exitStatus(), 0) << second->err();
    EXPECT_GE(secondLived, 900ms);
    EXPECT_TRUE(agent->running());

    // Idle: no render thread, no GL, and no processor time over two seconds.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(hasThread(agent->pid(), "render"));
    EXPECT_FALSE(glDriverLoaded(agent->pid()));
    const long before = cpuTicks(agent->pid());
    std::this_thread::sleep_for(2s);
    const long used = cpuTicks(agent->pid()) - before;
    EXPECT_LE(used, 2) << "clock ticks used while idle (" << ::sysconf(_SC_CLK_TCK) << " a second)";
    EXPECT_TRUE(agent->running());
}

TEST_F(AgentProgram, FirstClientStartsTheRenderThreadOnce) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->started());
    auto ping = [&] {
        auto connected = ipc::Connection::connectToLoopbackPort(mHome.port());
        if (!connected) return false;
        try {
            connected.value()->setReplyTimeout(kLumivoFrameServerTimeout);
            connected.value()->rootProxy()->call(LVFrameProtocol::kPingFrame,
                                                 {ipc::RemoteValue(Value(std::int64_t(::getpid()))),
                                                  ipc::RemoteValue(Value("com.example.Host")),
                                                  ipc::RemoteValue(Value(std::int64_t(13)))});
        } catch (const ipc::RemoteError&) {
            return false;
        }
        connected.value()->invalidate();
        return true;
    };
    ASSERT_TRUE(waitFor(ping)) << agent->err();
    ASSERT_TRUE(ping());

    auto logCount = [&](const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : lines(mHome.allLogs())) n += line.ends_with(" " + text);
        return n;
    };
    const std::string notAvailable = "no renderer available yet: clients are answered, nothing is rendered";
    const std::string setUp = "done with setup called finishSetup on main thread";
    const std::vector<std::string> failures = {"Cannot create OpenGL context", "Cannot create QCRenderer"};
    ASSERT_TRUE(waitFor([&] {
        if (logCount(notAvailable) + logCount(setUp) > 0) return true;
        for (const std::string& failure : failures)
            if (logCount(failure) > 0) return true;
        return false;
    })) << agent->err();
    EXPECT_EQ(logCount("setupRenderer"), 1u);

    for (const std::string& failure : failures) {
        if (logCount(failure) == 0) continue;
        // The renderer cannot be set up here: the agent ends with a failure
        // status so that the service manager starts a fresh one.
        ASSERT_TRUE(waitFor([&] { return agent->exitStatus().has_value(); }));
        EXPECT_EQ(agent->exitStatus(), 1);
        return;
    }
    // The GL context exists; with a renderer built in the render thread
    // runs on, without one it has ended. Either way the agent keeps
    // answering its clients and stays up.
    EXPECT_TRUE(glDriverLoaded(agent->pid()));
    if (logCount(setUp) > 0) {
        EXPECT_TRUE(hasThread(agent->pid(), "render"));
    }
    ASSERT_TRUE(ping());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(agent->running()) << agent->err();
    EXPECT_EQ(logCount("setupRenderer"), 1u);
}

}  // namespace
