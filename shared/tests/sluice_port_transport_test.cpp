// The information channel's transports: the choice by protocol name, and
// the port transport's receiver and sender: port numbering, payloads, the
// sender's queue and its failure, the way back, identities that belong to
// one connection, peers that go and peers of another uid.
#include "shared/LumivoSluiceDOPortMessageReceiver.h"
#include "shared/LumivoSluiceDOPortMessageSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PortTestClient.h"
#include "foundation/UniqueFd.h"
#include "foundation/testing/ChildProcess.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/Wait.h"
#include "shared/LocalOnly.h"
#include "shared/LumivoSluiceCFMessagePort.h"

namespace {

using foundation::Value;
using foundation::test::waitUntil;
using porttest::Message;
using porttest::PortTestClient;
using Receiver = LumivoSluiceDOPortMessageReceiver;
using Sender = LumivoSluiceDOPortMessageSender;

// Runs real receivers and senders against each other over loopback, or through a private runtime
// folder for the message port, and checks what the far side heard. Handlers write into a
// mutex-guarded Heard, which the test body reads after a synchronous call or flushQueue, or polls
// with waitUntil when the event has no call to wait for, such as a closed connection. The port
// tests share a fixture that supplies these handlers, counts invalidations and captures the log.
// Peers that must be killed or run under another uid get a process of their own.
constexpr const char* kCF = "SluiceMessagingProtocolCFMessage_v1";
constexpr const char* kPort = "SluiceMessagingProtocolPortMessage_v1";

// What a receiver's handlers heard.
struct Heard {
    // Guards both vectors, as handlers may run off the test thread. The accessors hand out copies,
    // so an assertion can walk a result while more messages come in.
    std::mutex mutex;
    std::vector<Message> messages;
    std::vector<std::string> gone;

    // The closure keeps a bare pointer to this Heard, so the Heard has to stay alive for as long
    // as the handler can be called. Note the swapped order: the handler gets payload then type,
    // while Message is filled type first.
    LumivoSluiceMessageReceiver::Handler handler() {
        return [this](const Value& payload, std::uint32_t type) {
            std::lock_guard lock(mutex);
            messages.push_back({type, payload});
        };
    }
    Receiver::GoneHandler goneHandler() {
        return [this](const std::string& identity) {
            std::lock_guard lock(mutex);
            gone.push_back(identity);
        };
    }
    std::vector<Message> received() {
        std::lock_guard lock(mutex);
        return messages;
    }
    // Takes no lock itself: received() already locks, and a std::mutex must not be locked twice by
    // one thread.
    std::vector<std::uint32_t> types() {
        std::vector<std::uint32_t> out;
        for (const auto& m : received()) out.push_back(m.type);
        return out;
    }
    std::vector<std::string> goneIds() {
        std::lock_guard lock(mutex);
        return gone;
    }
};

class PortTransportTest : public ::testing::Test {
protected:
    // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value;
    // callers follow with ASSERT_TRUE before they use the pointer. The receiver lives in the test
    // body and so goes before the fixture's mHeard, which its handlers point to.
    std::unique_ptr<Receiver> makeReceiver(const std::string& name = "test.port.receiver") {
        auto receiver = Receiver::initForName(name, kPort, mHeard.handler(), mHeard.goneHandler());
        EXPECT_TRUE(receiver);
        return receiver;
    }
    // A sender to receiver's port that counts its invalidations.
    std::unique_ptr<Sender> makeSender(int port) {
        // A port sender takes its target as a name, so the number goes in as decimal text and is
        // parsed back by Sender::portOfName.
        return Sender::initForName(std::to_string(port), kPort,
                                   [this](LumivoSluiceMessageSender&) { ++mInvalidations; }, false);
    }

