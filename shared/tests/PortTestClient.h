// A minimal client of the port transport, played by the test: a connection
// to a receiver's loopback port and a way-back object that records what the
// server sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "foundation/testing/Wait.h"
#include "ipc/Remote.h"
#include "shared/LumivoSluiceDOPortMessageReceiver.h"

namespace porttest {

using Receiver = LumivoSluiceDOPortMessageReceiver;

struct Message {
    std::uint32_t type;
    foundation::Value payload;
};

class WayBack final : public ipc::RemoteObject {
public:
    const ipc::Protocol& remoteProtocol() const override { return Receiver::messageProtBack(); }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        auto payload = Receiver::decodePayload(call.args[0].value());
        std::lock_guard lock(mMutex);
        mReceived.push_back({std::uint32_t(call.args[1].value().toInteger()),
                             payload ? payload.value() : foundation::Value("<undecodable>")});
        return {};
    }
    std::vector<Message> received() const {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    // The payload of the count-th message of type, waiting for it.
    std::optional<foundation::Value> waitFor(std::uint32_t type, int count = 1) const {
        std::optional<foundation::Value> found;
        foundation::test::waitUntil([&] {
            int seen = 0;
            for (const auto& m : received()) {
                if (m.type == type && ++seen == count) {
                    found = m.payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Message> mReceived;
};

// One connection that registers its way back under identity (unless told
// not to) and sends messages whose payload is, by default, that identity.
class PortTestClient {
public:
    PortTestClient(int port, std::string identity, bool registerWayBack = true) : mIdentity(std::move(identity)) {
        auto connection = ipc::Connection::connectToLoopbackPort(std::uint16_t(port));
        if (!connection) throw std::runtime_error(connection.message());
        mConnection = std::move(connection.value());
        mConnection->setReplyTimeout(std::chrono::seconds(10));
        if (registerWayBack) registerAs(mIdentity);
    }
    ~PortTestClient() { disconnect(); }

    void registerAs(const std::string& identity) {
        mConnection->rootProxy()->call(Receiver::kSetProxyBackSelector, {mWayBack, identity});
    }
    void send(std::uint32_t type, const foundation::Value& payload) {
        mConnection->rootProxy()->call(
            Receiver::kMessageReceivedSelector,
            {foundation::Value(Receiver::encodePayload(payload)), foundation::Value(std::int64_t(type))});
    }
    void send(std::uint32_t type) { send(type, mIdentity); }
    // Its process "ends": the connection closes without a word.
    void disconnect() {
        if (mConnection) mConnection->invalidate();
    }
    const WayBack& wayBack() const { return *mWayBack; }
    const std::string& identity() const { return mIdentity; }
    const std::shared_ptr<ipc::Connection>& connection() const { return mConnection; }

private:
    std::string mIdentity;
    std::shared_ptr<WayBack> mWayBack = std::make_shared<WayBack>();
    std::shared_ptr<ipc::Connection> mConnection;
};

}  // namespace porttest
