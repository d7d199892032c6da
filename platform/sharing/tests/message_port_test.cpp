// Message ports: delivery in order with payloads, names, live and stale
// sockets, malformed packets, peers of another user.
#include "sharing/MessagePort.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SharingTestEnv.h"
#include "foundation/Plist.h"
#include "foundation/UniqueFd.h"

namespace {

using foundation::Value;
using sharingtest::Received;

// Exercises message ports over real Unix sockets inside a private runtime folder. A test opens a
// receiver on the fixture's run loop, sends through a MessageSender or a hand-made socket, then
// runs the loop until the handler has filled mReceived. Sending and receiving share one thread, so
// packets stay queued until the loop runs, and several tests depend on that. Refusals are checked
// through error messages, send statuses or the captured system log.
class MessagePortTest : public ::testing::Test {
protected:
    foundation::test::PrivateRuntimeDir mRuntime;
    foundation::test::SystemLogCapture mLog;
    foundation::RunLoop mLoop;
    std::vector<Received> mReceived;

    // A failure is recorded here but does not stop the test, so callers assert the returned
    // pointer before using it. The handler captures the fixture, and the receivers made here are
    // locals of the tests, gone before the fixture's members are.
    std::unique_ptr<sharing::MessageReceiver> listen(const std::string& name) {
        auto receiver = sharing::MessageReceiver::create(
            name, mLoop, [this](const Value& payload, std::uint32_t type) { mReceived.push_back({type, payload}); });
        EXPECT_TRUE(receiver.ok()) << receiver.message();
        return receiver ? std::move(receiver.value()) : nullptr;
    }

    // A raw seqpacket connection to a port, for packets no sender would make.
    foundation::UniqueFd rawConnect(const std::string& name) {
        auto path = sharing::portPath(name);
        EXPECT_TRUE(path.ok());
        foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path->c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // Stops at n or more messages, so a test that must rule out extra ones checks the size itself.
    bool runUntilReceived(std::size_t n) {
        return sharingtest::runUntil(mLoop, [&] { return mReceived.size() >= n; });
    }
};

TEST_F(MessagePortTest, DeliversTypesAndPayloadsInOrder) {
    auto receiver = listen("com.example.port-1");
    ASSERT_TRUE(receiver);
    auto sender = sharing::MessageSender::connect("com.example.port-1");
    ASSERT_TRUE(sender.ok()) << sender.message();

    const std::vector<Received> sent = {
        {0, Value("com.example.client.1234")},
        {2, Value(3735928559u)},  // a surface id above the signed 32-bit range
        {3, Value()},
        {7, Value(foundation::Dictionary{{"a", Value(1)}, {"b", Value("x")}})},
    };
    // All four are sent before the loop first runs, so the order check covers messages that waited
    // together in the queue.
    for (const auto& m : sent) ASSERT_TRUE((*sender)->send(m.type, m.payload).ok());
    ASSERT_TRUE(runUntilReceived(sent.size()));
    ASSERT_EQ(mReceived.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(mReceived[i].type, sent[i].type) << i;
        EXPECT_EQ(mReceived[i].payload, sent[i].payload) << i;
    }
    // Squeezed through a signed 32-bit integer, this value would come back as -559038737.
    EXPECT_EQ(mReceived[1].payload.getInteger(), 3735928559);
}

// Fixes the layout in numbers, so a change to the header that sender and receiver would both
// follow still fails here.
TEST_F(MessagePortTest, WireHeaderIsPinned) {
    EXPECT_EQ(sizeof(sharing::MessageHeader), 8u);
    EXPECT_EQ(offsetof(sharing::MessageHeader, magic), 0u);
    EXPECT_EQ(offsetof(sharing::MessageHeader, type), 4u);
    EXPECT_EQ(sharing::kMessageMagic, 0x4d505431u);
    EXPECT_EQ(sharing::kMaxMessageBytes, 65536u);

    // A packet made by hand to that layout arrives.
    auto receiver = listen("pinned");
    ASSERT_TRUE(receiver);
    auto fd = rawConnect("pinned");
    auto payload = foundation::plist::encode(Value("hello"), foundation::plist::Format::Binary);
    ASSERT_TRUE(payload.ok());
    // The first four bytes read as the little-endian number 0x4d505431, the magic; the next four
    // are type 5.
    std::vector<std::uint8_t> packet = {0x31, 0x54, 0x50, 0x4d, 5, 0, 0, 0};  // little-endian host
    packet.insert(packet.end(), payload->begin(), payload->end());
    // A seqpacket socket keeps packet boundaries, so header and payload have to go out in a single
    // send.
    ASSERT_EQ(::send(fd.get(), packet.data(), packet.size(), 0), ssize_t(packet.size()));
    ASSERT_TRUE(runUntilReceived(1));
    EXPECT_EQ(mReceived[0].type, 5u);
    EXPECT_EQ(mReceived[0].payload, Value("hello"));
}

TEST_F(MessagePortTest, PortsLiveInTheRuntimeFolderOwnerOnly) {
    auto receiver = listen("owner-only");
    ASSERT_TRUE(receiver);
    auto path = sharing::portPath("owner-only");
    ASSERT_TRUE(path.ok()) << path.message();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(path->rfind(mRuntime.path() + "/", 0), 0u) << *path;
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0640 would leave 040 and
    // fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
    receiver.reset();
    EXPECT_NE(::stat(path->c_str(), &st), 0) << "the socket file stays after the receiver";
}

TEST_F(MessagePortTest, NamesOutsideTheSafeSetAreRefused) {
    // 64 characters is the longest accepted name: this one is among the good names below, and with
    // one more letter among the bad.
    const std::string longest(64, 'a');
    // Dots are legal inside a name, as com.example.a_b-9 shows, so "." and ".." need a refusal of
    // their own.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("../x"), std::string("a b"), std::string("caf\xc3\xa9"),
                                  std::string("x\n"), longest + "a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sharing::isValidPortName(bad));
        auto receiver = sharing::MessageReceiver::create(bad, mLoop, [](const Value&, std::uint32_t) {});
        ASSERT_FALSE(receiver.ok());
        EXPECT_NE(receiver.message().find("not a valid port name"), std::string::npos) << receiver.message();
        auto sender = sharing::MessageSender::connect(bad);
        EXPECT_FALSE(sender.ok());
    }
    for (const std::string& good : {std::string("ExampleSharingServer"), std::string("com.example.a_b-9"), longest}) {
        EXPECT_TRUE(sharing::isValidPortName(good)) << good;
    }
}

TEST_F(MessagePortTest, ALiveNameIsRefusedAndAStaleOneReplaced) {
    auto first = listen("taken");
    ASSERT_TRUE(first);
    auto second = sharing::MessageReceiver::create("taken", mLoop, [](const Value&, std::uint32_t) {});
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.message().find("another process already listens"), std::string::npos) << second.message();

