// MessagingTransport: the port transport of the information channel, as the
// frame-sharing server and client see it. Some clients cannot use message
// ports; they carry the same messages (types and payloads as in
// sharing/ServerDescription.h) over a transport that this library does not
// implement itself: whoever makes a Server or a Client passes a factory of
// one. Without a factory a server offers no port transport and a client
// whose description asks for it has no channel.
//
// Thread rules: a factory's make functions, any thread. The objects they
// make: any thread; their handlers run on the transport's own threads and
// must not destroy the object that calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"

namespace sharing {

// The server side: messages from clients in, the server's answers out to a
// client identity through the way back that client registered.
class PortTransportReceiver {
public:
    using MessageHandler = std::function<void(const foundation::Value& payload, std::uint32_t type)>;
    // A client's connection ended: these identities have no way back any more.
    using GoneHandler = std::function<void(const std::string& identity)>;

    virtual ~PortTransportReceiver() = default;
    // To the way back registered for client; nothing (and no error) when
    // there is none or it cannot be reached.
    virtual void send(const foundation::Value& payload, std::uint32_t type, const std::string& client) = 0;
    // The loopback port clients reach it on (the server's identity for them).
    virtual int connPort() const = 0;
    virtual bool isValid() const = 0;
    // Stops receiving; later sends go nowhere.
    virtual void invalidate() = 0;
};

// The client side: messages to the server in order, the server's messages
// back through the handler once the client's identity is registered.
class PortTransportSender {
public:
    using CallBackHandler = std::function<void(const foundation::Value& payload, std::uint32_t type)>;

    virtual ~PortTransportSender() = default;
    virtual void send(const foundation::Value& payload, std::uint32_t type) = 0;
    // Waits until what was sent so far has been delivered or dropped.
    virtual void flushQueue() = 0;
    // Registers this sender as the way back for identity.
    virtual void setProxyBackUUID(const std::string& identity) = 0;
    // Before setProxyBackUUID: what hears the server's messages.
    virtual void addCallBackHandler(CallBackHandler handler) = 0;
    virtual bool isValid() const = 0;
    virtual void invalidate() = 0;
};

class MessagingTransport {
public:
    // Runs once when the sender's link fails (it delivers nothing after).
    using InvalidationHandler = std::function<void()>;

    virtual ~MessagingTransport() = default;
    // A receiver named name (the server identity), or null when it cannot
    // listen.
    virtual std::unique_ptr<PortTransportReceiver> makeReceiver(const std::string& name,
                                                                PortTransportReceiver::MessageHandler handler,
                                                                PortTransportReceiver::GoneHandler gone) = 0;
    // A sender to the server whose identity is name, or null. A sender that
    // cannot reach the server is made all the same; its messages go nowhere.
    virtual std::unique_ptr<PortTransportSender> makeSender(const std::string& name,
                                                            InvalidationHandler invalidated) = 0;
};

}  // namespace sharing