    // Declared first, so the capture is running before the other members exist and ends after
    // them.
    foundation::test::SystemLogCapture mLog;
    Heard mHeard;
    // Atomic because the invalidation handler may run on another thread while waitUntil polls it
    // here.
    std::atomic<int> mInvalidations{0};
};

// Listens on 127.0.0.1:port, or gives an invalid fd when it cannot.
foundation::UniqueFd occupy(std::uint16_t port) {
    // Port 0 lets the kernel pick a free port; the uid test relies on that and reads the number
    // back with getsockname. The descriptor is closed when the returned UniqueFd goes, which gives
    // the port up again.
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = LocalOnly::clientSocketWithPort(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0)
        fd.reset();
    return fd;
}

// ------------------------------------------------------------ the choice

TEST(TransportChoice, OnlyTheTwoProtocolNamesGiveAReceiverOrASender) {
    // Declared before the receivers and senders, so the private folder outlasts every endpoint
    // made in it.
    foundation::test::PrivateRuntimeDir runtime;
    foundation::test::SystemLogCapture log;
    auto handler = [](const Value&, std::uint32_t) {};
    struct Row {
        const char* protocol;
        // The two flags name the expected concrete class. Both false means that the factories must
        // return null.
        bool messagePort;
        bool port;
    };
    const Row rows[] = {
        {kCF, true, false},
        {kPort, false, true},
        {"SluiceMessagingProtocolPortMessage", false, false},  // the description's marker selects nothing here
        {"SluiceMessagingProtocolCFMessage_v2", false, false},
        {"sluicemessagingprotocolportmessage_v1", false, false},
        {"", false, false},
    };
    for (const Row& r : rows) {
        auto receiver = LumivoSluiceMessageReceiver::initForName("test.choice", r.protocol, handler);
        // A dynamic_cast of a null pointer is null, so rows that expect no object pass through the
        // same checks.
        EXPECT_EQ(dynamic_cast<LumivoSluiceCFMessageReceiver*>(receiver.get()) != nullptr, r.messagePort)
            << r.protocol;
        EXPECT_EQ(dynamic_cast<Receiver*>(receiver.get()) != nullptr, r.port) << r.protocol;
        // Catches an object of some third class, which both casts would miss.
        EXPECT_EQ(receiver != nullptr, r.messagePort || r.port) << r.protocol;

        // For the port protocol "test.choice" is no port number, so this sender comes back
        // unconnected yet not null. The row checks the class chosen, not whether it reached
        // anything.
        auto sender = LumivoSluiceMessageSender::initForName("test.choice", r.protocol);
        EXPECT_EQ(dynamic_cast<LumivoSluiceCFMessageSender*>(sender.get()) != nullptr, r.messagePort) << r.protocol;
        EXPECT_EQ(dynamic_cast<Sender*>(sender.get()) != nullptr, r.port) << r.protocol;
        EXPECT_EQ(sender != nullptr, r.messagePort || r.port) << r.protocol;
    }
}

TEST(TransportChoice, AReceiverNeedsAHandler) {
    foundation::test::PrivateRuntimeDir runtime;
    for (const char* protocol : {kCF, kPort})
        EXPECT_FALSE(LumivoSluiceMessageReceiver::initForName("test.unheard", protocol, {})) << protocol;
    // Repeats the check on the port receiver's own factory, which makeReceiver calls directly and
    // which therefore has to reject an empty handler without help from the base class.
    EXPECT_FALSE(Receiver::initForName("test.unheard", kPort, {}));
}

TEST(TransportChoice, TheMessagePortPairCarriesMessages) {
    foundation::test::PrivateRuntimeDir runtime;
    Heard heard;
    auto receiver = LumivoSluiceMessageReceiver::initForName("test.cf.receiver", kCF, heard.handler());
    ASSERT_TRUE(receiver);
    // The message port is found by name, so there is no TCP port to tell and the answer is 0.
    EXPECT_EQ(receiver->connPort(), 0);
    auto sender = LumivoSluiceMessageSender::initForName("test.cf.receiver", kCF);
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->isValid());
    sender->send(Value("test.client"), 0);
    sender->send(Value(), 3);
    // Nothing flushes this sender, so arrival has to be awaited. No third message is sent, so the
    // later reads see a settled list.
    ASSERT_TRUE(waitUntil([&] { return heard.received().size() == 2; }));
    EXPECT_EQ(heard.received()[0].payload, Value("test.client"));
    EXPECT_EQ(heard.types(), (std::vector<std::uint32_t>{0, 3}));
    // A name nobody listens on still gives an object, which is why the result can be dereferenced;
    // isValid carries the failure.
    EXPECT_FALSE(LumivoSluiceMessageSender::initForName("test.cf.nobody", kCF)->isValid());
}

