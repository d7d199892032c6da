// The end-to-end harness: the built agent (from a private copy of its
// bundle, agentproc::AgentHome) and lumivo-host with the built camera
// plug-in, both in the same private home, runtime folder and session bus,
// so that the plug-in finds the test's agent by name.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "AgentProcess.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

namespace e2e {

using namespace agentproc;
using namespace std::chrono_literals;

// What a finished lumivo-host run left.
struct HostResult {
    std::optional<int> status;  // nullopt: still running at the bound
    std::string out;
    std::string err;
    nlohmann::json summary;     // null when the output is not one JSON object
};

inline std::size_t countLines(const std::string& text, const std::string& ending) {
    std::size_t n = 0;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) n += line.ends_with(ending);
    return n;
}

// Mean luma (the Y samples, video range 16..235) of one '2vuy' frame.
inline double meanLuma(std::string_view frame) {
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i < frame.size(); i += 2) sum += std::uint8_t(frame[i]);
    return double(sum) / double(frame.size() / 2);
}

// The newest whole '2vuy' frame of a dump (empty without one) and how many
// whole frames it holds. Only that frame is read, so that polling a dump the
// host is still writing stays cheap.
struct DumpedFrame {
    std::size_t count = 0;
    std::string bytes;
};
inline DumpedFrame lastDumpedFrame(const std::string& path, int width, int height) {
    const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 2;
    DumpedFrame last;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return last;
    last.count = std::size_t(in.tellg()) / frameBytes;
    if (last.count == 0) return last;
    std::string frame(frameBytes, '\0');
    in.seekg(std::streamoff((last.count - 1) * frameBytes));
    if (!in.read(frame.data(), std::streamsize(frameBytes))) return DumpedFrame{};
    last.bytes = std::move(frame);
    return last;
}

// Mean luma of each '2vuy' frame of a dump, in arrival order.
inline std::vector<double> frameLumas(const std::string& path, int width, int height) {
    const std::string bytes = readFile(path);
    const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 2;
    std::vector<double> lumas;
    for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
        lumas.push_back(meanLuma(std::string_view(bytes).substr(at, frameBytes)));
    return lumas;
}

// The colour of a '2vuy' frame (U Y0 V Y1): the mean chroma and how far the
// pixels' chroma spreads around it (the root of the mean squared distance).
struct Chroma {
    double meanU = 0;
    double meanV = 0;
    double spread = 0;
};

inline Chroma chromaOf(std::string_view frame) {
    const std::size_t pairs = frame.size() / 4;
    double su = 0, sv = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        su += std::uint8_t(frame[i * 4]);
        sv += std::uint8_t(frame[i * 4 + 2]);
    }
    Chroma c;
    c.meanU = su / double(pairs);
    c.meanV = sv / double(pairs);
    double sq = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        const double du = std::uint8_t(frame[i * 4]) - c.meanU;
        const double dv = std::uint8_t(frame[i * 4 + 2]) - c.meanV;
        sq += du * du + dv * dv;
    }
    c.spread = std::sqrt(sq / double(pairs));
    return c;
}

// A frame that shows a picture rather than the blank frame (Y 16 or 0).
inline bool showsPicture(double meanLuma) { return meanLuma > 24.0; }

class EndToEnd : public ::testing::Test {
protected:
    // agentExecutable: a test build of the agent to run in place of the
    // built LumivoAgent (see AgentHome).
    explicit EndToEnd(const std::string& agentExecutable = {})
        : mHome(AgentHome::Variant::Shipped, agentExecutable) {}

