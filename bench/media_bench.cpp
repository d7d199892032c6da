// The 'BGRA' -> '2vuy' converter on a 1280x720 frame, each implementation
// the processor runs, beside libyuv's ARGBToUYVY (the same byte order in and
// out, with its own BT.601 coefficients) in the same run.
// Target: our fastest converter at least as fast as libyuv: the counter
// "libyuv_over_ours" of BM_OursBesideLibyuv (libyuv's time / ours) >= 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/PixelFormat.h"
#include "media/PixelTransfer.h"

#if defined(LUMIVO_HAVE_LIBYUV)
#include <libyuv/convert_from_argb.h>
#endif

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

struct Frame {
    std::vector<std::uint8_t> bgra = std::vector<std::uint8_t>(std::size_t(kWidth) * 4 * kHeight);
    std::vector<std::uint8_t> yuv = std::vector<std::uint8_t>(std::size_t(kWidth) * 2 * kHeight);
    Frame() {
        std::mt19937 random(1);
        for (auto& b : bgra) b = std::uint8_t(random());
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

void convertOurs(media::ConverterKind kind) {
    Frame& f = frame();
    media::convertBGRATo2vuy(f.bgra.data(), kWidth * 4, f.yuv.data(), kWidth * 2, kWidth, kHeight, kind);
    benchmark::DoNotOptimize(f.yuv.data());
    benchmark::ClobberMemory();
}

void BM_Ours(benchmark::State& state) {
    const auto kind = media::ConverterKind(state.range(0));
    if (!media::converterKindSupported(kind)) {
        state.SkipWithError(("this processor lacks " + std::string(media::converterKindName(kind))).c_str());
        return;
    }
    state.SetLabel(std::string(media::converterKindName(kind)));
    for (auto _ : state) convertOurs(kind);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_Ours)
    ->Arg(int(media::ConverterKind::Scalar))
    ->Arg(int(media::ConverterKind::Sse2))
    ->Arg(int(media::ConverterKind::Avx2))
    ->Unit(benchmark::kMicrosecond);

#if defined(LUMIVO_HAVE_LIBYUV)
void convertLibyuv() {
    Frame& f = frame();
    libyuv::ARGBToUYVY(f.bgra.data(), int(kWidth * 4), f.yuv.data(), int(kWidth * 2), int(kWidth), int(kHeight));
    benchmark::DoNotOptimize(f.yuv.data());
    benchmark::ClobberMemory();
}

void BM_Libyuv(benchmark::State& state) {
    for (auto _ : state) convertLibyuv();
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_Libyuv)->Unit(benchmark::kMicrosecond);

// Both in turn within each iteration, so that both see the same machine
// state; the counters are mean microseconds per frame and the ratio.
void BM_OursBesideLibyuv(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const media::ConverterKind kind = media::bestConverterKind();
    state.SetLabel("ours: " + std::string(media::converterKindName(kind)));
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        convertOurs(kind);
        const auto t1 = Clock::now();
        convertLibyuv();
        const auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double n = double(state.iterations());
    const double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
    const double theirsUs = std::chrono::duration<double, std::micro>(theirs).count() / n;
    state.counters["ours_us"] = oursUs;
    state.counters["libyuv_us"] = theirsUs;
    state.counters["libyuv_over_ours"] = oursUs > 0 ? theirsUs / oursUs : 0;
}
BENCHMARK(BM_OursBesideLibyuv)->Unit(benchmark::kMicrosecond);
#else
// Says so instead of leaving the comparison out without a word.
void BM_OursBesideLibyuv(benchmark::State& state) {
    state.SkipWithError("built without libyuv (libyuv-dev): no comparison");
}
BENCHMARK(BM_OursBesideLibyuv);
#endif

}  // namespace

BENCHMARK_MAIN();
