// Test harness for the effect picker and its cells: composition files
// written on the fly (image filters with a name, optionally an identifier),
// a bundle folder with "Normal.qtz" and "Compositions", a strip that
// records what it is asked and shows a settable part of its content, a
// loading display that counts, and cell renderers that deliver a picture
// without GL.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "UiFixture.h"
#include "gl/GLContext.h"
#include "ui/EffectPickerController.h"
#include "ui/EffectStrip.h"
#include "ui/PreviewQCView.h"

namespace pickertest {

using ui::Point;
using ui::Rect;

// A composition file that is an image filter named `name` (the picture
// passed through a GLSL filter of the given program body, or inverted).
inline void writeFilter(const std::string& path, const std::string& name, const std::string& extraAttributes = "",
                        const std::string& body = "gl_FragColor = vec4(1.0 - c.rgb * c.a, 1.0) * c.a;") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    out << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>attributes</key><dict>
    <key>name</key><string>)"
        << name << R"(</string>
    <key>protocols</key><array><string>graph.protocol.imageFilter</string></array>)"
        << extraAttributes << R"(
  </dict>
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
    )" << body << R"(
}</string>
            <key>inputs</key><array><dict><key>key</key><string>inputImage</string>
                                          <key>type</key><string>Image</string></dict></array>
          </dict></dict>
  </array>
</dict></plist>
)";
}

// The strip as the picker and its cells see it. The visible part is the
// first page unless a test moves it.
class FakeStrip final : public ui::EffectStrip {
public:
    std::vector<ui::PreviewQCView*> cells;
    double snap = 0;
    double contentWidth = 0;
    std::optional<Point> scrolledTo;
    std::vector<int> pages;
    int redraws = 0;

    void setQCViews(std::vector<ui::PreviewQCView*> views) override { cells = std::move(views); }
    void setSnapAmount(double amount) override { snap = amount; }
    void setContentWidth(double width) override { contentWidth = width; }
    void scrollContentTo(Point point) override { scrolledTo = point; }
    void setSelectionIndex(int page) override { pages.push_back(page); }
    void setNeedsDisplay() override { ++redraws; }
    Rect visibleRect() const override {
        std::lock_guard lock(mMutex);
        return mVisible;
    }
    void updateView(ui::PreviewQCView& cell) override {
        std::lock_guard lock(mMutex);
        mUpdated.push_back(&cell);
    }

    void setVisible(Rect r) {
        std::lock_guard lock(mMutex);
        mVisible = r;
    }
    std::vector<ui::PreviewQCView*> updated() const {
        std::lock_guard lock(mMutex);
        return mUpdated;
    }

private:
    mutable std::mutex mMutex;
    Rect mVisible{0, 0, 264, 213};
    std::vector<ui::PreviewQCView*> mUpdated;
};

class FakeLoadingView final : public ui::PickerLoadingView {
public:
    int spinnerStarts = 0;
    int spinnerStops = 0;
    std::optional<bool> labelHidden;
    void startSpinner() override { ++spinnerStarts; }
    void stopSpinner() override { ++spinnerStops; }
    void setLabelHidden(bool hidden) override { labelHidden = hidden; }
};

// What every fake renderer of a test did: renders per cell. A test can
// hold the renders (each waits until released) to catch the thread in one.
struct RenderLog {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<const ui::PreviewQCView*, int> renders;
    int total = 0;
    bool hold = false;
    int waiting = 0;

