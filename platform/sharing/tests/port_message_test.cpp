// The port transport: port numbering, payload encoding, messages in and
// out through the way back, and clients that go.
#include "sharing/PortMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PortTestClient.h"
#include "SharingTestEnv.h"
#include "foundation/UniqueFd.h"

namespace {

using foundation::Value;
using sharing::PortMessageReceiver;
using sharingtest::PortTestClient;
using sharingtest::Received;
using sharingtest::waitUntil;

// Runs a PortMessageReceiver on a loopback port and talks to it through PortTestClient or a bare
// connection. The receiver's two callbacks append messages and departed identities to lists under
// mMutex, and the tests poll copies of those lists with waitUntil, because arrivals are not in
// step with the test body. Answers go the other way, through sendToClient, which finds the client
// by its identity. Receivers are locals of the test bodies, so they are destroyed before the
// fixture members their callbacks write to.
class PortMessageTest : public ::testing::Test {
protected:
    std::unique_ptr<PortMessageReceiver> make(const std::string& name = "test.port.receiver") {
        auto receiver = PortMessageReceiver::create(
            name,
            [this](const Value& payload, std::uint32_t type) {
                std::lock_guard lock(mMutex);
                mReceived.push_back({type, payload});
            },
            [this](const std::string& identity) {
                std::lock_guard lock(mMutex);
                mGone.push_back(identity);
            });
        // A failed creation is recorded with EXPECT, since ASSERT cannot be used in a function
        // that returns a value; the caller gets null and must stop with ASSERT_TRUE.
        EXPECT_TRUE(receiver.ok()) << receiver.message();
        return receiver ? std::move(receiver.value()) : nullptr;
    }
    // Hands out a copy taken under the lock, so a test can index it while further messages arrive.
    std::vector<Received> received() {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    std::vector<std::string> gone() {
        std::lock_guard lock(mMutex);
        return mGone;
    }

    foundation::test::SystemLogCapture mLog;
    std::mutex mMutex;
    std::vector<Received> mReceived;
    std::vector<std::string> mGone;
};

// Listens on 127.0.0.1:port (through a TIME_WAIT left by an earlier run, as
// the receivers do).
foundation::UniqueFd occupy(std::uint16_t port) {
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0)
        fd.reset();
    return fd;
}

TEST_F(PortMessageTest, ReceiversTakeFreePortsFromTheFirstUpward) {
    auto first = make("test.port.first");
    ASSERT_TRUE(first);
    EXPECT_GE(first->connectionPort(), sharing::kFirstPortMessagePort);

    // The next receiver goes on from the first one's port; a port that
    // something else holds is skipped. (When another process holds it
    // already, it is just as taken.)
    const std::uint16_t held = std::uint16_t(first->connectionPort() + 1);
    // Must stay alive until the second receiver exists, as closing it would free the port. With
    // first on port p, held is p + 1, so second has to land on p + 2 or higher.
    auto blocker = occupy(held);
    auto second = make("test.port.second");
    ASSERT_TRUE(second);
    EXPECT_GT(second->connectionPort(), held);

    // And it really listens where it says.
    PortTestClient client(second->connectionPort(), "test.port.client");
    client.send(4);
    EXPECT_TRUE(waitUntil([&] { return received().size() == 1; }));
}

TEST_F(PortMessageTest, PayloadsTravelAsPropertyLists) {
    EXPECT_TRUE(sharing::encodePortPayload(Value()).empty());
    // 3735928559 is above the signed 32-bit maximum of 2147483647, so a payload narrowed to int
    // would not compare equal.
    for (const Value& v : {Value("Example Server"), Value(3735928559u), Value(foundation::Array{Value(1)})}) {
        auto back = sharing::decodePortPayload(Value(sharing::encodePortPayload(v)));
        ASSERT_TRUE(back.ok()) << back.message();
        EXPECT_EQ(*back, v);
    }
    EXPECT_TRUE(sharing::decodePortPayload(Value(foundation::Data{}))->isNull()) << "empty data is no payload";
    EXPECT_TRUE(sharing::decodePortPayload(Value())->isNull());
    EXPECT_FALSE(sharing::decodePortPayload(Value("not data")).ok());
    // Here the type is right, but the two bytes are no property list, so the decoder has to fail
    // rather than return null.
    EXPECT_FALSE(sharing::decodePortPayload(Value(foundation::Data{'n', 'o'})).ok());
}

TEST_F(PortMessageTest, MessagesArriveAndAnswersGoBackByIdentity) {
    auto receiver = make();
    ASSERT_TRUE(receiver);
    PortTestClient client(receiver->connectionPort(), "test.port.client");
    client.send(0);
    // The explicit null differs from the call above, whose omitted payload arrives as the client's
    // identity.
    client.send(3, Value());
    ASSERT_TRUE(waitUntil([&] { return received().size() == 2; }));
    EXPECT_EQ(received()[0].type, 0u);
    EXPECT_EQ(received()[0].payload, Value("test.port.client"));
    EXPECT_EQ(received()[1].type, 3u);
    EXPECT_TRUE(received()[1].payload.isNull());

    EXPECT_TRUE(receiver->sendToClient("test.port.client", 2, Value(77)));
    EXPECT_TRUE(receiver->sendToClient("test.port.client", 3));
    // Type 3 was sent last, so once it is here the type 2 answer is expected too, and the list can
    // be compared by index.
    ASSERT_TRUE(client.wayBack().waitFor(3).has_value());
    auto back = client.wayBack().received();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].type, 2u);
    EXPECT_EQ(back[0].payload, Value(77));
    EXPECT_TRUE(back[1].payload.isNull());

    // Nobody registered under that identity: nothing is sent.
    EXPECT_FALSE(receiver->sendToClient("test.port.stranger", 0, Value("x")));
}