    void SetUp() override {
        if (!mBus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        // The test itself talks to the agent by name: the same runtime folder.
        ::setenv("HOME", mHome.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", mHome.runtimeDir().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", mHome.configDir().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", mBus.address().c_str(), 1);
        mHome.setDefaults({{"LogToFile", foundation::Value(true)}});
    }

    std::map<std::string, std::string> busEnv() const { return {{"DBUS_SESSION_BUS_ADDRESS", mBus.address()}}; }

    // Starts an agent (with these arguments and environment variables) and
    // waits until its frame server answers by name.
    std::unique_ptr<AgentProcess> startAgent(const std::vector<std::string>& args = {},
                                             const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> vars = busEnv();
        vars.insert(env.begin(), env.end());
        auto agent = mHome.start(mHome.agent(), args, vars);
        EXPECT_TRUE(agent->started());
        EXPECT_TRUE(waitFor([&] { return !agent->running() || frameServerAnswers(); })) << agent->err();
        EXPECT_TRUE(agent->running()) << agent->err();
        return agent;
    }

    static bool frameServerAnswers() {
        auto connected = ipc::Connection::connectToName(kLumivoFrameServerName);
        if (!connected) return false;
        connected.value()->invalidate();
        return true;
    }

    // One ping as a host would send it; false when the agent did not answer.
    static bool ping(const std::string& appName) {
        auto connected = ipc::Connection::connectToName(kLumivoFrameServerName);
        if (!connected) return false;
        bool answered = true;
        try {
            connected.value()->setReplyTimeout(kLumivoFrameServerTimeout);
            connected.value()->setRequestTimeout(kLumivoFrameServerTimeout);
            connected.value()->rootProxy()->call(LVFrameProtocol::kPingFrame,
                                                 {ipc::RemoteValue(foundation::Value(std::int64_t(::getpid()))),
                                                  ipc::RemoteValue(foundation::Value(appName)),
                                                  ipc::RemoteValue(foundation::Value(std::int64_t(13)))});
        } catch (const ipc::RemoteError&) {
            answered = false;
        }
        connected.value()->invalidate();
        return answered;
    }

    // The agent's frame-sharing server listens once its renderer is set up.
    bool sharingServerListening() const {
        return std::filesystem::exists(mHome.runtimeDir() + "/lumivo/LumivoSluiceServer.msgport");
    }

    // Brings the agent's renderer and frame-sharing server up with pings of
    // a client of its own, then waits until the agent has let that client
    // go, so that the host under test arrives at an agent without clients.
    void warmUp(AgentProcess& agent) {
        ASSERT_TRUE(waitFor([&] { return !agent.running() || (ping("com.example.WarmUp") && sharingServerListening()); }))
            << agent.err();
        ASSERT_TRUE(agent.running()) << agent.err();
        ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), " Timed out No Clients") > 0; }))
            << mHome.allLogs();
    }

    std::vector<std::string> hostArgs(const std::vector<std::string>& more) const {
        std::vector<std::string> args{LUMIVO_HOST_PATH, "--plugin-dir", LUMIVO_PLUGIN_FOLDER, "--bundle-id",
                                      "com.example.Host", "--json"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // extraEnv: variables set on top of the host's usual environment.
    std::unique_ptr<AgentProcess> startHost(const std::vector<std::string>& more,
                                            const std::map<std::string, std::string>& extraEnv = {}) {
        const std::string tag = mHome.path() + "/host-" + std::to_string(mHosts++);
        std::map<std::string, std::string> env = busEnv();
        for (const auto& [name, value] : extraEnv) env[name] = value;
        return std::make_unique<AgentProcess>(hostArgs(more), mHome.environment(env), tag + ".out", tag + ".err");
    }

    static HostResult finish(AgentProcess& host, std::chrono::milliseconds bound = 60s) {
        HostResult result;
        waitFor([&] { return host.exitStatus().has_value(); }, bound);
        result.status = host.exitStatus();
        result.out = host.out();
        result.err = host.err();
        try {
            result.summary = nlohmann::json::parse(result.out);
        } catch (const nlohmann::json::exception&) {
            result.summary = nullptr;
        }
        return result;
    }

    HostResult runHost(const std::vector<std::string>& more, const std::map<std::string, std::string>& extraEnv = {}) {
        auto host = startHost(more, extraEnv);
        EXPECT_TRUE(host->started());
        return finish(*host);
    }

    std::string dumpPath() const { return mHome.path() + "/frames.2vuy"; }

    // One host stream of 60 640x480 frames from a fresh agent on the test
    // pattern; the last frame (empty without one). The host has left and
    // the agent has saved its settings, as its video stopped, when this
    // returns.
    std::string streamFromFreshAgent(const std::string& tag) {
        auto agent = startAgent({"-TestPatternCamera", "YES"});
        if (!agent->running()) return {};
        const std::string dump = mHome.path() + "/" + tag + ".2vuy";
        const HostResult run = runHost({"--frames", "60", "--dump", dump});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string frame = lastDumpedFrame(dump, 640, 480).bytes;
        EXPECT_FALSE(frame.empty()) << run.out << run.err;
        EXPECT_TRUE(showsPicture(frame.empty() ? 0 : meanLuma(frame))) << tag << ": no picture";
        EXPECT_TRUE(waitFor([&] {
            foundation::UserDefaults stored("com.kestrom.LumivoAgent");
            const foundation::Value saved = stored.objectForKey("_CurrentSettings_");
            return saved.isDictionary() && !saved["gamma"].isNull();
        })) << mHome.allLogs();
        agent->stop();
        EXPECT_EQ(agent->exitStatus(), 0) << agent->err();
        return frame;
    }

    AgentHome mHome;
    PrivateBus mBus{mHome.path()};
    int mHosts = 0;
};

}  // namespace e2e