// ------------------------------------------------------------ ports

TEST_F(PortTransportTest, AReceiverSkipsAPortThatIsTakenAndTellsTheOneItListensOn) {
    // The first port from 54823 that this test can hold; any below it are
    // held by others.
    foundation::UniqueFd held;
    std::uint16_t heldPort = Receiver::kFirstPort;
    // The step runs before the condition is tested again, so the loop ends one past the port it
    // holds. With 54823 taken and 54824 free, it holds 54824 and leaves heldPort at 54825; the
    // decrement after the assertion brings it back to 54824.
    for (; heldPort < Receiver::kFirstPort + 200 && !held; ++heldPort) held = occupy(heldPort);
    ASSERT_TRUE(held) << "no free port near " << Receiver::kFirstPort;
    --heldPort;

    auto first = makeReceiver("test.port.first");
    ASSERT_TRUE(first);
    // A lower bound rather than an exact number, since other processes may hold further ports in
    // the range.
    EXPECT_GE(first->connPort(), int(Receiver::kFirstPort));
    EXPECT_NE(first->connPort(), int(heldPort));
    auto second = makeReceiver("test.port.second");
    ASSERT_TRUE(second);
    // The first receiver is still listening, so an upward search has to pass its port.
    EXPECT_GT(second->connPort(), first->connPort());

    // Each really listens where it says.
    for (Receiver* receiver : {first.get(), second.get()}) {
        // Each client goes at the end of its round. The types are compared right after the loop
        // without waiting, which relies on send returning after the handler has run.
        PortTestClient client(receiver->connPort(), "test.port.client");
        client.send(4);
    }
    EXPECT_EQ(mHeard.types(), (std::vector<std::uint32_t>{4, 4}));
    EXPECT_TRUE(first->isValid());
    first->invalidate();
    EXPECT_FALSE(first->isValid());
    // An invalidated receiver must stop accepting; the client reports the refused connection by
    // throwing from its constructor.
    EXPECT_THROW(PortTestClient(first->connPort(), "test.port.late"), std::runtime_error);
}

TEST(PortOfName, IsTheNamesIntegerValueWhenThatIsAPort) {
    const struct {
        const char* name;
        // Zero means that the name gives no port. 120359 is 65536 + 54823, so a plain cast to 16
        // bits would wrongly yield 54823; the range must be checked before narrowing. The
        // twenty-digit row exceeds even 64 bits, so the parse itself has to cope with overflow.
        // Leading blanks, a plus sign and a fraction are tolerated, as the first rows show.
        std::uint16_t port;
    } rows[] = {
        {"54823", 54823}, {"  54830", 54830}, {"+54823", 54823}, {"54823.5", 54823}, {"65535", 65535},
        {"LumivoSluiceServer", 0}, {"", 0}, {"-54823", 0}, {"65536", 0}, {"120359", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(Sender::portOfName(r.name), r.port) << '"' << r.name << '"';
}

TEST_F(PortTransportTest, ASenderNamedByAPortNumberReachesThatPort) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    auto sender = makeSender(receiver->connPort());
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->isValid());
    sender->send(Value("test.port.sender"), 0);
    // send only queues. flushQueue returns once the queue has been worked off, so the checks below
    // need no polling.
    sender->flushQueue();
    ASSERT_EQ(mHeard.received().size(), 1u);
    EXPECT_EQ(mHeard.received()[0].payload, Value("test.port.sender"));
}

