// Test helpers for the plug-in: a private runtime and home folder, captured
// system-log lines, waiting for what should come soon, a fake of the
// agent's frame server that records every call, and a receiver for tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SystemLog.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/Wait.h"
#include "foundation/Value.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

namespace plugintest {

using namespace std::chrono_literals;

// A private runtime folder that is HOME as well, so every endpoint and
// file a test makes lives there and nowhere else.
class PrivateRuntime {
public:
    const std::string& path() const { return mRuntime.path(); }

private:
    foundation::test::PrivateRuntimeDir mRuntime;
    foundation::test::ScopedEnv mHome{"HOME", mRuntime.path()};
};

using LogCapture = foundation::test::SystemLogCapture;

using foundation::test::waitUntil;

// The agent's frame server as the plug-in sees it: LVFrameProtocol with
// answers the test sets, every call recorded. A null answer stands for
// "nothing"; an answer of std::nullopt makes the call raise.
class FakeFrameServer : public ipc::RemoteObject {
public:
    struct Call {
        std::string selector;
        std::vector<foundation::Value> args;
    };

    const ipc::Protocol& remoteProtocol() const override { return LVFrameProtocol::protocol(); }

    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        std::lock_guard lock(mMutex);
        Call record{std::string(call.selector), {}};
        for (const auto& a : call.args) record.args.push_back(a.value());
        mCalls.push_back(std::move(record));
        std::optional<foundation::Value> answer;
        if (call.selector == LVFrameProtocol::kGetAvailableFormats) answer = mFormats;
        else if (call.selector == LVFrameProtocol::kPingFrame) answer = mPingAnswer;
        else answer = foundation::Value();
        if (!answer) throw std::runtime_error("the frame server raised");
        return *answer;
    }

    void setFormats(std::optional<foundation::Value> formats) {
        std::lock_guard lock(mMutex);
        mFormats = std::move(formats);
    }
    void setPingAnswer(std::optional<foundation::Value> answer) {
        std::lock_guard lock(mMutex);
        mPingAnswer = std::move(answer);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    std::vector<Call> callsOf(std::string_view selector) const {
        std::lock_guard lock(mMutex);
        std::vector<Call> out;
        for (const auto& c : mCalls)
            if (c.selector == selector) out.push_back(c);
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    std::optional<foundation::Value> mFormats = foundation::Value(foundation::Array{13, 17});
    std::optional<foundation::Value> mPingAnswer = foundation::Value("LumivoSluiceServer");
};

}  // namespace plugintest

#include <unistd.h>

#include "HostIdentity.h"
#include "LumivoReceiver.h"
#include "PlugInVariant.h"
#include "media/Attachments.h"
#include "ReceiverBridge.h"
#include "SharingFrameClient.h"
#include "foundation/Clock.h"

namespace plugintest {

// The reference build's variant ('2vuy', the current host-time key), which
// the tests expect unless they say otherwise, whatever this build's is.
inline PlugInVariant referenceVariant() { return PlugInVariant{true, media::kHostTimeAttachmentKey}; }

// Makes the process's receiver one whose pauses advance `clock` instead of
// sleeping (so a waiting format query without an agent takes no time), or
// with a `sleep` of the test's, and whose frame clients are remade on
// `clock`'s time; it reaches the frame server by name, posts
// to the host's main thread as the plug-in does and opens real
// frame-sharing clients. Call before the factory, which then keeps it.
inline void installTestReceiver(const std::string& hostIdentifier, foundation::VirtualClock& clock,
                                std::function<void(foundation::Duration)> sleep = {}) {
    LumivoReceiver::Links links;
    links.connectToFrameServer = frameServerConnector(false);
    links.sleep = sleep ? std::move(sleep) : [&clock](foundation::Duration d) { clock.advance(d); };
    links.postToMainThread = ReceiverPostToMainThread;
    links.makeFrameClient = SharingFrameClient::create;
    links.now = [&clock] { return clock.now(); };
    ReceiverInstall(new LumivoReceiver(HostIdentity::make(::getpid(), hostIdentifier, "host"), false, std::move(links)));
}

}  // namespace plugintest
