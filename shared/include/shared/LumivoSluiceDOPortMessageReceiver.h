// LumivoSluiceDOPortMessageReceiver: the server end of the port transport,
// for clients that cannot use message ports. It vends itself as the root
// object of a remote-object service on the first free loopback port from
// 54823 upward (LocalOnly::serviceConnectionWithPort; 10000 ports at most,
// and the next port to try is kept for the process, so a second receiver
// starts where the first one listens and moves past it) and answers the
// protocol "messageProt":
//   messageReceived:msgID: (payload data, type)        a client's message
//   setProxyBack:fromUUID: (client's sender, identity) registers the way back
// send() calls sendMessage:msgID: on the way back of one client identity.
//
// Each client identity belongs to the connection that first registered it
// (with its way back, or by naming it in one of its messages): a way back
// or a message for an identity that another live connection holds is
// refused and logged, so no client can speak or be answered for another.
// When a connection ends, the identities it held go and the gone handler
// hears each. Only peers of our own uid are served (the remote-object
// layer refuses others); calls and replies time out after 5 s; a malformed
// message is logged and dropped.
//
// Thread rules: initForName, the destructor, invalidate: any thread but
// the connection's own (never from a handler). send, connPort, isValid: any
// thread. The handlers run on the connection's serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/Remote.h"
#include "sharing/MessagingTransport.h"
#include "shared/LumivoSluiceMessageReceiver.h"

// It is also the port transport the frame-sharing server takes
// (sharing::PortTransportReceiver).
class LumivoSluiceDOPortMessageReceiver final : public LumivoSluiceMessageReceiver,
                                                public sharing::PortTransportReceiver {
public:
    static constexpr std::uint16_t kFirstPort = 54823;
    static constexpr int kPortAttempts = 10000;
    static constexpr std::chrono::seconds kTimeout{5};


    // A connection that held these identities has ended.
    using GoneHandler = sharing::PortTransportReceiver::GoneHandler;

    // Null without a handler, for another protocol than the port one, or
    // when no port is free ("SluiceDOPortMessageReceiver null con").
    static std::unique_ptr<LumivoSluiceDOPortMessageReceiver> initForName(const std::string& name,
                                                                          const std::string& protocol,
                                                                          Handler handler, GoneHandler gone = {});
    ~LumivoSluiceDOPortMessageReceiver() override;

    // Remote: a client's message, and its way back.
    void messageReceived(const foundation::Value& data, std::int64_t msgID, ipc::Connection& from);
    void setProxyBack(const std::shared_ptr<ipc::Proxy>& proxy, const foundation::Value& fromUUID,
                      ipc::Connection& from);

    // Calls sendMessage:msgID: on the way back of toClient and waits for it
    // (the time-out at most); a client without one gets nothing, and a
    // client that is gone or does not answer is not an error.
    void send(const foundation::Value& payload, std::uint32_t type, const std::string& toClient) override;
    int connPort() const override { return connectionPort; }
    bool isValid() const override;
    // Stops serving: connections close, ways back go.
    void invalidate() override;

    // The remote-object protocols of the transport: what the receiver
    // answers, and what a client's way back answers.
    static const ipc::Protocol& messageProt();
    static const ipc::Protocol& messageProtBack();
    static constexpr const char* kMessageReceivedSelector = "messageReceived:msgID:";
    static constexpr const char* kSetProxyBackSelector = "setProxyBack:fromUUID:";
    static constexpr const char* kSendMessageSelector = "sendMessage:msgID:";

    // A payload as it travels (a binary property list; none as no data),
    // and back (missing or empty data is none; anything else that is no
    // property list of a value gives the reason).
    static foundation::Data encodePayload(const foundation::Value& payload);
    static foundation::Result<foundation::Value> decodePayload(const foundation::Value& data);

    struct State;

private:
    LumivoSluiceDOPortMessageReceiver(std::string name, Handler handler);

    // The ways back and the identities' owners; shared with the vended
    // object and the connections' died handlers.
    std::shared_ptr<State> mState;
    mutable std::mutex mConnLock;
    std::unique_ptr<ipc::Server> _conn;  // guarded by mConnLock; null once invalidated
    int connectionPort = 0;
};
