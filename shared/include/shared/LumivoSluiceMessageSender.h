// LumivoSluiceMessageSender: the client end of a frame-sharing information
// channel, and the factory that picks its transport by protocol name.
// "SluiceMessagingProtocolCFMessage_v1" gives the message-port sender
// (LumivoSluiceCFMessageSender), "SluiceMessagingProtocolPortMessage_v1" the
// loopback-port one (LumivoSluiceDOPortMessageSender); no other name gives
// a sender.
//
// The base is a sender that is not connected: isValid() is false, send()
// and setProxyBackUUID() do nothing, and invalidate() tells the
// invalidation handler. Owner: whoever made it (the frame-sharing client).
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"
#include "shared/LumivoSluiceMessageReceiver.h"

class LumivoSluiceMessageSender {
public:
    // Told, with the sender, that it is finished (the link failed).
    using InvalidationHandler = std::function<void(LumivoSluiceMessageSender& sender)>;

    // A sender to the receiver named name over the protocol's transport, or
    // null for another protocol name. A sender that reaches nobody is made
    // all the same (isValid() false); retry: the message-port sender tries
    // for a while to reach a receiver that is not there yet.
    static std::unique_ptr<LumivoSluiceMessageSender> initForName(const std::string& name, const std::string& protocol,
                                                                  InvalidationHandler handler, bool retry);
    static std::unique_ptr<LumivoSluiceMessageSender> initForName(const std::string& name, const std::string& protocol,
                                                                  InvalidationHandler handler = {}) {
        return initForName(name, protocol, std::move(handler), false);
    }
    virtual ~LumivoSluiceMessageSender() = default;
    LumivoSluiceMessageSender(const LumivoSluiceMessageSender&) = delete;
    LumivoSluiceMessageSender& operator=(const LumivoSluiceMessageSender&) = delete;

    const std::string& name() const { return _name; }
    virtual bool isValid() const { return false; }
    virtual void send(const foundation::Value& payload, std::uint32_t type);
    // Registers this sender as the way back of the client identity.
    virtual void setProxyBackUUID(const std::string& identity);
    // Calls the invalidation handler, when there is one.
    virtual void invalidate();

protected:
    LumivoSluiceMessageSender(std::string name, InvalidationHandler handler)
        : _name(std::move(name)), _handler(std::move(handler)) {}

private:
    const std::string _name;
    const InvalidationHandler _handler;
};
