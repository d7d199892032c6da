// One frame of the agent's render object on the machine's GL (llvmpipe in
// CI): the root composition rendered into the frame's texture, then
// published through the real frame-sharing server (read-back into a
// pixel-pack buffer and the copy of the previous frame into the shared
// surface). Three settings: every software adjustment and the geometry
// (quarter turn, mirror, zoom, pan and tilt) active, every software
// adjustment active (one of them moving a little each frame), and the
// defaults, which leave the picture as it is and so need one read of each
// source pixel.
//
// Beside them, the least any frame can cost: one textured quad of the same
// size drawn into a texture and read back into memory
// (BM_ReferenceQuadAndReadBack). The default frame should stay within 1.2x
// of it.
//
// Reported: frames per second of wall time, the processor time of a frame
// (every thread of the process, llvmpipe's included) and what share of one
// core 30 frames a second take ("core_share_at_30fps"; 0.25 means three
// quarters of a core stay free). llvmpipe gets the agent's rasteriser
// thread count unless LP_NUM_THREADS says otherwise.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AgentFrameRig.h"
#include "BenchSupport.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"

namespace {

using Rig = bench::AgentFrameRig;

Rig& rig() {
    static Rig* r = new Rig(false);  // lives to the end of the program, like the agent's; no camera
    return *r;
}

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, double cpuBefore) {
    const double cpuPerFrame = (processSeconds() - cpuBefore) / double(state.iterations());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1e3;
    state.counters["core_share_at_30fps"] = cpuPerFrame * 30;
    state.SetLabel(std::string("LP_NUM_THREADS=") + (::getenv("LP_NUM_THREADS") ? ::getenv("LP_NUM_THREADS") : "?"));
}

// Arguments: width, height, adjustments active (1) or at their defaults
// (0), geometry active (1) or none (0).
void BM_RootCompositionFrame(benchmark::State& state) {
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const bool active = state.range(2) != 0;
    r.setAdjustments(active);
    r.setGeometry(state.range(3) != 0);
    r.setSize(int(state.range(0)), int(state.range(1)));
    bool odd = false;
    const double cpuBefore = processSeconds();
    for (auto _ : state) {
        if (active) {
            odd = !odd;
            r.view->setValueForInputKey(foundation::Value(odd ? 0.30 : 0.31), "wblevel");
        }
        r.view->update();
    }
    glFinish();
    report(state, cpuBefore);
}
BENCHMARK(BM_RootCompositionFrame)
    ->ArgNames({"w", "h", "adjusted", "geometry"})
    ->Args({1280, 720, 1, 1})
    ->Args({1280, 720, 1, 0})
    ->Args({640, 480, 1, 0})
    ->Args({1280, 720, 0, 0})
    ->Args({640, 480, 0, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: a picture of the frame's size in a rectangle texture drawn
// as one textured quad (unfiltered, one to one) into a texture of that size,
// then read back into a pixel-pack buffer and copied into memory, as the
// frame-sharing server reads a frame.
void BM_ReferenceQuadAndReadBack(benchmark::State& state) {
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const int w = int(state.range(0)), h = int(state.range(1));
    gl::ContextScope scope(*r.context);
    std::vector<std::uint8_t> pixels(std::size_t(w) * std::size_t(h) * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 7 / 5);
    gl::Texture picture = gl::Texture::generate(*r.context);
    glBindTexture(GL_TEXTURE_RECTANGLE, picture.name());
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    gltest::ColorTarget target = bench::makeRenderTarget(*r.context, w, h);
    gl::Buffer readBack = gl::Buffer::generate(*r.context);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readBack.name());
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(pixels.size()), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    const double cpuBefore = processSeconds();
    for (auto _ : state) {
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer.name());
        glEnable(GL_TEXTURE_RECTANGLE);
        glBindTexture(GL_TEXTURE_RECTANGLE, picture.name());
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0), glVertex2f(0, 0);
        glTexCoord2f(GLfloat(w), 0), glVertex2f(GLfloat(w), 0);
        glTexCoord2f(GLfloat(w), GLfloat(h)), glVertex2f(GLfloat(w), GLfloat(h));
        glTexCoord2f(0, GLfloat(h)), glVertex2f(0, GLfloat(h));
        glEnd();
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        glDisable(GL_TEXTURE_RECTANGLE);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, readBack.name());
        glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
        const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(pixels.size()), GL_MAP_READ_BIT);
        if (mapped) std::memcpy(pixels.data(), mapped, pixels.size());
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        benchmark::DoNotOptimize(pixels.data());
    }
    glFinish();
    report(state, cpuBefore);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}
BENCHMARK(BM_ReferenceQuadAndReadBack)
    ->ArgNames({"w", "h"})
    ->Args({1280, 720})
    ->Args({640, 480})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
