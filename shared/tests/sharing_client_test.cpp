// The frame-sharing client against a fake server (a message receiver, a
// port receiver and surfaces of the test's own) and, on llvmpipe, against
// the real server: the descriptions it takes, the information and frame
// channels on both transports (the port one being LumivoSluicePortTransport),
// the surface lookup and the frame count.
#include "sharing/Client.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "PortTestClient.h"
#include "SharingTestEnv.h"
#include "foundation/RunLoop.h"
#include "gl/Objects.h"
#include "gl/testing/GLTestEnv.h"
#include "sharing/MessagePort.h"
#include "shared/LumivoSluiceDOPortMessageReceiver.h"
#include "shared/LumivoSluicePortTransport.h"
#include "sharing/Server.h"
#include "sharing/ServerDescription.h"
#include "sharing/SharedSurface.h"

namespace {

using foundation::Value;
using sharing::Client;
using sharing::SharedSurface;
using sharingtest::Received;
using sharingtest::waitUntil;

constexpr const char* kServerIdentity = "test.sharing.server";

// A client as the plug-in makes one: with the port transport.
std::unique_ptr<Client> join(const Value& description, Client::NewFrameHandler handler = {}) {
    // The transport goes along even for a message-port description, because the description's
    // protocol key decides which channel is used. A port-mode client created without one ends at
    // once, as a later test shows.
    return Client::create(description, {}, std::move(handler), &LumivoSluicePortTransport::transport());
}

// Builds a description that a client accepts: version 0, one IOSurface entry and a valid identity.
// The identity is the rendezvous. For message ports it is the name the server listens under; for
// the port transport it is the port number in decimal text, so it cannot be known before the
// server listens.
Value descriptionFor(const std::string& identity, bool portTransport = false) {
    foundation::Dictionary d{
        {sharing::SluiceServerDescriptionAppNameKey, "Test App"},
        {sharing::SluiceServerDescriptionDictionaryVersionKey, 0},
        {sharing::SluiceServerDescriptionNameKey, "Test Server"},
        {sharing::SluiceServerDescriptionSurfacesKey,
         foundation::Array{foundation::Dictionary{{sharing::SluiceSurfaceType, sharing::SluiceSurfaceTypeIOSurface}}}},
        {sharing::SluiceServerDescriptionUUIDKey, identity},
    };
    // Without this key the client takes the message-port way, so the two modes differ by just this
    // entry and the form of the identity.
    if (portTransport) d[sharing::SluiceServerDescriptionMessagingProtocol] = "SluiceMessagingProtocolPortMessage";
    return Value(std::move(d));
}

// The server's end of the channel, played by the test: it records what
// clients send and answers as the test tells it, over message ports or
// over the port transport.
class FakeServer {
public:
    // Once this returns the server is listening, so a test may join straight away. Failure to
    // listen throws, which ends the test here instead of letting later waits run out.
    explicit FakeServer(bool portTransport = false) : mPort(portTransport) {
        if (mPort) {
            // The callback may come on another thread as soon as the receiver exists. The mutex
            // and the vector it touches are declared before the receivers and so are already
            // built.
            mPortReceiver = LumivoSluiceDOPortMessageReceiver::initForName(
                kServerIdentity, kSluiceMessagingProtocolPortMessage,
                [this](const Value& payload, std::uint32_t type) { record(type, payload); });
            if (!mPortReceiver) throw std::runtime_error("cannot listen as the fake port server");
            return;
        }
        // The receiver belongs to the loop thread and is created there. Waiting for the post makes
        // it valid to read mReceiver below from the test's thread.
        mThread.loop().postAndWait([this] {
            auto receiver = sharing::MessageReceiver::create(
                kServerIdentity, mThread.loop(), [this](const Value& payload, std::uint32_t type) { record(type, payload); });
            if (receiver) mReceiver = std::move(receiver.value());
        });
        // The lambda cannot hand back its error, so a pointer still null after the post is the
        // sign of failure.
        if (!mReceiver) throw std::runtime_error("cannot listen as the fake server");
    }
    // The receiver is reset on its own loop while that loop still runs. Left to member
    // destruction, mThread would go first, being declared last, and the receiver would outlive its
    // loop. In port mode mReceiver is null and this does nothing. No retire message is sent here,
    // which the test of a vanished server relies on.
    ~FakeServer() {
        mThread.loop().postAndWait([this] { mReceiver.reset(); });
    }

    // The identity clients name it by.
    std::string identity() const { return mPort ? std::to_string(mPortReceiver->connPort()) : kServerIdentity; }
    // Taken from the live receiver in port mode; a test that destroys the server first must keep a
    // copy.
    Value description() const { return descriptionFor(identity(), mPort); }

