// A cell's thumbnail renderer: runs the wrapper composition ("minicomp.qtz":
// inputs "compositionLocation", the effect's path, and "inputImage", the
// camera thumbnail) on the picker's one GL context, offscreen into a
// 128 x 96 texture framebuffer of its own, reads the result back (BGRA, top
// row first) and hands it to its cell.
//
// Owner: its cell. Threads: everything on the picker's preview thread (the
// thread that made it, which must also destroy it), except stop, which the
// cell calls under its lock from the main thread too.
//
// Locks, in the order they are taken: the renderer's own lock, then the
// process-wide GL lock (mGlobalGLLock, shared with the render object's
// frames), then the context's lock, then the cell's pending-input lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Result.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "graph/Image.h"
#include "graph/Renderer.h"
#include "ui/PreviewQCView.h"

namespace ui {

class MyRenderer final : public CellRenderer {
public:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 96;

    // Loads the wrapper on the context (preview thread). glLock: the lock
    // every composition render of the process takes (null: mGlobalGLLock).
    static foundation::Result<std::unique_ptr<MyRenderer>> create(gl::GLContext& context,
                                                                  const std::string& minicompPath,
                                                                  std::mutex* glLock = nullptr);
    ~MyRenderer() override;
    MyRenderer(const MyRenderer&) = delete;
    MyRenderer& operator=(const MyRenderer&) = delete;

    // Binds the renderer to its cell: the cell's pending inputs are applied
    // at every render and the pictures go to it. An unbound renderer (the
    // media cell's) renders nothing.
    void initWithView(PreviewQCView& cell);

    // ---- CellRenderer ----
    void update() override;
    bool primed() const override { return mPrimed.load(); }
    void unprime() override { mPrimed = false; }
    void stop() override;

    // One thumbnail at time t: false when the composition failed twice.
    bool renderAtTime(double t);

    // The wrapper's renderer, for tests.
    graph::Renderer& renderer() const { return *mRenderer; }

private:
    MyRenderer(gl::GLContext& context, std::unique_ptr<graph::Renderer> renderer, std::mutex& glLock);
    // Makes the texture and its framebuffer once; false while the texture
    // cannot be made (the next render tries again). Context current.
    bool initFBO();

    gl::GLContext& mContext;
    std::unique_ptr<graph::Renderer> mRenderer;
    std::mutex& mGlobalLock;
    std::mutex mRendererLock;
    std::mutex mViewLock;
    PreviewQCView* mView = nullptr;  // guarded by mViewLock
    std::atomic<bool> mPrimed{false};
    gl::Texture gImg;
    gl::Framebuffer gFbo;
    double mStartTime = -1;
};

}  // namespace ui
