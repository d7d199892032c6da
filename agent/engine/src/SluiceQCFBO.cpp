// The frame-sharing source patch's framebuffer.
#include "engine/SluiceQCFBO.h"

#include <mutex>
#include <utility>

// Builds a scratch rectangle texture of the test size, attaches it to a new framebuffer and asks
// the driver whether that combination is complete. The result is null when it is not, so a caller
// learns here, before any real frame, that it needs another path.
std::unique_ptr<SluiceQCFBO> SluiceQCFBO::initWithContext(gl::GLContext& context, int testWidth, int testHeight) {
    // The attribute stack does not hold framebuffer bindings, which is why they are queried and
    // restored by hand.
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    GLint framebuffer = 0, readFramebuffer = 0, drawFramebuffer = 0, texture = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_TEXTURE_BINDING_RECTANGLE, &texture);

    gl::Framebuffer fbo = gl::Framebuffer::generate(context);
    GLenum status = 0;
    {
        gl::Texture test = gl::Texture::generate(context);
        glBindTexture(GL_TEXTURE_RECTANGLE, test.name());
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, testWidth, testHeight, 0, GL_BGRA,
                     GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo.name());
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, test.name(), 0);
        status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        // The framebuffer is handed on to the new object, so it must not keep the scratch texture
        // that dies at the end of this block.
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, 0, 0);
    }  // the test texture goes here

    glBindTexture(GL_TEXTURE_RECTANGLE, GLuint(texture));
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    // Binding GL_FRAMEBUFFER sets both the read and the draw target, so the separate bindings have
    // to be restored after it.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFramebuffer));
    glPopAttrib();
    while (glGetError() != GL_NO_ERROR) {
    }  // a refused test texture leaves an error behind; it is not the caller's
    if (status != GL_FRAMEBUFFER_COMPLETE) return nullptr;
    return std::unique_ptr<SluiceQCFBO>(new SluiceQCFBO(context, std::move(fbo)));
}

SluiceQCFBO::~SluiceQCFBO() { cleanupGL(); }

// Holds one level: a second push before popFBO overwrites the saved names. Call it before
// attachFBO, which changes the binding.
void SluiceQCFBO::pushFBO() {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previousFBO);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousReadFBO);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDrawFBO);
}

// Has to follow detachFBO, which works on whichever framebuffer is bound at that moment.
void SluiceQCFBO::popFBO() {
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previousFBO));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previousReadFBO));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(previousDrawFBO));
}

// Matrix contents are not part of these stacks; attachFBO and detachFBO save those themselves.
void SluiceQCFBO::pushAttributes() {
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
}

void SluiceQCFBO::popAttributes() {
    glPopClientAttrib();
    glPopAttrib();
}

// The viewport set here is not put back by detachFBO, so the caller brackets the pair with
// pushAttributes and popAttributes to get its own back.
void SluiceQCFBO::attachFBO(GLuint texture, int width, int height) {
    glBindFramebuffer(GL_FRAMEBUFFER, mFbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, texture, 0);
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // One unit is one pixel with the origin at the bottom left: at 640 by 480, x runs from 0 to
    // 640 and y from 0 to 480.
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
}

// Undoes one attachFBO. Without it the pushed matrices pile up, and GL guarantees just two entries
// on the projection stack.
void SluiceQCFBO::detachFBO() {
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    // The texture leaves the framebuffer, so that deleting it later cannot
    // leave the framebuffer pointing at a name used again.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, 0, 0);
    glFlush();
}

// The context is locked while the framebuffer is deleted, so destroying this object can wait for
// another thread that holds the context.
void SluiceQCFBO::cleanupGL() {
    std::lock_guard lock(mContext);
    mFbo.reset();
}
