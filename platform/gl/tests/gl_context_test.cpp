// GLContext on the surfaceless platform: profile, off-screen drawing and
// read-back, sharing, the recursive lock and making contexts current.
#include "gl/GLContext.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gl/testing/GLTestEnv.h"
#include "gl/GL.h"
#include "gl/Objects.h"

namespace {

using Pixels = std::vector<std::uint8_t>;

// A rectangle texture of w x h as the renderer builds its colour target,
// with a depth renderbuffer, attached to a new framebuffer (left bound).
struct Target {
    // Members are destroyed in reverse order, so the framebuffer goes before the renderbuffer and
    // texture attached to it. Each deletes its object in the context it came from, so a Target
    // must be destroyed before that context.
    gl::Texture texture;
    gl::Renderbuffer depth;
    gl::Framebuffer fbo;
};

Target makeTarget(gl::GLContext& context, int w, int h) {
    // The context must already be current here, because generate does not make it so.
    Target t{gl::Texture::generate(context), gl::Renderbuffer::generate(context), gl::Framebuffer::generate(context)};
    glBindTexture(GL_TEXTURE_RECTANGLE, t.texture.name());
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, t.depth.name());
    // The same size as the texture, so that the depth and colour attachments cover the same
    // pixels.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, t.texture.name(), 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, t.depth.name());
    return t;
}

