// GL helpers of the drawing patches: shader programs, render targets, image
// pools, the composition's coordinate system and textured quads.
// Thread rules: render thread, with the renderer's context current.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ImageData.h"
#include "foundation/Result.h"
#include "gl/GL.h"
#include "gl/Objects.h"
#include "graph/Image.h"
#include "graph/Patch.h"
#include "graph/Port.h"

namespace graph::detail {

// A linked GLSL program; deleted in its context.
class ShaderProgram {
public:
    ShaderProgram() = default;
    ShaderProgram(gl::GLContext& context, GLuint name) : mContext(&context), mName(name) {}
    ~ShaderProgram() { reset(); }
    ShaderProgram(ShaderProgram&& other) noexcept;
    ShaderProgram& operator=(ShaderProgram&& other) noexcept;
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    GLuint name() const { return mName; }
    explicit operator bool() const { return mName != 0; }
    void reset();

private:
    gl::GLContext* mContext = nullptr;
    GLuint mName = 0;
};

// Compiles and links a fragment program (the vertex stage stays the fixed
// pipeline, so gl_TexCoord[n] carries the coordinates set per texture unit).
// The error gives the line of the first error the driver reports:
// "<sourceName> does not compile: line 3: syntax error, ...".
foundation::Result<ShaderProgram> compileFragmentProgram(gl::GLContext& context, const std::string& source,
                                                         const std::string& sourceName);

// The line and text of the first error in a GL info log ("0:3(5): error: x"
// or "ERROR: 0:3: x"), as "line 3: error: x"; the first line of the log when
// it has no line number.
std::string firstLogError(const std::string& log);

// The bound draw and read framebuffers and the viewport, restored at the end
// of the scope.
class FramebufferScope {
public:
    FramebufferScope();
    ~FramebufferScope();
    FramebufferScope(const FramebufferScope&) = delete;
    FramebufferScope& operator=(const FramebufferScope&) = delete;

private:
    GLint mDraw = 0;
    GLint mRead = 0;
    std::array<GLint, 4> mViewport{};
};

// The projection and model-view matrices and the matrix mode, put back at
// the end of the scope. Kept here rather than on GL's stacks: the
// projection stack may be only two deep.
class MatrixScope {
public:
    MatrixScope();
    ~MatrixScope();
    MatrixScope(const MatrixScope&) = delete;
    MatrixScope& operator=(const MatrixScope&) = delete;

private:
    std::array<GLdouble, 16> mProjection{};
    std::array<GLdouble, 16> mModelView{};
    GLint mMode = GL_MODELVIEW;
};

// The composition's units for a destination of w x h pixels: x runs from -1
// to 1 across the width, y from -h/w to h/w, origin in the middle. The outer
// matrices (the caller's, in pixels) stay in force around ours: projection =
// outer projection x ortho(0, w, 0, h); model-view = outer model-view x
// translate(w/2, h/2) x scale(w/2). Without outer matrices they are identity.
void loadUnitMatrices(int width, int height, const GLdouble* outerProjection = nullptr,
                      const GLdouble* outerModelView = nullptr);

// A framebuffer object to draw into image textures (with a depth buffer of
// the target's size when asked).
class RenderTarget {
public:
    // Binds the framebuffer with the texture as colour attachment 0 and sets
    // the viewport to the texture. False (nothing bound) when incomplete.
    bool bind(gl::GLContext& context, const TextureRef& target, bool withDepth);

private:
    gl::Framebuffer mFramebuffer;
    gl::Renderbuffer mDepth;
    int mDepthWidth = 0;
    int mDepthHeight = 0;
};

// Images to render into, recycled once nobody else holds them (at most two
// spare ones are kept).
class ImagePool {
public:
    // An unshared image of w x h (RGBA8, not flipped) in the target; its
    // content is undefined. Null when the size is not positive.
    Image acquire(const ExecutionContext& context, int width, int height, TextureTarget target);

private:
    std::vector<Image> mImages;
};

// Texture coordinates of a texture's whole picture, upright: for the
// corners bottom-left, bottom-right, top-right, top-left.
std::array<std::array<GLfloat, 2>, 4> uprightCoordinates(const TextureRef& texture);

// Draws a quad with corners (x0, y0) and (x1, y1) in the current matrices,
// textured with the texture (when given) times the colour (premultiplied).
void drawQuad(const TextureRef* texture, GLfloat x0, GLfloat y0, GLfloat x1, GLfloat y1, const Color& color);

// The image in the other texture target (an upright copy), for programs whose
// samplers want it.
Image convertImage(const ExecutionContext& context, const TextureRef& source, TextureTarget target,
                   RenderTarget& renderTarget, ImagePool& pool);

}  // namespace graph::detail
