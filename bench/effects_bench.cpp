// The effects on the machine's GL (llvmpipe in CI).
//
// BM_Effect/<file>: one 1280 x 720 frame with the effect, as the agent's
// frame has it: the camera picture drawn, the effect run over it and its
// picture drawn over the frame (the thumbnail wrapper minicomp, which does
// exactly that, at the frame's size). The picture alternates between two
// test patterns so that every frame is a new camera picture the effect must
// run over. "Normal" comes first: the frame without an effect's own work.
// Target: 60 frames a second or more for every effect ("fps").
//
// BM_ThumbnailPage: one page of the effects pane, nine 128 x 96 thumbnails
// through minicomp, each with another effect, each read back into memory as
// the pane's renderer does.
//
// The effect files are those of the source tree, found when the program
// starts. llvmpipe gets the agent's rasteriser thread count unless
// LP_NUM_THREADS says otherwise.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "EffectHarness.h"
#include "engine/RasterizerThreads.h"
#include "gl/GLContext.h"
#include "graph/Renderer.h"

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

void BM_Effect(benchmark::State& state, const std::string& path) {
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    constexpr int kW = 1280, kH = 720;
    gltest::ColorTarget target = bench::makeRenderTarget(*r.context, kW, kH);
    auto renderer = graph::Renderer::create(*r.context, minicompPath());
    if (!renderer) {
        state.SkipWithError(renderer.message().c_str());
        return;
    }
    const effects::Scene scene = effects::Scene::make(kW, kH);
    (*renderer)->setValueForInputKey(foundation::Value(path), "compositionLocation");
    // The effect loads, and both pictures are uploaded, before the clock runs.
    for (const graph::Image& picture : {scene.moved, scene.still}) {
        (*renderer)->setValueForInputKey(picture, "inputImage");
        if (!(*renderer)->renderAtTime(0)) {
            state.SkipWithError("the frame did not render");
            return;
        }
    }
    glFinish();
    bool odd = false;
    double t = 0;
    for (auto _ : state) {
        odd = !odd;
        (*renderer)->setValueForInputKey(odd ? scene.moved : scene.still, "inputImage");
        (*renderer)->renderAtTime(t += 1.0 / 30);
        glFinish();
    }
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
    const effects::Scene scene = effects::Scene::make(kW, kH);
    std::vector<std::uint8_t> readBack(std::size_t(kW) * kH * 4);
    bool odd = false;
    double t = 0;
    auto page = [&] {
        odd = !odd;
        t += 1;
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<effects::EffectFile> files = effects::effectFiles();
    benchmark::RegisterBenchmark("BM_Effect/Normal", BM_Effect, effects::resourceFolder() + "/Normal.qtz")
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    std::vector<std::string> paths;
    for (const effects::EffectFile& file : files) {
        benchmark::RegisterBenchmark(("BM_Effect/" + file.folder + "/" + file.stem).c_str(), BM_Effect, file.path)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        paths.push_back(file.path);
    }
    benchmark::RegisterBenchmark("BM_ThumbnailPage", BM_ThumbnailPage, paths)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