// Reads from the framebuffer that is bound at the time. The result holds w * h * 4 bytes with the
// bottom row first, since GL counts y upwards.
Pixels readRgba(int w, int h) {
    Pixels out(std::size_t(w) * h * 4);
    // Rows must follow each other without padding to fit the buffer. A 7-pixel row is 28 bytes,
    // which an alignment of 8 would stretch to 32.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

// Reads a rectangle texture back through a framebuffer of the current context.
Pixels readTexture(gl::GLContext& context, GLuint texture, int w, int h) {
    // Framebuffers are not shared between contexts, so a texture drawn in another context needs a
    // new one here.
    auto fbo = gl::Framebuffer::generate(context);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, texture, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    Pixels out = readRgba(w, h);
    // Leaves framebuffer 0 bound; the caller's earlier binding is not restored.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return out;
}

TEST(GLContext, IsACompatibilityContextWithoutDefaultFramebuffer) {
    GLTEST_MAKE_CONTEXT(context);
    // Creating the context does not leave it current, so each test that draws opens a scope first.
    gl::ContextScope scope(*context);
    ASSERT_TRUE(scope.ok()) << scope.error();

    GLint major = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(major, 2) << context->version();
    EXPECT_TRUE(profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) << context->version();
    EXPECT_FALSE(context->renderer().empty());

    // The renderer's success test on framebuffer 0 relies on exactly this value.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(0x8219));

    // Fixed-function matrix stacks are there.
    glMatrixMode(GL_MODELVIEW);
    // The push and the pop below keep the translation out of the matrix that was there before.
    glPushMatrix();
    glLoadIdentity();
    glTranslatef(2.0f, 3.0f, 0.0f);
    std::array<GLfloat, 16> m{};
    glGetFloatv(GL_MODELVIEW_MATRIX, m.data());
    glPopMatrix();
    // GL stores matrices by column, so the x and y of a translation are elements 12 and 13.
    EXPECT_FLOAT_EQ(m[12], 2.0f);
    EXPECT_FLOAT_EQ(m[13], 3.0f);
    // GL keeps an error until it is asked for, so this one check covers the calls before it as
    // well.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GLContext, ClearsAFramebufferAndReadsItBack) {
    GLTEST_MAKE_CONTEXT(context);
    gl::ContextScope scope(*context);
    ASSERT_TRUE(scope.ok()) << scope.error();

    // Different width and height, so that swapping them would show.
    const int w = 7, h = 5;
    Target t = makeTarget(*context, w, h);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, w, h);
    glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // A second colour in the lower-left 2x2 corner shows that rows and
    // columns come back where they were drawn.
    glEnable(GL_SCISSOR_TEST);
    // The scissor box limits glClear too: only x 0 to 1 and y 0 to 1 take the second colour.
    glScissor(0, 0, 2, 2);
    // Alpha 0 here against 1 in the first clear shows that the alpha channel is stored as well.
    glClearColor(0.0f, 0.0f, 1.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);

    Pixels px = readRgba(w, h);
    auto at = [&](int x, int y) {
        // Four bytes per pixel and w pixels per row: with w = 7, pixel (0, 2) starts at byte (2 *
        // 7 + 0) * 4 = 56.
        const std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0), (std::array<int, 4>{0, 0, 255, 0}));
    EXPECT_EQ(at(1, 1), (std::array<int, 4>{0, 0, 255, 0}));
    // Just outside the corner, to the right here and above in the next check. Green 0.5 is 127.5
    // of 255 and is expected to round to 128.
    EXPECT_EQ(at(2, 0), (std::array<int, 4>{255, 128, 0, 255}));
    EXPECT_EQ(at(0, 2), (std::array<int, 4>{255, 128, 0, 255}));
    EXPECT_EQ(at(w - 1, h - 1), (std::array<int, 4>{255, 128, 0, 255}));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GLContext, RectangleTextureUploadAndReadBack) {
    GLTEST_MAKE_CONTEXT(context);
    gl::ContextScope scope(*context);
    ASSERT_TRUE(scope.ok()) << scope.error();

    // Odd sizes, so that a wrong row length or alignment shows.
    const int w = 5, h = 3;
    Pixels upload(std::size_t(w) * h * 4);
    // The multiplier is odd and there are only 60 bytes, so all values differ even after wrapping
    // at 256, and any misplaced byte is noticed.
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = std::uint8_t(i * 7 + 1);
    auto texture = gl::Texture::generate(*context);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
    // Tells GL that the rows in upload are tightly packed, as the vector holds them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, upload.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);

    EXPECT_EQ(readTexture(*context, texture.name(), w, h), upload);

    // BGRA with reversed components is the shared-surface layout.
    auto fbo = gl::Framebuffer::generate(*context);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, texture.name(), 0);
    Pixels bgra(upload.size());
    // Each pixel is packed in a 32-bit word with blue in the lowest byte, which a little-endian
    // machine stores as B, G, R, A.
    glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, bgra.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Red and blue trade places while green and alpha stay: the first pixel is uploaded as 1, 8,
    // 15, 22 and comes back as 15, 8, 1, 22.
    for (std::size_t i = 0; i < upload.size(); i += 4) {
        ASSERT_EQ(bgra[i + 0], upload[i + 2]) << i;
        ASSERT_EQ(bgra[i + 1], upload[i + 1]) << i;
        ASSERT_EQ(bgra[i + 2], upload[i + 0]) << i;
        ASSERT_EQ(bgra[i + 3], upload[i + 3]) << i;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(GLContext, SharingContextsSeeEachOthersTextures) {
    GLTEST_MAKE_CONTEXT(first);
    // Declared after first and so destroyed before it, as a context that shares with another
    // requires.
    GLTEST_MAKE_CONTEXT(second, first.get());
    GLTEST_MAKE_CONTEXT(stranger);
    const int w = 4, h = 4;

    // Drawn in the first context...
    Target t;
    // Declared outside the scopes so that the second context can wait on it, and after the
    // contexts so that it is destroyed before them.
    gl::Fence drawn;
    {
        gl::ContextScope scope(*first);
        ASSERT_TRUE(scope.ok()) << scope.error();
        t = makeTarget(*first, w, h);
        glViewport(0, 0, w, h);
        glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // Inserted after the last drawing command, because a fence covers only what was issued
        // before it.
        drawn = gl::Fence::insert(*first);
    }
    // ...read in the second, through a framebuffer of its own, once the
    // fence (shared too) says the drawing is complete.
    {
        gl::ContextScope scope(*second);
        ASSERT_TRUE(scope.ok()) << scope.error();
        // False would mean a timeout or a failed wait; the ten seconds are only an upper limit.
        ASSERT_TRUE(drawn.clientWait(std::chrono::seconds(10)));
        // The fence belongs to the first context, which is not current here. The reset therefore
        // switches to it in a nested scope, deletes the sync and returns to the second.
        drawn.reset();
        // A generated name counts as a texture only once it has been bound, which makeTarget has
        // done.
        EXPECT_TRUE(glIsTexture(t.texture.name()));
        Pixels px = readTexture(*second, t.texture.name(), w, h);
        for (std::size_t i = 0; i < px.size(); i += 4) {
            ASSERT_EQ((std::array<int, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]}),
                      (std::array<int, 4>{0, 255, 0, 255}))
                << "pixel " << i / 4;
        }
    }
    // A context outside the share group does not know the name.
    {
        gl::ContextScope scope(*stranger);
        ASSERT_TRUE(scope.ok()) << scope.error();
        // This context has made no textures, so the number cannot happen to match one of its own.
        EXPECT_FALSE(glIsTexture(t.texture.name()));
    }
}