    // Returns a copy made under the lock, so callers can walk it while further messages are being
    // recorded.
    std::vector<Received> received() const {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    // Counts over a snapshot, and the number can grow right after. Tests therefore poll it through
    // waitUntil when they expect a message, and read it directly only once a later message has
    // shown that the earlier ones are in.
    int count(std::uint32_t type) const {
        int n = 0;
        for (const auto& m : received()) n += m.type == type ? 1 : 0;
        return n;
    }
    // Message types in order of arrival, for tests that check the whole conversation and not just
    // totals.
    std::vector<std::uint32_t> types() const {
        std::vector<std::uint32_t> out;
        for (const auto& m : received()) out.push_back(m.type);
        return out;
    }
    // The identity the first client joined with, once message 0 has come.
    std::string waitForJoin() {
        // Stays empty if no join arrives in time; the failed expectation is not fatal, so the
        // caller goes on with an empty name. The scan starts at the oldest message, so after a
        // second join this still gives the first identity.
        std::string identity;
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& m : received())
                if (m.type == sharing::kAddInfoClient && m.payload.getString()) {
                    identity = *m.payload.getString();
                    return true;
                }
            return false;
        }));
        return identity;
    }
    // Sends to a client under the identity it joined with. Port mode answers through the receiver
    // that the client reached; message-port mode connects to the client's own port by name for
    // this one message. The ASSERTs leave just this helper: the test is marked failed but keeps
    // running.
    void send(const std::string& client, std::uint32_t type, const Value& payload = {}) {
        if (mPort) {
            mPortReceiver->send(payload, type, client);
            return;
        }
        auto sender = sharing::MessageSender::connect(client);
        ASSERT_TRUE(sender.ok()) << sender.message();
        auto sent = (*sender)->send(type, payload);
        ASSERT_TRUE(sent.ok()) << sent.message();
    }

private:
    // Runs on the receiver's side while the test thread may be reading, hence the lock.
    void record(std::uint32_t type, const Value& payload) {
        std::lock_guard lock(mMutex);
        mReceived.push_back({type, payload});
    }

    // Fixed at construction. It tells which of the two receivers is set; the other stays null.
    bool mPort;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mMutex;
    std::vector<Received> mReceived;
    std::unique_ptr<LumivoSluiceDOPortMessageReceiver> mPortReceiver;
    std::unique_ptr<sharing::MessageReceiver> mReceiver;
    // Declared last, so it is running before the constructor body posts to it and is the first
    // member to be destroyed.
    foundation::LoopThread mThread{"fake-server"};
};

// A surface holding `fill` in every byte, written once.
std::unique_ptr<SharedSurface> surfaceFilledWith(std::uint8_t fill, std::uint32_t w = 4, std::uint32_t h = 2) {
    // Gives null, with the test marked as failed, when no surface can be made.
    auto made = SharedSurface::create(w, h);
    EXPECT_TRUE(made.ok()) << made.message();
    if (!made) return nullptr;
    {
        // The inner scope ends the write before the surface is handed out. That finished write
        // counts as the surface's first frame, which the frame-count test adds in.
        auto write = (*made)->beginWrite();
        std::memset(write.pixels().data(), fill, write.pixels().size());
    }
    return std::move(made.value());
}

std::vector<std::uint8_t> pixelsOf(const sharing::ClientImage& image) {
    // Rows are copied with a stride of width times 4, so any padding in the surface drops out and
    // the result compares directly with a packed vector. A 4 by 2 image gives 4 * 4 * 2 = 32
    // bytes.
    std::vector<std::uint8_t> out(std::size_t(image.width()) * 4 * image.height());
    EXPECT_TRUE(image.surface()->copyPixels(out, image.width() * 4).has_value());
    return out;
}

// Runs each test once per transport; the parameter is true for the port one. The runtime directory
// and the log capture are fixture members, so they outlive the servers and clients that a test
// body holds.
class ClientTest : public ::testing::TestWithParam<bool> {
protected:
    bool portTransport() const { return GetParam(); }
    foundation::test::PrivateRuntimeDir mRuntime;
    foundation::test::SystemLogCapture mLog;
};

