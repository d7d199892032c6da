// Test helpers for the sharing tests: waiting for something that should
// come soon, and a minimal frame-sharing client (a receiver of its own and a
// sender to the server). The private runtime folder and the system-log
// capture come from foundation/testing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/RunLoop.h"
#include "foundation/Value.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/Wait.h"
#include "sharing/MessagePort.h"
#include "sharing/ServerDescription.h"

namespace sharingtest {

using namespace std::chrono_literals;

using foundation::test::kPatience;
using foundation::test::runUntil;
using foundation::test::waitUntil;

struct Received {
    std::uint32_t type;
    foundation::Value payload;
};

// The client's end of the information channel, as small as a client can
// be: a receiver named by its identity on the calling thread's loop, and a
// sender to the server's identity.
class TestClient {
public:
    TestClient(foundation::RunLoop& loop, std::string identity, const std::string& serverIdentity)
        : mLoop(loop), mIdentity(std::move(identity)) {
        auto receiver = sharing::MessageReceiver::create(
            mIdentity, loop, [this](const foundation::Value& payload, std::uint32_t type) {
                mReceived.push_back({type, payload});
            });
        if (!receiver) throw std::runtime_error(receiver.message());
        mReceiver = std::move(receiver.value());
        auto sender = sharing::MessageSender::connect(serverIdentity);
        if (!sender) throw std::runtime_error(sender.message());
        mSender = std::move(sender.value());
    }

    void send(std::uint32_t type) {
        auto sent = mSender->send(type, mIdentity);
        ASSERT_TRUE(sent.ok()) << sent.message();
    }
    // The process of the client "ends": its receiver goes.
    void dropReceiver() { mReceiver.reset(); }

    const std::vector<Received>& received() const { return mReceived; }
    // Waits for the count-th message of type; its payload.
    std::optional<foundation::Value> waitFor(std::uint32_t type, int count = 1) {
        std::optional<foundation::Value> found;
        runUntil(mLoop, [&] {
            int seen = 0;
            for (const auto& m : mReceived) {
                if (m.type == type && ++seen == count) {
                    found = m.payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    int count(std::uint32_t type) const {
        int n = 0;
        for (const auto& m : mReceived) n += m.type == type ? 1 : 0;
        return n;
    }
    const std::string& identity() const { return mIdentity; }

private:
    foundation::RunLoop& mLoop;
    std::string mIdentity;
    std::vector<Received> mReceived;
    std::unique_ptr<sharing::MessageReceiver> mReceiver;
    std::unique_ptr<sharing::MessageSender> mSender;
};

}  // namespace sharingtest