TEST(GLContext, LockIsRecursiveAndExcludesOtherThreads) {
    GLTEST_MAKE_CONTEXT(context);
    context->lock();
    context->lock();
    EXPECT_TRUE(context->try_lock());  // a third time, same thread

    auto otherThreadGetsIt = [&] {
        bool got = false;
        // The attempt needs a thread of its own, since the thread that holds a recursive lock can
        // always take it again. Joining at once makes the result ready to read.
        std::thread([&] {
            got = context->try_lock();
            // The lock must be released by the thread that took it.
            if (got) context->unlock();
        }).join();
        return got;
    };
    // Held three times at this point. Two unlocks still leave one hold, and only the third lets
    // the other thread in.
    EXPECT_FALSE(otherThreadGetsIt());
    context->unlock();
    context->unlock();
    EXPECT_FALSE(otherThreadGetsIt());
    context->unlock();
    EXPECT_TRUE(otherThreadGetsIt());
}

TEST(GLContext, CurrentOnOneThreadAtATime) {
    GLTEST_MAKE_CONTEXT(context);
    // Called directly, without ContextScope, so that the refusal below comes from EGL and not from
    // waiting on the lock.
    ASSERT_TRUE(context->makeCurrent().ok());
    EXPECT_TRUE(context->isCurrent());
    EXPECT_EQ(gl::GLContext::current(), context.get());

    std::string refusal;
    std::thread([&] {
        auto made = context->makeCurrent();
        if (!made) refusal = made.message();
        // Being current is tracked per thread, so the context counts as not current here although
        // it is on the main thread.
        EXPECT_FALSE(context->isCurrent());
    }).join();
    EXPECT_NE(refusal.find("current on another thread"), std::string::npos) << refusal;

    // The main thread has to let go before another thread can take the context.
    gl::GLContext::clearCurrent();
    EXPECT_FALSE(context->isCurrent());
    EXPECT_EQ(gl::GLContext::current(), nullptr);
    bool madeThere = false;
    std::thread([&] {
        madeThere = context->makeCurrent().ok() && context->isCurrent();
        // Lets go before the thread ends, so that the context is current nowhere when it is
        // destroyed.
        gl::GLContext::clearCurrent();
    }).join();
    EXPECT_TRUE(madeThere);
}

TEST(GLContext, ScopesNestAndRestoreThePreviousContext) {
    GLTEST_MAKE_CONTEXT(outer);
    GLTEST_MAKE_CONTEXT(inner, outer.get());
    // Creating a context makes it current for a moment to read its strings, and must leave none
    // current afterwards.
    ASSERT_EQ(gl::GLContext::current(), nullptr);
    {
        gl::ContextScope a(*outer);
        ASSERT_TRUE(a.ok());
        EXPECT_TRUE(outer->isCurrent());
        {
            gl::ContextScope b(*inner);
            ASSERT_TRUE(b.ok());
            EXPECT_TRUE(inner->isCurrent());
            // The context current before this scope is inner, so this one really switches,
            // although outer is already locked further out.
            gl::ContextScope again(*outer);  // same thread, recursive lock
            EXPECT_TRUE(again.ok());
            EXPECT_TRUE(outer->isCurrent());
        }
        // The scopes ended in reverse order: again went back to inner, then b went back to outer.
        EXPECT_TRUE(outer->isCurrent());
        // While the scope holds it, another thread cannot lock it.
        bool locked = true;
        std::thread([&] {
            locked = outer->try_lock();
            if (locked) outer->unlock();
        }).join();
        EXPECT_FALSE(locked);
    }
    // There was no context before the outermost scope, so its end leaves none current.
    EXPECT_EQ(gl::GLContext::current(), nullptr);
}

TEST(GLContext, ScopeOnAContextCurrentElsewhereHoldsNothing) {
    GLTEST_MAKE_CONTEXT(context);
    // Steps the two threads through the test: 1 means the holder has the context current, 2 tells
    // it to let go.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        ASSERT_TRUE(context->makeCurrent().ok());
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        gl::GLContext::clearCurrent();
    });
    while (stage != 1) std::this_thread::yield();
    {
        gl::ContextScope scope(*context);
        // The holder never took the lock, so the scope obtains it and fails only at makeCurrent.
        EXPECT_FALSE(scope.ok());
        EXPECT_NE(scope.error().find("another thread"), std::string::npos) << scope.error();
    }
    // The failed scope left the lock free.
    bool locked = false;
    // Tried from another thread, because this one could retake a recursive lock that it had failed
    // to release.
    std::thread([&] {
        locked = context->try_lock();
        if (locked) context->unlock();
    }).join();
    EXPECT_TRUE(locked);
    stage = 2;
    // Waits until the holder has let go of the context, which is destroyed when the test returns.
    holder.join();
}

}  // namespace
