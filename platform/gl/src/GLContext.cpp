// GLContext on EGL's surfaceless platform.
#include "gl/GLContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "gl/GL.h"
#include "src/EglDisplay.h"

namespace gl {
namespace {

// The context that this class made current on the calling thread.
thread_local GLContext* tCurrent = nullptr;

EGLDisplay asDisplay(void* p) { return static_cast<EGLDisplay>(p); }
EGLContext asContext(void* p) { return static_cast<EGLContext>(p); }

const char* glText(GLenum name) {
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

}  // namespace

foundation::Result<std::unique_ptr<GLContext>> GLContext::create(const GLContext* shareWith) {
    auto display = detail::processDisplay();
    if (!display) return display.error();

    // The rendering API is per thread in EGL; bind it on every thread that
    // creates a context or makes one current.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return foundation::Error{"cannot select desktop OpenGL on the EGL display: " +
                                 detail::eglErrorText(eglGetError())};
    }

    // Without a surface a context needs no config when the display allows it;
    // otherwise any config that can render desktop GL will do.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    const char* extensions = eglQueryString(*display, EGL_EXTENSIONS);
    std::string_view list = extensions ? extensions : "";
    bool noConfig = list.find("EGL_KHR_no_config_context") != std::string_view::npos ||
                    list.find("EGL_MESA_configless_context") != std::string_view::npos;
    if (!noConfig) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(*display, wanted, &config, 1, &count) || count < 1) {
            return foundation::Error{"cannot create an OpenGL context: the EGL display has no config for "
                                     "desktop OpenGL (" + detail::eglErrorText(eglGetError()) + ")"};
        }
    }

    // OpenGL 2.1 or later in the compatibility profile: the drawing code
    // relies on the fixed-function matrix stacks and rectangle textures.
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,       2,
        EGL_CONTEXT_MINOR_VERSION,       1,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
        EGL_NONE,
    };
    EGLContext share = shareWith ? asContext(shareWith->mContext) : EGL_NO_CONTEXT;
    EGLContext context = eglCreateContext(*display, config, share, attributes);
    if (context == EGL_NO_CONTEXT) {
        return foundation::Error{std::string("cannot create an OpenGL compatibility context") +
                                 (shareWith ? " sharing with another context" : "") + ": " +
                                 detail::eglErrorText(eglGetError())};
    }
    std::unique_ptr<GLContext> made(new GLContext(*display, context));

    ContextScope scope(*made);
    if (!scope.ok()) return foundation::Error{scope.error()};
    made->mVersion = glText(GL_VERSION);
    made->mRenderer = glText(GL_RENDERER);
    return made;
}

GLContext::~GLContext() {
    if (isCurrent()) clearCurrent();
    // A context still current on another thread goes when that thread lets it go.
    eglDestroyContext(asDisplay(mDisplay), asContext(mContext));
}

foundation::Result<void> GLContext::makeCurrent() {
    if (tCurrent == this && eglGetCurrentContext() == asContext(mContext)) return {};
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return foundation::Error{"cannot select desktop OpenGL on this thread: " +
                                 detail::eglErrorText(eglGetError())};
    }
    if (!eglMakeCurrent(asDisplay(mDisplay), EGL_NO_SURFACE, EGL_NO_SURFACE, asContext(mContext))) {
        EGLint error = eglGetError();
        std::string why = detail::eglErrorText(error);
        if (error == EGL_BAD_ACCESS) why += ": the context is current on another thread";
        return foundation::Error{"cannot make the OpenGL context current: " + why};
    }
    tCurrent = this;
    return {};
}

void GLContext::clearCurrent() {
    EGLDisplay display = eglGetCurrentDisplay();
    if (display == EGL_NO_DISPLAY && tCurrent) display = asDisplay(tCurrent->mDisplay);
    if (display != EGL_NO_DISPLAY) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    tCurrent = nullptr;
}

GLContext* GLContext::current() {
    if (tCurrent && eglGetCurrentContext() != asContext(tCurrent->mContext)) tCurrent = nullptr;
    return tCurrent;
}

bool GLContext::isCurrent() const { return current() == this; }

ContextScope::ContextScope(GLContext& context) : mContext(context), mPrevious(GLContext::current()) {
    mContext.lock();
    if (mPrevious != &mContext) {
        auto made = mContext.makeCurrent();
        if (!made) {
            mError = made.message();
            mContext.unlock();
            return;
        }
        mSwitched = true;
    }
    mLocked = true;
}

ContextScope::~ContextScope() {
    if (!mLocked) return;
    if (mSwitched) {
        // Start the scope's commands on their way. (Another context that
        // reads what they drew must still wait on a gl::Fence first.)
        glFlush();
        if (mPrevious) {
            (void)mPrevious->makeCurrent();
        } else {
            GLContext::clearCurrent();
        }
    }
    mContext.unlock();
}

}  // namespace gl