TEST(ClientDescriptions, OnlyVersionZeroWithASharedSurfaceAndAValidIdentityGiveAClient) {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::test::SystemLogCapture log;
    // Starts from an acceptable description and replaces one entry, so a refused row has a single
    // reason. The rows for a missing value put an empty Value under the key.
    auto with = [](std::string_view key, Value value) {
        Value d = descriptionFor(kServerIdentity);
        (*d.getDictionary())[std::string(key)] = std::move(value);
        return d;
    };
    struct Row {
        const char* what;
        Value description;
    } refused[] = {
        {"version 1", with(sharing::SluiceServerDescriptionDictionaryVersionKey, 1)},
        {"no version", with(sharing::SluiceServerDescriptionDictionaryVersionKey, Value())},
        {"version as text", with(sharing::SluiceServerDescriptionDictionaryVersionKey, "0")},
        {"another surface type",
         with(sharing::SluiceServerDescriptionSurfacesKey,
              foundation::Array{foundation::Dictionary{{sharing::SluiceSurfaceType, "SluiceSurfaceTypeTexture"}}})},
        {"no surfaces", with(sharing::SluiceServerDescriptionSurfacesKey, foundation::Array{})},
        {"identity with a slash", with(sharing::SluiceServerDescriptionUUIDKey, "../server")},
        {"no identity", with(sharing::SluiceServerDescriptionUUIDKey, Value())},
        {"not a dictionary", Value("LumivoSluiceServer")},
    };
    // A refusal is a null client, not an exception.
    for (const Row& r : refused) EXPECT_FALSE(join(r.description)) << r.what;
    // Without a server to reach the client is made all the same; it just
    // never has a frame.
    auto lonely = join(descriptionFor(kServerIdentity));
    ASSERT_TRUE(lonely);
    // Valid means not yet stopped; it says nothing about whether a server was reached.
    EXPECT_TRUE(lonely->isValid());
    EXPECT_FALSE(lonely->newFrameImageNoContext());
}

// Two clients with the same identity must show up at the server as one: one join, and one removal
// when the last of them stops.
TEST_P(ClientTest, ClientsOfOneServerShareOneChannel) {
    FakeServer server(portTransport());
    auto first = join(server.description());
    auto second = join(server.description());
    ASSERT_TRUE(first && second);
    // This names the channel and not a single client, which is why one identity serves both.
    const std::string identity = server.waitForJoin();
    EXPECT_TRUE(identity.starts_with("sharing.client.")) << identity;
    EXPECT_TRUE(sharing::isValidPortName(identity)) << identity;

    first->stop();
    first->stop();  // idempotent
    EXPECT_FALSE(first->isValid());
    second->stop();
    // Three stop calls lead to one removal: the first client's leaves the channel to the second,
    // its repeat changes nothing, and the second client's closes it.
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveInfoClient) == 1; }));
    const auto received = server.received();
    // Two messages in total. A channel per client would have made four.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, sharing::kAddInfoClient);
    EXPECT_EQ(received[1].type, sharing::kRemoveInfoClient);
    EXPECT_EQ(received[1].payload, Value(identity));
}

TEST_P(ClientTest, TheServersNameReplacesTheDescribedOne) {
    FakeServer server(portTransport());
    auto client = join(server.description());
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    server.send(identity, sharing::kServerNameMessage, "Renamed Server");
    // The message is handled on another thread, so the new name is polled for.
    EXPECT_TRUE(waitUntil([&] {
        return client->serverDescription()[sharing::SluiceServerDescriptionNameKey] == Value("Renamed Server");
    }));
    // The rest of the description must survive the renaming.
    EXPECT_EQ(client->serverDescription()[sharing::SluiceServerDescriptionAppNameKey], Value("Test App"));
}