TEST_F(PortTransportTest, ASenderNamedByNoPortConnectsNowhereAndDeliversNothing) {
    auto sender = Sender::initForName("LumivoSluiceServer", kPort,
                                      [this](LumivoSluiceMessageSender&) { ++mInvalidations; }, true);
    ASSERT_TRUE(sender) << "made all the same";
    EXPECT_FALSE(sender->isValid());
    // Both calls have to be harmless without a connection, and flushQueue must return rather than
    // wait for a queue that nothing can empty.
    sender->send(Value("x"), 0);
    sender->setProxyBackUUID("test.port.nowhere");
    sender->flushQueue();
    EXPECT_EQ(mInvalidations, 0) << "told of a failure only when a send fails";
    EXPECT_TRUE(mLog.contains("EXCEPTION Sluice did NOT connect to server on named port LumivoSluiceServer"));
    EXPECT_TRUE(mLog.contains("Sluice did NOT connect to server named port: LumivoSluiceServer"));
}

// ------------------------------------------------------------ payloads

TEST(PortPayload, TravelsAsAPropertyListAndNoneAsNoData) {
    EXPECT_TRUE(Receiver::encodePayload(Value()).empty());
    // 3735928559 is above 2147483647, so a trip through a signed 32-bit integer would bring it
    // back negative and fail the comparison.
    for (const Value& v : {Value("Example Server"), Value(3735928559u), Value(foundation::Array{Value(1)})}) {
        auto back = Receiver::decodePayload(Value(Receiver::encodePayload(v)));
        ASSERT_TRUE(back.ok()) << back.message();
        EXPECT_EQ(*back, v);
    }
    EXPECT_TRUE(Receiver::decodePayload(Value(foundation::Data{}))->isNull()) << "empty data is no payload";
    EXPECT_TRUE(Receiver::decodePayload(Value())->isNull());
    // Wrong input is an error, unlike empty data or null, which decode to a null payload. The
    // string is not data at all; the two bytes below are data but no property list.
    EXPECT_FALSE(Receiver::decodePayload(Value("not data")).ok());
    EXPECT_FALSE(Receiver::decodePayload(Value(foundation::Data{'n', 'o'})).ok());
}

TEST_F(PortTransportTest, NoPayloadAndEmptyDataReachTheHandlerAsNone) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    // A bare connection skips the sender's encoding, so the test can put both empty data and a
    // null value on the wire.
    auto connection = ipc::Connection::connectToLoopbackPort(std::uint16_t(receiver->connPort()));
    ASSERT_TRUE(connection.ok()) << connection.message();
    auto root = (*connection)->rootProxy();
    root->call(Receiver::kMessageReceivedSelector, {Value(foundation::Data{}), Value(1)});
    root->call(Receiver::kMessageReceivedSelector, {Value(), Value(3)});
    // The sender encodes a null payload as empty data. Its message must come last in the expected
    // order 1, 3, 2, because the two direct calls have returned before it is queued.
    auto sender = makeSender(receiver->connPort());
    sender->send(Value(), 2);
    sender->flushQueue();
    const auto heard = mHeard.received();
    ASSERT_EQ(heard.size(), 3u);
    for (const auto& m : heard) EXPECT_TRUE(m.payload.isNull()) << m.type;
    EXPECT_EQ(mHeard.types(), (std::vector<std::uint32_t>{1, 3, 2}));
}

TEST_F(PortTransportTest, MalformedCallsAreLoggedAndDropped) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    PortTestClient client(receiver->connPort(), "test.port.x", false);
    auto root = client.connection()->rootProxy();
    // Each of these two calls spoils one argument: first an identity that looks like a path beside
    // a real object, then an acceptable identity beside a string where the object belongs.
    root->call(Receiver::kSetProxyBackSelector, {client.connection()->rootProxy(), Value("../x")});
    root->call(Receiver::kSetProxyBackSelector, {Value("no object"), Value("test.port.x")});
    root->call(Receiver::kMessageReceivedSelector, {Value("not data"), Value(0)});
    // The type has to fit 32 unsigned bits. -1 lies just below the range and 4294967296 just
    // above; narrowed unchecked they would turn into 4294967295 and 0, which look like real types.
    root->call(Receiver::kMessageReceivedSelector, {Value(foundation::Data{}), Value(-1)});
    root->call(Receiver::kMessageReceivedSelector, {Value(foundation::Data{}), Value(std::int64_t(1) << 32)});
    root->call(Receiver::kMessageReceivedSelector, {Value(foundation::Data{'?'}), Value(1)});
    root->call(Receiver::kMessageReceivedSelector, {Value(foundation::Data{}), Value("1")});
    EXPECT_TRUE(mHeard.received().empty());
    EXPECT_TRUE(mLog.contains("ignored a way back without a valid identity"));
    // Counts the five kMessageReceivedSelector calls; the two way-back calls have their own log
    // line. None of the calls throws here, so a malformed one is dropped without an error to the
    // caller.
    EXPECT_EQ(mLog.linesContaining("dropped a malformed message").size(), 5u);
}

