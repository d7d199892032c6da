// GL object owners: deletion in their own context from wherever they die,
// moves, and fences.
#include "gl/Objects.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gl/testing/GLTestEnv.h"

namespace {

using namespace std::chrono_literals;

bool isTexture(gl::GLContext& context, GLuint name) {
    gl::ContextScope scope(context);
    return scope.ok() && glIsTexture(name);
}

TEST(GLObjects, DeletedInTheirContextWhenDestroyedElsewhere) {
    GLTEST_MAKE_CONTEXT(context);
    GLTEST_MAKE_CONTEXT(other);
    GLuint name = 0;
    gl::Texture texture;
    {
        gl::ContextScope scope(*context);
        ASSERT_TRUE(scope.ok());
        texture = gl::Texture::generate(*context);
        glBindTexture(GL_TEXTURE_2D, texture.name());  // a name exists once bound
        glBindTexture(GL_TEXTURE_2D, 0);
        name = texture.name();
    }
    ASSERT_TRUE(isTexture(*context, name));

    // Destroyed on a thread where an unrelated context is current: the
    // texture goes from its own context, and the thread keeps its context.
    bool otherStillCurrent = false;
    std::thread([&] {
        ASSERT_TRUE(other->makeCurrent().ok());
        texture.reset();
        otherStillCurrent = other->isCurrent();
        gl::GLContext::clearCurrent();
    }).join();
    EXPECT_TRUE(otherStillCurrent);
    EXPECT_FALSE(texture);
    EXPECT_FALSE(isTexture(*context, name));
}

TEST(GLObjects, MovingHandsOverTheOneName) {
    GLTEST_MAKE_CONTEXT(context);
    gl::ContextScope scope(*context);
    ASSERT_TRUE(scope.ok());
    auto a = gl::Buffer::generate(*context);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, a.name());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    const GLuint name = a.name();
    ASSERT_NE(name, 0u);

    gl::Buffer b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.name(), name);
    EXPECT_EQ(b.context(), context.get());

    gl::Buffer c = gl::Buffer::generate(*context);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, c.name());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    const GLuint replaced = c.name();
    c = std::move(b);  // c's own buffer is deleted, b's is kept
    EXPECT_EQ(c.name(), name);
    EXPECT_FALSE(glIsBuffer(replaced));
    EXPECT_TRUE(glIsBuffer(name));
    c.reset();
    EXPECT_FALSE(glIsBuffer(name));
}

TEST(GLObjects, FenceSignalsInASharingContext) {
    GLTEST_MAKE_CONTEXT(context);
    GLTEST_MAKE_CONTEXT(reader, context.get());
    gl::Fence fence;
    {
        gl::ContextScope scope(*context);
        ASSERT_TRUE(scope.ok());
        glClear(GL_COLOR_BUFFER_BIT);
        fence = gl::Fence::insert(*context);
        ASSERT_TRUE(fence);
    }
    gl::ContextScope scope(*reader);
    ASSERT_TRUE(scope.ok());
    EXPECT_TRUE(fence.clientWait(5s));
    fence.reset();
    EXPECT_FALSE(fence);
}

}  // namespace
