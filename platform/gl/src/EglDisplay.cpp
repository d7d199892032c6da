// Opening the EGL surfaceless display.
#include "src/EglDisplay.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace gl::detail {
namespace {

// Compares whole space-separated entries, so a name that merely starts a longer entry does not
// match: "OpenGL" is not found in "OpenGL_ES". That matters because the same function also
// searches the EGL_CLIENT_APIS string. A null list, which eglQueryString returns on failure,
// counts as empty.
bool hasExtension(const char* list, std::string_view name) {
    if (!list) return false;
    std::string_view all(list);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find(' ', pos);
        // The last entry has no space after it, so it ends where the list ends.
        if (end == std::string_view::npos) end = all.size();
        if (all.substr(pos, end - pos) == name) return true;
        // Steps over the space. After the last entry pos becomes all.size() + 1, which ends the
        // loop; doubled spaces only yield an empty piece.
        pos = end + 1;
    }
    return false;
}

// Null and empty lists both read as "none" in the messages, and a null pointer never reaches the
// string concatenation.
const char* orNone(const char* s) { return s && *s ? s : "none"; }

}  // namespace

const EglEntryPoints& EglEntryPoints::real() {
    // Initialised once, on the first call, even when threads race; the reference stays valid until
    // the process ends.
    static const EglEntryPoints entries{eglQueryString, eglGetProcAddress, eglInitialize, eglGetError};
    return entries;
}

std::string eglErrorText(EGLint error) {
    const char* name = "unknown EGL error";
    switch (error) {
        case EGL_SUCCESS: name = "EGL_SUCCESS"; break;
        case EGL_NOT_INITIALIZED: name = "EGL_NOT_INITIALIZED"; break;
        case EGL_BAD_ACCESS: name = "EGL_BAD_ACCESS"; break;
        case EGL_BAD_ALLOC: name = "EGL_BAD_ALLOC"; break;
        case EGL_BAD_ATTRIBUTE: name = "EGL_BAD_ATTRIBUTE"; break;
        case EGL_BAD_CONFIG: name = "EGL_BAD_CONFIG"; break;
        case EGL_BAD_CONTEXT: name = "EGL_BAD_CONTEXT"; break;
        case EGL_BAD_CURRENT_SURFACE: name = "EGL_BAD_CURRENT_SURFACE"; break;
        case EGL_BAD_DISPLAY: name = "EGL_BAD_DISPLAY"; break;
        case EGL_BAD_MATCH: name = "EGL_BAD_MATCH"; break;
        case EGL_BAD_NATIVE_PIXMAP: name = "EGL_BAD_NATIVE_PIXMAP"; break;
        case EGL_BAD_NATIVE_WINDOW: name = "EGL_BAD_NATIVE_WINDOW"; break;
        case EGL_BAD_PARAMETER: name = "EGL_BAD_PARAMETER"; break;
        case EGL_BAD_SURFACE: name = "EGL_BAD_SURFACE"; break;
        case EGL_CONTEXT_LOST: name = "EGL_CONTEXT_LOST"; break;
        default: break;
    }
    // Room to spare: even eight hex digits need only 11 bytes with "0x" and the terminator.
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", unsigned(error));
    return std::string(name) + " (" + code + ")";
}

foundation::Result<EGLDisplay> openSurfacelessDisplay(const EglEntryPoints& egl) {
    // Asked without a display, EGL reports the extensions of the client library itself. This has
    // to come first, since those extensions decide whether the platform display may be requested
    // at all.
    const char* clientExtensions = egl.queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!clientExtensions) {
        return foundation::Error{"cannot open the EGL surfaceless display: EGL has no client extensions "
                                 "(no EGL 1.5 client or no EGL vendor library installed)"};
    }
    if (!hasExtension(clientExtensions, "EGL_EXT_platform_base") ||
        !hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        return foundation::Error{std::string("cannot open the EGL surfaceless display: EGL offers no "
                                             "EGL_MESA_platform_surfaceless platform (client extensions: ") +
                                 orNone(clientExtensions) + ")"};
    }
    // The extension strings are checked before this lookup because eglGetProcAddress may return a
    // non-null pointer even for a function that is not supported.
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(egl.getProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        return foundation::Error{"cannot open the EGL surfaceless display: EGL does not provide "
                                 "eglGetPlatformDisplayEXT"};
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        // eglGetError reports on the thread's most recent EGL call, so it is read before any other
        // call can replace the error.
        return foundation::Error{"cannot open the EGL surfaceless display: eglGetPlatformDisplayEXT failed with " +
                                 eglErrorText(egl.getError())};
    }
    EGLint major = 0, minor = 0;
    if (!egl.initialize(display, &major, &minor)) {
        return foundation::Error{"cannot initialise the EGL surfaceless display: " + eglErrorText(egl.getError())};
    }
    // The display's extensions and client APIs can be queried only once it is initialised, so
    // these two checks follow eglInitialize.
    const char* displayExtensions = egl.queryString(display, EGL_EXTENSIONS);
    if (!hasExtension(displayExtensions, "EGL_KHR_surfaceless_context")) {
        return foundation::Error{std::string("the EGL surfaceless display cannot make a context current without "
                                             "a surface (no EGL_KHR_surfaceless_context; display extensions: ") +
                                 orNone(displayExtensions) + ")"};
    }
    const char* apis = egl.queryString(display, EGL_CLIENT_APIS);
    if (!hasExtension(apis, "OpenGL")) {
        return foundation::Error{std::string("the EGL surfaceless display offers no desktop OpenGL (client APIs: ") +
                                 orNone(apis) + ")"};
    }
    return display;
}

foundation::Result<EGLDisplay> processDisplay() {
    static std::mutex lock;
    static EGLDisplay display = EGL_NO_DISPLAY;
    // Held while the display is opened too, so threads that arrive together on first use wait for
    // one attempt instead of each making their own.
    std::lock_guard guard(lock);
    if (display != EGL_NO_DISPLAY) return display;
    auto opened = openSurfacelessDisplay(EglEntryPoints::real());
    // Only a success is remembered. After a failure display stays EGL_NO_DISPLAY, so the next call
    // tries again from the start.
    if (opened) display = *opened;
    return opened;
}

}  // namespace gl::detail
