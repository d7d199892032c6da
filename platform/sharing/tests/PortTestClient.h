// A minimal client of the port transport: a connection to the receiver's
// loopback port and a way-back object that records what the server sends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SharingTestEnv.h"
#include "ipc/Remote.h"
#include "sharing/PortMessage.h"

namespace sharingtest {

// Plays the client side of the port transport, so a test can talk to a server over loopback and
// check its answers. Constructing a client connects and hands the server a way-back object
// together with the client's identity; after that, sends go out through the connection's root
// proxy. Answers come in as invocations on the way-back object, which decodes and stores them
// under a mutex while the test polls for them.
class WayBack final : public ipc::RemoteObject {
public:
    const ipc::Protocol& remoteProtocol() const override { return sharing::portMessageClientProtocol(); }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        // The argument order mirrors PortTestClient::send: the encoded payload first, the type
        // second.
        auto payload = sharing::decodePortPayload(call.args[0].value());
        std::lock_guard lock(mMutex);
        mReceived.push_back({std::uint32_t(call.args[1].value().toInteger()),
                             payload ? payload.value() : foundation::Value("<undecodable>")});
        return {};
    }
    // Returns a copy made under the lock, so a caller can walk the list while invoke appends to
    // the original.
    std::vector<Received> received() const {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    // The payload of the count-th message of type, waiting for it.
    std::optional<foundation::Value> waitFor(std::uint32_t type, int count = 1) const {
        std::optional<foundation::Value> found;
        waitUntil([&] {
            // Counting starts afresh on each poll because received() returns the whole history:
            // with types 2, 5, 2 and a count of 2, the third entry matches.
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
    std::vector<Received> mReceived;
};

class PortTestClient {
public:
    PortTestClient(std::uint16_t port, std::string identity) : mIdentity(std::move(identity)) {
        auto connection = ipc::Connection::connectToLoopbackPort(port);
        if (!connection) throw std::runtime_error(connection.message());
        mConnection = std::move(connection.value());
        mConnection->setReplyTimeout(std::chrono::seconds(10));
        mConnection->rootProxy()->call(sharing::kSetProxyBackSelector, {mWayBack, mIdentity});
    }
    ~PortTestClient() { disconnect(); }

    void send(std::uint32_t type, const foundation::Value& payload) {
        mConnection->rootProxy()->call(
            sharing::kMessageReceivedSelector,
            {foundation::Value(sharing::encodePortPayload(payload)), foundation::Value(std::int64_t(type))});
    }
    void send(std::uint32_t type) { send(type, mIdentity); }
    void disconnect() {
        if (mConnection) mConnection->invalidate();
    }
    const WayBack& wayBack() const { return *mWayBack; }
    const std::string& identity() const { return mIdentity; }

private:
    std::string mIdentity;
    std::shared_ptr<WayBack> mWayBack = std::make_shared<WayBack>();
    std::shared_ptr<ipc::Connection> mConnection;
};

}  // namespace sharingtest
