// The delay from the agent's publish of a frame to the moment a V4L2
// consumer of the Lumivo camera can read it, at 30 fps and 1280x720:
// lumivo-camera's whole road.
//
// One process holds both ends: a frame-sharing server ("LumivoSluiceServer")
// publishing on the machine's GL (llvmpipe in CI) at 30 Hz, a stand-in for
// the agent's frame server that answers the plug-in's pings, and
// lumivo-camera's bridge (the built camera plug-in through the
// device-abstraction host, the conversion to YUYV and the write into a
// loopback node), writing into the scripted V4L2 driver's loopback node.
// A written picture is what a consumer reads next, so the delay is publish
// call -> the write of the first picture showing that frame, including the
// server's read-back, the plug-in's copy, conversion and stream tick, and
// the bridge's conversion and write. Each published frame carries its
// number in 16 black-or-white bars, read back from the written bytes.
// Frames never written count as missed; the publisher's phase against the
// stream timer is swept through one period, a tenth at a time.
// Target: p99 under two frame periods (66.7 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CameraBridge.h"
#include "capture/testing/FakeV4l2Driver.h"
#include "foundation/ExitCleanup.h"
#include "foundation/RunLoop.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "ipc/Remote.h"
#include "media/HostClock.h"
#include "shared/LVFrameProtocol.h"
#include "shared/LumivoSluicePortTransport.h"
#include "sharing/Server.h"
#include "sharing/ServerDirectory.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Bar 15 is always white (a picture, not the blank frame); bars 0..14 are
// the frame number's bits.
constexpr int kBars = 16;
constexpr int kBarWidth = kWidth / kBars;
constexpr int kNumberBits = kBars - 1;
constexpr auto kFramePeriod = std::chrono::nanoseconds(33'333'333);
// Frames published before measuring starts (the link opens, the client
// learns the surface), and frames measured: about 4 s in all.
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 90;
constexpr int kAllFrames = kWarmUpFrames + kMeasuredFrames;
// The agent's render timer and the host's stream timer run at the same rate
// but in no fixed phase: the measured frames step the publisher's phase
// through the whole period, a tenth at a time, so the figures cover every
// phase rather than the one this run happened to start in.
constexpr int kPhaseSteps = 10;
constexpr int kFramesPerPhase = kMeasuredFrames / kPhaseSteps;
std::uint64_t hostNow() { return media::HostClock::system().nowNanoseconds(); }

// The agent's frame server as far as the plug-in needs it: every ping names
// the frame-sharing server (for a port-mode host, its port transport's
// port).
class PingAnswerer final : public ipc::RemoteObject {
public:
    // identity: the answer to a ping, empty while there is none yet.
    explicit PingAnswerer(std::function<std::string()> identity) : mIdentity(std::move(identity)) {}
    const ipc::Protocol& remoteProtocol() const override { return LVFrameProtocol::protocol(); }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        if (call.selector == LVFrameProtocol::kPingFrame) {
            std::string identity = mIdentity();
            return identity.empty() ? foundation::Value() : foundation::Value(std::move(identity));
        }
        if (call.selector == LVFrameProtocol::kGetAvailableFormats) return foundation::Value(foundation::Array{13, 17});
        return foundation::Value();
    }

private:
    const std::function<std::string()> mIdentity;
};

// The agent's side: a texture drawn with the frame number, published at
// 30 Hz from a render thread of its own.
class Publisher {
public:
    explicit Publisher(ipc::DistributedNotificationCenter& center) : mDirectory(center) {}

    // Sets up GL and the server on the render thread, then publishes
    // kAllFrames frames one period apart; error() tells what failed.
    void run(std::vector<std::uint64_t>& publishedAt) {
        try {
            setUp();
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < kAllFrames && !mStop.load(); ++n) {
                const int phase = n < kWarmUpFrames ? 0 : (n - kWarmUpFrames) / kFramesPerPhase;
                std::this_thread::sleep_until(start + n * kFramePeriod + phase * kFramePeriod / kPhaseSteps);
                draw(n);
                publishedAt[std::size_t(n)] = hostNow();
                auto published = mServer->publishFrameTexture(mTarget.texture.name(), GL_TEXTURE_RECTANGLE,
                                                              {0, 0, kWidth, kHeight}, {kWidth, kHeight},
                                                              sharing::Flip::Vertical);
                if (!published) throw std::runtime_error("publish " + std::to_string(n) + ": " + published.message());
            }
            // One more publish, so that the last measured frame reaches the
            // surface, then time for the stream to take it.
            draw(0);
            (void)mServer->publishFrameTexture(mTarget.texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, kWidth, kHeight},
                                               {kWidth, kHeight}, sharing::Flip::Vertical);
            std::this_thread::sleep_for(4 * kFramePeriod);
        } catch (const std::exception& e) {
            mError = e.what();
        }
        mServer.reset();
        mTarget = {};
        gl::GLContext::clearCurrent();
        mRenderer.reset();
    }
    void stop() { mStop.store(true); }
    const std::string& error() const { return mError; }
    // The port of the server's port transport once it is up; 0 before.
    std::uint16_t port() const { return mPort.load(); }

