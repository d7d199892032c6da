// The camera's frames through the whole system, processes and all, at
// 1280x720: the agent on the test-pattern camera, and the built camera
// plug-in in this process, driven by lumivo-host's own session as a host
// application would drive it.
//
// BM_CameraToHostDelay runs the agent's test build (LumivoAgentFakeV4l2 on
// the test-pattern camera), which writes down on the host clock when the
// camera delivered each frame; the host reads each frame's number back out
// of the pattern's counter cells and stamps the host clock when it takes the
// sample from the stream's queue. The delay of a camera frame is from its
// delivery to the first sample that shows it: capture, the capture patch,
// the render loop, the frame-sharing server, the plug-in's copy and the wait
// for the stream's tick. Reported: median and 99th percentile in ms, beside
// two frame periods (66.7 ms, the target for the 99th percentile), and the
// camera frames the host never saw.
//
// BM_AgentProcessorTimeSharingAMovie: the same while the agent shares a
// 720p movie instead of the camera.
//
// BM_AgentProcessorTimePerFrame runs the shipped agent while the host
// streams 720p: with the test-pattern camera (Arg 1, turned on from the
// command line) and on the no-camera picture (Arg 0). Reported: the agent's
// processor time (every thread) per frame the host took, and the share of
// one core that 30 frames a second take.
//
// Each benchmark is one run of a few seconds (one iteration); llvmpipe gets
// LP_NUM_THREADS=2 in the agent, as in the tests.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "HostSession.h"
#include "Picture.h"
#include "foundation/RunLoop.h"
#include "ipc/Remote.h"
#include "media/HostClock.h"
#include "media/PixelFormat.h"
#include "media/testing/MovieFixtures.h"
#include "shared/LVFrameProtocol.h"
#include "sys/testing/Xvfb.h"

namespace {

using namespace std::chrono_literals;
using agentproc::AgentHome;
using agentproc::AgentProcess;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kFramePeriodMs = 1000.0 / 30.0;
constexpr double kStreamSeconds = 8.0;
// Samples after the first camera picture that are left out of the figures:
// the stream settling.
constexpr int kSettlingSamples = 30;

// The test-pattern camera's frame number (16 bits) from a '2vuy' sample:
// its counter cells along the bottom (white for a set bit, most significant
// first), and whether the sample shows the pattern at all (its white and
// black bars).
struct PatternReading {
    bool pattern = false;
    std::uint32_t number = 0;
};

std::uint8_t lumaAt(const hosttool::PictureView& view, std::uint32_t x, std::uint32_t y) {
    return view.bytes[y * view.bytesPerRow + (x & ~1u) * 2 + 1];
}

PatternReading readPattern(const hosttool::PictureView& view) {
    PatternReading reading;
    if (view.pixelFormat != media::kPixelFormat2vuy || view.width != kWidth || view.height != kHeight) return reading;
    // The pattern's layout at this size: 16 counter bits, cells of
    // width / 20 pixels, their row 1.5 cells above the bottom.
    constexpr std::uint32_t kBits = 16;
    const std::uint32_t cell = (kWidth / (kBits + 4)) & ~1u;
    const std::uint32_t cellTop = kHeight - cell - cell / 2;
    reading.pattern = lumaAt(view, kWidth / 16, kHeight / 6) > 150 && lumaAt(view, kWidth * 15 / 16, kHeight / 6) < 40;
    for (std::uint32_t bit = 0; bit < kBits; ++bit) {
        const std::uint32_t left = cell * 2 + (kBits - 1 - bit) * cell;
        if (lumaAt(view, left + cell / 2, cellTop + cell / 2) > 128) reading.number |= 1u << bit;
    }
    return reading;
}

// This process's home for a run: the private folders, the session bus and
// the variables that make the plug-in in this process find the run's agent.
class Run {
public:
    explicit Run(const std::string& agentExecutable = {}) : mHome(AgentHome::Variant::Shipped, agentExecutable) {
        const std::map<std::string, std::string> vars = {{"HOME", mHome.path()},
                                                         {"XDG_RUNTIME_DIR", mHome.runtimeDir()},
                                                         {"XDG_CONFIG_HOME", mHome.configDir()},
                                                         {"XDG_STATE_HOME", mHome.stateDir()},
                                                         {"DBUS_SESSION_BUS_ADDRESS", mBus.address()}};
        for (const auto& [name, value] : vars)
            mEnv.push_back(std::make_unique<foundation::test::ScopedEnv>(name, value));
    }

    AgentHome& home() { return mHome; }
    bool busRunning() const { return mBus.running(); }

