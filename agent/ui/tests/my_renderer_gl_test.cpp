// The thumbnail renderer on llvmpipe: a cell's effect run through a wrapper
// composition gives a 128 x 96 picture, top row first, handed to the cell.
#include "ui/MyRenderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>

#include "PickerFixture.h"
#include "gl/testing/GLTestEnv.h"
#include "ui/EffectPickerController.h"

namespace {

using pickertest::PickerTest;

// The wrapper: the effect named by "compositionLocation" run on
// "inputImage", its picture filling the framebuffer over black.
void writeMinicomp(const std::string& path) {
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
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
}

// A 128 x 96 opaque picture whose colour changes across and down, so that
// a mirrored or upside-down thumbnail shows.
graph::Image testPicture() {
    graph::Bitmap bitmap;
    bitmap.width = 128;
    bitmap.height = 96;
    bitmap.bytesPerRow = 512;
    bitmap.bytes.resize(512 * 96);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) {
            std::uint8_t* p = &bitmap.bytes[std::size_t(y) * 512 + std::size_t(x) * 4];
            p[0] = std::uint8_t(40);           // B
            p[1] = std::uint8_t(y * 2);        // G: down
            p[2] = std::uint8_t(x * 2);        // R: across
            p[3] = 255;
        }
    return graph::Image::fromBitmap(std::move(bitmap));
}

class MyRendererTest : public PickerTest {
protected:
    void SetUp() override {
        gltest::limitRasterizerThreads();
        if (!mHaveGL) GTEST_SKIP() << mNoGLReason;
        mMinicomp = mDir.path() + "/minicomp.qtz";
        writeMinicomp(mMinicomp);
        mEffect = mDir.path() + "/invert.qtz";
        pickertest::writeFilter(mEffect, "Invert");
        auto context = gl::GLContext::create();
        ASSERT_TRUE(context.ok()) << context.message();
        mContext = std::move(context).value();
    }

    // A visible cell of the effect with a bound renderer of its own.
    std::unique_ptr<ui::PreviewQCView> makeCell() {
        ui::PreviewQCView::Context c;
        c.context = mContext.get();
        c.strip = &mStrip;
        c.notificationCenter = &mCenter;
        c.makeRenderer = [this](ui::PreviewQCView& cell, bool bind) -> std::unique_ptr<ui::CellRenderer> {
            auto made = ui::MyRenderer::create(*cell.context(), mMinicomp, &mGLLock);
            EXPECT_TRUE(made.ok()) << made.message();
            if (!made) return nullptr;
            if (bind) made.value()->initWithView(cell);
            return std::move(made).value();
        };
        auto cell = std::make_unique<ui::PreviewQCView>(ui::cellRect(0), std::move(c));
        auto entry = graph::Composition::loadFile(mEffect);
        EXPECT_TRUE(entry.ok()) << entry.message();
        cell->loadComposition(entry.value());
        return cell;
    }

    std::string mMinicomp;
    std::string mEffect;
    std::unique_ptr<gl::GLContext> mContext;
    std::mutex mGLLock;
};

TEST_F(MyRendererTest, ACellGetsItsEffectsThumbnailTopRowFirst) {
    auto cell = makeCell();
    cell->createRenderer();
    cell->setValueForInputKey(graph::PortValue(testPicture()), "inputImage");
    cell->update();
    ASSERT_TRUE(cell->primed());
    const auto image = cell->image();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 128);
    ASSERT_EQ(image->height, 96);
    ASSERT_GE(image->bytesPerRow, 512u);

    // Every pixel is the inverted input (filtering may move a step).
    int worst = 0;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) {
            const std::uint8_t* p = &image->bytes[std::size_t(y) * image->bytesPerRow + std::size_t(x) * 4];
            const int expected[4] = {255 - 40, 255 - y * 2, 255 - x * 2, 255};
            for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(int(p[k]) - expected[k]));
        }
    EXPECT_LE(worst, 4);
    EXPECT_EQ(mLog.count("superrender failed"), 0u);

    // The next input renders again into the same framebuffer.
    cell->unprime();
    cell->setValueForInputKey(graph::PortValue(testPicture()), "inputImage");
    cell->update();
    EXPECT_TRUE(cell->primed());
    EXPECT_NE(cell->image(), image);
}

