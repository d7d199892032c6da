// Publishing a 1280x720 frame through the frame-sharing server on the
// machine's GL (llvmpipe in CI): the time the render thread spends in
// publishFrameTexture (read-back into a pixel-pack buffer plus the copy of
// the previous frame into the shared surface), with and without the
// vertical flip; and a reader's copy of that surface.
// Target: a publish well inside a 30 fps frame (under 10 ms on llvmpipe).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "sharing/Server.h"
#include "sharing/SharedSurface.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Members are destroyed in reverse order, so the private runtime folder and the notification
// center, declared first, outlive the directory and the server that are built on them.
struct Rig {
    bench::PrivateFolders runtime{{"XDG_RUNTIME_DIR"}};  // the server's port
    ipc::DistributedNotificationCenter center;
    std::unique_ptr<sharing::ServerDirectory> directory;
    std::unique_ptr<gl::GLContext> renderer;
    gltest::ColorTarget target;
    std::unique_ptr<sharing::Server> server;
    std::string error;

    // Stops at the first failure with its message in error, leaving server null, so callers test
    // error before anything else. LP_NUM_THREADS is set ahead of the context because llvmpipe
    // reads it when it starts up; the final 0 keeps a value already in the environment.
    Rig() {
        ::setenv("LP_NUM_THREADS", "2", 0);
        directory = std::make_unique<sharing::ServerDirectory>(center);
        auto made = gl::GLContext::create();
        if (!made) {
            error = made.message();
            return;
        }
        renderer = std::move(made.value());
        // The render target and the server are made with this context current, so a failure here
        // ends the set-up before either of them.
        if (auto current = renderer->makeCurrent(); !current) {
            error = current.message();
            return;
        }
        target = bench::makeRenderTarget(*renderer, kWidth, kHeight);
        auto created = sharing::Server::create("Bench", *renderer,
                                               foundation::Dictionary{{"uuid", "bench.sharing." +
                                                                                   std::to_string(::getpid())}},
                                               *directory);
        if (!created) {
            error = created.message();
            return;
        }
        server = std::move(created.value());
    }
    // The server and the target go first, while the context their GL objects belong to is still
    // current. The context is then released from the thread before the renderer member is
    // destroyed.
    ~Rig() {
        server.reset();
        target = {};
        gl::GLContext::clearCurrent();
    }

    // Clears whichever framebuffer is bound. Red steps through sevenths, so successive frames
    // differ: n = 6 gives about 0.86 and n = 7 is back at 0.
    void drawFrame(int n) {
        glClearColor(float(n % 7) / 7.0f, 0.5f, 0.25f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
};

// The library may call a benchmark several times with growing iteration counts; each call builds
// its own rig, so no server state carries over.
void publish(benchmark::State& state, sharing::Flip flip) {
    Rig rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.drawFrame(n++);
        glFinish();  // time the publish, not the drawing
        state.ResumeTiming();
        auto published = rig.server->publishFrameTexture(rig.target.texture.name(), GL_TEXTURE_RECTANGLE,
                                                         {0, 0, kWidth, kHeight}, {kWidth, kHeight}, flip);
        if (!published) {
            state.SkipWithError(published.message().c_str());
            return;
        }
    }
    // One frame counts as 1280 x 720 x 4 = 3,686,400 bytes.
    state.SetBytesProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * 4);
}

void BM_Publish1280x720Flipped(benchmark::State& state) { publish(state, sharing::Flip::Vertical); }
void BM_Publish1280x720AsIs(benchmark::State& state) { publish(state, sharing::Flip::None); }

void BM_ReaderCopy1280x720(benchmark::State& state) {
    auto surface = sharing::SharedSurface::create(kWidth, kHeight);
    if (!surface) {
        state.SkipWithError(surface.message().c_str());
        return;
    }
    { auto write = (*surface)->beginWrite(); }
    // The write object above has already gone out of scope, so the reader looks the surface up
    // after that write and not during it.
    auto view = sharing::SharedSurface::lookup((*surface)->id());
    if (!view) {
        state.SkipWithError(view.message().c_str());
        return;
    }
    std::vector<std::uint8_t> out(std::size_t(kWidth) * 4 * kHeight);
    for (auto _ : state) {
        auto seed = (*view)->copyPixels(out, std::size_t(kWidth) * 4);
        benchmark::DoNotOptimize(seed);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(out.size()));
}

// Without UseRealTime, the bytes per second come from the calling thread's processor time, not
// from wall time.
BENCHMARK(BM_Publish1280x720Flipped)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Publish1280x720AsIs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderCopy1280x720)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
