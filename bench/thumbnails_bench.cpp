// One page of the effects pane: nine cells each render their effect's
// 128 x 96 thumbnail of a new camera picture through the wrapper
// composition and read it back, as the picker's preview thread does once a
// second. The effects are the first nine of the agent's built-in folder
// with the agent's wrapper when the sources hold them, otherwise nine
// copies of a one-pass invert run by a wrapper of the benchmark's own.
//
// Reported: pages per second, the processor time of a page (every thread,
// llvmpipe's included) and the share of one core a page a second takes
// ("core_share_at_1_page_per_s").
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/RasterizerThreads.h"
#include "foundation/NotificationCenter.h"
#include "foundation/testing/TempDir.h"
#include "gl/GLContext.h"
#include "graph/Composition.h"
#include "ui/EffectPickerController.h"
#include "ui/EffectStrip.h"
#include "ui/MyRenderer.h"
#include "ui/PreviewQCView.h"

namespace {

namespace fs = std::filesystem;

// Built from the path the compiler was given for this source; if that path is relative, it is
// resolved against the working directory at run time.
const fs::path kResources = fs::path(__FILE__).parent_path() / ".." / "agent" / "resources";

// A strip that shows its whole first page.
class PageStrip final : public ui::EffectStrip {
public:
    // The setters drop what they are given, so nothing a cell reports can change the visible
    // rectangle during a run.
    void setQCViews(std::vector<ui::PreviewQCView*>) override {}
    void setSnapAmount(double) override {}
    void setContentWidth(double) override {}
    void scrollContentTo(ui::Point) override {}
    void setSelectionIndex(int) override {}
    void setNeedsDisplay() override {}
    ui::Rect visibleRect() const override { return ui::Rect{0, 0, 264, 213}; }
    void updateView(ui::PreviewQCView&) override {}
};

// Writes the fallback pair into an existing folder. The wrapper passes compositionLocation to its
// effect node, feeds inputImage through that node and shows the result on a billboard. The
// _protocolInput_Image and _protocolOutput_Image keys must be spelled alike in both files, as they
// are what joins the wrapper to the effect.
void writeOwnWrapperAndEffect(const fs::path& folder) {
    // The text starts right after the opening parenthesis because an XML declaration is only
    // allowed at the very start of a document.
    std::ofstream(folder / "minicomp.qtz") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>attributes</key><dict><key>name</key><string>Thumbnail</string></dict>
  <key>inputs</key><array>
    <dict><key>key</key><string>compositionLocation</string><key>type</key><string>String</string>
          <key>connect</key><string>effect.compositionIdentifier</string></dict>
    <dict><key>key</key><string>inputImage</string><key>type</key><string>Image</string>
          <key>connect</key><string>effect._protocolInput_Image</string></dict>
  </array>
  <key>outputs</key><array/>
  <key>nodes</key><array>
    <dict><key>id</key><string>background</string><key>class</key><string>Clear</string></dict>
    <dict><key>id</key><string>effect</string><key>class</key><string>PatchRenderer</string>
      <key>settings</key><dict>
        <key>inputs</key><array>
          <dict><key>key</key><string>_protocolInput_Image</string><key>type</key><string>Image</string></dict>
        </array>
        <key>outputs</key><array>
          <dict><key>key</key><string>_protocolOutput_Image</string><key>type</key><string>Image</string></dict>
        </array></dict></dict>
    <dict><key>id</key><string>show</string><key>class</key><string>Billboard</string></dict>
  </array>
  <key>connections</key><array>
    <dict><key>from</key><string>effect._protocolOutput_Image</string><key>to</key><string>show.inputImage</string></dict>
  </array>
</dict></plist>
)";
    // The shader subtracts from alpha rather than from 1, which inverts premultiplied colour: with
    // alpha 0.5, a red of 0.2 becomes 0.3 and never exceeds alpha, and a fully transparent pixel
    // stays at zero. Texture coordinates are in pixels, as sampler2DRect expects.
    std::ofstream(folder / "invert.qtz") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>attributes</key><dict><key>name</key><string>Invert</string>
    <key>protocols</key><array><string>graph.protocol.imageFilter</string></array></dict>
  <key>inputs</key><array>
    <dict><key>key</key><string>_protocolInput_Image</string><key>type</key><string>Image</string>
          <key>connect</key><string>invert.inputImage</string></dict>
  </array>
  <key>outputs</key><array>
    <dict><key>key</key><string>_protocolOutput_Image</string><key>type</key><string>Image</string>
          <key>from</key><string>invert.outputImage</string></dict>
  </array>
  <key>nodes</key><array>
    <dict><key>id</key><string>invert</string><key>class</key><string>GLSLFilter</string>
      <key>settings</key><dict>
        <key>fragmentSource</key><string>#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect inputImage;
void main() {
    vec4 c = texture2DRect(inputImage, gl_TexCoord[0].xy);
    gl_FragColor = vec4(c.a - c.rgb, c.a);
}</string>
        <key>inputs</key><array><dict><key>key</key><string>inputImage</string><key>type</key><string>Image</string></dict></array>
      </dict></dict>
  </array>
</dict></plist>
)";
}

