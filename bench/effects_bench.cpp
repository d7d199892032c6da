// The effects on the machine's GL (llvmpipe in CI).
//
// BM_Effect/<file>: one 1280 x 720 frame of the agent with the effect: the
// render object on the root composition with "compositionIdentifier" naming
// the effect file, rendered and published (read back) through the real
// frame-sharing server. The camera is a fake one whose frames alternate
// between two test patterns, so that every frame is a new camera picture
// (converted and uploaded as a camera's is) the effect must run over.
// "None" comes first: the frame without an effect, then "Normal": the frame
// with an effect that does no work of its own. Target: 60 frames a second
// or more for every effect ("fps"; the table of them is the counters). The
// CPU column is the whole process's processor time per frame, llvmpipe's
// rasterising threads included.
//
// BM_ThumbnailPage: one page of the effects pane, nine 128 x 96 thumbnails
// through minicomp, each with another effect, of a 1280 x 720 camera
// picture (the pane's input picture is the whole camera picture), each read
// back into memory as the pane's renderer does.
//
// The effect files are those of the source tree, found when the program
// starts. llvmpipe gets the agent's rasteriser thread count unless
// LP_NUM_THREADS says otherwise.
//
// Measure on three cores of its own (here the last three of twelve), so that
// whatever else the machine runs does not take turns with the render thread
// and llvmpipe's two, and interleave several rounds, as a shared machine's
// speed drifts from minute to minute:
//   LP_NUM_THREADS=2 nice -n -20 taskset -c 9-11 build/bin/effects_bench
//       --benchmark_repetitions=4 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AgentFrameRig.h"
#include "BenchSupport.h"
#include "EffectHarness.h"
#include "engine/LVQuickTimePluginPlugIn.h"
#include "engine/RasterizerThreads.h"
#include "gl/GLContext.h"
#include "graph/Renderer.h"
#include "media/MoviePlayer.h"

namespace {

struct Rig {
    std::unique_ptr<gl::GLContext> context;
    std::string error;

    Rig() {
        chooseSoftwareRasterizerThreads();  // as the agent does
        auto made = gl::GLContext::create();
        if (!made) {
            error = made.message();
            return;
        }
        context = std::move(made.value());
        if (auto current = context->makeCurrent(); !current) error = current.message();
    }
};

Rig& rig() {
    static Rig* r = new Rig;  // lives to the end of the program
    return *r;
}

std::string minicompPath() { return effects::resourceFolder() + "/minicomp.qtz"; }

void report(benchmark::State& state) {
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::string("LP_NUM_THREADS=") + (::getenv("LP_NUM_THREADS") ? ::getenv("LP_NUM_THREADS") : "?"));
}

// The agent's frame, with the camera running at 1280 x 720.
struct AgentRig {
    bench::AgentFrameRig frame{true};
    std::vector<std::uint8_t> moved, still;  // the camera's two frames
    std::string error;

    AgentRig() {
        error = frame.error;
        if (!error.empty()) return;
        // The media effect's patch, as the agent registers it (silent here):
        // with no movie dropped, "Share Media" shows its card over the picture.
        if (auto registered = LVQuickTimePluginPlugIn::registerPatchClass(
                [](const std::string& path) { return media::MoviePlayer::open(path, media::MovieOptions{}); });
            !registered) {
            error = registered.message();
            return;
        }
        frame.setSize(1280, 720);
        if (!frame.startCamera()) {
            error = "the fake camera did not start";
            return;
        }
        const effects::Scene scene = effects::Scene::make(1280, 720);
        moved = bench::yuyvFrame(*scene.moved.readPixels());
        still = bench::yuyvFrame(*scene.still.readPixels());
    }
};

AgentRig& agent() {
    static AgentRig* r = new AgentRig;  // lives to the end of the program
    return *r;
}

void BM_Effect(benchmark::State& state, const std::string& path) {
    AgentRig& r = agent();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    r.frame.view->setValueForInputKey(foundation::Value(path), "compositionIdentifier");
    bool odd = false;
    // The effect loads, and both pictures go through it, before the clock runs.
    for (int i = 0; i < 6; ++i) {
        odd = !odd;
        r.frame.cameraFrame(odd ? r.moved : r.still);
        r.frame.frame();
    }
    for (auto _ : state) {
        odd = !odd;
        r.frame.cameraFrame(odd ? r.moved : r.still);
        r.frame.frame();
    }
    glFinish();
    report(state);
}

void BM_ThumbnailPage(benchmark::State& state, const std::vector<std::string>& paths) {
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    constexpr int kW = 128, kH = 96;
    gltest::ColorTarget target = bench::makeRenderTarget(*r.context, kW, kH);
    std::vector<std::unique_ptr<graph::Renderer>> cells;
    for (std::size_t i = 0; i < 9; ++i) {
        auto renderer = graph::Renderer::create(*r.context, minicompPath());
        if (!renderer) {
            state.SkipWithError(renderer.message().c_str());
            return;
        }
        if (!paths.empty())
            (*renderer)->setValueForInputKey(foundation::Value(paths[i % paths.size()]), "compositionLocation");
        cells.push_back(std::move(renderer.value()));
    }
    // The pane's input picture is the camera's whole picture, as the image
    // intercept copies it.
    const effects::Scene scene = effects::Scene::make(1280, 720);
    std::vector<std::uint8_t> readBack(std::size_t(kW) * kH * 4);
    bool odd = false;
    double t = 0;
    auto page = [&] {
        odd = !odd;
        t += 1;
        (void)r.context->makeCurrent();
        for (auto& cell : cells) {
            cell->setValueForInputKey(odd ? scene.moved : scene.still, "inputImage");
            cell->renderAtTime(t);
            glReadPixels(0, 0, kW, kH, GL_BGRA, GL_UNSIGNED_BYTE, readBack.data());
        }
    };
    page();  // the effects load before the clock runs
    page();
    for (auto _ : state) page();
    state.counters["pages_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(paths.size() < 9 ? paths.size() : 9) + " effects");
}

// Every row is timed alike: wall-clock frames (the rate), the whole
// process's processor time beside them, in milliseconds.
void timedAsFrames(benchmark::internal::Benchmark* row) {
    row->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<effects::EffectFile> files = effects::effectFiles();
    timedAsFrames(benchmark::RegisterBenchmark("BM_Effect/None", BM_Effect, std::string()));
    timedAsFrames(
        benchmark::RegisterBenchmark("BM_Effect/Normal", BM_Effect, effects::resourceFolder() + "/Normal.qtz"));
    std::vector<std::string> paths;
    for (const effects::EffectFile& file : files) {
        timedAsFrames(benchmark::RegisterBenchmark(("BM_Effect/" + file.folder + "/" + file.stem).c_str(), BM_Effect,
                                                   file.path));
        paths.push_back(file.path);
    }
    timedAsFrames(benchmark::RegisterBenchmark("BM_ThumbnailPage", BM_ThumbnailPage, paths));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
