// Opening the process's EGL display on the surfaceless platform. The EGL
// entry points it needs come through a small table so that tests can stand
// in for an EGL without the platform.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "foundation/Result.h"

namespace gl::detail {

struct EglEntryPoints {
    const char* (*queryString)(EGLDisplay, EGLint);
    __eglMustCastToProperFunctionPointerType (*getProcAddress)(const char*);
    EGLBoolean (*initialize)(EGLDisplay, EGLint*, EGLint*);
    EGLint (*getError)();

    static const EglEntryPoints& real();
};

// Finds eglGetPlatformDisplayEXT, opens the surfaceless platform's default
// display and initialises it; checks that the display can make contexts
// current without a surface and can make desktop GL contexts. The error says
// which step failed and why.
foundation::Result<EGLDisplay> openSurfacelessDisplay(const EglEntryPoints& egl);

// The process's display: opened on first success and kept until the process
// ends (terminating it would pull the display from under every other user
// of the surfaceless platform in the process). Any thread.
foundation::Result<EGLDisplay> processDisplay();

// "EGL_BAD_ACCESS (0x3002)" and the like.
std::string eglErrorText(EGLint error);

}  // namespace gl::detail