TEST_F(PortMessageTest, AClientWhoseConnectionEndsIsReportedGone) {
    auto receiver = make();
    ASSERT_TRUE(receiver);
    PortTestClient client(receiver->connectionPort(), "test.port.leaving");
    client.send(0);
    // Waiting for the message first makes sure the receiver has dealt with this client before the
    // connection is cut.
    ASSERT_TRUE(waitUntil([&] { return received().size() == 1; }));
    client.disconnect();
    ASSERT_TRUE(waitUntil([&] { return !gone().empty(); }));
    EXPECT_EQ(gone(), (std::vector<std::string>{"test.port.leaving"}));
    EXPECT_FALSE(receiver->sendToClient("test.port.leaving", 0));
}

TEST_F(PortMessageTest, MalformedCallsAreDropped) {
    auto receiver = make();
    ASSERT_TRUE(receiver);
    // A bare connection lets the test choose the raw arguments of each call.
    auto connection = ipc::Connection::connectToLoopbackPort(receiver->connectionPort());
    ASSERT_TRUE(connection.ok()) << connection.message();
    auto root = (*connection)->rootProxy();
    auto wayBack = std::make_shared<sharingtest::WayBack>();
    root->call(sharing::kSetProxyBackSelector, {wayBack, Value("../x")});
    // The identity is well formed here and only the way back is wrong, so test.port.x must stay
    // unregistered, as checked below.
    root->call(sharing::kSetProxyBackSelector, {Value("no object"), Value("test.port.x")});
    root->call(sharing::kMessageReceivedSelector, {Value("not data"), Value(0)});
    // Empty data decodes to a null payload, so the negative type is the only thing wrong with this
    // call.
    root->call(sharing::kMessageReceivedSelector, {Value(foundation::Data{}), Value(-1)});
    root->call(sharing::kMessageReceivedSelector, {Value(foundation::Data{'?'}), Value(1)});
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(receiver->sendToClient("test.port.x", 0));
    EXPECT_FALSE(receiver->sendToClient("../x", 0));
    EXPECT_TRUE(mLog.contains("ignored a way back without a valid identity"));
    EXPECT_TRUE(mLog.contains("dropped a malformed message"));
}

}  // namespace
