// The port transport as the frame-sharing server and client take it.
#include "shared/LumivoSluicePortTransport.h"

#include "shared/LumivoSluiceDOPortMessageReceiver.h"
#include "shared/LumivoSluiceDOPortMessageSender.h"

// The instance is made on the first call, and the language guarantees that concurrent first calls
// still make just one.
LumivoSluicePortTransport& LumivoSluicePortTransport::transport() {
    static LumivoSluicePortTransport instance;
    return instance;
}

std::unique_ptr<sharing::PortTransportReceiver> LumivoSluicePortTransport::makeReceiver(
    const std::string& name, sharing::PortTransportReceiver::MessageHandler handler,
    sharing::PortTransportReceiver::GoneHandler gone) {
    return LumivoSluiceDOPortMessageReceiver::initForName(name, kSluiceMessagingProtocolPortMessage,
                                                          std::move(handler), std::move(gone));
}

std::unique_ptr<sharing::PortTransportSender> LumivoSluicePortTransport::makeSender(const std::string& name,
                                                                                    InvalidationHandler invalidated) {
    // Stays empty when the caller gave no callback. Wrapping an empty function would make a
    // handler that tests as set and throws std::bad_function_call once invoked.
    LumivoSluiceMessageSender::InvalidationHandler handler;
    if (invalidated) handler = [invalidated = std::move(invalidated)](LumivoSluiceMessageSender&) { invalidated(); };
    // The last argument turns retry on for each sender made here; callers of this interface have
    // no say in it.
    return LumivoSluiceDOPortMessageSender::initForName(name, kSluiceMessagingProtocolPortMessage, std::move(handler),
                                                        true);
}
