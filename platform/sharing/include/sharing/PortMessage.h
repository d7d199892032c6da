// The port transport of the information channel, for clients that cannot
// use message ports: the same messages (types and payloads as in
// sharing/ServerDescription.h) as remote calls (ipc/Remote.h) over a
// loopback TCP connection.
//
// The receiver listens on the first free loopback port from 54823 upward
// (10000 ports at most; the next port to try is kept for the process, so a
// second receiver starts past the first) and exports an object answering
// the protocol "messageProt":
//   messageReceived:msgID: (payload data, type)        client -> server, waits
//   setProxyBack:fromUUID: (client's object, identity) registers the way back
// A client's object answers "sendMessage:msgID:" (payload data, type), which
// the receiver calls and waits for, so that a message is delivered before
// the next (the retirement before the connection closes, too); a client that
// does not answer within the time-out is given up for that message.
// A payload travels as the binary property list of its value; no payload
// as empty data (and empty or missing data arrives as no payload). Calls and
// replies time out after 5 s. Only peers of our own uid are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "ipc/Remote.h"

namespace sharing {

inline constexpr std::uint16_t kFirstPortMessagePort = 54823;
inline constexpr int kPortMessageAttempts = 10000;
inline constexpr std::chrono::seconds kPortMessageTimeout{5};

inline constexpr const char* kMessageReceivedSelector = "messageReceived:msgID:";
inline constexpr const char* kSetProxyBackSelector = "setProxyBack:fromUUID:";
inline constexpr const char* kSendMessageSelector = "sendMessage:msgID:";

// What the receiver answers, and what a client's way-back object answers.
const ipc::Protocol& portMessageReceiverProtocol();
const ipc::Protocol& portMessageClientProtocol();

// A payload as it travels, and back (empty data and null give null; bytes
// that are no property list give the reason).
foundation::Data encodePortPayload(const foundation::Value& payload);
foundation::Result<foundation::Value> decodePortPayload(const foundation::Value& data);

// The server side of the port transport.
// Thread rules: create, the destructor: any thread but the receiver's own.
// connectionPort: any thread. sendToClient: any thread. The handlers run on
// the receiver's serving thread, one call at a time.
class PortMessageReceiver {
public:
    using Handler = std::function<void(const foundation::Value& payload, std::uint32_t type)>;
    // A client's connection closed; identity names the way back it had registered.
    using GoneHandler = std::function<void(const std::string& identity)>;

    static foundation::Result<std::unique_ptr<PortMessageReceiver>> create(std::string name, Handler handler,
                                                                          GoneHandler gone);
    ~PortMessageReceiver();
    PortMessageReceiver(const PortMessageReceiver&) = delete;
    PortMessageReceiver& operator=(const PortMessageReceiver&) = delete;

    const std::string& name() const { return mName; }
    std::uint16_t connectionPort() const { return mPort; }

    // Calls sendMessage:msgID: on the way back registered for client and
    // waits for it (at most the time-out); false when it has none or the
    // call failed.
    bool sendToClient(const std::string& client, std::uint32_t type, const foundation::Value& payload = {});

    struct Root;

private:
    PortMessageReceiver(std::string name, std::uint16_t port, std::shared_ptr<Root> root,
                        std::unique_ptr<ipc::Server> server);
    std::string mName;
    std::uint16_t mPort;
    std::shared_ptr<Root> mRoot;
    std::unique_ptr<ipc::Server> mServer;
};

}  // namespace sharing