// ------------------------------------------------------------ the sender's queue

// A server end played by the test: records each message; the first one
// waits until the test opens the gate, and type 99 fails.
class GatedServer final : public ipc::RemoteObject {
public:
    const ipc::Protocol& remoteProtocol() const override { return Receiver::messageProt(); }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        // Other calls, such as a way-back registration, return at once and are neither recorded
        // nor held at the gate.
        if (call.selector != Receiver::kMessageReceivedSelector) return {};
        const auto type = call.args[1].value().toInteger();
        std::unique_lock lock(mMutex);
        // Recorded before the wait, so waitForFirst can see a call that is still blocked, and
        // before the throw, so a refused 99 shows up in types() as well.
        mTypes.push_back(std::uint32_t(type));
        mChanged.notify_all();
        // The wait releases the mutex, which lets open() and types() in meanwhile. mOpen never
        // goes back to false, so later calls pass straight through.
        mChanged.wait(lock, [&] { return mOpen; });
        // Thrown inside the call so that it fails for the sender, which is what should stop its
        // queue.
        if (type == 99) throw std::runtime_error("refused on purpose");
        return {};
    }
    void open() {
        std::lock_guard lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    // Bounded by kPatience, so a sender that never delivers fails the test instead of hanging it.
    bool waitForFirst() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, foundation::test::kPatience, [&] { return !mTypes.empty(); });
    }
    std::vector<std::uint32_t> types() {
        std::lock_guard lock(mMutex);
        return mTypes;
    }

private:
    std::mutex mMutex;
    // Serves two conditions, a recorded type and the opened gate, so each change wakes all
    // waiters.
    std::condition_variable mChanged;
    bool mOpen = false;
    std::vector<std::uint32_t> mTypes;
};

TEST_F(PortTransportTest, AFailingCallStopsTheQueueInvalidatesOnceAndDropsTheRest) {
    auto gated = std::make_shared<GatedServer>();
    // Port 0 asks for any free port; service->port() tells the one obtained.
    auto service = LocalOnly::serviceConnectionWithPort(0, gated);
    ASSERT_TRUE(service);
    auto sender = makeSender(service->port());
    ASSERT_TRUE(sender && sender->isValid());
    sender->send(Value(), 1);
    // Makes sure message 1 is inside the server before the others are queued; otherwise the test
    // would not show a queue building up behind a running call.
    ASSERT_TRUE(gated->waitForFirst());
    // Queued while the first call is under way.
    for (std::uint32_t type : {2u, 99u, 4u, 5u}) sender->send(Value(), type);
    // Message 1 now returns, 2 passes and 99 throws. That leaves 4 and 5 in the queue, to be
    // discarded.
    gated->open();
    ASSERT_TRUE(waitUntil([&] { return mInvalidations.load() > 0; }));
    EXPECT_FALSE(sender->isValid());
    // A send after the failure must neither reach the server nor report the failure again, so the
    // count is checked after this flush.
    sender->send(Value(), 6);
    sender->flushQueue();
    EXPECT_EQ(gated->types(), (std::vector<std::uint32_t>{1, 2, 99}));
    EXPECT_EQ(mInvalidations, 1);
    EXPECT_TRUE(mLog.contains("message 99 not delivered"));
}

