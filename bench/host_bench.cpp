// lumivo-host's own work for each frame it takes: the brightness figures of
// the summary (mean luma and the black test) over a 1280x720 '2vuy' frame
// and a 'BGRA' one. What the tool spends here is time it does not measure
// the plug-in with.
// Target: a 1280x720 frame's figures well under 1 ms, a small share of a
// 30 frames a second period.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Picture.h"
#include "media/PixelFormat.h"

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

// Random bytes: every code of Y', Cb and Cr, so the clamps are taken too.
std::vector<std::uint8_t> randomBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(7);
    for (auto& b : bytes) b = std::uint8_t(random());
    return bytes;
}

void measure(benchmark::State& state, std::uint32_t pixelFormat, std::size_t bytesPerPixel) {
    const std::vector<std::uint8_t> bytes = randomBytes(std::size_t(kWidth) * kHeight * bytesPerPixel);
    const hosttool::PictureView view{bytes.data(), kWidth * bytesPerPixel, kWidth, kHeight, pixelFormat};
    for (auto _ : state) {
        auto stats = hosttool::pictureStats(view);
        if (!stats) return state.SkipWithError(stats.message().c_str());
        benchmark::DoNotOptimize(stats->meanLuma);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kWidth * kHeight);
}

void BM_PictureStats2vuy(benchmark::State& state) {
    measure(state, media::kPixelFormat2vuy, 2);
}
BENCHMARK(BM_PictureStats2vuy)->Unit(benchmark::kMicrosecond);

void BM_PictureStatsBGRA(benchmark::State& state) {
    measure(state, media::kPixelFormatBGRA, 4);
}
BENCHMARK(BM_PictureStatsBGRA)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
