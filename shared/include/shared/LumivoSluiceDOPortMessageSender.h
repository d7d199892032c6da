// LumivoSluiceDOPortMessageSender: the client end of the port transport.
// It connects to the loopback port whose number is the integer value of
// its name (the server's identity in port mode), sends its messages
// through a queue that a thread of its own drains in order, and registers
// itself as the way back of a client identity, so that the server's
// messages arrive as sendMessage:msgID: calls on the connection's thread
// and go to the callback handler.
//
// States: open (connected, draining) from the start until a call fails,
// the connection dies or finishPort; finished afterwards, when sends are
// dropped. A failing call or a dead connection finishes the sender and then
// calls the invalidation handler, once; messages still queued then are not
// sent. A sender that reached nobody is finished from the start (isValid()
// false) and never calls its handler. Destruction runs finishPort first.
//
// Thread rules: any thread. The callback handler runs on the connection's
// serving thread, the invalidation handler there or on the drain thread;
// either may destroy the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/Remote.h"
#include "sharing/MessagingTransport.h"
#include "shared/LumivoSluiceMessageSender.h"

// It is also the port transport the frame-sharing client takes
// (sharing::PortTransportSender).
class LumivoSluiceDOPortMessageSender final : public LumivoSluiceMessageSender, public sharing::PortTransportSender {
public:
    using CallBackHandler = sharing::PortTransportSender::CallBackHandler;

    // Null for another protocol than the port one. retry has no effect on
    // this transport.
    static std::unique_ptr<LumivoSluiceDOPortMessageSender> initForName(const std::string& name,
                                                                        const std::string& protocol,
                                                                        InvalidationHandler handler, bool retry);
    ~LumivoSluiceDOPortMessageSender() override;

    // The port a name stands for: its integer value (leading blanks, an
    // optional sign and decimal digits, as text's intValue reads it); 0 when
    // that is no port number (none, negative or above 65535).
    static std::uint16_t portOfName(const std::string& name);

    void setProxyBackUUID(const std::string& identity) override;
    // What hears the server's messages (copied).
    void addCallBackHandler(CallBackHandler handler) override;
    // Queues one message; it goes out after those queued before it.
    void send(const foundation::Value& payload, std::uint32_t type) override;
    // Waits until the queue is empty: every message queued so far has been
    // delivered, or dropped because the sender finished.
    void flushQueue() override;
    // Remote: one message of the server's.
    void sendMessage(const foundation::Value& data, std::int64_t msgID);
    // Hands one message to the callback handler, when there is one.
    void receiveMessageWithPayload(const foundation::Value& payload, std::uint32_t type);
    bool isValid() const override;
    // Tells the invalidation handler (as the base does).
    void invalidate() override { LumivoSluiceMessageSender::invalidate(); }
    // Ends the sender: no more deliveries; the connection and the drain go.
    void finishPort();

    struct Shared;
    struct Dispatch;

private:
    LumivoSluiceDOPortMessageSender(std::string name, InvalidationHandler handler);

    // The queue, its user information and the way back; shared with the
    // drain thread and the way-back object, which outlive the sender.
    std::shared_ptr<Shared> mShared;
    std::atomic<std::shared_ptr<ipc::Connection>> _conn;
    std::atomic<std::shared_ptr<ipc::Proxy>> rootProxy;
    std::atomic<std::shared_ptr<Dispatch>> _dispatch;
};
