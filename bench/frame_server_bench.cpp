// Ping round trip to the agent's frame server over its named endpoint and
// over its loopback TCP port, while 30 other clients ping at 30 Hz (half on
// each endpoint), as a busy agent sees it. Reports the median and the 99th
// percentile of the round trip in microseconds.
// Targets on loopback: median under 100 us, 99th percentile under 1 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "engine/LumivoFrameSender.h"
#include "foundation/RunLoop.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBackgroundClients = 30;
constexpr auto kBackgroundPeriod = std::chrono::nanoseconds(1s) / 30;

std::shared_ptr<ipc::Connection> connect(bool byPort, const std::string& name, std::uint16_t port) {
    auto connected = byPort ? ipc::Connection::connectToLoopbackPort(port) : ipc::Connection::connectToName(name);
    if (!connected) {
        std::fprintf(stderr, "cannot connect to the frame server: %s\n", connected.message().c_str());
        std::exit(1);
    }
    auto connection = connected.value();
    connection->setRequestTimeout(kLumivoFrameServerTimeout);
    connection->setReplyTimeout(kLumivoFrameServerTimeout);
    return connection;
}

// The frame server in this process, in a private runtime folder, with its
// main-thread bookkeeping on a loop thread of its own, and the background
// clients.
class Agent {
public:
    Agent() : mName("LumivoFrameServerBench-" + std::to_string(::getpid())) {
        mMain = std::make_unique<foundation::LoopThread>("bench-main");
        mMain->loop().postAndWait([this] {
            LumivoFrameSender::Options options;
            options.mainLoop = &mMain->loop();
            options.serverName = mName;
            options.port = 0;
            options.postServerStarted = [] {};
            options.giveUp = [] {
                std::fprintf(stderr, "cannot serve the frame server\n");
                std::exit(1);
            };
            mSender = std::make_unique<LumivoFrameSender>(std::move(options));
        });
        if (mSender->tcpPort() == 0) {
            std::fprintf(stderr, "the frame server has no TCP port\n");
            std::exit(1);
        }
        for (int i = 0; i < kBackgroundClients; ++i) {
            mClients.emplace_back([this, i] { backgroundClient(i); });
        }
    }

    ~Agent() {
        mStopping = true;
        for (std::thread& t : mClients) t.join();
        // Built and destroyed on the thread of its main loop.
        mMain->loop().postAndWait([this] { mSender.reset(); });
        mMain.reset();
    }

    const std::string& name() const { return mName; }
    std::uint16_t port() const { return mSender->tcpPort(); }
    std::size_t clients() const { return mSender->numClients(); }

private:
    void backgroundClient(int index) {
        auto connection = connect(index % 2 == 1, mName, port());
        auto proxy = connection->rootProxy();
        const std::string bundleId = "bench.client." + std::to_string(index);
        auto next = std::chrono::steady_clock::now();
        while (!mStopping) {
            try {
                proxy->call(LVFrameProtocol::kPingFrame, {1000 + index, bundleId, 13});
            } catch (const ipc::RemoteError& e) {
                std::fprintf(stderr, "background ping failed: %s\n", e.what());
            }
            next += kBackgroundPeriod;
            std::this_thread::sleep_until(next);
        }
    }

    std::string mName;
    bench::PrivateFolders mFolders{{"XDG_RUNTIME_DIR", "HOME"}};
    std::unique_ptr<foundation::LoopThread> mMain;
    std::unique_ptr<LumivoFrameSender> mSender;
    std::atomic<bool> mStopping{false};
    std::vector<std::thread> mClients;
};

Agent& agent() {
    static Agent instance;
    return instance;
}

void pingRoundTrip(benchmark::State& state, bool byPort) {
    Agent& a = agent();
    auto connection = connect(byPort, a.name(), a.port());
    auto proxy = connection->rootProxy();
    const std::string bundleId = byPort ? "bench.measure.port" : "bench.measure.name";
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = proxy->call(LVFrameProtocol::kPingFrame, {99, bundleId, 13});
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(answer);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    state.counters["median_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["clients"] = double(a.clients());
}

void BM_PingRoundTripByName(benchmark::State& state) { pingRoundTrip(state, false); }
void BM_PingRoundTripByPort(benchmark::State& state) { pingRoundTrip(state, true); }

BENCHMARK(BM_PingRoundTripByName)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PingRoundTripByPort)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    foundation::RunLoop::main();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    agent();
    // Let every background client connect and settle into its rhythm.
    std::this_thread::sleep_for(500ms);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
