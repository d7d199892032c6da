// The frame server over its real endpoints: the named endpoint and the
// loopback TCP port, other processes, other uids.
#include <sys/stat.h>

#include <fstream>

#include "FrameServerFixture.h"
#include "foundation/testing/RunProgram.h"
#include "ipc/DistributedNotificationCenter.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"
#include "shared/LocalOnly.h"

namespace frametest {
namespace {

using foundation::Value;

using foundation::test::ProgramResult;
using foundation::test::runProgram;

// Both endpoint kinds hand their connect result here. A failed connect is recorded with
// ADD_FAILURE, which doesn't end the test, and null comes back, so a caller has to check the
// pointer before it uses it.
std::shared_ptr<ipc::Connection> connectWithPluginTimeouts(foundation::Result<std::shared_ptr<ipc::Connection>> r) {
    if (!r) {
        ADD_FAILURE() << "cannot connect: " << r.message();
        return nullptr;
    }
    auto connection = r.value();
    // Sending and waiting for the answer are bounded separately, both by the plug-in's own limit,
    // so a server that doesn't answer fails the call instead of hanging the test run.
    connection->setRequestTimeout(kLumivoFrameServerTimeout);
    connection->setReplyTimeout(kLumivoFrameServerTimeout);
    return connection;
}

using FrameServerRemote = FrameServerTest;

// One server goes through the same sequence twice, first over the name and then over the port.
// Each round has to leave an empty table and an ended set, because the next one again expects its
// first ping to announce a new set.
TEST_F(FrameServerRemote, ThreeOperationsRoundTripOnTheNameAndOnThePort) {
    start();
    ASSERT_NE(sender().tcpPort(), 0);
    struct Endpoint {
        const char* what;
        std::shared_ptr<ipc::Connection> connection;
    };
    // Both connections are open before the loop and stay open to the end. The two serving threads
    // therefore live at the same time and their ids can be compared; the id of a finished thread
    // could be given out again.
    Endpoint endpoints[] = {
        {"name", connectWithPluginTimeouts(ipc::Connection::connectToName(mServerName))},
        {"port", connectWithPluginTimeouts(ipc::Connection::connectToLoopbackPort(sender().tcpPort()))},
    };
    std::vector<std::thread::id> servingThreads;
    for (const Endpoint& e : endpoints) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(e.connection);
        auto proxy = e.connection->rootProxy();
        // Posts of an earlier round would otherwise stand at index 0, where this round's first
        // announcement is looked up.
        mRecorder.clear();

        EXPECT_EQ(proxy->call(LVFrameProtocol::kGetAvailableFormats, {"com.a"}).value(),
                  Value(foundation::Array{Value(13), Value(17)}));
        // A null bundle id gets the same two formats as a named one.
        EXPECT_EQ(proxy->call(LVFrameProtocol::kGetAvailableFormats, {Value()}).value(),
                  Value(foundation::Array{Value(13), Value(17)}));
        EXPECT_EQ(proxy->call(LVFrameProtocol::kPingFrame, {7, "com.a", 17}).value(), Value("LumivoSluiceServer"));
        // The call has returned by now, but the client's entry is made by work queued for the main
        // loop. Without this drain the pid and width lists would still be empty.
        drainMain();
        EXPECT_EQ(sender().currentPIDs(), (std::vector<std::int32_t>{7}));
        EXPECT_EQ(sender().currentWidths(), (std::vector<std::int32_t>{17}));

        // The first ping announced the set on the connection's own thread.
        auto posts = mRecorder.all();
        ASSERT_FALSE(posts.empty());
        EXPECT_EQ(posts[0].name, "ClientsChanged");
        EXPECT_NE(posts[0].thread, std::this_thread::get_id());
        servingThreads.push_back(posts[0].thread);

        // The record repeats the pid and the bundle id of the ping above, so it finds that
        // client's entry.
        const Value record = LVFrameProtocol::makeClientStoppedRecord(7, Value("com.a"), false);
        EXPECT_TRUE(proxy->call(LVFrameProtocol::kClientStoppedNotification, {record}).value().isNull());
        EXPECT_EQ(sender().numClients(), 0u) << "the stop notice is done when the call returns";

        // The stop delay runs on the connection's thread too.
        mRecorder.clear();
        // The stop delay is 200 ms. The recorder was cleared after the stop call, so the two posts
        // counted below both belong to the end of the set; the second is the delay's own.
        advance(200ms);
        EXPECT_FALSE(sender().haveClients());
        posts = mRecorder.all();
        ASSERT_EQ(posts.size(), 2u);
        EXPECT_EQ(posts[1].userInfo, record);
        EXPECT_EQ(posts[1].thread, servingThreads.back());
        // The ping's watchdog is due 1.5 s after the ping, which is 1.3 s into this step. It fires
        // here, so it is no longer pending when the next endpoint starts its round.
        advance(2s);  // the old watchdog's extra end
    }
    EXPECT_NE(servingThreads[0], servingThreads[1]) << "each endpoint has a thread of its own";
}

// A peer can put a value of another type into an argument slot. The calls still return their
// ordinary answers, with the unusable argument treated as if it hadn't been given.
TEST_F(FrameServerRemote, PeerArgumentsOfTheWrongTypeAreTakenAsMissing) {
    start();
    auto connection = connectWithPluginTimeouts(ipc::Connection::connectToName(mServerName));
    ASSERT_TRUE(connection);
    auto proxy = connection->rootProxy();
    // No bundle id: keyed by the pid's text; a non-number aspect is 0.
    EXPECT_EQ(proxy->call(LVFrameProtocol::kPingFrame, {31, 5, "wide"}).value(), Value("LumivoSluiceServer"));
    drainMain();
    EXPECT_EQ(sender().currentPIDs(), (std::vector<std::int32_t>{31}));
    EXPECT_EQ(sender().currentWidths(), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(proxy->call(LVFrameProtocol::kGetAvailableFormats, {42}).value(),
              Value(foundation::Array{Value(13), Value(17)}));
    // A plain string carries no client, so client 31 from the ping above has to stay in the table.
    EXPECT_TRUE(proxy->call(LVFrameProtocol::kClientStoppedNotification, {"not a record"}).value().isNull());
    EXPECT_EQ(sender().numClients(), 1u);
}

TEST_F(FrameServerRemote, WatchdogMadeOnOneConnectionIsPushedFromTheOther) {
    start();
    auto byName = connectWithPluginTimeouts(ipc::Connection::connectToName(mServerName));
    auto byPort = connectWithPluginTimeouts(ipc::Connection::connectToLoopbackPort(sender().tcpPort()));
    ASSERT_TRUE(byName && byPort);
    // The only ping over the name. Whatever keeps the set alive beyond 1.5 s after it has to come
    // from the other connection.
    byName->rootProxy()->call(LVFrameProtocol::kPingFrame, {1, "com.a", 13});
    drainMain();
    // The first post is the announcement made while the ping was being served, so its thread is
    // the one serving the name connection, where the watchdog is made as well.
    const std::thread::id watchdogThread = mRecorder.all().at(0).thread;

    auto portProxy = byPort->rootProxy();
    // Thirty pings 100 ms apart cover 3.0 s, twice the watchdog's 1.5 s. If a ping over the port
    // didn't push the watchdog, the set would have ended halfway through.
    for (int i = 0; i < 30; ++i) {
        advance(100ms);
        portProxy->call(LVFrameProtocol::kPingFrame, {2, "com.b", 13});
        drainMain();
    }
    EXPECT_TRUE(sender().haveClients());
    mRecorder.clear();
    // The last ping came at 3.0 s, so the set has to last through 4.499 s and end at 4.5 s.
    advance(1499ms);
    EXPECT_TRUE(sender().haveClients());
    advance(1ms);
    EXPECT_FALSE(sender().haveClients());
    const auto posts = mRecorder.all();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].name, "ClientsChanged");
    EXPECT_EQ(posts[0].thread, watchdogThread) << "the watchdog stays on the loop that made it";
}

