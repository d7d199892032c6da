// GL helpers of the drawing patches.
#include "GLUtil.h"

#include <cctype>
#include <utility>

#include "foundation/Format.h"
#include "foundation/SystemLog.h"

namespace graph::detail {

// The moved-from object is left with name 0 and no context, so its later reset() deletes nothing
// and the GL program keeps a single owner.
ShaderProgram::ShaderProgram(ShaderProgram&& other) noexcept
    : mContext(std::exchange(other.mContext, nullptr)), mName(std::exchange(other.mName, 0)) {}

ShaderProgram& ShaderProgram::operator=(ShaderProgram&& other) noexcept {
    // Without the self check, reset() would delete the very program that is about to be taken
    // over.
    if (this != &other) {
        reset();
        mContext = std::exchange(other.mContext, nullptr);
        mName = std::exchange(other.mName, 0);
    }
    return *this;
}

// Deletes the program in the context it was made in, since GL names mean nothing outside their
// context. The context is held by plain pointer and used here, so it has to outlive a non-empty
// program. A second call finds name 0 and does nothing.
void ShaderProgram::reset() {
    if (mName != 0) {
        if (mContext->isCurrent()) {
            glDeleteProgram(mName);
        } else {
            // Another context, or none, may be current at this point, so the owning one is made
            // current for the deletion. If that fails, the program is left undeleted and only a
            // log line tells of it.
            gl::ContextScope scope(*mContext);
            if (scope.ok()) glDeleteProgram(mName);
            else foundation::systemLog("cannot delete GL program: " + scope.error());
        }
    }
    mName = 0;
    mContext = nullptr;
}

namespace {

// GL reports the length with the terminating zero included, so the buffer ends in a zero that is
// trimmed afterwards along with trailing newlines. An object without a log gives an empty string.
std::string infoLog(GLuint object, bool isProgram) {
    GLint length = 0;
    if (isProgram) glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    std::string log(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0) {
        if (isProgram) glGetProgramInfoLog(object, length, nullptr, log.data());
        else glGetShaderInfoLog(object, length, nullptr, log.data());
    }
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

// Reads decimal digits from position i and leaves i on the first character after them. Returns
// false when there is no digit there, with i unmoved and value 0.
bool readNumber(const std::string& s, std::size_t& i, long& value) {
    std::size_t start = i;
    value = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) value = value * 10 + (s[i++] - '0');
    return i > start;
}

}  // namespace

std::string firstLogError(const std::string& log) {
    std::size_t lineStart = 0;
    std::string firstLine;
    while (lineStart < log.size()) {
        std::size_t end = log.find('\n', lineStart);
        std::string line = log.substr(lineStart, end == std::string::npos ? std::string::npos : end - lineStart);
        lineStart = end == std::string::npos ? log.size() : end + 1;
        if (line.empty()) continue;
        if (firstLine.empty()) firstLine = line;
        // Mesa: "0:3(5): error: ..."; others: "ERROR: 0:3: ...".
        std::size_t i = 0;
        if (line.rfind("ERROR: ", 0) == 0) i = 7;
        long source = 0, number = 0;
        if (!readNumber(line, i, source) || i >= line.size() || line[i] != ':') continue;
        ++i;
        if (!readNumber(line, i, number)) continue;
        // The column in parentheses is optional and is skipped, not reported.
        if (i < line.size() && line[i] == '(') {
            i = line.find(')', i);
            if (i == std::string::npos) continue;
            ++i;
        }
        if (i >= line.size() || line[i] != ':') continue;
        ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        // Passes over warnings that come before the real error, but only if lowercase "error"
        // occurs somewhere in the log. Otherwise the first line that parses is taken, which covers
        // drivers that write only "ERROR".
        if (line.find("error", i) == std::string::npos && log.find("error") != std::string::npos) continue;
        return foundation::format("line %ld: %s", number, line.substr(i));
    }
    return firstLine.empty() ? std::string("no reason given") : firstLine;
}

// Needs the given context to be current, as the GL calls here go to whichever context is. The
// program has no vertex shader, so fixed-function vertex processing feeds it.
foundation::Result<ShaderProgram> compileFragmentProgram(gl::GLContext& context, const std::string& source,
                                                         const std::string& sourceName) {
    GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    if (shader == 0) return foundation::Error{foundation::format("%s: cannot create a shader", sourceName)};
    const char* text = source.c_str();
    GLint length = GLint(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
        std::string log = infoLog(shader, false);
        glDeleteShader(shader);
        return foundation::Error{foundation::format("%s does not compile: %s", sourceName, firstLogError(log))};
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, shader);
    glLinkProgram(program);
    glDeleteShader(shader);  // freed with the program
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // Ownership is taken before the link result is checked, so the error return also deletes the
    // program, after its log has been read.
    ShaderProgram owned(context, program);
    if (linked != GL_TRUE)
        return foundation::Error{
            foundation::format("%s does not link: %s", sourceName, firstLogError(infoLog(program, true)))};
    return owned;
}

// Draw and read bindings are saved separately because they can differ, while binding
// GL_FRAMEBUFFER, as RenderTarget::bind does, replaces both.
FramebufferScope::FramebufferScope() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &mDraw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &mRead);
    glGetIntegerv(GL_VIEWPORT, mViewport.data());
}

