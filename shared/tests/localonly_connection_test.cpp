// Tests of the remote-object connections over loopback-only ports: a root
// object vended on a port answers through the client connection's proxy,
// and a port that is taken or unserved gives no connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "foundation/testing/FreePort.h"
#include "foundation/testing/SystemLogCapture.h"
#include "shared/LocalOnly.h"

namespace {

using namespace std::chrono_literals;

// Hands back its first argument unchanged, so a reply equal to what was sent shows that the value
// survived the trip in both directions.
class Echo : public ipc::RemoteObject {
public:
    const ipc::Protocol& remoteProtocol() const override { return mProtocol; }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override { return call.args[0]; }

private:
    ipc::Protocol mProtocol{"Echo", {{"echo:", 1, ipc::CallKind::Returns}}};
};

using foundation::test::freeLoopbackPort;

class LocalOnlyConnectionTest : public ::testing::Test {
protected:
    bool logged(std::string_view text) { return mLog.contains(text); }

    // As a fixture member it is in place before the test body starts, so logged() sees lines from
    // the whole test.
    foundation::test::SystemLogCapture mLog;
};

}  // namespace

TEST_F(LocalOnlyConnectionTest, TheRootObjectVendedOnAPortAnswersThroughTheClientConnection) {
    const std::uint16_t port = freeLoopbackPort();
    auto server = LocalOnly::serviceConnectionWithPort(port, std::make_shared<Echo>());
    ASSERT_TRUE(server);
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(port));
    // Limits are set on both ends, so a lost request or reply fails the test after about a second.
    server->setRequestTimeout(1s);
    server->setReplyTimeout(1s);

    auto conn = LocalOnly::connectionWithPort(port);
    ASSERT_TRUE(conn.ok()) << conn.message();
    (*conn)->setRequestTimeout(1s);
    (*conn)->setReplyTimeout(1s);
    // A nested value, so the comparison covers an array and its elements, not just a single
    // number.
    const foundation::Value sizes(foundation::Array{foundation::Value(13), foundation::Value(17)});
    EXPECT_EQ((*conn)->rootProxy()->call("echo:", {sizes}).value(), sizes);
}

TEST_F(LocalOnlyConnectionTest, ATakenPortGivesNoServerAndSaysWhy) {
    const std::uint16_t port = freeLoopbackPort();
    // Must stay alive while the second service is tried, since it is what holds the port.
    auto first = LocalOnly::serviceConnectionWithPort(port, std::make_shared<Echo>());
    ASSERT_TRUE(first);
    auto second = LocalOnly::serviceConnectionWithPort(port, std::make_shared<Echo>());
    EXPECT_FALSE(second);
    // Looks for the fixed part of the line only; the system's own reason may follow it.
    EXPECT_TRUE(logged("There was a problem binding to the socket."));
}

TEST_F(LocalOnlyConnectionTest, NoConnectionToAPortNobodyServes) {
    const std::uint16_t port = freeLoopbackPort();
    auto conn = LocalOnly::connectionWithPort(port);
    ASSERT_FALSE(conn.ok());
    // The message has to name the address and port that were tried; the rest of its wording is
    // left open.
    EXPECT_NE(conn.message().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << conn.message();
}