// Covers how the frame count moves: a new surface id adds one, and so does each completed write to
// the surface. The messages carry just the id; the pixels are read from the shared surface itself.
TEST_P(ClientTest, FramesFollowTheAnnouncedSurfaceAndItsWrites) {
    FakeServer server(portTransport());
    auto client = join(server.description());
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    EXPECT_FALSE(client->newFrameImageNoContext()) << "no surface announced yet";
    // The starting count is read and not assumed; later counts are compared relative to it.
    const std::uint32_t start = client->frameID();

    auto first = surfaceFilledWith(0x11);
    server.send(identity, sharing::kSurfaceIdMessage, first->id());
    // Waits for the id to arrive. Taking an image before that would give null, as checked above.
    ASSERT_TRUE(waitUntil([&] { return client->hasNewFrame(); }));
    auto image = client->newFrameImageNoContext();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 4u);
    EXPECT_EQ(image->height(), 2u);
    // No GL context was involved, so the image has no texture and its pixels are read through the
    // surface.
    EXPECT_EQ(image->textureName(), 0u);
    // 4 by 2 pixels at 4 bytes each are 32 bytes.
    EXPECT_EQ(pixelsOf(*image), std::vector<std::uint8_t>(32, 0x11));
    const std::uint32_t seen = client->frameID();
    EXPECT_EQ(seen, start + 2) << "one for the new id, one for its first write";
    // Taking the image marked the frame as seen, so nothing is new until the next write.
    EXPECT_FALSE(client->hasNewFrame());

    // Each complete write to the surface is one more frame.
    { auto w = first->beginWrite(); std::memset(w.pixels().data(), 0x22, w.pixels().size()); }
    // No wait is needed: no message is sent for this write, and the client sees it on the surface,
    // whose write ended with the braces above.
    EXPECT_TRUE(client->hasNewFrame());
    EXPECT_EQ(client->frameID(), seen + 1);
    EXPECT_EQ(pixelsOf(*client->newFrameImageNoContext()), std::vector<std::uint8_t>(32, 0x22));

    // A new surface is looked up anew.
    auto second = surfaceFilledWith(0x33, 2, 2);
    server.send(identity, sharing::kSurfaceIdMessage, second->id());
    // Until the new id is handled the client goes on giving images of the first surface, so the
    // wait compares ids and not just presence.
    ASSERT_TRUE(waitUntil([&] {
        auto next = client->newFrameImageNoContext();
        return next && next->surface()->id() == second->id();
    }));
    // The second surface is 2 by 2, so 16 bytes.
    EXPECT_EQ(pixelsOf(*client->newFrameImageNoContext()), std::vector<std::uint8_t>(16, 0x33));
}

TEST_P(ClientTest, ARetiredServerGivesNoFramesAndIsNotToldOfTheStop) {
    FakeServer server(portTransport());
    auto client = join(server.description());
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    // Held to the end of the test, so the images stop because of the retire message and not
    // because the surface went away.
    auto surface = surfaceFilledWith(0x44);
    server.send(identity, sharing::kSurfaceIdMessage, surface->id());
    ASSERT_TRUE(waitUntil([&] { return client->newFrameImageNoContext() != nullptr; }));

    server.send(identity, sharing::kRetireMessage);
    EXPECT_TRUE(waitUntil([&] { return client->newFrameImageNoContext() == nullptr; }));
    // Retiring ends the channel, not the client object, which stays valid until its own stop.
    EXPECT_TRUE(client->isValid());
    client->stop();
    // Nothing goes out once the channel has ended (a message 2 would be
    // here well within this pause).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.count(sharing::kRemoveInfoClient), 0);
    // Still one join: the retired client did not try to come back.
    EXPECT_EQ(server.count(sharing::kAddInfoClient), 1);
}

// Separates the end of a channel from the end of a client, and checks that an ended channel is not
// handed to later clients of the same identity.
TEST_P(ClientTest, AClientHasEndedOnceItsChannelEndsAndANewOneHasNot) {
    FakeServer server(portTransport());
    auto client = join(server.description());
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    EXPECT_FALSE(client->hasEnded());

    server.send(identity, sharing::kRetireMessage);
    EXPECT_TRUE(waitUntil([&] { return client->hasEnded(); }));
    // The retired one stays ended; a new client of the identity joins
    // afresh and has not.
    auto fresh = join(server.description());
    ASSERT_TRUE(fresh);
    // A second join message shows that the new client got a channel of its own although the ended
    // one is still held by the old client.
    EXPECT_TRUE(waitUntil([&] { return server.count(sharing::kAddInfoClient) == 2; }));
    EXPECT_FALSE(fresh->hasEnded());
    EXPECT_TRUE(client->hasEnded());
    fresh->stop();
    // A client's own stop counts as an end too, not just a retire message.
    EXPECT_TRUE(fresh->hasEnded());
}

TEST_P(ClientTest, ASurfaceThatCannotBeFoundGivesNoImageAndIsLoggedOnce) {
    FakeServer server(portTransport());
    auto client = join(server.description());
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    // An id that belongs to none of the test's surfaces. The announcement alone counts as a new
    // frame, so hasNewFrame turns true although the lookup then fails.
    server.send(identity, sharing::kSurfaceIdMessage, 0x7fff1234u);
    ASSERT_TRUE(waitUntil([&] { return client->hasNewFrame(); }));
    // Three tries, to show below that the failure is logged once and not per call.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->newFrameImageNoContext());
    int lines = 0;
    for (const auto& l : mLog.lines()) lines += l.find("frame-sharing client of") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1);
}