TEST_F(PortTransportTest, ASenderNamed54823TalksToLoopbackPort54823) {
    auto gated = std::make_shared<GatedServer>();
    // Opened beforehand, as flushQueue below would otherwise wait on a call that waits for the
    // gate.
    gated->open();
    auto service = LocalOnly::serviceConnectionWithPort(54823, gated);
    if (!service) GTEST_SKIP() << "port 54823 is in use by another process";
    // Uses the literal text instead of makeSender, and an empty invalidation handler, which is
    // accepted.
    auto sender = Sender::initForName("54823", kPort, {}, false);
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->isValid());
    sender->send(Value("test.port.literal"), 7);
    sender->flushQueue();
    EXPECT_EQ(gated->types(), (std::vector<std::uint32_t>{7}));
}

TEST_F(PortTransportTest, MessagesArriveInTheOrderTheyWereSent) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    auto sender = makeSender(receiver->connPort());
    std::vector<std::uint32_t> sent;
    // Types run from 0 to 199 and so equal their positions: a lost, doubled or swapped message
    // breaks the comparison. The payload is seven times the type, so entry 150 must carry 1050,
    // which ties each payload to its own type.
    for (std::uint32_t type = 0; type < 200; ++type) {
        sender->send(Value(std::int64_t(type) * 7), type);
        sent.push_back(type);
    }
    sender->flushQueue();
    EXPECT_EQ(mHeard.types(), sent);
    EXPECT_EQ(mHeard.received()[150].payload, Value(1050));
    EXPECT_EQ(mInvalidations, 0);
}

// ------------------------------------------------------------ the way back

TEST_F(PortTransportTest, TheServersMessagesComeBackThroughTheRegisteredIdentity) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    auto sender = makeSender(receiver->connPort());
    Heard back;
    // Installed before the identity is registered, because the server can address this sender from
    // that moment on.
    sender->addCallBackHandler(back.handler());
    sender->setProxyBackUUID("test.port.client");
    receiver->send(Value("Test Server"), 0, "test.port.client");
    receiver->send(Value(), 3, "test.port.client");
    // Nobody registered that identity: dropped, and nothing breaks.
    receiver->send(Value("x"), 0, "test.port.stranger");
    // Follows the dropped message to show that the way back still works after it. The results are
    // read without waiting, so the receiver's send must have delivered by the time it returns.
    receiver->send(Value(77), 2, "test.port.client");
    const auto heard = back.received();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].payload, Value("Test Server"));
    EXPECT_TRUE(heard[1].payload.isNull());
    EXPECT_EQ(heard[1].type, 3u);
    EXPECT_EQ(heard[2].payload, Value(77));
    EXPECT_TRUE(sender->isValid());
}

TEST_F(PortTransportTest, AnIdentityBelongsToTheConnectionThatRegisteredIt) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    // Held by pointer so that the owner can be destroyed halfway through, which is what frees its
    // identity.
    auto owner = std::make_unique<PortTestClient>(receiver->connPort(), "test.port.owner");
    owner->send(0);
    PortTestClient intruder(receiver->connPort(), "test.port.intruder");
    intruder.registerAs("test.port.owner");
    // Tries the other route: without registering, it names the owner's identity in the payload.
    // The receiver has to check that name against the connection the message came in on.
    intruder.send(2, Value("test.port.owner"));
    // Shows that a refusal costs the intruder the one call and not its connection. Without an
    // explicit payload the client sends its own identity.
    intruder.send(0);

    // Only the intruder's own message got through; the owner is answered.
    const auto heard = mHeard.received();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].payload, Value("test.port.owner"));
    EXPECT_EQ(heard[1].payload, Value("test.port.intruder"));
    receiver->send(Value(5), 2, "test.port.owner");
    EXPECT_EQ(owner->wayBack().received().size(), 1u);
    EXPECT_TRUE(intruder.wayBack().received().empty());
    EXPECT_TRUE(mLog.contains("refused the way back of client test.port.owner"));
    EXPECT_TRUE(mLog.contains("refused message 2 for client test.port.owner"));

    // Once its owner has gone, the identity is free.
    owner.reset();
    // The receiver notices the closed connection in its own time; registering before the gone
    // report could still be refused.
    ASSERT_TRUE(waitUntil([&] { return mHeard.goneIds().size() == 1; }));
    intruder.registerAs("test.port.owner");
    receiver->send(Value(6), 2, "test.port.owner");
    EXPECT_EQ(intruder.wayBack().received().size(), 1u);
}

