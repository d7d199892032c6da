// Server: a frame-sharing server. It publishes GL textures to the clients
// of other processes: each published texture is read back into a shared
// surface (sharing/SharedSurface.h), whose id the clients learn by message.
//
// Publishing reads the texture into one of two pixel-pack buffers and, in
// the same call, copies the frame published before it (whose read-back has
// had a whole frame's time to finish) into the shared surface; so the
// render thread never waits for a read-back, and clients always see the
// newest complete frame. When the new frame's own read-back has already
// finished by then (a software renderer finishes it inside glReadPixels) it
// is copied in the same call too, so it is not one publish behind. The
// surface's seed moves on
// with every frame copied. A frame of another size goes into a new surface,
// which is announced to the information clients (kSurfaceIdMessage); the
// previous one is removed.
//
// Clients talk to the server over the message port named by its identity
// (sharing/MessagePort.h; messages in sharing/ServerDescription.h):
// kAddInfoClient records the client and answers with the server name and,
// once there is one, the surface id; kRemoveInfoClient forgets it; frame
// clients get kNewFrameMessage after every frame. A client whose receiver
// goes away (its process ended) is forgotten too; one that is not reading
// (its queue is full) only misses the messages sent meanwhile. Clients that cannot use
// message ports send the same messages over the port transport
// (sharing/MessagingTransport.h) to portConnectionPort() and are answered
// through the way back they registered; the end of their connection forgets
// them. A server made without a transport offers no port transport.
// Destroying the server sends kRetireMessage to every client. The server is
// announced in the server directory when created and retired when destroyed.
//
// Threads: messages are handled on the server's own thread ("sharing-srv");
// port messages arrive on the port receiver's serving thread and are handed
// to it.
// Thread rules: create, the destructor, and publishFrameTexture: the render
// thread (the one that publishes; never two publishes at once, and never a
// publish during destruction). Everything else: any thread.
//
// Lock order: the renderer's context, then the server's context (which
// publishFrameTexture takes), then the server's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "sharing/MessagingTransport.h"
#include "sharing/ServerDirectory.h"

namespace sharing {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct PixelSize {
    int width = 0;
    int height = 0;
};

// How texture rows map to surface rows (surfaces hold the top row first).
enum class Flip {
    None,      // surface row r is texture row region.y + r
    Vertical,  // surface row r is texture row region.y + height - 1 - r (GL's bottom-up textures come out upright)
};

class Server {
public:
    // A server named name (the text clients show) whose identity is the
    // option "uuid" (a port name: [A-Za-z0-9._-]; a fresh one when absent)
    // and whose application name is the option "appName" (a non-empty
    // string; the process's bundle name, or its executable's, when absent).
    // It reads textures in a context of its own that shares with context,
    // which must outlive the server. transport, when given (it must outlive
    // the server), carries the port transport. Fails when the identity is
    // not valid or already served by a live process, no context can be made
    // or the port transport cannot listen.
    static foundation::Result<std::unique_ptr<Server>> create(
        std::string name, gl::GLContext& context, const foundation::Value& options,
        ServerDirectory& directory = ServerDirectory::sharedDirectory(), MessagingTransport* transport = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& name() const;
    const std::string& uuid() const;
    // The description the directory announces (sharing/ServerDescription.h).
    const foundation::Value& serverDescription() const;

    // Whether any information or frame client is registered.
    bool hasClients() const;
    // The server's own context (lock it after the renderer's).
    gl::GLContext& context();
    // The loopback TCP port of the server's port transport; 0 without one.
    int portConnectionPort() const;
    // The id of the surface that holds the newest complete frame, 0 before
    // the first.
    std::uint32_t surfaceId() const;

    // Publishes the region of a texture (GL_TEXTURE_RECTANGLE or
    // GL_TEXTURE_2D, level 0, dimensions its full size) of the server's share
    // group. With the renderer's context (the one given to create) current,
    // the read-back is queued behind its drawing and nothing waits. With
    // another context current, that context's drawing is finished first and
    // read in the server's own context. With none current, the texture must
    // be complete already. Fails, publishing nothing, on a region outside the
    // dimensions, a texture that cannot be read, or when no surface can be
    // made.
    [[nodiscard]] foundation::Result<void> publishFrameTexture(GLuint textureName, GLenum target, PixelRect region,
                                                               PixelSize dimensions, Flip flip);

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

}  // namespace sharing
