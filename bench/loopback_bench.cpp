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
#include "NumberedFramePublisher.h"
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
using namespace bench::numbered;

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