FramebufferScope::~FramebufferScope() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(mDraw));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(mRead));
    glViewport(mViewport[0], mViewport[1], mViewport[2], mViewport[3]);
}

// Copies the matrices out instead of pushing them, so nested scopes use no room on GL's matrix
// stacks, which may be only two deep for projection.
MatrixScope::MatrixScope() {
    glGetIntegerv(GL_MATRIX_MODE, &mMode);
    glGetDoublev(GL_PROJECTION_MATRIX, mProjection.data());
    glGetDoublev(GL_MODELVIEW_MATRIX, mModelView.data());
}

MatrixScope::~MatrixScope() {
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(mProjection.data());
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(mModelView.data());
    // The mode goes back last, because loading the two matrices changes it.
    glMatrixMode(GLenum(mMode));
}

// Maps x from -1 to 1 onto the full width, with the origin in the centre and the same scale on y.
// At 640 by 480 the scale is 320, so y runs from -0.75 to 0.75. Outer matrices, when given, are
// applied after these. The matrix mode is left at GL_MODELVIEW.
void loadUnitMatrices(int width, int height, const GLdouble* outerProjection, const GLdouble* outerModelView) {
    double w = width, h = height;
    glMatrixMode(GL_PROJECTION);
    if (outerProjection) glLoadMatrixd(outerProjection);
    else glLoadIdentity();
    // Depth reaches far enough for a unit picture turned about x or y.
    glOrtho(0, w, 0, h, -2 * w, 2 * w);
    glMatrixMode(GL_MODELVIEW);
    if (outerModelView) glLoadMatrixd(outerModelView);
    else glLoadIdentity();
    glTranslated(w / 2, h / 2, 0);
    glScaled(w / 2, w / 2, w / 2);
}

// On success the framebuffer stays bound with the viewport set to the target's size. On failure
// framebuffer 0 is bound, not the previous one, so callers that need the old state back hold a
// FramebufferScope around the call.
bool RenderTarget::bind(gl::GLContext& context, const TextureRef& target, bool withDepth) {
    if (!mFramebuffer) mFramebuffer = gl::Framebuffer::generate(context);
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, glTarget(target.target), target.name, 0);
    if (withDepth) {
        // The depth buffer is kept between calls and made anew only when the target's size
        // changes.
        if (!mDepth || mDepthWidth != target.width || mDepthHeight != target.height) {
            mDepth = gl::Renderbuffer::generate(context);
            glBindRenderbuffer(GL_RENDERBUFFER, mDepth.name());
            glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, target.width, target.height);
            glBindRenderbuffer(GL_RENDERBUFFER, 0);
            mDepthWidth = target.width;
            mDepthHeight = target.height;
        }
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, mDepth.name());
    } else {
        // The framebuffer is reused, so a depth buffer attached by an earlier call has to be
        // detached, as it may have another size.
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
    }
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return false;
    }
    glViewport(0, 0, target.width, target.height);
    return true;
}