// ------------------------------------------------------------ peers that go

TEST_F(PortTransportTest, AClosedPeersIdentitiesGoAndTheServerHearsWhich) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    PortTestClient leaving(receiver->connPort(), "test.port.leaving");
    // One connection may hold several identities, and each must be reported when it closes.
    leaving.registerAs("test.port.leaving.second");
    PortTestClient staying(receiver->connPort(), "test.port.staying");
    // Disconnects but keeps the object, so its way back can still be inspected for stray messages.
    leaving.disconnect();
    ASSERT_TRUE(waitUntil([&] { return mHeard.goneIds().size() == 2; }));
    auto gone = mHeard.goneIds();
    // The order of the two reports is not part of the contract, so the list is sorted before
    // comparing.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"test.port.leaving", "test.port.leaving.second"}));
    receiver->send(Value(1), 2, "test.port.leaving");
    receiver->send(Value(1), 2, "test.port.staying");
    EXPECT_TRUE(leaving.wayBack().received().empty());
    EXPECT_EQ(staying.wayBack().received().size(), 1u);
}

TEST_F(PortTransportTest, DestroyingASenderLetsGoOfItsConnectionWithoutInvalidating) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    auto sender = makeSender(receiver->connPort());
    // Gives the receiver an identity to report as gone; that report is how this test sees the
    // connection close.
    sender->setProxyBackUUID("test.port.destroyed");
    sender.reset();
    ASSERT_TRUE(waitUntil([&] { return mHeard.goneIds().size() == 1; }));
    EXPECT_EQ(mHeard.goneIds()[0], "test.port.destroyed");
    // Ending a sender on purpose is no failure. The handler also takes a reference to the sender,
    // which would be in the middle of its destruction.
    EXPECT_EQ(mInvalidations, 0);
}

TEST_F(PortTransportTest, ASenderWhoseServerGoesIsFinishedAndInvalidatedOnce) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    auto sender = makeSender(receiver->connPort());
    sender->setProxyBackUUID("test.port.orphan");
    receiver.reset();
    // No message is sent first: the sender has to learn of the lost connection by itself, not
    // through a failing call.
    ASSERT_TRUE(waitUntil([&] { return mInvalidations.load() > 0; }));
    EXPECT_FALSE(sender->isValid());
    sender->send(Value(), 0);
    sender->flushQueue();
    EXPECT_EQ(mInvalidations, 1);
}

// A peer in a process of its own: run by KilledPeerIsForgotten (and only
// then) with the receiver's port in LUMIVO_TEST_PEER_PORT; registers
// "test.port.child", says message 0 and waits to be killed.
TEST(PortPeerProcess, DISABLED_RegisterAndWait) {
    const char* port = std::getenv("LUMIVO_TEST_PEER_PORT");
    if (!port) GTEST_SKIP() << "run by KilledPeerIsForgotten only";
    PortTestClient client(std::atoi(port), "test.port.child");
    client.send(0);
    // pause returns after a handled signal, hence the loop. SIGKILL runs no destructors, so the
    // kernel alone closes the socket and no farewell can reach the receiver.
    for (;;) ::pause();
}

