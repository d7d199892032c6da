// Helpers of the graph tests that draw: a context (the test is skipped when
// the machine has no surfaceless EGL at all) and a framebuffer to draw into
// and read back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/testing/ColorTarget.h"
#include "gl/testing/GLTestEnv.h"
#include "gl/Objects.h"
#include "graph/Image.h"

namespace graphtest {

// A context current on this thread for the test's whole body.
#define GRAPHTEST_MAKE_CONTEXT(var) \
    GLTEST_MAKE_CONTEXT(var);       \
    ASSERT_TRUE(var->makeCurrent().ok())

// Identity projection, and a model-view that turns the drawing by degrees
// (counter-clockwise) about the point (cx, cy) of the framebuffer.
inline void turnAbout(double cx, double cy, double degrees) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslated(cx, cy, 0);
    glRotated(degrees, 0, 0, 1);
    glTranslated(-cx, -cy, 0);
}

// A w x h RGBA8 colour target with its framebuffer, as a render loop makes it.
class Framebuffer {
public:
    Framebuffer(gl::GLContext& context, int w, int h)
        : mWidth(w), mHeight(h), mTarget(gltest::ColorTarget::make(context, w, h)) {
        mComplete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    bool complete() const { return mComplete; }

    // Binds it, sets the viewport and clears to transparent black.
    void bind() {
        glBindFramebuffer(GL_FRAMEBUFFER, mTarget.framebuffer.name());
        glViewport(0, 0, mWidth, mHeight);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void unbind() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

    // BGRA pixel at (x, y) counted from the top-left corner, as 0xAARRGGBB.
    std::uint32_t pixel(int x, int y) {
        GLint previous = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, mTarget.framebuffer.name());
        std::uint8_t bgra[4] = {0, 0, 0, 0};
        glReadPixels(x, mHeight - 1 - y, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previous));
        return std::uint32_t(bgra[3]) << 24 | std::uint32_t(bgra[2]) << 16 | std::uint32_t(bgra[1]) << 8 | bgra[0];
    }

private:
    int mWidth, mHeight;
    gltest::ColorTarget mTarget;
    bool mComplete = false;
};

// An image of w x h pixels given as 0xAARRGGBB, top row first.
inline graph::Image imageOf(int w, int h, const std::vector<std::uint32_t>& argb) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t p : argb) {
        bytes.push_back(std::uint8_t(p));
        bytes.push_back(std::uint8_t(p >> 8));
        bytes.push_back(std::uint8_t(p >> 16));
        bytes.push_back(std::uint8_t(p >> 24));
    }
    return graph::Image::fromPixels(w, h, std::size_t(w) * 4, bytes);
}

// The pixels of a bitmap as 0xAARRGGBB, top row first.
inline std::vector<std::uint32_t> argbOf(const graph::Bitmap& b) {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const std::uint8_t* p = b.bytes.data() + b.bytesPerRow * std::size_t(y) + std::size_t(x) * 4;
            out.push_back(std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
        }
    return out;
}

}  // namespace graphtest
