// SluiceQCFBO: the framebuffer through which the frame-sharing source patch
// copies a received frame into a texture of its own. Made only on a context
// that can complete a framebuffer on a 640 x 480 rectangle texture.
//
// Thread rules: the thread on which the context is current (the render
// thread, inside the patch's execution); the destructor also where the
// context can be made current.
#pragma once

#include <memory>

#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"

class SluiceQCFBO {
public:
    // The size of the texture the framebuffer is tried on.
    static constexpr int kTestWidth = 640;
    static constexpr int kTestHeight = 480;

    // A framebuffer of context (current on this thread), or null when the
    // test texture of testWidth x testHeight cannot complete one. Saves and
    // restores every attribute and framebuffer binding it touches.
    static std::unique_ptr<SluiceQCFBO> initWithContext(gl::GLContext& context, int testWidth = kTestWidth,
                                                        int testHeight = kTestHeight);
    // cleanupGL.
    ~SluiceQCFBO();
    SluiceQCFBO(const SluiceQCFBO&) = delete;
    SluiceQCFBO& operator=(const SluiceQCFBO&) = delete;

    // Saves the framebuffer, read-framebuffer and draw-framebuffer bindings;
    // popFBO binds them back.
    void pushFBO();
    void popFBO();
    void pushAttributes();
    void popAttributes();
    // Draws into texture (a rectangle texture of width x height) from now:
    // its framebuffer bound, the viewport and an orthographic projection of
    // width x height pixels, the model-view reset (both matrices saved).
    void attachFBO(GLuint texture, int width, int height);
    // Restores the matrices and flushes.
    void detachFBO();
    // Deletes the framebuffer under the context's lock.
    void cleanupGL();

    GLuint fboID() const { return mFbo.name(); }
    gl::GLContext& context() const { return mContext; }

private:
    SluiceQCFBO(gl::GLContext& context, gl::Framebuffer fbo) : mContext(context), mFbo(std::move(fbo)) {}

    gl::GLContext& mContext;
    gl::Framebuffer mFbo;
    GLint previousFBO = 0;
    GLint previousReadFBO = 0;
    GLint previousDrawFBO = 0;
};
