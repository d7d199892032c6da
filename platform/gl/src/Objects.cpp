// Deleting GL objects in the context they were made in.
#include "gl/Objects.h"

#include <string>

#include "foundation/SystemLog.h"

namespace gl {
namespace detail {
namespace {

const char* kindName(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Texture: return "texture";
        case ObjectKind::Framebuffer: return "framebuffer";
        case ObjectKind::Renderbuffer: return "renderbuffer";
        case ObjectKind::Buffer: return "buffer";
    }
    return "object";
}

// Acts on whatever context is current on the calling thread, because a GL name does not say which
// context it belongs to; deleteObject settles that first.
void deleteHere(ObjectKind kind, GLuint name) {
    switch (kind) {
        case ObjectKind::Texture: glDeleteTextures(1, &name); break;
        case ObjectKind::Framebuffer: glDeleteFramebuffers(1, &name); break;
        case ObjectKind::Renderbuffer: glDeleteRenderbuffers(1, &name); break;
        case ObjectKind::Buffer: glDeleteBuffers(1, &name); break;
    }
}

}  // namespace

void deleteObject(GLContext& context, ObjectKind kind, GLuint name) {
    // Without this shortcut the scope below would take the lock even though the context is already
    // current here.
    if (context.isCurrent()) {
        deleteHere(kind, name);
        return;
    }
    ContextScope scope(context);
    if (!scope.ok()) {
        // This runs from destructors, so a failure is logged rather than returned.
        foundation::systemLog("cannot delete GL " + std::string(kindName(kind)) + " " + std::to_string(name) +
                              ": " + scope.error());
        return;
    }
    deleteHere(kind, name);
}

}  // namespace detail

Fence Fence::insert(GLContext& context) {
    Fence made;
    made.mContext = &context;
    made.mSync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // An unflushed fence could stay queued in this context, and a wait in another context cannot
    // flush it from there.
    glFlush();
    return made;
}

bool Fence::clientWait(std::chrono::nanoseconds timeout) const {
    // An empty fence has nothing to wait for and counts as signalled.
    if (!mSync) return true;
    // A negative count would turn into a huge unsigned timeout, so it becomes 0, a poll.
    GLenum status = glClientWaitSync(mSync, 0, GLuint64(timeout.count() < 0 ? 0 : timeout.count()));
    return status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED;
}

void Fence::reset() {
    if (mSync) {
        if (mContext->isCurrent()) {
            glDeleteSync(mSync);
        } else {
            ContextScope scope(*mContext);
            if (scope.ok()) {
                glDeleteSync(mSync);
            } else {
                foundation::systemLog("cannot delete GL fence: " + scope.error());
            }
        }
    }
    // Cleared whether or not the deletion worked, so a later reset does nothing.
    mSync = nullptr;
    mContext = nullptr;
}

}  // namespace gl