TEST_P(ClientTest, AfterItsServerWentAwayANewClientJoinsTheNextServerOfThatName) {
    // Held by pointer so that the server can be ended in the middle of the test.
    auto server = std::make_unique<FakeServer>(portTransport());
    // Copied now, since it is needed after the server is gone.
    const Value description = server->description();
    auto old = join(description);
    ASSERT_TRUE(old);
    const std::string oldIdentity = server->waitForJoin();
    auto surface = surfaceFilledWith(0x55);
    server->send(oldIdentity, sharing::kSurfaceIdMessage, surface->id());
    ASSERT_TRUE(waitUntil([&] { return old->newFrameImageNoContext() != nullptr; }));

    // The server process ends without a word; the old client notices.
    server.reset();
    // The surface is still alive here, so the null image comes from the lost server.
    ASSERT_TRUE(waitUntil([&] { return old->newFrameImageNoContext() == nullptr; }));
    if (portTransport()) return;  // a new server listens on another port: another identity
    // A new server under the same name is joined by a new client while the
    // old one still lives, on a channel of its own.
    FakeServer next;
    auto fresh = join(description);
    ASSERT_TRUE(fresh);
    const std::string freshIdentity = next.waitForJoin();
    // The old channel still exists, so the new one needs another name for messages to reach the
    // right client.
    EXPECT_NE(freshIdentity, oldIdentity);
    next.send(freshIdentity, sharing::kSurfaceIdMessage, surface->id());
    EXPECT_TRUE(waitUntil([&] { return fresh->newFrameImageNoContext() != nullptr; }));
    // The surface lives and the new server has announced it, but to the new client alone; the old
    // one must not pick it up.
    EXPECT_FALSE(old->newFrameImageNoContext());
}

// Counts a client's new-frame calls.
struct FrameCounter {
    // Atomic because the handler does not run on the test's thread.
    std::atomic<int> calls{0};
    Client::NewFrameHandler handler() {
        // Captures this, so a counter must outlive its client. The tests declare it before the
        // client for that reason.
        return [this](Client&) { ++calls; };
    }
};

// Three clients, two of them with handlers, share one info channel and one frame channel. The
// frame channel opens for the first handler and closes with the last, while the info channel stays
// for the client without one.
TEST_P(ClientTest, HandlersHearOfEachFrameThroughOneFrameChannel) {
    using V = std::vector<std::uint32_t>;
    FakeServer server(portTransport());
    FrameCounter a, b;
    auto first = join(server.description(), a.handler());
    auto second = join(server.description(), b.handler());
    auto plain = join(server.description());
    ASSERT_TRUE(first && second && plain);
    const std::string identity = server.waitForJoin();
    // New-frame messages are sent only after the server has seen the frame channel join, so none
    // can come too early.
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kAddFrameClient) == 1; }));
    EXPECT_EQ(server.types(), (V{sharing::kAddInfoClient, sharing::kAddFrameClient}));
    EXPECT_EQ(server.received()[1].payload, Value(identity));

    for (int i = 0; i < 3; ++i) server.send(identity, sharing::kNewFrameMessage);
    // Three messages give three calls in each handler: frames are passed on one by one, not
    // merged.
    ASSERT_TRUE(waitUntil([&] { return a.calls == 3 && b.calls == 3; })) << a.calls << " " << b.calls;

    // The channel stays while one frame client is left.
    first->stop();
    server.send(identity, sharing::kNewFrameMessage);
    ASSERT_TRUE(waitUntil([&] { return b.calls == 4; }));
    // The stopped client stays at 3 while the other reached 4 with the same message.
    EXPECT_EQ(a.calls, 3);
    // This is the last client with a handler, so the frame channel is removed although the plain
    // client is still there.
    second->stop();
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveFrameClient) == 1; }));
    plain->stop();
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveInfoClient) == 1; }));
    EXPECT_EQ(server.types(), (V{sharing::kAddInfoClient, sharing::kAddFrameClient, sharing::kRemoveFrameClient,
                                 sharing::kRemoveInfoClient}));
}