    int rendersOf(const ui::PreviewQCView* cell) const {
        std::lock_guard lock(mutex);
        auto it = renders.find(cell);
        return it == renders.end() ? 0 : it->second;
    }
    int totalRenders() const {
        std::lock_guard lock(mutex);
        return total;
    }
    // Waits (real time, bounded) until pred holds.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(); });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

// Delivers a 128 x 96 picture to its cell at each render.
class FakeCellRenderer final : public ui::CellRenderer {
public:
    FakeCellRenderer(ui::PreviewQCView* cell, RenderLog& log) : mCell(cell), mLog(log) {}
    void update() override {
        {
            std::unique_lock lock(mLog.mutex);
            ++mLog.waiting;
            mLog.changed.notify_all();
            mLog.changed.wait(lock, [&] { return !mLog.hold; });
            --mLog.waiting;
        }
        ui::PreviewQCView* cell = mCell.load();
        if (!cell) return;
        auto picture = std::make_shared<graph::Bitmap>();
        picture->width = 128;
        picture->height = 96;
        picture->bytesPerRow = 512;
        picture->bytes.assign(512 * 96, 0x80);
        cell->setImage(std::move(picture));
        mPrimed = true;
        std::lock_guard lock(mLog.mutex);
        ++mLog.renders[cell];
        ++mLog.total;
        mLog.changed.notify_all();
    }
    bool primed() const override { return mPrimed; }
    void unprime() override { mPrimed = false; }
    void stop() override { mCell = nullptr; }

private:
    std::atomic<ui::PreviewQCView*> mCell;
    RenderLog& mLog;
    std::atomic<bool> mPrimed{false};
};

inline ui::PreviewQCView::RendererFactory fakeRenderers(RenderLog& log) {
    return [&log](ui::PreviewQCView& cell, bool bind) -> std::unique_ptr<ui::CellRenderer> {
        return std::make_unique<FakeCellRenderer>(bind ? &cell : nullptr, log);
    };
}

// A 2 x 2 camera picture.
inline InterceptPicture cameraPicture() {
    auto picture = std::make_shared<graph::Bitmap>();
    picture->width = 2;
    picture->height = 2;
    picture->bytesPerRow = 8;
    picture->bytes.assign(16, 0xff);
    return picture;
}

// A bundle folder "<dir>/Lumivo.app" with its resources.
class PickerTest : public uitest::UiTest {
protected:
    PickerTest() {
        mResources = mDir.path() + "/Lumivo.app/Contents/Resources";
        std::filesystem::create_directories(mResources + "/Compositions");
        writeFilter(mResources + "/Normal.qtz", "Normal");
        mBundle = foundation::Bundle::forPath(mDir.path() + "/Lumivo.app");
        auto context = gl::GLContext::create();
        mHaveGL = context.ok();
        if (!mHaveGL) mNoGLReason = context.message();
    }

    // A built-in composition "/<name>" (its file under builtin/).
    void addBuiltIn(const std::string& identifier, const std::string& name = "") {
        const std::string path = mDir.path() + "/builtin" + identifier + ".qtz";
        writeFilter(path, name.empty() ? identifier.substr(1) : name);
        auto added = mRepository.addComposition(identifier, path);
        ASSERT_TRUE(added.ok()) << added.message();
    }
    // A file of the bundle's "Compositions" folder.
    void addBundled(const std::string& fileName) {
        writeFilter(mResources + "/Compositions/" + fileName + ".qtz", fileName);
    }

    ui::EffectPickerController::Context pickerContext() {
        ui::EffectPickerController::Context c;
        c.mainLoop = &mLoop;
        c.notificationCenter = &mCenter;
        c.bundle = &mBundle;
        c.repository = &mRepository;
        c.forZandoro = [this] { return mZandoro; };
        c.forFenno = [this] { return mFenno; };
        c.makeRenderer = fakeRenderers(mRenders);
        c.strip = &mStrip;
        c.loadingView = &mLoadingView;
        c.currentMode = [this] { return mMode; };
        return c;
    }

    std::string mResources;
    foundation::Bundle mBundle;
    graph::CompositionRepository mRepository;
    foundation::NotificationCenter mCenter;
    FakeStrip mStrip;
    FakeLoadingView mLoadingView;
    RenderLog mRenders;
    bool mHaveGL = false;
    std::string mNoGLReason;
    bool mZandoro = false;
    bool mFenno = false;
    int mMode = 0;
};

}  // namespace pickertest
