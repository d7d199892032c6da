// LumivoSluiceMessageReceiver: the server end of a frame-sharing
// information channel, and the factory that picks its transport by protocol
// name. "SluiceMessagingProtocolCFMessage_v1" gives the message-port
// receiver (LumivoSluiceCFMessageReceiver), "SluiceMessagingProtocolPortMessage_v1"
// the loopback-port one (LumivoSluiceDOPortMessageReceiver); no other name
// gives a receiver.
//
// The base answers as a transport with no way back: send() goes nowhere and
// connPort() is 0. Owner: whoever made it (the frame-sharing server).
// Thread rules: name, connPort: any thread. The handler runs on the
// transport's own thread, one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"

inline constexpr const char* kSluiceMessagingProtocolCFMessage = "SluiceMessagingProtocolCFMessage_v1";
inline constexpr const char* kSluiceMessagingProtocolPortMessage = "SluiceMessagingProtocolPortMessage_v1";

class LumivoSluiceMessageReceiver {
public:
    // The payload (a string, a number, or null for none) and the 32-bit type.
    using Handler = std::function<void(const foundation::Value& payload, std::uint32_t type)>;

    // A receiver of the transport protocol names, listening under name, or
    // null (another protocol name, no handler, or it cannot listen).
    static std::unique_ptr<LumivoSluiceMessageReceiver> initForName(const std::string& name,
                                                                    const std::string& protocol, Handler handler);
    virtual ~LumivoSluiceMessageReceiver() = default;
    LumivoSluiceMessageReceiver(const LumivoSluiceMessageReceiver&) = delete;
    LumivoSluiceMessageReceiver& operator=(const LumivoSluiceMessageReceiver&) = delete;

    const std::string& name() const { return _name; }
    // Hands one message to the handler.
    void receiveMessageWithPayload(const foundation::Value& payload, std::uint32_t type) const;
    virtual void invalidate() {}
    // The server's message to one client; the base sends nothing.
    virtual void send(const foundation::Value& payload, std::uint32_t type, const std::string& toClient);
    // The loopback port it listens on; 0 for a transport without one.
    virtual int connPort() const { return 0; }

protected:
    LumivoSluiceMessageReceiver(std::string name, Handler handler)
        : _name(std::move(name)), _handler(std::move(handler)) {}

private:
    const std::string _name;
    const Handler _handler;
};
