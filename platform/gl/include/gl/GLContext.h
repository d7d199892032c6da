// GLContext: an off-screen desktop OpenGL context (compatibility profile) on
// EGL's surfaceless platform, with the per-context recursive lock that the
// rendering code takes around every use of a context.
//
// A context has no window and no default framebuffer: all drawing goes to
// framebuffer objects, and framebuffer 0 reports GL_FRAMEBUFFER_UNDEFINED
// (0x8219). Contexts created to share with another one see its textures,
// renderbuffers and buffers (framebuffer objects are never shared).
//
// Thread rules: create, the destructor, makeCurrent, isCurrent, lock,
// unlock, try_lock: any thread. A context is current on at most one thread
// at a time; makeCurrent on a second thread fails until the first thread
// lets it go (clearCurrent, or making another context current). GL calls go
// to the calling thread's current context. The lock is what keeps two
// threads from using one context at once: take it (or use ContextScope)
// before making a context current and calling GL.
//
// Lock order: a context's lock is taken before any lock of the code that
// draws in it; when two contexts are locked together, the one that draws
// the frame (the renderer's) comes before the one that reads it (a
// frame-sharing server's).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/Result.h"

namespace gl {

class GLContext {
public:
    // A new context, sharing object names with shareWith when given (which
    // must stay alive as long as the new context). Fails with the reason
    // when EGL, its surfaceless platform or a desktop GL compatibility
    // context is not available.
    static foundation::Result<std::unique_ptr<GLContext>> create(const GLContext* shareWith = nullptr);

    // Releases the context from the calling thread first when it is current
    // here. Objects made in it must be gone (see gl/Objects.h).
    ~GLContext();
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    // Makes this the calling thread's current context (no surface).
    [[nodiscard]] foundation::Result<void> makeCurrent();
    // Leaves the calling thread without a current context.
    static void clearCurrent();
    // The calling thread's current context when it was made current through
    // this class, else null.
    static GLContext* current();
    bool isCurrent() const;

    // The context's recursive lock (BasicLockable and Lockable, so
    // std::lock_guard and std::unique_lock work).
    void lock() { mLock.lock(); }
    void unlock() { mLock.unlock(); }
    bool try_lock() { return mLock.try_lock(); }

    // GL_VERSION and GL_RENDERER as the driver reports them (read at
    // creation).
    const std::string& version() const { return mVersion; }
    const std::string& renderer() const { return mRenderer; }

    // The EGL handles, for code that must hand them to EGL itself.
    void* eglDisplay() const { return mDisplay; }
    void* eglContext() const { return mContext; }

private:
    GLContext(void* display, void* context) : mDisplay(display), mContext(context) {}

    void* mDisplay;
    void* mContext;
    std::recursive_mutex mLock;
    std::string mVersion;
    std::string mRenderer;
};

// Takes a context's lock and makes it current for one scope; at the end
// makes the thread's previous context current again (or none) and unlocks.
// When making it current fails, the scope holds nothing and ok() is false
// (error() says why). Nests freely on one thread.
// Thread rules: thread-bound (construct and destroy on the same thread).
class [[nodiscard]] ContextScope {
public:
    explicit ContextScope(GLContext& context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

    bool ok() const { return mLocked; }
    const std::string& error() const { return mError; }

private:
    GLContext& mContext;
    GLContext* mPrevious;
    bool mLocked = false;
    bool mSwitched = false;
    std::string mError;
};

}  // namespace gl