private:
    void setUp() {
        auto made = gl::GLContext::create();
        if (!made) throw std::runtime_error("GL context: " + made.message());
        mRenderer = std::move(made.value());
        if (auto current = mRenderer->makeCurrent(); !current)
            throw std::runtime_error("GL context: " + current.message());
        mTarget = bench::makeRenderTarget(*mRenderer, kWidth, kHeight);
        // With the agent's port transport, for port-mode hosts.
        auto created = sharing::Server::create("Lumivo", *mRenderer,
                                               foundation::Dictionary{{"uuid", std::string(kLumivoSluiceServer)}},
                                               mDirectory, &LumivoSluicePortTransport::transport());
        if (!created) throw std::runtime_error("sharing server: " + created.message());
        mServer = std::move(created.value());
        mPort.store(std::uint16_t(mServer->portConnectionPort()));
    }

    void draw(int n) {
        glEnable(GL_SCISSOR_TEST);
        for (int bar = 0; bar < kBars; ++bar) {
            const bool lit = bar == kBars - 1 || (n >> bar) & 1;
            const float level = lit ? 1.0f : 0.0f;
            glScissor(bar * kBarWidth, 0, kBarWidth, kHeight);
            glClearColor(level, level, level, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);
    }

    sharing::ServerDirectory mDirectory;
    std::unique_ptr<gl::GLContext> mRenderer;
    gltest::ColorTarget mTarget;
    std::unique_ptr<sharing::Server> mServer;
    std::atomic<bool> mStop{false};
    std::atomic<std::uint16_t> mPort{0};
    std::string mError;
};

double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0.0;
    const double rank = p * double(sorted.size() - 1);
    const auto low = std::size_t(rank);
    const std::size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (rank - double(low));
}


// The frame number in a written YUYV picture, or -1 for one without the
// marker bar (the blank picture).
int frameNumberOf(std::span<const std::uint8_t> yuyv) {
    if (yuyv.size() != std::size_t(kWidth) * kHeight * 2) return -1;
    const std::uint8_t* row = yuyv.data() + std::size_t(kHeight / 2) * kWidth * 2;
    auto lit = [&](int bar) { return row[std::size_t(bar * kBarWidth + kBarWidth / 2) * 2] > 128; };
    if (!lit(kBars - 1)) return -1;
    int n = 0;
    for (int bit = 0; bit < kNumberBits; ++bit)
        if (lit(bit)) n |= 1 << bit;
    return n;
}

// When each frame number was first written (0: not yet).
struct Writes {
    std::mutex mutex;
    std::vector<std::uint64_t> at = std::vector<std::uint64_t>(kAllFrames, 0);
    std::atomic<int> blanks{0};
};

void BM_PublishToLoopbackWrite(benchmark::State& state) {
    ::setenv("LP_NUM_THREADS", "2", 0);
    bench::PrivateFolders folders{{"XDG_RUNTIME_DIR", "HOME"}};
    for (auto _ : state) {
        ipc::DistributedNotificationCenter center;
        Publisher publisher(center);
        auto answerer = std::make_shared<PingAnswerer>([] { return std::string(kLumivoSluiceServer); });
        auto served = ipc::Server::serveName(kLumivoFrameServerName, answerer);
        if (!served) return state.SkipWithError(("frame server: " + served.message()).c_str());

        capture::testing::FakeV4l2Driver driver;
        const std::string node = std::filesystem::temp_directory_path() / "loopback-bench-video";
        driver.plug(capture::testing::fakeV4l2Loopback(node));
        driver.setWrittenFramesKept(node, 1);
        auto opened = cameratool::LoopbackOutput::open(driver, node);
        if (!opened.output) return state.SkipWithError(opened.message.c_str());

        Writes writes;
        foundation::RunLoop loop;
        std::ostringstream log;
        cameratool::BridgeOptions options;
        options.plugInFolder = LUMIVO_PLUGIN_FOLDER;
        options.size = cameratool::FrameSize{kWidth, kHeight};
        auto bridge = cameratool::CameraBridge::create(
            loop, std::move(opened.output), options, log,
            [&writes](std::span<const std::uint8_t> picture, std::int64_t writtenNs) {
                const int n = frameNumberOf(picture);
                if (n < 0) {
                    ++writes.blanks;
                    return;
                }
                std::lock_guard lock(writes.mutex);
                if (n < kAllFrames && writes.at[std::size_t(n)] == 0)
                    writes.at[std::size_t(n)] = std::uint64_t(writtenNs);
            });
        if (!bridge) return state.SkipWithError(("bridge: " + bridge.message()).c_str());
        driver.setConsumers(node, 1);

        std::vector<std::uint64_t> publishedAt(kAllFrames, 0);
        std::atomic<bool> done{false};
        std::thread render([&] {
            publisher.run(publishedAt);
            done = true;
            loop.stop();
        });
        while (!done) loop.runFor(10ms);
        render.join();
        bridge.value().reset();
        if (!publisher.error().empty()) return state.SkipWithError(publisher.error().c_str());

        std::vector<double> delays;
        int missed = 0;
        {
            std::lock_guard lock(writes.mutex);
            for (int n = kWarmUpFrames; n < kAllFrames; ++n) {
                const std::uint64_t at = writes.at[std::size_t(n)];
                if (at == 0) {
                    ++missed;
                    continue;
                }
                delays.push_back(double(std::int64_t(at - publishedAt[std::size_t(n)])) / 1e6);
            }
        }
        if (delays.empty()) return state.SkipWithError(("no published frame was written\n" + log.str()).c_str());
        std::sort(delays.begin(), delays.end());
        state.counters["median_ms"] = percentile(delays, 0.5);
        state.counters["p99_ms"] = percentile(delays, 0.99);
        state.counters["target_p99_ms"] = 2 * 1000.0 / 30.0;
        state.counters["min_ms"] = delays.front();
        state.counters["max_ms"] = delays.back();
        state.counters["frames"] = double(delays.size());
        state.counters["missed"] = double(missed);
        state.counters["blank_pictures"] = double(writes.blanks.load());
    }
    foundation::runExitCleanups();
}
BENCHMARK(BM_PublishToLoopbackWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