TEST_F(PortTransportTest, AKilledPeersIdentityGoesAndTheServerHears) {
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    const std::string portText = "LUMIVO_TEST_PEER_PORT=" + std::to_string(receiver->connPort());
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=PortPeerProcess.DISABLED_RegisterAndWait"};
    // posix_spawn wants null-terminated arrays of mutable pointers. These point into the strings
    // of args, so that vector must not change once they are taken.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Added before any pointer is taken: growing the vector later could move the strings and leave
    // envp dangling.
    env.push_back(portText);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    // Ends and reaps the child on each way out, including the early return of a failed ASSERT;
    // otherwise it would pause forever. After the explicit kill further down, the child stays a
    // zombie until this waitpid, so its pid cannot be reused and the second kill hits nobody else.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};

    ASSERT_TRUE(waitUntil([&] { return mHeard.received().size() == 1; })) << "the child did not speak";
    EXPECT_EQ(mHeard.received()[0].payload, Value("test.port.child"));
    EXPECT_TRUE(mHeard.goneIds().empty());
    ::kill(child, SIGKILL);
    // The kernel closes the dead child's socket, and the receiver has to turn that into the same
    // gone report as an orderly disconnect.
    ASSERT_TRUE(waitUntil([&] { return !mHeard.goneIds().empty(); }));
    EXPECT_EQ(mHeard.goneIds(), (std::vector<std::string>{"test.port.child"}));
    // The identity is free for whoever comes next.
    PortTestClient next(receiver->connPort(), "test.port.child");
    receiver->send(Value(1), 2, "test.port.child");
    EXPECT_EQ(next.wayBack().received().size(), 1u);
}

// ------------------------------------------------------------ uids

using foundation::test::dropToNobody;
using foundation::test::waitChild;

TEST_F(PortTransportTest, PeersOfAnotherUidAreRefusedOnBothSides) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a peer under another uid needs root (setresuid)";
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver);
    const auto port = std::uint16_t(receiver->connPort());

    // A client of uid 65534 is hung up on before anything it sends is read.
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        // The child leaves through _exit, so it runs none of the test's destructors, and its
        // status tells where it stopped: 10 for the uid change, 11 for the connection, 12 for no
        // hang-up within 20 seconds, 13 for a byte or another error.
        if (!dropToNobody()) ::_exit(10);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = LocalOnly::clientSocketWithPort(port);
        // Connecting is expected to succeed: the kernel completes the handshake before the
        // receiver can look at the peer's uid.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
        const char junk[64] = {};
        (void)::send(fd, junk, sizeof junk, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) ::_exit(12);
        char byte;
        // Both endings count as hung up on. Closing a socket that still holds unread bytes makes
        // TCP send a reset, so the junk may turn an orderly end, 0, into ECONNRESET.
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    EXPECT_EQ(waitChild(client), 0) << "the peer of another uid was not hung up on";
    EXPECT_TRUE(mHeard.received().empty());
    EXPECT_TRUE(mLog.contains("runs as uid 65534")) << "the refusal is logged";

    // A server of uid 65534 is not one a sender talks to.
    int portPipe[2];
    // Carries the port number from the child, where the kernel picks it, to the parent.
    ASSERT_EQ(::pipe(portPipe), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::close(portPipe[0]);
        // Must come before the socket is made, so that the listening socket belongs to the other
        // uid.
        if (!dropToNobody()) ::_exit(10);
        foundation::UniqueFd l = occupy(0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        const std::uint16_t p = ntohs(bound.sin_port);
        // Written after occupy has called listen, so the parent may connect at once; the
        // connection waits in the backlog until accept.
        [[maybe_unused]] auto n = ::write(portPipe[1], &p, sizeof p);
        const int fd = ::accept(l.get(), nullptr, nullptr);
        char byte;
        ::_exit(fd >= 0 && ::recv(fd, &byte, 1, 0) == 0 ? 0 : 12);  // hung up on without a word
    }
    ::close(portPipe[1]);
    std::uint16_t foreign = 0;
    // Blocks until the child has written. The parent has closed its own write end, so a child that
    // dies early gives a short read and a failed assertion instead of a hang.
    ASSERT_EQ(::read(portPipe[0], &foreign, sizeof foreign), ssize_t(sizeof foreign));
    ::close(portPipe[0]);
    auto sender = makeSender(foreign);
    ASSERT_TRUE(sender);
    EXPECT_FALSE(sender->isValid());
    // Checked while the sender is still alive: status 0 needs the child's recv to return 0, so the
    // sender must have closed the connection on refusing it, without sending a byte, and not first
    // in its destructor.
    EXPECT_EQ(waitChild(server), 0);
    EXPECT_TRUE(mLog.contains("EXCEPTION Sluice did NOT connect to server on named port " + std::to_string(foreign)));
}

}  // namespace
