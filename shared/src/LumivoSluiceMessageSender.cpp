// The sender base and its choice of transport.
#include "shared/LumivoSluiceMessageSender.h"

#include "shared/LumivoSluiceCFMessagePort.h"
#include "shared/LumivoSluiceDOPortMessageSender.h"

// Picks the transport by exact protocol string and hands retry on unchanged. An unknown protocol
// gives null, in which case the invalidation handler is never called.
std::unique_ptr<LumivoSluiceMessageSender> LumivoSluiceMessageSender::initForName(const std::string& name,
                                                                                  const std::string& protocol,
                                                                                  InvalidationHandler handler,
                                                                                  bool retry) {
    if (protocol == kSluiceMessagingProtocolCFMessage)
        return LumivoSluiceCFMessageSender::initForName(name, std::move(handler), retry);
    if (protocol == kSluiceMessagingProtocolPortMessage)
        return LumivoSluiceDOPortMessageSender::initForName(name, protocol, std::move(handler), retry);
    return nullptr;
}

void LumivoSluiceMessageSender::send(const foundation::Value&, std::uint32_t) {}

void LumivoSluiceMessageSender::setProxyBackUUID(const std::string&) {}

// The handler gets this sender by reference, so one handler can tell several senders apart.
// Nothing here clears it: a second call notifies again.
void LumivoSluiceMessageSender::invalidate() {
    if (_handler) _handler(*this);
}
