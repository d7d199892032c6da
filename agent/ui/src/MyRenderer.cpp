/*
 * Renders a composition off screen and hands each frame to a preview cell as a bitmap. create
 * builds the graph renderer, initWithView binds the cell, and update then draws one frame at the
 * time passed since the first update. In renderAtTime the frame goes into a framebuffer backed by
 * a texture, is read back, flipped and passed to the cell. Three locks split the work: one admits
 * a single update at a time, one guards the cell pointer, and one, which the caller may supply,
 * covers the GL calls.
 */
#include "ui/MyRenderer.h"

#include <chrono>
#include <cstring>

#include "engine/AppView.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "gl/GL.h"
#include "shared/KestromLogger.h"

namespace ui {

foundation::Result<std::unique_ptr<MyRenderer>> MyRenderer::create(gl::GLContext& context,
                                                                   const std::string& minicompPath,
                                                                   std::mutex* glLock) {
    // The lock is kept by reference for the renderer's whole life, so a mutex passed in must
    // outlive it; null picks the one shared by the class.
    std::mutex& lock = glLock ? *glLock : mGlobalGLLock;
    foundation::Result<std::unique_ptr<graph::Renderer>> made = [&] {
        std::lock_guard global(lock);
        return graph::Renderer::create(context, minicompPath);
    }();
    if (!made) return made.error();
    return std::unique_ptr<MyRenderer>(new MyRenderer(context, std::move(made).value(), lock));
}

MyRenderer::MyRenderer(gl::GLContext& context, std::unique_ptr<graph::Renderer> renderer, std::mutex& glLock)
    : mContext(context), mRenderer(std::move(renderer)), mGlobalLock(glLock) {}

MyRenderer::~MyRenderer() {
    std::lock_guard global(mGlobalLock);
    gl::ContextScope scope(mContext);
    // Freed by hand while the lock is held and the context scope is open; left to the member
    // destructors, the GL objects would go after both had ended.
    gFbo.reset();
    gImg.reset();
    mRenderer.reset();
}

void MyRenderer::initWithView(PreviewQCView& cell) {
    mPrimed = false;
    std::lock_guard view(mViewLock);
    mView = &cell;
}

void MyRenderer::stop() {
    std::lock_guard view(mViewLock);
    mView = nullptr;
}

void MyRenderer::update() {
    std::lock_guard renderer(mRendererLock);
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The first update sets the zero point: updates at clock 100.0 and 100.5 render times 0 and
    // 0.5.
    if (mStartTime < 0) mStartTime = now;
    renderAtTime(now - mStartTime);
}

bool MyRenderer::initFBO() {
    if (gFbo) return true;
    GLint framebuffer = 0, readFramebuffer = 0, drawFramebuffer = 0;
    glPushAttrib(GL_TEXTURE_BIT);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    // Clears errors left by earlier calls, so the check below reports only on the texture.
    while (glGetError() != GL_NO_ERROR) {
    }

    gImg = gl::Texture::generate(mContext);
    glBindTexture(GL_TEXTURE_RECTANGLE, gImg.name());
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, kWidth, kHeight, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                 nullptr);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        foundation::systemLog(foundation::format("Error creating thumbnail texture: %x", unsigned(error)));
        gImg.reset();
        glPopAttrib();
        return false;
    }

    gFbo = gl::Framebuffer::generate(mContext);
    glBindFramebuffer(GL_FRAMEBUFFER, gFbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, gImg.name(), 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) foundation::systemLog("fbo init error");
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    // Binding GL_FRAMEBUFFER sets both the read and the draw target, so each is then put back
    // separately in case they differed.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFramebuffer));
    glPopAttrib();
    return true;
}

bool MyRenderer::renderAtTime(double t) {
    PreviewQCView* cell = nullptr;
    {
        // The pointer is copied so that the view lock is not held through the render.
        std::lock_guard view(mViewLock);
        cell = mView;
    }
    // The media cell's renderer is never bound: it delivers nothing.
    if (!cell) return true;

    std::shared_ptr<graph::Bitmap> picture;
    {
        std::lock_guard global(mGlobalLock);
        // A context that cannot be made current fails the render as the
        // composition would: one more try, then give up for this render.
        auto scope = std::make_unique<gl::ContextScope>(mContext);
        if (!scope->ok()) {
            KestromLog("superrender failed");
            // Ends the old scope first; assignment alone would build the new one before destroying
            // it.
            scope.reset();
            scope = std::make_unique<gl::ContextScope>(mContext);
            if (!scope->ok()) {
                KestromLog("superrender failed again");
                return false;
            }
        }
        const bool haveFbo = initFBO();

        GLint savedFramebuffer = 0;
        // The attributes cover the texture binding, viewport and clear colour. The matrices and
        // the framebuffer binding lie outside them, so restore puts those back itself, and every
        // exit after the pushes must call it.
        glPushAttrib(GL_TEXTURE_BIT | GL_VIEWPORT_BIT | GL_COLOR_BUFFER_BIT);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &savedFramebuffer);
        if (haveFbo) glBindFramebuffer(GL_FRAMEBUFFER, gFbo.name());
        glViewport(0, 0, kWidth, kHeight);
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glLoadIdentity();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        auto restore = [&] {
            glMatrixMode(GL_MODELVIEW);
            glPopMatrix();
            glMatrixMode(GL_PROJECTION);
            glPopMatrix();
            glMatrixMode(GL_MODELVIEW);
            glBindFramebuffer(GL_FRAMEBUFFER, GLuint(savedFramebuffer));
            glPopAttrib();
        };

        cell->doSetKeys(*mRenderer);
        if (!mRenderer->renderAtTime(t)) {
            KestromLog("superrender failed");
            if (!mRenderer->renderAtTime(t)) {
                KestromLog("superrender failed again");
                restore();
                return false;
            }
        }

        // Without a framebuffer of its own there is nothing of ours to read.
        if (haveFbo) {
            auto bitmap = std::make_shared<graph::Bitmap>();
            bitmap->width = kWidth;
            bitmap->height = kHeight;
            bitmap->bytesPerRow = std::size_t(kWidth) * 4;
            bitmap->bytes.resize(bitmap->bytesPerRow * kHeight);
            std::vector<std::uint8_t> rows(bitmap->bytes.size());
            // At 4 bytes a pixel each row is already a multiple of 4, so GL adds no padding and
            // the rows match bytesPerRow.
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            glReadPixels(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, rows.data());
            // GL's rows run bottom up; the picture's run top down.
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(bitmap->bytes.data() + std::size_t(y) * bitmap->bytesPerRow,
                            rows.data() + std::size_t(kHeight - 1 - y) * bitmap->bytesPerRow,
                            bitmap->bytesPerRow);
            picture = std::move(bitmap);
        }
        restore();
        glFlush();
    }
    if (picture) {
        // Delivered after the GL lock and the context scope have ended, so the cell's code does
        // not run under them.
        cell->setImage(std::move(picture));
        mPrimed = true;
    }
    return true;
}

}  // namespace ui