TEST_F(MyRendererTest, AStoppedRendererDeliversNothing) {
    auto cell = makeCell();
    cell->createRenderer();
    cell->setValueForInputKey(graph::PortValue(testPicture()), "inputImage");
    // Loading another entry stops and drops the renderer first.
    cell->unloadComposition();
    cell->update();
    EXPECT_FALSE(cell->image());
}

TEST_F(MyRendererTest, AFailedRenderKeepsThePreviousPictureAndDoesNotPrime) {
    auto cell = makeCell();
    cell->createRenderer();
    cell->setValueForInputKey(graph::PortValue(testPicture()), "inputImage");
    cell->update();
    const auto before = cell->image();
    ASSERT_TRUE(before);
    cell->unprime();

    // Another thread holds the context current (without its lock), so the
    // renders cannot make it current here.
    std::mutex m;
    std::condition_variable changed;
    bool current = false, done = false;
    std::thread other([&] {
        const bool made = mContext->makeCurrent().ok();
        std::unique_lock lock(m);
        current = made;
        done = !made;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
        gl::GLContext::clearCurrent();
    });
    {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return current || done; });
    }
    ASSERT_TRUE(current);
    cell->setValueForInputKey(graph::PortValue(testPicture()), "inputImage");
    cell->update();
    {
        std::lock_guard lock(m);
        done = true;
        changed.notify_all();
    }
    other.join();
    EXPECT_EQ(mLog.count("superrender failed"), 1u);
    EXPECT_EQ(mLog.count("superrender failed again"), 1u);
    EXPECT_EQ(cell->image(), before);
    EXPECT_FALSE(cell->primed());

    // The context free again, the next input renders.
    cell->setValueForInputKey(graph::PortValue(testPicture()), "inputImage");
    cell->update();
    EXPECT_TRUE(cell->primed());
}

// The whole road on llvmpipe: the picker's own renderers (the bundle's
// wrapper, made on the preview thread) fill the visible cells with their
// effects' thumbnails of the camera picture.
TEST_F(MyRendererTest, ThePreviewThreadFillsTheVisibleCellsWithTheirEffectsThumbnails) {
    writeMinicomp(mResources + "/minicomp.qtz");
    for (const char* id : {"/sepia", "/blackandwhite"}) addBuiltIn(id);
    auto c = pickerContext();
    c.makeRenderer = nullptr;  // the picker's own
    ui::EffectPickerController picker(std::move(c));
    picker.awakeFromNib();
    picker.doSetup(nullptr);
    ASSERT_EQ(picker.qcViews().size(), 2u);
    auto bitmap = testPicture().readPixels();
    ASSERT_TRUE(bitmap.ok()) << bitmap.message();
    picker.setCurrentInput(std::make_shared<const graph::Bitmap>(std::move(bitmap).value()));
    picker.startPicker();

    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto filled = [&] {
        for (const auto& cell : picker.qcViews())
            if (!cell->image()) return false;
        return true;
    };
    while (!filled() && std::chrono::steady_clock::now() < giveUp) {
        mLoop.runOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    picker.stop(false);
    ASSERT_TRUE(filled());
    for (const auto& cell : picker.qcViews()) {
        const auto image = cell->image();
        // The top-left pixel of the inverted picture: B 215, G 255, R 255.
        EXPECT_NEAR(image->bytes[0], 215, 4);
        EXPECT_NEAR(image->bytes[1], 255, 4);
        EXPECT_NEAR(image->bytes[2], 255, 4);
        // The bottom-right one: B 215, G 65, R 1.
        const std::uint8_t* last = &image->bytes[95 * image->bytesPerRow + 127 * 4];
        EXPECT_NEAR(last[0], 215, 4);
        EXPECT_NEAR(last[1], 65, 4);
        EXPECT_NEAR(last[2], 1, 4);
    }
}

}  // namespace
