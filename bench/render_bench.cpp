// One frame of the agent's render object on the machine's GL (llvmpipe in
// CI): the root composition rendered into the frame's texture with every
// software adjustment active, then published through the real frame-sharing
// server (read-back into a pixel-pack buffer and the copy of the previous
// frame into the shared surface). An adjustment moves a little each frame,
// so the adjustment pass runs every frame as it does with a camera.
//
// Reported: frames per second of wall time, the processor time of a frame
// (every thread of the process, llvmpipe's included) and what share of one
// core 30 frames a second take ("core_share_at_30fps"; 0.25 means three
// quarters of a core stay free). Target: at least 120 frames/s at 1280x720
// on llvmpipe, so that 30 frames/s leave three quarters of the time free.
// llvmpipe runs two rasterising threads unless LP_NUM_THREADS says otherwise
// (the agent itself gets llvmpipe's default, one per processor).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "engine/AppView.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "gl/GLContext.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sharing/ServerDirectory.h"

namespace {

std::string compositionPath() {
    namespace fs = std::filesystem;
    const fs::path inSources = fs::path(__FILE__).parent_path() / ".." / "agent" / "resources" / "Composition.qtz";
    if (fs::exists(inSources)) return inSources.lexically_normal().string();
    std::error_code ignored;
    const fs::path inBundle = fs::read_symlink("/proc/self/exe", ignored).parent_path() / ".." / "bundles" /
                              "Lumivo.app" / "Contents" / "Resources" / "Composition.qtz";
    return inBundle.lexically_normal().string();
}

// The frame server as the render object sees it: one client.
class OneClient final : public AppView::FrameServer {
public:
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setSluiceStarted(std::string) override {}
};

// The real frame-sharing server, as if a plug-in were connected to it (so
// the composition runs rather than a cleared frame going out).
class AlwaysWatched final : public AppView::SharingServer {
public:
    explicit AlwaysWatched(std::unique_ptr<AppView::SharingServer> real) : mReal(std::move(real)) {}
    bool hasClients() const override { return true; }
    int portConnectionPort() const override { return mReal->portConnectionPort(); }
    foundation::Result<void> publishFrameTexture(GLuint texture, GLenum target, sharing::PixelRect region,
                                                 sharing::PixelSize dimensions, sharing::Flip flip) override {
        return mReal->publishFrameTexture(texture, target, region, dimensions, flip);
    }

private:
    std::unique_ptr<AppView::SharingServer> mReal;
};

struct Rig {
    // The program's settings and the server's port.
    bench::PrivateFolders folders{{"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}};
    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    ipc::DistributedNotificationCenter distributed;
    std::unique_ptr<sharing::ServerDirectory> directory;
    std::unique_ptr<foundation::UserDefaults> defaults;
    std::unique_ptr<gl::GLContext> context;
    OneClient frameServer;
    std::unique_ptr<AppView> view;
    std::string error;

    Rig() {
        ::setenv("LP_NUM_THREADS", "2", 0);
        directory = std::make_unique<sharing::ServerDirectory>(distributed, center);
        defaults = std::make_unique<foundation::UserDefaults>("com.example.RenderBench");
        auto made = gl::GLContext::create();
        if (!made) {
            error = made.message();
            return;
        }
        context = std::move(made.value());

        AppView::Options options;
        options.mainLoop = &loop;
        options.notificationCenter = &center;
        options.defaults = defaults.get();
        options.forZandoro = [] { return false; };
        options.makeSharingServer =
            [real = AppView::sharingServersIn(*directory)](
                const std::string& name, gl::GLContext& ctx,
                const foundation::Value& o) -> foundation::Result<std::unique_ptr<AppView::SharingServer>> {
            auto server = real(name, ctx, o);
            if (!server) return server.error();
            return std::unique_ptr<AppView::SharingServer>(std::make_unique<AlwaysWatched>(std::move(server).value()));
        };
        auto created = AppView::create(*context, compositionPath(), std::move(options));
        if (!created) {
            error = created.message();
            return;
        }
        view = std::move(created.value());
        view->setFrameServer(frameServer);
        view->setContext(*context);
        view->initMe({1280, 720});
        for (const char* key : {"wblevel", "exposure", "Saturation", "Contrast", "sharplevel", "tintlevel"})
            view->setValueForInputKey(foundation::Value(0.3), key);
        view->setValueForInputKey(foundation::Value(0.6), "gamma");
    }
    ~Rig() {
        view.reset();
        gl::GLContext::clearCurrent();
    }
};

Rig& rig() {
    static Rig* r = new Rig;  // lives to the end of the program, like the agent's
    return *r;
}

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_RootCompositionFrame(benchmark::State& state) {
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const controller::Size size{double(state.range(0)), double(state.range(1))};
    r.view->setFormatSize(size);
    r.view->update();  // builds the texture and the surface for this size
    r.view->update();
    bool odd = false;
    const double cpuBefore = processSeconds();
    for (auto _ : state) {
        odd = !odd;
        r.view->setValueForInputKey(foundation::Value(odd ? 0.30 : 0.31), "wblevel");
        r.view->update();
    }
    glFinish();
    const double cpuPerFrame = (processSeconds() - cpuBefore) / double(state.iterations());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1e3;
    state.counters["core_share_at_30fps"] = cpuPerFrame * 30;
    state.SetLabel(std::string("LP_NUM_THREADS=") + (::getenv("LP_NUM_THREADS") ? ::getenv("LP_NUM_THREADS") : "?"));
}
BENCHMARK(BM_RootCompositionFrame)->Args({1280, 720})->Args({640, 480})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