    // A socket file with nobody behind it, as a crashed process leaves.
    first.reset();
    auto path = sharing::portPath("taken");
    {
        // Closing a bound Unix socket does not remove its file, so leaving this block produces the
        // stale state.
        foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path->c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    auto third = listen("taken");
    ASSERT_TRUE(third);
    auto sender = sharing::MessageSender::connect("taken");
    ASSERT_TRUE(sender.ok()) << sender.message();
    // A delivered message shows that the name now leads to the new receiver and not to the
    // leftover file.
    ASSERT_TRUE((*sender)->send(1).ok());
    ASSERT_TRUE(runUntilReceived(1));
}

TEST_F(MessagePortTest, MalformedPacketsAreDroppedAndTheConnectionGoesOn) {
    auto receiver = listen("strict");
    ASSERT_TRUE(receiver);
    auto fd = rawConnect("strict");
    // A failed assertion in here leaves only the lambda, not the test.
    auto sendRaw = [&](const std::vector<std::uint8_t>& packet) {
        ASSERT_EQ(::send(fd.get(), packet.data(), packet.size(), 0), ssize_t(packet.size()));
    };
    // Magic and type 1 with no payload bytes, which is a complete message in itself and arrives
    // with a null payload.
    const std::vector<std::uint8_t> header = {0x31, 0x54, 0x50, 0x4d, 1, 0, 0, 0};
    sendRaw({1, 2, 3});                                   // shorter than a header
    sendRaw({0, 0, 0, 0, 1, 0, 0, 0});                    // not our magic
    std::vector<std::uint8_t> garbage = header;           // a payload that is no property list
    garbage.insert(garbage.end(), {'n', 'o', 'p', 'e'});
    sendRaw(garbage);
    std::vector<std::uint8_t> huge = header;              // too large
    // 65636 bytes in all, 100 over the limit, behind a valid header, so size is the only thing
    // wrong with it.
    huge.resize(sharing::kMaxMessageBytes + 100, 0);
    sendRaw(huge);
    sendRaw(header);  // a good one, last
    // Packets on one connection keep their order, so once the good one arrives the four bad ones
    // have been dealt with and did not end the connection.
    ASSERT_TRUE(runUntilReceived(1));
    mLoop.runFor(std::chrono::milliseconds(20));
    ASSERT_EQ(mReceived.size(), 1u);
    EXPECT_EQ(mReceived[0].type, 1u);
    EXPECT_TRUE(mReceived[0].payload.isNull());
    EXPECT_TRUE(mLog.contains("shorter than its header"));
    EXPECT_TRUE(mLog.contains("not ours"));
    EXPECT_TRUE(mLog.contains("with a bad payload"));
    EXPECT_TRUE(mLog.contains("(at most 65536)"));
}

TEST_F(MessagePortTest, AHandlerMayDestroyItsReceiver) {
    // Declared before the handler that captures it by reference, and filled before the loop runs,
    // so the handler's reset really destroys the receiver that is calling it.
    std::unique_ptr<sharing::MessageReceiver> receiver;
    int calls = 0;
    auto made = sharing::MessageReceiver::create("self-destroying", mLoop, [&](const Value&, std::uint32_t) {
        ++calls;
        receiver.reset();
    });
    ASSERT_TRUE(made.ok()) << made.message();
    receiver = std::move(made.value());
    auto sender = sharing::MessageSender::connect("self-destroying");
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE((*sender)->send(1).ok());
    // Already queued when the first handler call destroys the receiver; it must not lead to a
    // second call.
    ASSERT_TRUE((*sender)->send(2).ok());
    ASSERT_TRUE(sharingtest::runUntil(mLoop, [&] { return calls > 0; }));
    mLoop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(receiver);
}

// A receiver that does not read fills its queue: sends fail as such, not as
// if it had gone, and pass again once it reads.
TEST_F(MessagePortTest, AFullQueueIsToldFromAReceiverThatWent) {
    auto receiver = listen("slow");
    ASSERT_TRUE(receiver);
    auto sender = sharing::MessageSender::connect("slow");
    ASSERT_TRUE(sender.ok());
    // Counts accepted sends and doubles as the payload: after three accepted sends the payloads
    // were 0, 1 and 2, and the refused one carried 3.
    std::size_t sent = 0;
    sharing::SendResult last;
    while (sent < 100000 && (last = (*sender)->send(7, Value(std::int64_t(sent)))).ok()) ++sent;
    // Had the loop run to its bound of 100000 without filling the queue, last would still be a
    // success and this would fail.
    ASSERT_EQ(last.status(), sharing::SendStatus::QueueFull) << last.message();
    EXPECT_NE(last.message().find("not keeping up"), std::string::npos) << last.message();
    ASSERT_GT(sent, 0u);

    ASSERT_TRUE(runUntilReceived(sent));
    EXPECT_EQ(mReceived.back().payload, Value(std::int64_t(sent - 1))) << "none lost before the queue filled";
    // Running the loop emptied the queue, so the same sender works again without reconnecting.
    auto again = (*sender)->send(8);
    EXPECT_EQ(again.status(), sharing::SendStatus::Sent) << again.message();
    ASSERT_TRUE(runUntilReceived(sent + 1));
    EXPECT_EQ(mReceived.back().type, 8u);

    receiver.reset();
    auto gone = (*sender)->send(9);
    EXPECT_EQ(gone.status(), sharing::SendStatus::ReceiverGone) << gone.message();
}

TEST_F(MessagePortTest, SendingToAReceiverThatWentFails) {
    auto receiver = listen("going");
    ASSERT_TRUE(receiver);
    auto sender = sharing::MessageSender::connect("going");
    ASSERT_TRUE(sender.ok());
    // The sender connected while the port was alive, so the loss shows up only at the next send.
    receiver.reset();
    auto sent = (*sender)->send(0, Value("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.status(), sharing::SendStatus::ReceiverGone) << sent.message();
    EXPECT_NE(sent.message().find("cannot send message 0 to port going"), std::string::npos) << sent.message();

    // A name that never had a socket file already fails at connect, with the system's text for a
    // missing file.
    auto nobody = sharing::MessageSender::connect("nobody-here");
    ASSERT_FALSE(nobody.ok());
    EXPECT_NE(nobody.message().find("No such file or directory"), std::string::npos) << nobody.message();
}

TEST_F(MessagePortTest, SendersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender under another uid";
    auto receiver = listen("guarded");
    ASSERT_TRUE(receiver);
    // Let the other user reach the socket at all, so that only the uid
    // check stands in its way.
    auto path = sharing::portPath("guarded");
    // Execute permission for others lets them pass through a folder without listing it; both
    // folders on the way to the socket get it.
    ASSERT_EQ(::chmod(mRuntime.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(std::filesystem::path(*path).parent_path().c_str(), 0711), 0);
    // Connecting to a Unix socket on Linux takes write permission on its file.
    ASSERT_EQ(::chmod(path->c_str(), 0666), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The distinct exit codes tell the parent which step failed, and _exit keeps the child
        // from running the fixture's teardown on the parent's folder.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path->c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // A well-formed packet, the same as the good one in the malformed-packet test, so its
        // content gives no reason to drop it.
        const std::uint8_t packet[] = {0x31, 0x54, 0x50, 0x4d, 1, 0, 0, 0};
        (void)!::send(fd, packet, sizeof packet, 0);
        ::_exit(0);
    }
    int status = 0;
    // Waiting before the loop runs does not deadlock: the connect completes against the listening
    // socket's backlog, without the receiver having accepted it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect";
    ASSERT_TRUE(sharingtest::runUntil(mLoop, [&] { return mLog.contains("refused a sender of uid 65534"); }));
    // Gives a packet that slipped past the refusal time to reach the handler before the list is
    // checked.
    mLoop.runFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(mReceived.empty());
}

}  // namespace
