// Move-only owners of OpenGL objects: textures, framebuffers, renderbuffers,
// buffers (pixel-pack buffers among them) and fence syncs. Each remembers
// the context it was made in and deletes its object there: directly when
// that context is current on the destroying thread, otherwise inside a
// ContextScope of it (the context's lock is taken for the deletion).
//
// Thread rules: generate: the thread on which the context is current. The
// destructor and reset: any thread on which the context is current or can
// be made current (not while it is current on another thread: the object is
// then left behind, and the system log says so). The context must outlive
// its objects.
#pragma once

#include <chrono>
#include <utility>

#include "gl/GL.h"
#include "gl/GLContext.h"

namespace gl {

enum class ObjectKind { Texture, Framebuffer, Renderbuffer, Buffer };

namespace detail {
void deleteObject(GLContext& context, ObjectKind kind, GLuint name);
}

template <ObjectKind Kind>
class Object {
public:
    Object() = default;
    ~Object() { reset(); }
    Object(Object&& other) noexcept
        : mContext(std::exchange(other.mContext, nullptr)), mName(std::exchange(other.mName, 0)) {}
    Object& operator=(Object&& other) noexcept {
        if (this != &other) {
            reset();
            mContext = std::exchange(other.mContext, nullptr);
            mName = std::exchange(other.mName, 0);
        }
        return *this;
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // A new object name in context, which is current on the calling thread.
    static Object generate(GLContext& context) {
        Object made;
        made.mContext = &context;
        switch (Kind) {
            case ObjectKind::Texture: glGenTextures(1, &made.mName); break;
            case ObjectKind::Framebuffer: glGenFramebuffers(1, &made.mName); break;
            case ObjectKind::Renderbuffer: glGenRenderbuffers(1, &made.mName); break;
            case ObjectKind::Buffer: glGenBuffers(1, &made.mName); break;
        }
        return made;
    }

    GLuint name() const { return mName; }
    GLContext* context() const { return mContext; }
    explicit operator bool() const { return mName != 0; }

    void reset() {
        if (mName != 0) detail::deleteObject(*mContext, Kind, mName);
        mName = 0;
        mContext = nullptr;
    }

private:
    GLContext* mContext = nullptr;
    GLuint mName = 0;
};

using Texture = Object<ObjectKind::Texture>;
using Framebuffer = Object<ObjectKind::Framebuffer>;
using Renderbuffer = Object<ObjectKind::Renderbuffer>;
using Buffer = Object<ObjectKind::Buffer>;

// A fence sync: signalled once the GPU has finished every command issued in
// its context before it. Fences are visible to every context of the share
// group; waiting on one is how a context makes sure that what another one
// drew is complete before it reads it (a flush alone does not).
class Fence {
public:
    Fence() = default;
    ~Fence() { reset(); }
    Fence(Fence&& other) noexcept
        : mContext(std::exchange(other.mContext, nullptr)), mSync(std::exchange(other.mSync, nullptr)) {}
    Fence& operator=(Fence&& other) noexcept {
        if (this != &other) {
            reset();
            mContext = std::exchange(other.mContext, nullptr);
            mSync = std::exchange(other.mSync, nullptr);
        }
        return *this;
    }
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

    // A fence after the commands issued so far in context, which is current
    // on the calling thread; the commands are flushed so that the fence
    // signals without further calls.
    static Fence insert(GLContext& context);

    // Waits on the calling thread (whose current context shares with the
    // fence's) until the fence signals or timeout passes; true when
    // signalled. A zero timeout only polls.
    bool clientWait(std::chrono::nanoseconds timeout) const;

    explicit operator bool() const { return mSync != nullptr; }
    void reset();

private:
    GLContext* mContext = nullptr;
    GLsync mSync = nullptr;
};

}  // namespace gl
