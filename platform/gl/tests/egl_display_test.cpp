// Opening the surfaceless display: each missing piece of EGL is a clear error.
#include "src/EglDisplay.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A stand-in EGL whose answers each case sets.
struct FakeEgl {
    // The defaults describe an EGL with everything in place, so a case only has to spoil the one
    // thing it is about.
    const char* clientExtensions = "EGL_EXT_platform_base EGL_MESA_platform_surfaceless";
    bool hasGetPlatformDisplay = true;
    bool displayOpens = true;
    bool initialises = true;
    const char* displayExtensions = "EGL_KHR_surfaceless_context EGL_KHR_no_config_context";
    const char* apis = "OpenGL OpenGL_ES";
    // Set by the fakes that fail and read back through fakeGetError, as EGL keeps the error of the
    // last call.
    EGLint error = EGL_SUCCESS;
};

FakeEgl* gFake = nullptr;  // the case running now; the table's functions are plain pointers
// Only its address matters: a non-null handle that the success test can recognise.
int gDisplay = 0;

// A query without a display is answered with the client extensions. With a display, every name
// other than EGL_CLIENT_APIS gets the display extensions.
const char* fakeQueryString(EGLDisplay display, EGLint name) {
    if (display == EGL_NO_DISPLAY) return gFake->clientExtensions;
    return name == EGL_CLIENT_APIS ? gFake->apis : gFake->displayExtensions;
}
EGLDisplay fakeGetPlatformDisplay(EGLenum platform, void*, const EGLAttrib*) {
    EXPECT_EQ(platform, EGLenum(EGL_PLATFORM_SURFACELESS_MESA));
    if (!gFake->displayOpens) {
        // Stored before returning, so that the error text built from getError ends in
        // "EGL_BAD_PARAMETER (0x300C)".
        gFake->error = EGL_BAD_PARAMETER;
        return EGL_NO_DISPLAY;
    }
    return &gDisplay;
}
__eglMustCastToProperFunctionPointerType fakeGetProcAddress(const char* name) {
    // A name other than this one gives null as well, so a lookup of a different function would
    // show up as a missing entry point.
    if (std::string(name) == "eglGetPlatformDisplayEXT" && gFake->hasGetPlatformDisplay)
        return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(fakeGetPlatformDisplay);
    return nullptr;
}
EGLBoolean fakeInitialize(EGLDisplay, EGLint* major, EGLint* minor) {
    if (!gFake->initialises) {
        gFake->error = EGL_NOT_INITIALIZED;
        return EGL_FALSE;
    }
    *major = 1;
    *minor = 5;
    return EGL_TRUE;
}
EGLint fakeGetError() { return gFake->error; }

const gl::detail::EglEntryPoints kFakeEntries{fakeQueryString, fakeGetProcAddress, fakeInitialize, fakeGetError};

// The lambdas in the table capture nothing, which is what lets them convert to the plain function
// pointer in change.
struct Case {
    const char* what;
    void (*change)(FakeEgl&);
    const char* expected;  // part of the error text
};

// The cases follow the order of the checks in openSurfacelessDisplay. Each one leaves the earlier
// checks passing, so the error must come from the step it names.
const Case kCases[] = {
    {"no EGL vendor", [](FakeEgl& f) { f.clientExtensions = nullptr; }, "EGL has no client extensions"},
    {"no surfaceless platform", [](FakeEgl& f) { f.clientExtensions = "EGL_EXT_platform_base EGL_KHR_platform_x11"; },
     "EGL offers no EGL_MESA_platform_surfaceless platform (client extensions: EGL_EXT_platform_base "
     "EGL_KHR_platform_x11)"},
    {"a look-alike name is not the platform",
     [](FakeEgl& f) { f.clientExtensions = "EGL_EXT_platform_base EGL_MESA_platform_surfaceless_x"; },
     "no EGL_MESA_platform_surfaceless platform"},
    {"no entry point", [](FakeEgl& f) { f.hasGetPlatformDisplay = false; }, "does not provide eglGetPlatformDisplayEXT"},
    {"display refused", [](FakeEgl& f) { f.displayOpens = false; },
     "eglGetPlatformDisplayEXT failed with EGL_BAD_PARAMETER (0x300C)"},
    {"initialisation fails", [](FakeEgl& f) { f.initialises = false; },
     "cannot initialise the EGL surfaceless display: EGL_NOT_INITIALIZED (0x3001)"},
    {"no surfaceless contexts", [](FakeEgl& f) { f.displayExtensions = "EGL_KHR_no_config_context"; },
     "no EGL_KHR_surfaceless_context"},
    {"only OpenGL ES", [](FakeEgl& f) { f.apis = "OpenGL_ES"; }, "offers no desktop OpenGL (client APIs: OpenGL_ES)"},
};

TEST(EglDisplay, EachMissingPieceIsNamed) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case, so that one case's change does not carry over into the next.
        FakeEgl fake;
        c.change(fake);
        // Must be set before the call below, because the fakes in the table read their answers
        // through this pointer.
        gFake = &fake;
        auto opened = gl::detail::openSurfacelessDisplay(kFakeEntries);
        ASSERT_FALSE(opened.ok());
        // A substring search, so the table need not repeat the whole message; the full text is
        // printed on a mismatch.
        EXPECT_NE(opened.message().find(c.expected), std::string::npos) << opened.message();
    }
    // The last fake went out of scope with the loop, so the pointer to it is dropped.
    gFake = nullptr;
}

TEST(EglDisplay, OpensWhenEverythingIsThere) {
    FakeEgl fake;
    gFake = &fake;
    auto opened = gl::detail::openSurfacelessDisplay(kFakeEntries);
    ASSERT_TRUE(opened.ok()) << opened.message();
    // The handle must come through unchanged from the platform call, not merely be non-null.
    EXPECT_EQ(*opened, static_cast<EGLDisplay>(&gDisplay));
    gFake = nullptr;
}

}  // namespace