TEST_F(FrameServerRemote, ProductionNameAndPortAnswerWithinThePluginTimeouts) {
    {
        // The probe holds the port itself while it exists. The block closes it before the server
        // below binds the same port.
        foundation::UniqueFd probe = LocalOnly::serviceSocketWithPort(kLumivoFrameServerPort);
        if (!probe) GTEST_SKIP() << "port 51622 is taken by another process on this machine";
    }
    auto options = this->options();
    // With an empty name and no port the server takes its production name and port, which the
    // calls below use. Port 0, as the peer program passes it, would be a given value and not a
    // missing one.
    options.serverName.clear();
    options.port.reset();
    mSender = std::make_unique<LumivoFrameSender>(std::move(options));
    EXPECT_EQ(mGiveUps, 0);
    ASSERT_EQ(sender().tcpPort(), kLumivoFrameServerPort);

    for (auto* which : {"name", "port"}) {
        SCOPED_TRACE(which);
        auto connection = connectWithPluginTimeouts(
            std::string(which) == "name" ? ipc::Connection::connectToName(kLumivoFrameServerName)
                                         : ipc::Connection::connectToLoopbackPort(kLumivoFrameServerPort));
        ASSERT_TRUE(connection);
        // A time-out comes out of the call as a RemoteError. Catching it reports the endpoint by
        // its trace and lets the loop go on to the other one.
        try {
            auto answer = connection->rootProxy()->call(LVFrameProtocol::kPingFrame, {9, "com.a", 13});
            EXPECT_EQ(answer.value(), Value("LumivoSluiceServer"));
        } catch (const ipc::RemoteError& e) {
            ADD_FAILURE() << "not answered within the time-outs: " << e.what();
        }
        drainMain();
    }
}