// Holds the handler inside a call and shows that stop, made from another thread, does not return
// before that call does. Afterwards the caller can let go of what the handler uses.
TEST_P(ClientTest, StopWaitsForTheHandlerAndEndsItsCalls) {
    FakeServer server(portTransport());
    // These are declared before the client because its handler captures them by reference.
    std::mutex mutex;
    std::condition_variable changed;
    bool inHandler = false, release = false;
    std::atomic<int> calls{0};
    auto client = join(server.description(), [&](Client& c) {
        ++calls;
        c.hasNewFrame();  // a handler may use its client
        std::unique_lock lock(mutex);
        inHandler = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kAddFrameClient) == 1; }));
    server.send(identity, sharing::kNewFrameMessage);
    {
        std::unique_lock lock(mutex);
        // Makes sure the call is under way before stop is tried; otherwise stop could return at
        // once with nothing to wait for.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inHandler; }));
    }
    // Run on a second thread, since stop blocks until the handler returns and this thread has to
    // release it.
    auto stopped = std::async(std::launch::async, [&] { client->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "stop returned while the handler ran";
    {
        // The flag is changed under the lock so that the handler cannot miss it between testing
        // the flag and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopped.get();
    EXPECT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveFrameClient) == 1; }));
    EXPECT_EQ(calls, 1);
}

// The counterpart of the test above: stop called from inside the handler must not wait for that
// same handler, or it would never return.
TEST_P(ClientTest, AHandlerMayStopTheLastClientOfItsServer) {
    FakeServer server(portTransport());
    std::atomic<int> calls{0};
    auto client = join(server.description(), [&](Client& c) {
        ++calls;
        c.stop();  // the manager goes with it, from its own frame thread
    });
    ASSERT_TRUE(client);
    const std::string identity = server.waitForJoin();
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kAddFrameClient) == 1; }));
    server.send(identity, sharing::kNewFrameMessage);
    // The info channel's removal is the last message sent, so once it is here the frame channel's
    // can be checked without waiting.
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveInfoClient) == 1; }));
    EXPECT_EQ(server.count(sharing::kRemoveFrameClient), 1);
    EXPECT_FALSE(client->isValid());
    EXPECT_EQ(calls, 1);
    // A new client of that server starts afresh.
    FrameCounter again;
    auto next = join(server.description(), again.handler());
    // The count covers both clients: one join from the stopped one, one from the new.
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kAddFrameClient) == 2; }));
}

// The suffix makes a failing test name its transport, with false giving MessagePorts.
INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PortTransport" : "MessagePorts"; });

// The agent makes its frame-sharing server only when the first host pings,
// so that host's client often comes before the server listens.
TEST(ClientMessagePorts, AClientMadeBeforeItsServerJoinsOnceTheServerListens) {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::test::SystemLogCapture log;
    using V = std::vector<std::uint32_t>;
    // Possible with message ports because their name is known beforehand; the fake server's port
    // identity exists only once it listens.
    auto early = join(descriptionFor(kServerIdentity), [](Client&) {});
    ASSERT_TRUE(early);
    // Leaves the client time to look for its server and find nothing before one appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FakeServer server;
    // Nothing prompts the client here, so the join must come by its own doing.
    const std::string identity = server.waitForJoin();
    EXPECT_TRUE(identity.starts_with("sharing.client.")) << identity;
    // Its frame channel opens once the server is reached, after message 0.
    ASSERT_TRUE(waitUntil([&] { return server.count(sharing::kAddFrameClient) == 1; }));
    early->stop();
    EXPECT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveInfoClient) == 1; }));
    EXPECT_EQ(server.types(), (V{sharing::kAddInfoClient, sharing::kAddFrameClient, sharing::kRemoveFrameClient,
                                 sharing::kRemoveInfoClient}));
}

TEST(ClientPortTransport, AnIdentityThatNamesNoPortReachesNothing) {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::test::SystemLogCapture log;
    // The identity passes as a description but is no port number, so a client is made and the
    // failure shows up when it connects.
    auto client = join(descriptionFor("LumivoSluiceServer", true));
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->newFrameImageNoContext());
    // These checks do not wait, so the failed attempt must be over by now.
    EXPECT_TRUE(log.contains("cannot reach server on port LumivoSluiceServer"));
    EXPECT_TRUE(log.contains("Sluice did NOT connect to server named port: LumivoSluiceServer"));
    EXPECT_TRUE(client->hasEnded());
    client->stop();
}

TEST(ClientPortTransport, WithoutATransportAPortModeChannelEndsAtOnce) {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::test::SystemLogCapture log;
    // A server really listens here, which leaves the absent transport as the one reason for the
    // channel to end.
    FakeServer server(true);
    auto client = Client::create(server.description());
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->hasEnded());
    EXPECT_TRUE(log.contains("has no port transport"));
    client->stop();
    // A client of the same identity that has the transport still joins.
    auto joined = join(server.description());
    ASSERT_TRUE(joined);
    EXPECT_FALSE(server.waitForJoin().empty());
    joined->stop();
    EXPECT_TRUE(waitUntil([&] { return server.count(sharing::kRemoveInfoClient) == 1; }));
    // The single join is the second client's; the one without a transport sent nothing.
    EXPECT_EQ(server.count(sharing::kAddInfoClient), 1);
}

