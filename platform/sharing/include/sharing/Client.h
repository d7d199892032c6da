// Client: a frame-sharing client of one server, made from the server's
// description (sharing/ServerDescription.h). It joins the server's
// information channel, learns the id of the surface that holds the newest
// frame and hands out that frame as a ClientImage over a read-only view of
// the surface (sharing/SharedSurface.h), looked up and validated in this
// process.
//
// Channel. The description's identity (SluiceServerDescriptionUUIDKey)
// names the server. Without SluiceServerDescriptionMessagingProtocol the
// channel runs over message ports (sharing/MessagePort.h): the client
// listens under an identity of its own and sends it to the server's port in
// message 0. With it, the channel runs over the port transport
// (sharing/MessagingTransport.h) the first client of the identity was
// given: the identity is the server's loopback port number as text, and the
// server's messages come back through the way back the sender registers.
// Without a transport that channel ends at once. Stopping the last client
// of a server sends message 2.
//
// Clients of one identity share one connection manager in the process: one
// channel, one surface lookup, one frame count. Frame numbers grow with
// every new surface id and with every complete write to the surface. Once a
// manager's channel has ended (the server retired or went away) or its last
// client has left, new clients of that identity get a new manager, with a
// channel of their own to whichever server listens then.
//
// Frames are asked for (newFrameImageNoContext). A client made with a
// new-frame handler is also told of each frame the server completes: the
// first such client of a manager sends message 1 (add frame client), the
// last one to go message 3, and every message 1 from the server calls each
// of their handlers. Images carry no graphics context and no texture.
//
// Threads: each manager has a thread of its own ("sharing-cli") that
// receives the message-port channel; the port transport's sender delivers
// in order on a thread of its own, and server messages of the port channel
// arrive on its connection's
// serving thread. Handlers run one at a time on a further thread of the
// manager's ("sharing-frames"), made for its first frame client.
// Thread rules: every method, any thread. Lock order: a client's lock, then
// its manager's; the process-wide identity map's, then a manager's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Value.h"
#include "sharing/MessagingTransport.h"
#include "sharing/SharedSurface.h"

namespace sharing {

class ClientConnectionManager;

// One frame: the server's live surface (whoever reads it later reads what
// the server wrote by then; SurfaceView::copyPixels tells a whole frame).
// Thread rules: any thread.
class ClientImage {
public:
    explicit ClientImage(std::shared_ptr<const SurfaceView> surface) : mSurface(std::move(surface)) {}
    const std::shared_ptr<const SurfaceView>& surface() const { return mSurface; }
    // No image of this kind belongs to a graphics context.
    std::uint32_t textureName() const { return 0; }
    std::uint32_t width() const { return mSurface->width(); }
    std::uint32_t height() const { return mSurface->height(); }

private:
    std::shared_ptr<const SurfaceView> mSurface;
};

class Client {
public:
    // Called on the manager's frame thread for each frame the server
    // announces; it may ask the client for the frame, or stop it.
    using NewFrameHandler = std::function<void(Client&)>;

    // A client of the server the description names, or null: the
    // description's version must be 0 (kServerDescriptionVersion), it must
    // list a surface of type SluiceSurfaceTypeIOSurface and name a valid
    // identity. options: not read. handler: none, or what hears of new
    // frames. transport: the port transport, for a description that asks
    // for it (it must outlive the client's manager; the process keeps one).
    // A server that cannot be reached still gives a client, whose channel
    // has ended (no frames).
    static std::unique_ptr<Client> create(const foundation::Value& serverDescription,
                                          const foundation::Value& options = {}, NewFrameHandler handler = {},
                                          MessagingTransport* transport = nullptr);
    // Stops first.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Leaves the server; idempotent. With a handler it first leaves the
    // frame channel: once stop returns (from any thread but the handler's
    // own) the handler is not running and is never called again. The last
    // client of a manager sends message 2 (remove information client)
    // while the channel is open.
    void stop();
    // Whether a manager is attached (until stop).
    bool isValid() const;
    // Whether this client will give no frames any more: its channel has
    // ended (the server retired it, went away or could not be reached) or
    // the client is stopped. A new client of the identity opens a channel
    // of its own.
    bool hasEnded() const;
    // Whether the frame number moved since the last image request.
    bool hasNewFrame();
    // The newest frame, or null when there is no surface (none announced
    // yet, the lookup failed, or the channel ended). Records its frame
    // number for hasNewFrame.
    std::shared_ptr<ClientImage> newFrameImageNoContext();
    // A copy of the manager's description (the server's name as its last
    // message 0 gave it); null after stop.
    foundation::Value serverDescription() const;
    // The manager's frame number; 0 after stop.
    std::uint32_t frameID() const;

    // Calls the handler, when there is one (the manager's frame thread).
    void receiveNewFrame();

private:
    Client(std::shared_ptr<ClientConnectionManager> manager, NewFrameHandler handler);

    mutable std::mutex mLock;
    std::shared_ptr<ClientConnectionManager> mConnectionManager;  // guarded by mLock; null once stopped
    std::uint32_t mLastFrameID = 0;                               // guarded by mLock
    int mStatus = 0;                                              // guarded by mLock: 1 running, 0 stopped
    const NewFrameHandler mHandler;
};

}  // namespace sharing
