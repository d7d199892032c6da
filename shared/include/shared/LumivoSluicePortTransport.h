// LumivoSluicePortTransport: the port transport that the agent's
// frame-sharing server and the plug-in's frame-sharing client are given
// (sharing::MessagingTransport): its receivers are
// LumivoSluiceDOPortMessageReceiver, its senders LumivoSluiceDOPortMessageSender.
// It keeps no state; transport() is the one the product passes.
// Thread rules: any thread.
#pragma once

#include "sharing/MessagingTransport.h"

class LumivoSluicePortTransport final : public sharing::MessagingTransport {
public:
    static LumivoSluicePortTransport& transport();

    std::unique_ptr<sharing::PortTransportReceiver> makeReceiver(const std::string& name,
                                                                 sharing::PortTransportReceiver::MessageHandler handler,
                                                                 sharing::PortTransportReceiver::GoneHandler gone) override;
    std::unique_ptr<sharing::PortTransportSender> makeSender(const std::string& name,
                                                             InvalidationHandler invalidated) override;
};