// The camera thumbnail the intercept hands the picker: a 320 x 240 picture.
graph::Image cameraPicture() {
    graph::Bitmap bitmap;
    bitmap.width = 320;
    bitmap.height = 240;
    bitmap.bytesPerRow = 320 * 4;
    bitmap.bytes.resize(bitmap.bytesPerRow * 240);
    // Every fourth byte is an opaque alpha; the others are i * 7 modulo 256, so byte 36 is 252 and
    // byte 37 wraps to 3. A row is 1280 bytes and 1280 * 7 is a multiple of 256, so all rows are
    // alike and the picture is vertical stripes.
    for (std::size_t i = 0; i < bitmap.bytes.size(); ++i) bitmap.bytes[i] = std::uint8_t(i % 4 == 3 ? 255 : i * 7);
    return graph::Image::fromBitmap(std::move(bitmap));
}

// Sums the processor time of all threads, so a difference between two readings can exceed the wall
// time between them. Only such differences are used.
double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_PageOfNineThumbnails(benchmark::State& state) {
    // Has to come before the context is created, since llvmpipe settles its thread count at that
    // point.
    chooseSoftwareRasterizerThreads();  // as the agent does
    foundation::test::TempDir dir;
    auto made = gl::GLContext::create();
    if (!made) {
        state.SkipWithError(made.message().c_str());
        return;
    }
    std::unique_ptr<gl::GLContext> context = std::move(made.value());

    std::string wrapper = (kResources / "minicomp.qtz").lexically_normal().string();
    std::vector<std::string> effects;
    // With an error code the iterator does not throw: a folder that is absent gives an empty loop,
    // and the empty list then leads to the fallback below.
    std::error_code error;
    for (const auto& file : fs::directory_iterator(kResources / "Builtin", error))
        if (file.path().extension() == ".qtz") effects.push_back(file.path().lexically_normal().string());
    // Directory order is unspecified; sorting makes the first nine the same on every run.
    std::sort(effects.begin(), effects.end());
    std::string source = "the agent's effects";
    // The wrapper and the effects are replaced together. Even with the agent's wrapper present,
    // eight effects are too few, and the page becomes nine inverts under the benchmark's own
    // wrapper.
    if (!fs::exists(wrapper) || effects.size() < 9) {
        writeOwnWrapperAndEffect(dir.path());
        wrapper = dir.path() + "/minicomp.qtz";
        effects.assign(9, dir.path() + "/invert.qtz");
        source = "nine inverts";
    }
    // Only ever shortens the list, as it holds at least nine paths by now; no empty path can be
    // added.
    effects.resize(9);

    // The cells are given plain pointers to the context, the strip and the center, so all three
    // are declared before the cells and destroyed after them.
    PageStrip strip;
    foundation::NotificationCenter center;
    std::vector<std::unique_ptr<ui::PreviewQCView>> cells;
    for (std::size_t i = 0; i < 9; ++i) {
        ui::PreviewQCView::Context c;
        c.context = context.get();
        c.strip = &strip;
        c.notificationCenter = &center;
        // The wrapper path is captured by value, so the function stays usable wherever the cell
        // keeps it. A renderer that cannot be made is returned as null, and initWithView runs only
        // when the caller asks for binding.
        c.makeRenderer = [wrapper](ui::PreviewQCView& cell, bool bind) -> std::unique_ptr<ui::CellRenderer> {
            auto renderer = ui::MyRenderer::create(*cell.context(), wrapper);
            if (!renderer) return nullptr;
            if (bind) renderer.value()->initWithView(cell);
            return std::move(renderer).value();
        };
        auto cell = std::make_unique<ui::PreviewQCView>(ui::cellRect(i), std::move(c));
        // Each cell loads its own composition, even when the fallback gives all nine the same
        // file.
        auto entry = graph::Composition::loadFile(effects[i]);
        if (!entry) {
            state.SkipWithError(entry.message().c_str());
            return;
        }
        cell->loadComposition(entry.value());
        cell->createRenderer();
        cells.push_back(std::move(cell));
    }
    const graph::Image picture = cameraPicture();
    // The first page loads every effect; it is not what a second costs.
    for (auto& cell : cells) {
        cell->setValueForInputKey(graph::PortValue(picture), "inputImage");
        cell->update();
    }
    // Checked once, before timing, so that a cell which draws nothing cannot make the page look
    // cheap.
    for (auto& cell : cells)
        if (!cell->primed()) {
            state.SkipWithError("a thumbnail did not render");
            return;
        }

    // Read after the first page, which keeps loading out of the processor time just as the loop
    // keeps it out of the wall time.
    const double cpuBefore = processSeconds();
    for (auto _ : state) {
        for (auto& cell : cells) {
            cell->setValueForInputKey(graph::PortValue(picture), "inputImage");
            cell->update();
        }
    }
    // At one page a second, the seconds of processor time per page are also the share of a core:
    // 0.05 s is reported as 50 ms and as a share of 0.05.
    const double cpuPerPage = (processSeconds() - cpuBefore) / double(state.iterations());
    state.counters["pages_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_page"] = cpuPerPage * 1e3;
    state.counters["core_share_at_1_page_per_s"] = cpuPerPage;
    // Results from the two sources are not comparable, so the label says which one ran.
    state.SetLabel(source);
    for (auto& cell : cells) cell->unloadComposition();  // the renderers go on this thread
}
// Wall time is used because llvmpipe rasterises on its own threads, whose work the calling
// thread's processor time would leave out; pages_per_s is divided by it too.
BENCHMARK(BM_PageOfNineThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