// Hands out an image nobody else holds, or makes a new one. Reused images are not cleared and new
// ones have undefined pixels, so the caller must draw over the whole area. Returns an empty image
// for a size of zero or less, or without a GL context.
Image ImagePool::acquire(const ExecutionContext& context, int width, int height, TextureTarget target) {
    if (width <= 0 || height <= 0 || !context.glContext()) return {};
    std::size_t spare = 0;
    // Images still in use are kept whatever their size. Of the unused ones, those of another size
    // or target go, and so does the third and any further match. What remains unshared therefore
    // fits the request, and the loop below can take the first.
    std::erase_if(mImages, [&](const Image& i) {
        if (i.isShared()) return false;
        auto t = ownTexture(i);
        bool fits = t && t->target == target && i.width() == width && i.height() == height;
        return !fits || ++spare > 2;
    });
    for (const Image& i : mImages)
        if (!i.isShared()) return i;
    gl::Texture texture = gl::Texture::generate(*context.glContext());
    GLenum t = glTarget(target);
    glBindTexture(t, texture.name());
    // The default minifying filter expects mipmaps, and with only level 0 present the texture
    // would be incomplete.
    glTexParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Stored blue first, as frames are read back and published: an unsized
    // format with BGRA data lets the driver pick that order, so that a
    // software renderer copies pixels out instead of reordering each one.
    glTexImage2D(t, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(t, 0);
    Image made = makeTextureImage(std::move(texture), target, width, height, false, context.textureTrash());
    // The pool's own copy is what later calls find and reuse once isShared() turns false.
    mImages.push_back(made);
    return made;
}

// Corners run bottom left, bottom right, top right, top left, the same order as in drawQuad.
// Rectangle textures are addressed in pixels, others from 0 to 1: a flipped 640 by 480 rectangle
// has its bottom at t = 480 and its top at 0.
std::array<std::array<GLfloat, 2>, 4> uprightCoordinates(const TextureRef& texture) {
    GLfloat s = texture.target == TextureTarget::Rectangle ? GLfloat(texture.width) : 1.0f;
    GLfloat t = texture.target == TextureTarget::Rectangle ? GLfloat(texture.height) : 1.0f;
    // A flipped texture holds the picture's top row at t = 0.
    GLfloat bottom = texture.flipped ? t : 0, top = texture.flipped ? 0 : t;
    return {{{0, bottom}, {s, bottom}, {s, top}, {0, top}}};
}

// With a null texture the quad is filled with the plain colour.
void drawQuad(const TextureRef* texture, GLfloat x0, GLfloat y0, GLfloat x1, GLfloat y1, const Color& color) {
    GLenum target = texture ? glTarget(texture->target) : 0;
    if (texture) {
        glActiveTexture(GL_TEXTURE0);
        glEnable(target);
        glBindTexture(target, texture->name);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    }
    // Colour is premultiplied: red at alpha 0.5 is sent as (0.5, 0, 0, 0.5). Blending should
    // therefore use GL_ONE as source factor.
    glColor4d(color.red * color.alpha, color.green * color.alpha, color.blue * color.alpha, color.alpha);
    auto tc = texture ? uprightCoordinates(*texture) : std::array<std::array<GLfloat, 2>, 4>{};
    const GLfloat corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    glBegin(GL_QUADS);
    for (int i = 0; i < 4; ++i) {
        if (texture) glTexCoord2f(tc[i][0], tc[i][1]);
        glVertex2f(corners[i][0], corners[i][1]);
    }
    glEnd();
    if (texture) {
        glBindTexture(target, 0);
        glDisable(target);
    }
    // Back to white, so that later textured drawing in modulate mode is not tinted.
    glColor4d(1, 1, 1, 1);
}

// Copies a texture into a pooled one of the same size but the requested target, with the picture's
// bottom row at t = 0 even if the source is flipped. Returns an empty image if no texture or
// complete framebuffer can be had.
Image convertImage(const ExecutionContext& context, const TextureRef& source, TextureTarget target,
                   RenderTarget& renderTarget, ImagePool& pool) {
    Image out = pool.acquire(context, source.width, source.height, target);
    auto ref = ownTexture(out);
    if (!ref) return {};
    // Has to be created before bind(), so that the caller's framebuffer and viewport come back on
    // the failure return too.
    FramebufferScope framebuffer;
    if (!renderTarget.bind(*context.glContext(), *ref, false)) return {};
    MatrixScope matrices;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, 1, 0, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT);
    // With blending on, translucent source pixels would mix with what a recycled texture still
    // holds instead of replacing it.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    drawQuad(&source, 0, 0, 1, 1, Color{1, 1, 1, 1});
    glPopAttrib();
    return out;
}

}  // namespace graph::detail
