// A camera's frame to 'BGRA' at 1280x720: YUYV through libyuv, and MJPEG
// through capture::Converter beside libjpeg-turbo's own decode of the same
// frame (tjDecompress2 into BGRA with a handle made once).
// Target: MJPEG within 1.2x of libjpeg-turbo's decode: the counter
// "ours_over_turbojpeg" of BM_MjpegBesideTurboJpeg (our time / theirs) <= 1.2.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/Convert.h"

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

// Something like a camera's picture, so that the JPEG is of a camera's size:
// smooth shading with detail and a little sensor noise, encoded 4:2:2 at
// quality 85, as USB cameras commonly send it.
std::vector<std::uint8_t> cameraLikeBgra() {
    std::vector<std::uint8_t> bgra(std::size_t(kWidth) * kHeight * 4);
    // The fixed seed makes the noise sequence, and so the JPEG's size and decoding work, repeat
    // from run to run.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const double detail = 40 * std::sin(x * 0.05) * std::cos(y * 0.07);
            // Each call draws its own noise, so the three channels differ slightly, while the
            // detail term is common to them. With the bases used below, the sum stays between 14
            // and 246, so the clamp matters only if those numbers change; it keeps the cast within
            // a byte.
            auto channel = [&](double base) {
                return std::uint8_t(std::clamp(base + detail + noise(random), 0.0, 255.0));
            };
            std::uint8_t* p = bgra.data() + (std::size_t(y) * kWidth + x) * 4;
            p[0] = channel(60 + 120.0 * x / kWidth);
            p[1] = channel(90 + 80.0 * y / kHeight);
            p[2] = channel(200 - 100.0 * x / kWidth);
            p[3] = 255;
        }
    }
    return bgra;
}

// The inputs and the one output buffer that the benchmarks share. Each conversion overwrites bgra,
// so nothing may rely on its contents afterwards; yuyv and jpeg stay as the constructor leaves
// them.
struct Frames {
    std::vector<std::uint8_t> yuyv = std::vector<std::uint8_t>(std::size_t(kWidth) * 2 * kHeight);
    std::vector<std::uint8_t> jpeg;
    std::vector<std::uint8_t> bgra = std::vector<std::uint8_t>(std::size_t(kWidth) * 4 * kHeight);
    Frames() {
        std::mt19937 random(1);
        // The remainder is 0 to 219, so the bytes run from 16 to 235, the nominal range of video
        // luma.
        for (auto& b : yuyv) b = std::uint8_t(16 + random() % 220);
        const auto source = cameraLikeBgra();
        tjhandle encoder = tjInitCompress();
        // A null pointer makes tjCompress2 allocate the output itself, which is why it is released
        // with tjFree once copied.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        if (!encoder || tjCompress2(encoder, source.data(), int(kWidth), int(kWidth * 4), int(kHeight), TJPF_BGRA,
                                    &out, &size, TJSAMP_422, 85, 0) != 0)
            throw std::runtime_error("cannot encode the benchmark's frame");
        jpeg.assign(out, out + size);
        tjFree(out);
        tjDestroy(encoder);
    }
};

Frames& frames() {
    // Built on the first call and reused after that. If the constructor throws, the next call
    // tries again.
    static Frames f;
    return f;
}

// YUYV takes two bytes a pixel: 2560 a row and 1,843,200 a frame.
const capture::FrameLayout kYuyvLayout{V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth * 2, kWidth * 2 * kHeight};
const capture::FrameLayout kMjpegLayout{V4L2_PIX_FMT_MJPEG, kWidth, kHeight, 0, kWidth * 2 * kHeight};

// False means the state is already marked as skipped, and the caller must leave its loop.
bool convert(benchmark::State& state, capture::Converter& converter, const capture::FrameLayout& layout,
             const std::vector<std::uint8_t>& bytes) {
    Frames& f = frames();
    const auto result = converter.convertToBgra(layout, bytes, f.bgra.data(), kWidth * 4);
    if (!result.ok()) {
        state.SkipWithError(result.message().c_str());
        return false;
    }
    // Nothing reads the pixels, so these two lines stop the compiler from treating the writes to
    // them as dead.
    benchmark::DoNotOptimize(f.bgra.data());
    benchmark::ClobberMemory();
    return true;
}

// Writes to the same buffer with the same row length as convert(), so the two timings differ only
// in the decoding.
bool decodeTurboJpeg(benchmark::State& state, tjhandle decoder) {
    Frames& f = frames();
    if (tjDecompress2(decoder, f.jpeg.data(), static_cast<unsigned long>(f.jpeg.size()), f.bgra.data(),
                      int(kWidth), int(kWidth * 4), int(kHeight), TJPF_BGRA, 0) != 0) {
        state.SkipWithError(tjGetErrorStr2(decoder));
        return false;
    }
    benchmark::DoNotOptimize(f.bgra.data());
    benchmark::ClobberMemory();
    return true;
}

void BM_YuyvToBgra(benchmark::State& state) {
    capture::Converter converter;
    for (auto _ : state)
        if (!convert(state, converter, kYuyvLayout, frames().yuyv)) return;
    // Items are pixels, 921,600 a frame, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_YuyvToBgra)->Name("BM_YuyvToBgra/1280x720")->Unit(benchmark::kMicrosecond);

void BM_MjpegToBgra(benchmark::State& state) {
    capture::Converter converter;
    // Calling frames() here builds the shared frames before the loop, which keeps the encoding out
    // of the timing.
    state.SetLabel(std::to_string(frames().jpeg.size()) + " bytes");
    for (auto _ : state)
        if (!convert(state, converter, kMjpegLayout, frames().jpeg)) return;
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_MjpegToBgra)->Name("BM_MjpegToBgra/1280x720")->Unit(benchmark::kMicrosecond);

void BM_TurboJpegDecodeBgra(benchmark::State& state) {
    tjhandle decoder = tjInitDecompress();
    // Leaves by break, not return, so that the decoder is still destroyed after a failure.
    for (auto _ : state)
        if (!decodeTurboJpeg(state, decoder)) break;
    tjDestroy(decoder);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_TurboJpegDecodeBgra)->Name("BM_TurboJpegDecodeBgra/1280x720")->Unit(benchmark::kMicrosecond);

// Both in turn within each iteration, so that both see the same machine
// state; the counters are mean microseconds per frame and the ratio.
void BM_MjpegBesideTurboJpeg(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    capture::Converter converter;
    tjhandle decoder = tjInitDecompress();
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!convert(state, converter, kMjpegLayout, frames().jpeg)) break;
        const auto t1 = Clock::now();
        if (!decodeTurboJpeg(state, decoder)) break;
        const auto t2 = Clock::now();
        // Both sums grow only after both decodes succeed, so they cover the same frames; t1 ends
        // one span and starts the other.
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    tjDestroy(decoder);
    const double n = double(state.iterations());
    const double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
    const double theirsUs = std::chrono::duration<double, std::micro>(theirs).count() / n;
    state.counters["ours_us"] = oursUs;
    state.counters["turbojpeg_us"] = theirsUs;
    // For example, 3300 us against 3000 us gives 1.1, within the target. Zero stands for no time
    // measured on the other side, not for a fast result.
    state.counters["ours_over_turbojpeg"] = theirsUs > 0 ? oursUs / theirsUs : 0;
}
BENCHMARK(BM_MjpegBesideTurboJpeg)->Name("BM_MjpegBesideTurboJpeg/1280x720")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