// ------------------------------------------------------------ the real server

class RealServerTest : public ::testing::Test {
protected:
    // The context moves into the fixture so that it lasts for the whole test, and is made current
    // because the texture helpers and the server use GL on this thread.
    void SetUp() override {
        GLTEST_MAKE_CONTEXT(renderer);
        mRenderer = std::move(renderer);
        ASSERT_TRUE(mRenderer->makeCurrent().ok());
    }
    // Runs before the members are destroyed, so the context is no longer current when it goes.
    void TearDown() override { gl::GLContext::clearCurrent(); }

    foundation::test::PrivateRuntimeDir mRuntime;
    foundation::test::SystemLogCapture mLog;
    ipc::DistributedNotificationCenter mCenter;
    // Built on mCenter, which must therefore stay declared above it.
    sharing::ServerDirectory mDirectory{mCenter};
    std::unique_ptr<gl::GLContext> mRenderer;

    // Gives null on failure, so callers assert on the result. The server works with mRenderer's
    // context; a test holds it in a local, which is gone before the context is.
    std::unique_ptr<sharing::Server> makeServer() {
        auto made = sharing::Server::create("Test Server", *mRenderer,
                                            foundation::Dictionary{{"uuid", kServerIdentity}}, mDirectory,
                                            &LumivoSluicePortTransport::transport());
        EXPECT_TRUE(made.ok()) << made.message();
        return made ? std::move(made.value()) : nullptr;
    }
    // The 0x7f fill has no meaning: the tests that use this look at ids and messages, not at
    // pixels.
    gl::Texture makeTexture(int w, int h) {
        std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4, 0x7f);
        auto texture = gl::Texture::generate(*mRenderer);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, bytes.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        return texture;
    }
    void publish(sharing::Server& server, const gl::Texture& texture, int w, int h) {
        auto published = server.publishFrameTexture(texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, w, h}, {w, h},
                                                    sharing::Flip::None);
        ASSERT_TRUE(published.ok()) << published.message();
    }
};

// The parameter interface is added on its own because RealServerTest is already a Test;
// TestWithParam would bring in a second Test base.
class ClientWithServerTest : public RealServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientWithServerTest, PublishedFramesReachTheClient) {
    auto made = sharing::Server::create("Test Server", *mRenderer, foundation::Dictionary{{"uuid", kServerIdentity}},
                                        mDirectory, &LumivoSluicePortTransport::transport());
    ASSERT_TRUE(made.ok()) << made.message();
    auto& server = *made.value();
    const bool port = GetParam();
    // The same server is reached both ways: by its uuid over message ports, by its port number
    // over the port transport.
    const std::string identity = port ? std::to_string(server.portConnectionPort()) : kServerIdentity;
    auto client = join(descriptionFor(identity, port));
    ASSERT_TRUE(client);
    // A second client of the process hears of each completed frame.
    std::atomic<int> notices{0};
    std::atomic<bool> noticedWholeFrame{false};
    auto listener = join(descriptionFor(identity, port), [&](Client& c) {
        ++notices;
        if (auto image = c.newFrameImageNoContext()) noticedWholeFrame = image->width() == 3;
    });
    ASSERT_TRUE(listener);
    ASSERT_TRUE(waitUntil([&] { return server.hasClients(); }));
    EXPECT_TRUE(waitUntil([&] {
        return client->serverDescription()[sharing::SluiceServerDescriptionNameKey] == Value("Test Server");
    }));

