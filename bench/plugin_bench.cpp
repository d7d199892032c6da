// The camera plug-in's work for each frame at 1280x720: the seed-checked
// copy of the agent's shared surface into a 'BGRA' buffer and the BT.709
// conversion to '2vuy' (copyAndConvertFrame, as the receiver runs it on the
// stream thread), the two steps alone, and the making of the fresh '2vuy'
// buffer each frame goes out in, zeroed and as the conversion gets it.
// Target: the whole frame under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "FrameClient.h"
#include "LumivoReceiver.h"
#include "media/PixelBuffer.h"
#include "media/PixelTransfer.h"
#include "sharing/SharedSurface.h"

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

// A frame of a surface, read as the plug-in's frame client reads it.
class ViewFrame final : public FrameImage {
public:
    explicit ViewFrame(const sharing::SurfaceView& view) : mView(view) {}
    std::uint32_t width() const override { return mView.width(); }
    std::uint32_t height() const override { return mView.height(); }
    bool copyPixels(std::span<std::uint8_t> destination, std::size_t destinationBytesPerRow) const override {
        return mView.copyPixels(destination, destinationBytesPerRow).has_value();
    }

private:
    const sharing::SurfaceView& mView;
};

// The agent's side (a surface with a picture in it) and the plug-in's view.
struct Surface {
    std::unique_ptr<sharing::SharedSurface> surface;
    std::unique_ptr<sharing::SurfaceView> view;
    std::string error;

    Surface() {
        auto made = sharing::SharedSurface::create(kWidth, kHeight);
        if (!made) {
            error = made.message();
            return;
        }
        surface = std::move(made.value());
        {
            auto write = surface->beginWrite();
            std::span<std::uint8_t> pixels = write.pixels();
            for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 7 + (i >> 12));
        }
        auto looked = sharing::SharedSurface::lookup(surface->id());
        if (!looked) {
            error = looked.message();
            return;
        }
        view = std::move(looked.value());
    }
};

void BM_PlugInFrame(benchmark::State& state) {
    Surface s;
    if (!s.view) return state.SkipWithError(s.error.c_str());
    const ViewFrame frame(*s.view);
    std::unique_ptr<media::PixelBuffer> scratch;  // kept from frame to frame, as the receiver keeps it
    for (auto _ : state) {
        std::shared_ptr<media::PixelBuffer> out = copyAndConvertFrame(frame, false, true, &scratch);
        if (!out) return state.SkipWithError("no frame");
        benchmark::DoNotOptimize(out->baseAddress());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_PlugInFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SurfaceCopy(benchmark::State& state) {
    Surface s;
    if (!s.view) return state.SkipWithError(s.error.c_str());
    auto made = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormatBGRA);
    if (!made) return state.SkipWithError(made.message().c_str());
    std::unique_ptr<media::PixelBuffer> bgra = std::move(made.value());
    const std::span<std::uint8_t> bytes(bgra->writableBaseAddress(), bgra->dataSize());
    for (auto _ : state) {
        if (!s.view->copyPixels(bytes, bgra->bytesPerRow())) return state.SkipWithError("torn copy");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_SurfaceCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Conversion(benchmark::State& state) {
    auto source = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormatBGRA);
    auto target = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat2vuy);
    if (!source || !target) return state.SkipWithError("cannot make the buffers");
    const media::PixelTransfer transfer;
    for (auto _ : state) {
        if (!transfer.transferImage(*source.value(), *target.value())) return state.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_Conversion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A new 1280x720 '2vuy' buffer per iteration, released at once, as each
// frame's buffer is released when the host is done with it.
void BM_New2vuyBuffer(benchmark::State& state, media::InitialBytes initial) {
    for (auto _ : state) {
        auto made = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat2vuy, initial);
        if (!made) return state.SkipWithError(made.message().c_str());
        benchmark::DoNotOptimize(made.value()->baseAddress());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kWidth * kHeight * 2);
}
BENCHMARK_CAPTURE(BM_New2vuyBuffer, Zeroed, media::InitialBytes::Zeroed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_New2vuyBuffer, Uninitialized, media::InitialBytes::Uninitialized)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
