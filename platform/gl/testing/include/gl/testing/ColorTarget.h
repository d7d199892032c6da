// Test and benchmark helper: something to draw into (no test framework
// needed, so benchmarks use it too).
#pragma once

#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"

namespace gltest {

// A width x height RGBA8 rectangle texture attached as the colour of a
// framebuffer, made in context (current); make leaves the framebuffer
// bound.
struct ColorTarget {
    gl::Texture texture;
    gl::Framebuffer framebuffer;

    static ColorTarget make(gl::GLContext& context, int width, int height) {
        ColorTarget target;
        target.texture = gl::Texture::generate(context);
        glBindTexture(GL_TEXTURE_RECTANGLE, target.texture.name());
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        target.framebuffer = gl::Framebuffer::generate(context);
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer.name());
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, target.texture.name(), 0);
        return target;
    }
};

}  // namespace gltest
