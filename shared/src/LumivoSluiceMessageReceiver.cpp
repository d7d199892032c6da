// The receiver base and its choice of transport.
#include "shared/LumivoSluiceMessageReceiver.h"

#include "shared/LumivoSluiceCFMessagePort.h"
#include "shared/LumivoSluiceDOPortMessageReceiver.h"

// The protocol is matched as an exact string, and an unknown one gives null instead of a default
// transport, so callers must check the result. The handler is moved only into the branch taken.
std::unique_ptr<LumivoSluiceMessageReceiver> LumivoSluiceMessageReceiver::initForName(const std::string& name,
                                                                                      const std::string& protocol,
                                                                                      Handler handler) {
    if (protocol == kSluiceMessagingProtocolCFMessage)
        return LumivoSluiceCFMessageReceiver::initForName(name, std::move(handler));
    if (protocol == kSluiceMessagingProtocolPortMessage)
        return LumivoSluiceDOPortMessageReceiver::initForName(name, protocol, std::move(handler));
    return nullptr;
}

// With an empty _handler the message is dropped without an error.
void LumivoSluiceMessageReceiver::receiveMessageWithPayload(const foundation::Value& payload,
                                                            std::uint32_t type) const {
    if (_handler) _handler(payload, type);
}

// The base discards what it is given and reports nothing to the caller.
void LumivoSluiceMessageReceiver::send(const foundation::Value&, std::uint32_t, const std::string&) {}