    // The agent, once its frame server answers; null (and why) when not.
    std::unique_ptr<AgentProcess> startAgent(const std::vector<std::string>& args,
                                             std::map<std::string, std::string> env, std::string& why) {
        env["DBUS_SESSION_BUS_ADDRESS"] = mBus.address();
        auto agent = mHome.start(mHome.agent(), args, env);
        const bool answers = agentproc::waitFor([&] {
            if (!agent->running()) return true;
            auto connected = ipc::Connection::connectToName(kLumivoFrameServerName);
            if (!connected) return false;
            connected.value()->invalidate();
            return true;
        });
        if (!answers || !agent->running()) {
            why = "the agent did not serve: " + agent->err();
            return nullptr;
        }
        return agent;
    }

    // Streams 720p for kStreamSeconds through the plug-in in this process.
    bool stream(const hosttool::SampleObserver& observer, std::string& why) {
        hosttool::HostArguments arguments;
        arguments.plugInFolder = LUMIVO_PLUGIN_FOLDER;
        arguments.bundleIdentifier = "com.example.Bench";
        arguments.size = hosttool::FrameSize{kWidth, kHeight};
        arguments.seconds = kStreamSeconds;
        arguments.json = true;
        std::ostringstream out, err;
        const int status = hosttool::runHostSession(arguments, foundation::RunLoop::main(), out, err, observer);
        if (status != hosttool::kExitFrames) why = "the host's run failed: " + err.str();
        return status == hosttool::kExitFrames;
    }

private:
    AgentHome mHome;
    foundation::test::PrivateBus mBus{mHome.path()};
    std::vector<std::unique_ptr<foundation::test::ScopedEnv>> mEnv;
};

// Processor seconds that process pid has used, all its threads.
double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state (3rd field) ... utime is the 14th, stime the 15th.
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t rank = std::size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_CameraToHostDelay(benchmark::State& state) {
    for (auto _ : state) {
        Run run(LUMIVO_TEST_AGENT);
        if (!run.busRunning()) {
            state.SkipWithError("no dbus-daemon for a private session bus");
            return;
        }
        const std::string timesPath = run.home().path() + "/capture-times";
        std::string why;
        auto agent = run.startAgent({}, {{"LUMIVO_TEST_CAMERA", "test-pattern"}, {"LUMIVO_TEST_CAPTURE_TIMES", timesPath}},
                                    why);
        if (!agent) {
            state.SkipWithError(why.c_str());
            return;
        }
        // The first sample that showed each camera frame.
        std::map<std::uint32_t, std::int64_t> firstSeen;
        std::uint64_t samples = 0, patternSamples = 0;
        const bool streamed = run.stream(
            [&](const media::SampleBuffer& sample, std::int64_t arrivalNs) {
                ++samples;
                const media::PixelBuffer* buffer = sample.imageBuffer().get();
                if (!buffer) return;
                const PatternReading reading = readPattern(hosttool::PictureView::of(*buffer));
                if (!reading.pattern) return;
                if (++patternSamples <= kSettlingSamples) return;
                firstSeen.emplace(reading.number, arrivalNs);
            },
            why);
        agent->stop();
        if (!streamed) {
            state.SkipWithError(why.c_str());
            return;
        }

        std::map<std::uint32_t, std::int64_t> delivered;
        std::ifstream times(timesPath);
        std::uint64_t sequence = 0;
        std::int64_t at = 0;
        while (times >> sequence >> at) delivered[std::uint32_t(sequence & 0xffff)] = at;

        std::vector<double> delaysMs;
        for (const auto& [number, arrivalNs] : firstSeen) {
            const auto found = delivered.find(number);
            if (found != delivered.end() && arrivalNs >= found->second)
                delaysMs.push_back(double(arrivalNs - found->second) / 1e6);
        }
        if (delaysMs.size() < 30) {
            const std::string text = "too few camera frames reached the host: " + std::to_string(delaysMs.size()) +
                                     " of " + std::to_string(samples) + " samples (" +
                                     std::to_string(patternSamples) + " showed the pattern)";
            state.SkipWithError(text.c_str());
            return;
        }
        // Camera frames between the first and the last one seen that the
        // host never saw.
        const std::uint32_t span = firstSeen.rbegin()->first - firstSeen.begin()->first + 1;
        state.counters["median_ms"] = percentile(delaysMs, 50);
        state.counters["p99_ms"] = percentile(delaysMs, 99);
        state.counters["max_ms"] = percentile(delaysMs, 100);
        state.counters["two_periods_ms"] = 2 * kFramePeriodMs;
        state.counters["camera_frames"] = double(delaysMs.size());
        state.counters["unseen_frames"] = double(span - firstSeen.size());
    }
}
BENCHMARK(BM_CameraToHostDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

// Streams from the agent and sets the state's counters: its processor time
// per frame the host took, from the first picture that shows (less the
// settling samples) to the end. False, with the state skipped, when the
// stream failed or too few pictures came.
bool countAgentProcessorTime(benchmark::State& state, Run& run, AgentProcess& agent,
                             const std::function<bool(const hosttool::PictureView&)>& shows) {
    std::uint64_t pictures = 0, counted = 0;
    std::optional<double> startSeconds;
    double endSeconds = 0;
    std::string why;
    const bool streamed = run.stream(
        [&](const media::SampleBuffer& sample, std::int64_t) {
            const media::PixelBuffer* buffer = sample.imageBuffer().get();
            if (!buffer) return;
            if (!startSeconds && !shows(hosttool::PictureView::of(*buffer))) return;
            if (++pictures == kSettlingSamples) startSeconds = processorSeconds(agent.pid());
            if (startSeconds) {
                ++counted;
                endSeconds = processorSeconds(agent.pid());
            }
        },
        why);
    agent.stop();
    if (!streamed || !startSeconds || counted < 60) {
        const std::string text = streamed ? "too few pictures reached the host" : why;
        state.SkipWithError(text.c_str());
        return false;
    }
    const double perFrame = (endSeconds - *startSeconds) / double(counted - 1);
    state.counters["agent_cpu_ms_per_frame"] = perFrame * 1e3;
    state.counters["agent_core_share_at_30fps"] = perFrame * 30;
    state.counters["frames"] = double(counted);
    return true;
}

// Arg: 1 with the test-pattern camera, 0 with no camera (the no-camera
// picture).
void BM_AgentProcessorTimePerFrame(benchmark::State& state) {
    const bool camera = state.range(0) == 1;
    for (auto _ : state) {
        Run run;
        if (!run.busRunning()) {
            state.SkipWithError("no dbus-daemon for a private session bus");
            return;
        }
        std::string why;
        const std::vector<std::string> args =
            camera ? std::vector<std::string>{"-TestPatternCamera", "YES"} : std::vector<std::string>{};
        auto agent = run.startAgent(args, {}, why);
        if (!agent) {
            state.SkipWithError(why.c_str());
            return;
        }
        const bool counted = countAgentProcessorTime(state, run, *agent, [camera](const hosttool::PictureView& view) {
            return camera ? readPattern(view).pattern : lumaAt(view, kWidth / 2, kHeight / 4) > 24;
        });
        if (!counted) return;
        state.SetLabel(camera ? "test-pattern camera" : "no-camera picture");
    }
}
BENCHMARK(BM_AgentProcessorTimePerFrame)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// The agent sharing a 1280x720 30 fps H.264 clip (made here) through the
// media effect, on the test-pattern camera, while the host streams 720p:
// the agent's processor time per frame the host took once the clip shows.
// The agent runs on an X server of its own: the effect's parameters reach
// it through its parameters panel, as a chosen file does.
void BM_AgentProcessorTimeSharingAMovie(benchmark::State& state) {
    for (auto _ : state) {
        Run run;
        if (!run.busRunning()) {
            state.SkipWithError("no dbus-daemon for a private session bus");
            return;
        }
        sys::testing::XvfbServer display;
        if (!display.ok()) {
            state.SkipWithError(display.error().c_str());
            return;
        }
        const std::string clip = run.home().path() + "/clip.mov";
        media::testing::ClipSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.frames = 90;
        spec.framesPerSecond = 30;
        spec.solidColours = false;
        if (auto written = media::testing::writeClip(clip, spec); !written) {
            state.SkipWithError(written.message().c_str());
            return;
        }
        const std::string effect = run.home().bundle() + "/Contents/Resources/Compositions/Share Media.qtz";
        using foundation::Dictionary;
        using foundation::Value;
        run.home().setDefaults(
            {{"_CurrentSettings_",
              Value(Dictionary{{"compositionIdentifier", Value(effect)}, {"inputEnabled", Value(true)}})},
             {"CompParams", Value(Dictionary{{effect, Value(Dictionary{{"moviePath", Value(clip)},
                                                                       {"moviePathRef", Value("0")}})}})}});
        std::string why;
        auto agent = run.startAgent({"-TestPatternCamera", "YES"}, {{"DISPLAY", display.displayName()}}, why);
        if (!agent) {
            state.SkipWithError(why.c_str());
            return;
        }
        // Counted once the frames are no longer the camera's pattern: the
        // clip shows.
        const bool counted = countAgentProcessorTime(
            state, run, *agent, [](const hosttool::PictureView& view) { return !readPattern(view).pattern; });
        if (!counted) return;
        state.SetLabel("sharing a 720p H.264 clip");
    }
}
BENCHMARK(BM_AgentProcessorTimeSharingAMovie)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