    const int w = 3, h = 2;
    std::vector<std::uint8_t> bytes;
    // Pixel i is the bytes i, 0x80, 0xfe, 0xff, so pixel 0 starts with 0 and pixel 5 with 5, 24
    // bytes in all. With six different first bytes and four different channels, swapped rows,
    // pixels or channels would show in the comparison.
    for (int i = 0; i < w * h; ++i) bytes.insert(bytes.end(), {std::uint8_t(i), 0x80, 0xfe, 0xff});
    auto texture = gl::Texture::generate(*mRenderer);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, bytes.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    for (int i = 0; i < 2; ++i)  // the second publish completes the first
        ASSERT_TRUE(server.publishFrameTexture(texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, w, h}, {w, h},
                                               sharing::Flip::None).ok());

    std::shared_ptr<sharing::ClientImage> image;
    // The assignment inside the condition keeps the very image that ended the wait.
    ASSERT_TRUE(waitUntil([&] { return (image = client->newFrameImageNoContext()) != nullptr; }));
    EXPECT_EQ(pixelsOf(*image), bytes);
    // The server may learn of the frame client after these publishes.
    EXPECT_TRUE(waitUntil([&] {
        (void)server.publishFrameTexture(texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, w, h}, {w, h}, sharing::Flip::None);
        // Each poll publishes again, so the listener gets a notice at some point however late its
        // frame channel opened. The number of notices is therefore not checked.
        return noticedWholeFrame.load();
    })) << notices << " notices";

    listener->stop();
    client->stop();
    // Needs both stops above, as the two clients share one channel to the server.
    EXPECT_TRUE(waitUntil([&] { return !server.hasClients(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientWithServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PortTransport" : "MessagePorts"; });

// ------------------------------------------------------------ the real server's port clients

using ServerPortTransportTest = RealServerTest;

TEST_F(ServerPortTransportTest, PortClientsAreAnsweredThroughTheirWayBack) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    ASSERT_GE(server->portConnectionPort(), int(LumivoSluiceDOPortMessageReceiver::kFirstPort));
    porttest::PortTestClient client(server->portConnectionPort(), "test.port.client");

    client.send(sharing::kAddInfoClient);
    auto name = client.wayBack().waitFor(sharing::kServerNameMessage);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, Value("Test Server"));
    // No wait needed: the name that just came back is the server's answer to the join.
    EXPECT_TRUE(server->hasClients());

    auto texture = makeTexture(4, 4);
    publish(*server, texture, 4, 4);
    // Publishing again completes the first frame.
    publish(*server, texture, 4, 4);
    auto announced = client.wayBack().waitFor(sharing::kSurfaceIdMessage);
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->getInteger(), std::int64_t(server->surfaceId()));

    client.send(sharing::kRemoveInfoClient);
    EXPECT_TRUE(waitUntil([&] { return !server->hasClients(); }));
    // The same connection may leave and join again.
    client.send(sharing::kAddInfoClient);
    EXPECT_TRUE(waitUntil([&] { return server->hasClients(); }));
    // Its process ends: the server hears it through the transport and forgets it.
    client.disconnect();
    EXPECT_TRUE(waitUntil([&] { return !server->hasClients(); }));
}

// A connection may speak only for the client it belongs to. Both attempts name the owner, and the
// server must keep the owner's registration and its way back as they were.
TEST_F(ServerPortTransportTest, AClientCannotLeaveOrJoinForAnother) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    porttest::PortTestClient owner(server->portConnectionPort(), "test.port.owner");
    owner.send(sharing::kAddInfoClient);
    ASSERT_TRUE(owner.wayBack().waitFor(sharing::kServerNameMessage).has_value());

    // Another connection says the owner leaves, and registers itself in its place.
    porttest::PortTestClient intruder(server->portConnectionPort(), "test.port.intruder");
    intruder.send(sharing::kRemoveInfoClient, Value("test.port.owner"));
    intruder.registerAs("test.port.owner");
    intruder.send(sharing::kAddInfoClient, Value("test.port.owner"));
    EXPECT_TRUE(server->hasClients());

    // The owner still hears the server; the intruder hears nothing meant for it.
    auto texture = makeTexture(2, 2);
    publish(*server, texture, 2, 2);
    publish(*server, texture, 2, 2);
    ASSERT_TRUE(owner.wayBack().waitFor(sharing::kSurfaceIdMessage).has_value());
    // Checked after the owner has its surface id, so the server had already sent out its
    // announcement.
    EXPECT_TRUE(intruder.wayBack().received().empty());
    owner.send(sharing::kRemoveInfoClient);
    // The owner's own removal is accepted and leaves no client, so the other connection's join did
    // not count as one.
    EXPECT_TRUE(waitUntil([&] { return !server->hasClients(); }));
    // Message 2 is the removal. The log line shows that it arrived and was turned down, not merely
    // that it had yet to be handled.
    EXPECT_TRUE(mLog.contains("refused message 2 for client test.port.owner"));
}

TEST_F(ServerPortTransportTest, DestructionRetiresPortClientsToo) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    porttest::PortTestClient client(server->portConnectionPort(), "test.port.retired");
    client.send(sharing::kAddInfoClient);
    ASSERT_TRUE(client.wayBack().waitFor(sharing::kServerNameMessage).has_value());
    // The test client outlives the server, so it can still receive what the server sends while
    // being destroyed.
    server.reset();
    EXPECT_TRUE(client.wayBack().waitFor(sharing::kRetireMessage).has_value());
}

}  // namespace