TEST_F(FrameServerRemote, SecondServerUnderTheSameNameIsRefused) {
    start();
    EXPECT_EQ(mGiveUps, 0);
    {
        // The fixture's options carry the name already in use, and giving up is counted in
        // mGiveUps, so the constructor returns here instead of ending the test process.
        LumivoFrameSender second(options());
        EXPECT_EQ(mGiveUps, 1) << "the second server gives up";
        EXPECT_EQ(mLog.count("couldn't vend LumivoFrameServer object"), 1u);
        EXPECT_EQ(second.tcpPort(), 0) << "and opens no port after a refused name";
    }
    // The first one still answers under the name.
    auto connection = connectWithPluginTimeouts(ipc::Connection::connectToName(mServerName));
    // The second server has been destroyed by now. Its destructor must leave the name with the
    // first server, or this connection fails.
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->rootProxy()->call(LVFrameProtocol::kPingFrame, {1, "com.a", 13}).value(),
              Value("LumivoSluiceServer"));
    drainMain();
}

TEST_F(FrameServerRemote, RefusedNameEndsTheProcessWithStatusZero) {
    start();
    // The production path ends the process, so it has to run in a child. Exit status 0 alone would
    // not show why it ended; the two checks on the error output do, since a server that came up
    // would print its own line and exit with 3.
    const ProgramResult r = runProgram({FRAME_SERVER_PEER_PATH, "serve", mServerName});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("cannot serve the frame server under " + mServerName), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("UNEXPECTEDLY SERVING"), std::string::npos) << r.err;
}

TEST_F(FrameServerRemote, PeerUnderAnotherUidIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid (setpriv)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
    start();
    // A copy of the peer that the other uid may run.
    TempDir shelf;
    // The other uid has to be able to search this directory to reach the copy.
    ASSERT_EQ(::chmod(shelf.path().c_str(), 0755), 0);
    const std::string peer = shelf.path() + "/frame_server_peer";
    {
        // The block closes both streams before the copy is run. Until then the last bytes may
        // still be buffered, and Linux refuses to execute a file that is open for writing.
        std::ifstream in(FRAME_SERVER_PEER_PATH, std::ios::binary);
        std::ofstream out(peer, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(peer.c_str(), 0755), 0);
    const std::string port = std::to_string(sender().tcpPort());
    // The supplementary groups are dropped too, so the peer keeps none of the test's own.
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};

    for (const auto& [how, where] : {std::pair{"port", port}, std::pair{"name", mServerName}}) {
        SCOPED_TRACE(how);
        std::vector<std::string> args = asNobody;
        args.insert(args.end(), {peer, "ping", how, where, "66", "com.intruder", "13"});
        const ProgramResult r = runProgram(args);
        // The peer exits with 1 for a failed connection or call and with 2 for wrong usage, so a
        // mistake in the argument list can't pass for a refusal. The text check accepts either
        // stage, as the server may refuse at connect or at the first call.
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.find("connect failed") != std::string::npos || r.err.find("call failed") != std::string::npos)
            << r.err;
    }
    // An entry made by a refused ping would still be queued for the main loop; draining first lets
    // it show up in the table.
    drainMain();
    EXPECT_EQ(sender().numClients(), 0u);
    EXPECT_FALSE(sender().haveClients());

    // The same peer under our own uid is answered.
    const ProgramResult ok = runProgram({peer, "ping", "port", port, "67", "com.friend", "13"});
    // The control case: the same copy and the same port work under the test's own uid, so the
    // failures above come from the uid and not from the set-up.
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.out, "LumivoSluiceServer\n");
    drainMain();
    EXPECT_EQ(sender().currentPIDs(), (std::vector<std::int32_t>{67}));
}

TEST_F(FrameServerRemote, DbusServerStartedIsAnnouncedToOtherProcesses) {
    ipc::DistributedNotificationCenter bus;
    if (!bus.postsAreDelivered()) GTEST_SKIP() << "no session bus";
    std::atomic<int> seen{0};
    auto observation =
        bus.addObserver("LumivoFrameServerStarted", [&](const ipc::DistributedNotification&) { ++seen; }, mMainLoop);
    auto options = this->options();
    // The fixture's options replace this hook; a null one makes the server use the real bus.
    options.postServerStarted = nullptr;  // the real distributed post
    mSender = std::make_unique<LumivoFrameSender>(std::move(options));
    // Delivery over the bus is asynchronous: wait for it, within reason.
    for (int i = 0; i < 5000 && seen == 0; ++i) {
        drainMain();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace frametest
