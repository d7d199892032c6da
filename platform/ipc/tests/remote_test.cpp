// Tests of remote objects over real sockets: named endpoints and loopback
// TCP, time-outs, dead peers, peers that read their answers late or never,
// objects passed by reference, nested calls, undeclared selectors, name
// clashes, stale sockets and foreign uids.
#include "ipc/Remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/testing/ChildProcess.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "ipc/Wire.h"
#include "src/RemoteEndpoint.h"
#include "src/RemoteSocket.h"

using foundation::Dictionary;
using foundation::Value;
using ipc::CallKind;
using ipc::Connection;
using ipc::Invocation;
using ipc::Protocol;
using ipc::RemoteError;
using ipc::RemoteValue;
using ipc::Server;
using namespace std::chrono_literals;

namespace {

// A bound on how long a test waits for something that must happen; it only
// keeps a broken build from hanging, it measures nothing.
constexpr auto kPatience = 20s;

// A one-shot latch between threads. It is never lowered again, so a raise that comes before the
// wait still counts, and what the raising thread wrote beforehand is visible to the thread whose
// wait() returned true.
class Flag {
public:
    void raise() {
        std::lock_guard lk(mLock);
        mSet = true;
        mWake.notify_all();
    }
    bool wait() {
        std::unique_lock lk(mLock);
        // The predicate is tested before sleeping, so an earlier raise() returns at once. False
        // means kPatience ran out, which is why callers wrap the wait in ASSERT_TRUE.
        return mWake.wait_for(lk, kPatience, [&] { return mSet; });
    }
    bool isSet() {
        std::lock_guard lk(mLock);
        return mSet;
    }

private:
    std::mutex mLock;
    std::condition_variable mWake;
    bool mSet = false;
};

// Turns a plain function into a remote object, so that a test can write its answers inline. The
// function runs on whichever thread calls invoke(), and whatever it captures by reference must
// outlive the last call.
class FunctionObject : public ipc::RemoteObject {
public:
    using Fn = std::function<RemoteValue(const Invocation&)>;
    FunctionObject(Protocol protocol, Fn fn) : mProtocol(std::move(protocol)), mFn(std::move(fn)) {}
    const Protocol& remoteProtocol() const override { return mProtocol; }
    RemoteValue invoke(const Invocation& call) override { return mFn(call); }

private:
    Protocol mProtocol;
    Fn mFn;
};

// Each entry gives a selector, its argument count (one per colon) and how callers wait: Returns
// hands back a value, Void is waited for but yields null, OneWay is not waited for at all. Calls
// are checked against this table before they reach the object.
const Protocol& testProtocol() {
    static const Protocol p("TestProtocol", {
                                                {"add:to:", 2, CallKind::Returns},
                                                {"echo:", 1, CallKind::Returns},
                                                {"stop:", 1, CallKind::Void},
                                                {"note:", 1, CallKind::OneWay},
                                                {"hang:", 1, CallKind::Returns},
                                                {"callBack:", 1, CallKind::Returns},
                                                {"identity:", 1, CallKind::Returns},
                                                {"countDown:via:", 2, CallKind::Returns},
                                                {"raise:", 1, CallKind::Returns},
                                                {"startTimer", 0, CallKind::Void},
                                            });
    return p;
}

// What the client side exports in these tests. It declares countDown:via: just as testProtocol()
// does, because the recursion in countDown() needs the same selector on both ends.
const Protocol& callbackProtocol() {
    static const Protocol p("Callback", {
                                            {"ping:", 1, CallKind::Returns},
                                            {"countDown:via:", 2, CallKind::Returns},
                                        });
    return p;
}

// Follows countDown:via: n times, alternating between the two sides:
// each hop calls the other side's object, which calls back, and so on.
RemoteValue countDown(const Invocation& call, const std::shared_ptr<ipc::RemoteObject>& self, std::atomic<int>& depth,
                      std::atomic<int>& deepest) {
    const auto n = call.args[0].value().toInteger();
    // The end of the chain returns before depth is touched, so the hop with n equal to 0 is not
    // counted.
    if (n == 0) return Value(0);
    const int d = ++depth;
    // The load and the store are two steps, which is enough here: each hop waits for the next one,
    // so no two hops of a chain run this line at the same time.
    deepest = std::max(deepest.load(), d);
    // The far side gets self as a proxy and calls it for the next hop. Each hop adds one on the
    // way back: n = 2 calls with 1, which calls with 0, and the answers are 0, 1, 2.
    const auto next = call.args[1].proxy()->call("countDown:via:", {Value(n - 1), self});
    --depth;
    return Value(next.value().toInteger() + 1);
}

// The server side's exported object; every test uses some of its selectors.
struct TestService {
    // Guards released, stops, notes, callThread and loopWasCurrent. timerThread is written without
    // it and may be read only after waiting for timerFired.
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    std::vector<Value> stops;
    std::vector<Value> notes;
    std::thread::id callThread;
    bool loopWasCurrent = false;
    // Counts the calls that got as far as the object, so a test can prove that a refused call did
    // not by finding the count unchanged.
    std::atomic<int> calls{0};
    // depth is the number of countDown: hops now open on the server's side, deepest the highest
    // value it reached. The client side keeps its own pair.
    std::atomic<int> depth{0}, deepest{0};
    Flag noteArrived, hangEntered, timerFired;
    std::thread::id timerThread;
    // Kept as a member so that the reference outlives the startTimer call that made the timer.
    foundation::TimerRef timer;
    foundation::RunLoop* expectedLoop = nullptr;  // set once the server exists
    std::shared_ptr<FunctionObject> object;

    TestService() {
        // The function holds a bare this, so the service must outlive every server that exports
        // its object. The tests declare the service before the server, which destroys them in the
        // right order.
        object = std::make_shared<FunctionObject>(testProtocol(), [this](const Invocation& c) { return answer(c); });
    }

    // Dispatches by comparing the selector. Nothing here keeps the lock while calling the other
    // side, and hang: gives it up while it sleeps, so a test can inspect the service or call
    // release() in the middle of a call.
    RemoteValue answer(const Invocation& c) {
        ++calls;
        {
            std::lock_guard lk(lock);
            callThread = std::this_thread::get_id();
            // Without an expectedLoop this is false, so a true value proves both that serve()
            // recorded the loop and that the call ran on it.
            loopWasCurrent = expectedLoop && foundation::RunLoop::current() == expectedLoop;
        }
        if (c.selector == "add:to:") return Value(c.args[0].value().toInteger() + c.args[1].value().toInteger());
        if (c.selector == "echo:") return c.args[0];
        if (c.selector == "identity:") return c.args[0];
        if (c.selector == "stop:") {
            std::lock_guard lk(lock);
            stops.push_back(c.args[0].value());
            // A value returned on purpose from a Void selector: the round-trip test checks that
            // the caller still sees null.
            return Value("ignored");
        }
        if (c.selector == "note:") {
            {
                std::lock_guard lk(lock);
                notes.push_back(c.args[0].value());
            }
            // Raised only after the note is stored and the lock released, so a test woken by it
            // finds the note and can take the lock.
            noteArrived.raise();
            return {};
        }
        if (c.selector == "hang:") {
            // Raised before blocking, so a test can wait until the call is really inside the
            // object before it times out, closes or releases anything.
            hangEntered.raise();
            std::unique_lock lk(lock);
            // The wait lets go of the lock, otherwise release() could not set the flag. If nobody
            // releases it within kPatience the call answers anyway, so a failed test does not
            // block the serving thread for good.
            wake.wait_for(lk, kPatience, [&] { return released; });
            return Value("late");
        }
        if (c.selector == "callBack:") {
            // A blocking call back to the client from inside the client's own call. It can finish
            // only if the client serves requests while it waits. With a ping: that doubles, 21
            // gives 42 and the caller gets 43.
            const auto answer = c.args[0].proxy()->call("ping:", {Value(21)});
            return Value(answer.value().toInteger() + 1);
        }
        if (c.selector == "countDown:via:") return countDown(c, object, depth, deepest);
        // An ordinary exception from the object is expected to reach the caller as
        // RemoteError::Kind::Raised with its text unchanged, for instance "cannot raise 5".
        if (c.selector == "raise:") throw std::runtime_error("cannot raise " + c.args[0].value().description());
        if (c.selector == "startTimer") {
            // Relies on being dispatched on a thread that has a current run loop. The timer then
            // has to fire on that same thread, which the round-trip test compares with callThread.
            timer = foundation::RunLoop::current()->addTimer(1ms, foundation::TimerRepeat::Once,
                                                             [this](foundation::Timer&) {
                                                                 timerThread = std::this_thread::get_id();
                                                                 timerFired.raise();
                                                             });
            return {};
        }
        return {};
    }

    // The flag is set under the lock so that a hang: about to sleep cannot miss it. It stays set,
    // so later hang: calls return at once.
    void release() {
        std::lock_guard lk(lock);
        released = true;
        wake.notify_all();
    }
};

// Gives each test its own empty runtime folder, so endpoint names and leftover sockets of one test
// cannot meet those of another or of the user's session. The helpers report failures without
// ending the test.
class RemoteTest : public ::testing::Test {
protected:
    bool logged(std::string_view text) { return mLog.contains(text); }
    std::string logText() {
        std::string all;
        for (const auto& l : mLog.lines()) all += l + "\n";
        return all;
    }

    // Returns null after a non-fatal failure, so callers must check the result with ASSERT_TRUE
    // before using it.
    std::unique_ptr<Server> serve(const std::string& name, TestService& service) {
        auto server = Server::serveName(name, service.object);
        EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.message());
        if (!server.ok()) return nullptr;
        // Recorded before the test connects a client, so it is in place when answer() first reads
        // it.
        service.expectedLoop = &(*server)->runLoop();
        return std::move(*server);
    }

    // Like serve(), yields null on failure and leaves it to the test to stop.
    std::shared_ptr<Connection> connect(const std::string& name) {
        auto conn = Connection::connectToName(name);
        EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.message());
        return conn.ok() ? *conn : nullptr;
    }

    // An endpoint's socket file carries exactly the endpoint's name, directly inside the runtime
    // folder. The tests use this to look at the file or to place one there in advance.
    std::string runtimePath(const std::string& name) { return foundation::paths::runtimeDirectory() + "/" + name; }

    // Must stay ahead of the two environment members: they are initialised from its path, and they
    // are destroyed before the folder is.
    foundation::test::TempDir mTemp;
    foundation::test::ScopedEnv mRuntimeEnv{"XDG_RUNTIME_DIR", mTemp.path()};
    foundation::test::ScopedEnv mHomeEnv{"HOME", mTemp.path()};
    foundation::test::SystemLogCapture mLog;
};

// Returns an empty fd when bind or listen fails. The address is a parameter so that one test can
// ask for INADDR_ANY and check that serving it is refused.
foundation::UniqueFd loopbackListener(std::uint32_t address = INADDR_LOOPBACK) {
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = 0;  // the kernel picks a free port
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) return {};
    return fd;
}

// Reads back the port that the kernel picked for a bind to port 0. Take it before the listener is
// moved into a server, since the caller's fd is empty afterwards.
std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Runs fn and tells which kind of RemoteError it raised. An exception of another type passes
// through and fails the test by itself.
RemoteError::Kind callKind(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const RemoteError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the call did not raise";
    // Only a filler: the failure recorded above already fails the test, even where Raised was the
    // expected kind.
    return RemoteError::Kind::Raised;
}

// For raw peers: one valid request frame.
foundation::Data requestFrame() {
    auto frame = ipc::wire::encodeFrame(ipc::wire::Request{1, 0, false, "add:to:", {Value(1), Value(2)}});
    return frame.ok() ? *frame : foundation::Data{};
}

// A raw peer: a plain blocking Unix socket connected to path, its sends
// bounded so that a server that stops reading fails the test, not hangs it.
foundation::UniqueFd connectRaw(const std::string& path) {
    foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is held back, so the path stays terminated. A path longer
    // than the field would be cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return {};
    return fd;
}

// 0 once all of data is sent, else the errno of the send that failed.
int sendAll(int fd, const foundation::Data& data) {
    // send() may take only part of the data, so off moves on by what was accepted and the rest is
    // offered again.
    std::size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the
        // whole test program instead of giving an errno to check.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A return of zero is reported as EPIPE, so that 0 from this function can only mean that
        // everything was sent.
        if (n <= 0) return n < 0 ? errno : EPIPE;
        off += std::size_t(n);
    }
    return 0;
}

// For raw peers: an echo: call whose answer is as large as its argument,
// a 64 KiB text of one letter.
std::string echoText(std::uint64_t serial) { return std::string(64 * 1024, char('a' + serial % 26)); }
// Neighbouring serials get different letters: 1 gives 'b', 2 gives 'c', 26 gives 'a' again. An
// answer swapped with the one next to it therefore shows up as a wrong text.
foundation::Data echoFrame(std::uint64_t serial) {
    auto frame = ipc::wire::encodeFrame(ipc::wire::Request{serial, 0, false, "echo:", {Value(echoText(serial))}});
    return frame.ok() ? *frame : foundation::Data{};
}

// Raw peer in a child: 0 when the server closed on it without answering,
// 1 when an answer came, 2+ on other trouble.
int rawPeerSeesRefusal(int fd, const foundation::Data& frame) {
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // A time-out after 20 seconds and a failed poll both give 3, so a server that keeps the
    // connection open without a word does not pass for one that refused it.
    if (::poll(&p, 1, 20000) <= 0) return 3;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    // A reset counts as a refusal too: closing a socket that still holds unread input, here the
    // frame just sent, can reach the peer as ECONNRESET instead of a plain end of stream.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
    return n > 0 ? 1 : 4;
}

using foundation::test::dropToNobody;
using foundation::test::waitChild;

// Kills a child that a failed test left running.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        // WNOHANG returns 0 only while the child is still running. A child that has been reaped
        // already gives -1, so its pid, which may belong to another process by now, is not
        // signalled.
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- round trips

TEST_F(RemoteTest, NamedEndpointRoundTripDispatchesOnTheServingThread) {
    TestService service;
    auto server = serve("TestServer", service);
    ASSERT_TRUE(server);

    struct stat st{};
    ASSERT_EQ(::stat(runtimePath("TestServer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The type bits are masked off before comparing. Only the owner may connect through the file,
    // and the folder check below asks the same of the way to it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(foundation::paths::runtimeDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto conn = connect("TestServer");
    ASSERT_TRUE(conn);
    auto root = conn->rootProxy();

    EXPECT_EQ(root->call("add:to:", {Value(2), Value(40)}).value(), Value(42));
    // Mixes strings, numbers, a boolean and a nested array, so the comparison covers several value
    // types and nesting on the way out and back.
    const Value record(Dictionary{{"Name", Value("com.example.host")}, {"PID", Value(77)}, {"Flag", Value(false)},
                                  {"Sizes", Value(foundation::Array{Value(13), Value(17)})}});
    EXPECT_EQ(root->call("echo:", {record}).value(), record);

    // A Void selector answers null once it has run, whatever the object returned.
    EXPECT_TRUE(root->call("stop:", {Value("bye")}).value().isNull());
    {
        std::lock_guard lk(service.lock);
        ASSERT_EQ(service.stops.size(), 1u);
        EXPECT_EQ(service.stops[0], Value("bye"));
        // The object must run on the server's thread, not on the thread that made the call, and
        // with the server's loop as the current one.
        EXPECT_NE(service.callThread, std::this_thread::get_id());
        EXPECT_TRUE(service.loopWasCurrent);
    }

    root->callOneWay("note:", {Value("one-way")});
    // A one-way call gives no sign of having run, so the flag is the only way to know that the
    // note can be read.
    ASSERT_TRUE(service.noteArrived.wait());
    {
        std::lock_guard lk(service.lock);
        EXPECT_EQ(service.notes, std::vector<Value>{Value("one-way")});
    }

    // Timers that the object puts on the current loop fire on the serving thread.
    root->call("startTimer");
    ASSERT_TRUE(service.timerFired.wait());
    std::lock_guard lk(service.lock);
    EXPECT_EQ(service.timerThread, service.callThread);
}

TEST_F(RemoteTest, LoopbackPortRoundTrip) {
    TestService service;
    auto listener = loopbackListener();
    ASSERT_TRUE(listener);
    // Read now, because the next statement gives the listener away.
    const std::uint16_t port = portOf(listener.get());
    auto server = Server::serveSocket(std::move(listener), service.object);
    ASSERT_TRUE(server.ok()) << server.message();
    EXPECT_EQ((*server)->port(), port);
    EXPECT_EQ((*server)->address(), "127.0.0.1:" + std::to_string(port));

    auto conn = Connection::connectToLoopbackPort(port);
    ASSERT_TRUE(conn.ok()) << conn.message();
    (*conn)->setRequestTimeout(1s);
    (*conn)->setReplyTimeout(1s);
    EXPECT_EQ((*conn)->rootProxy()->call("add:to:", {Value(40000), Value(2)}).value(), Value(40002));
    EXPECT_EQ((*conn)->rootProxy()->call("echo:", {Value("SharingServer")}).value(), Value("SharingServer"));
}

TEST_F(RemoteTest, ServingRefusesSocketsThatAreNotLoopbackOrNotListening) {
    TestService service;
    // This listener is fully set up, so the only thing left to object to is its address.
    auto any = loopbackListener(INADDR_ANY);
    ASSERT_TRUE(any);
    auto refused = Server::serveSocket(std::move(any), service.object);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("not a loopback address"), std::string::npos) << refused.message();

    // Neither bound nor listening. Its address is the wildcard too, so the message expected here
    // shows that the listening check is reported ahead of the address check.
    foundation::UniqueFd unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto notListening = Server::serveSocket(std::move(unbound), service.object);
    ASSERT_FALSE(notListening.ok());
    EXPECT_NE(notListening.message().find("not a listening socket"), std::string::npos) << notListening.message();
}

TEST_F(RemoteTest, EverySocketAndWakeUpFdIsCloseOnExec) {
    TestService service;
    auto server = serve("CloExec", service);
    auto listener = loopbackListener();
    const std::uint16_t port = portOf(listener.get());
    auto tcp = Server::serveSocket(std::move(listener), service.object);
    ASSERT_TRUE(server && tcp.ok());
    auto a = connect("CloExec");
    auto b = Connection::connectToLoopbackPort(port);
    ASSERT_TRUE(a && b.ok());
    // One call on each connection makes sure that the servers have accepted both, so the accepted
    // sockets are open when the descriptors are listed.
    a->rootProxy()->call("add:to:", {Value(1), Value(1)});
    (*b)->rootProxy()->call("add:to:", {Value(1), Value(1)});

    // Counted so that the test cannot pass by finding nothing to check. The bound below is a
    // minimum because the process may hold other sockets as well.
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The links read "socket:[...]" for sockets and contain "eventfd" for event descriptors.
        // Ordinary files and folders are skipped, and so is an entry whose link can no longer be
        // read.
        if (ec || (target.rfind("socket:", 0) != 0 && target.find("eventfd") == std::string::npos)) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory's own fd, gone by now
        EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " (" << target << ") is inherited by children";
        ++checked;
    }
    // Two listeners, two client sockets, two accepted ones, four eventfds.
    EXPECT_GE(checked, 10);
}

// ---------------------------------------------------------------- failures

TEST_F(RemoteTest, ATimeOutRaisesAndLeavesTheConnectionUsable) {
    TestService service;
    auto server = serve("Slow", service);
    auto conn = connect("Slow");
    ASSERT_TRUE(server && conn);
    // Far shorter than hang: takes, since that call stays blocked until release() is called
    // further down.
    conn->setReplyTimeout(50ms);
    auto root = conn->rootProxy();

    try {
        root->call("hang:", {Value(1)});
        ADD_FAILURE() << "hang: answered in time";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.kind(), RemoteError::Kind::Timeout) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"hang:\""), std::string::npos) << e.what();
    }
    // The time-out alone does not show that the request arrived. This makes sure that the server
    // is inside hang: and will still produce a late answer.
    ASSERT_TRUE(service.hangEntered.wait());
    EXPECT_TRUE(conn->isValid());

    // The late answer to hang: comes first on the wire; the next call must
    // get its own answer, not that one.
    service.release();
    // The next call has to wait for the server to leave hang: first, so with the 50 ms limit still
    // in force it could time out itself.
    conn->setReplyTimeout(ipc::kNoTimeout);
    EXPECT_EQ(root->call("add:to:", {Value(3), Value(4)}).value(), Value(7));
    EXPECT_TRUE(conn->isValid());
}

TEST_F(RemoteTest, ADeadPeerRaisesAndPostsTheDiedNotice) {
    // Carries one byte from the child once its server is up, so that the parent does not try to
    // connect before the endpoint exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The server runs in a child that dies in the middle of a call; fork
    // before this process has any thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    ChildGuard guard{child};
    if (child == 0) {
        ::close(ready[0]);
        auto object = std::make_shared<FunctionObject>(testProtocol(), [](const Invocation& c) -> RemoteValue {
            // Ends the process in the middle of the call: no answer and no orderly shutdown, only
            // the kernel closing its sockets. The 0 is the status that waitChild() must report
            // below.
            if (c.selector == "hang:") ::_exit(0);
            return Value(c.args[0].value().toInteger() + c.args[1].value().toInteger());
        });
        auto server = Server::serveName("Dying", object);
        const char ok = server.ok() ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
        // The child must not return into the test framework, where it would run the remaining
        // tests a second time. pause() returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // count of 0 here instead of a read that blocks for good.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');

    auto conn = connect("Dying");
    ASSERT_TRUE(conn);
    Flag handlerRan, noticePosted;
    std::thread::id handlerThread;
    std::string noticeReason;
    conn->setDiedHandler([&](Connection& c) {
        EXPECT_EQ(&c, conn.get());
        // Stored before the flag is raised, so the test may read it without a lock once wait() has
        // returned. noticeReason below follows the same order.
        handlerThread = std::this_thread::get_id();
        handlerRan.raise();
    });
    auto observation = foundation::NotificationCenter::defaultCenter().addObserver(
        ipc::kConnectionDidDieNotification, [&](const foundation::Notification& n) {
            // The default centre is shared by the whole process, so a notice about any other
            // connection has to be passed over.
            if (n.object != conn.get()) return;
            noticeReason = n.userInfo["Reason"].getString() ? *n.userInfo["Reason"].getString() : "";
            noticePosted.raise();
        });

    auto root = conn->rootProxy();
    EXPECT_EQ(root->call("add:to:", {Value(1), Value(2)}).value(), Value(3));
    // The call during which the server dies must fail as soon as the connection drops. No reply
    // time-out was set here that would end the wait.
    EXPECT_EQ(callKind([&] { root->call("hang:", {Value(0)}); }), RemoteError::Kind::Disconnected);
    EXPECT_EQ(waitChild(child), 0);

    ASSERT_TRUE(handlerRan.wait());
    ASSERT_TRUE(noticePosted.wait());
    EXPECT_NE(noticeReason.find("closed"), std::string::npos) << noticeReason;
    std::thread::id servingThread;
    // Runs a function on the connection's loop just to learn that thread's id, which shows that
    // the died handler ran there too.
    conn->runLoop().postAndWait([&] { servingThread = std::this_thread::get_id(); });
    EXPECT_EQ(handlerThread, servingThread);

    EXPECT_FALSE(conn->isValid());
    EXPECT_FALSE(conn->closeReason().empty());
    EXPECT_EQ(callKind([&] { root->call("add:to:", {Value(1), Value(2)}); }), RemoteError::Kind::Disconnected);
}

TEST_F(RemoteTest, InvalidatingFailsPendingCallsWithoutADiedNotice) {
    TestService service;
    auto server = serve("Closing", service);
    auto conn = connect("Closing");
    ASSERT_TRUE(server && conn);
    bool died = false;
    conn->setDiedHandler([&](Connection&) { died = true; });
    auto root = conn->rootProxy();

    // On a thread of its own because the call blocks until the connection is closed under it.
    std::thread caller([&] {
        EXPECT_EQ(callKind([&] { root->call("hang:", {Value(1)}); }), RemoteError::Kind::Disconnected);
    });
    // Closing sooner would test a call made on a dead connection, not one that is already waiting.
    ASSERT_TRUE(service.hangEntered.wait());
    conn->invalidate();
    caller.join();
    // The object is still blocked in hang: on the server. Letting it go here spares the test the
    // full kPatience when the server is torn down.
    service.release();
    EXPECT_FALSE(conn->isValid());
    // An empty job that goes through the connection's loop. A died handler queued there before it
    // would have run by the time it returns, so checking the flag now is meaningful.
    conn->runLoop().postAndWait([] {});
    EXPECT_FALSE(died);
}

TEST_F(RemoteTest, OnlyDeclaredSelectorsWithTheirDeclaredShapeAreDispatched) {
    TestService service;
    auto server = serve("Strict", service);
    auto conn = connect("Strict");
    ASSERT_TRUE(server && conn);
    auto root = conn->rootProxy();

    struct Case {
        const char* name;
        std::function<void()> call;
        RemoteError::Kind kind;
    };
    const Case cases[] = {
        {"undeclared selector", [&] { root->call("quit:", {Value(0)}); }, RemoteError::Kind::UnknownSelector},
        {"undeclared lookalike", [&] { root->call("add:", {Value(0)}); }, RemoteError::Kind::UnknownSelector},
        {"too few arguments", [&] { root->call("add:to:", {Value(1)}); }, RemoteError::Kind::BadArguments},
        {"too many arguments", [&] { root->call("echo:", {Value(1), Value(2)}); }, RemoteError::Kind::BadArguments},
        {"one-way selector waited for", [&] { root->call("note:", {Value(1)}); }, RemoteError::Kind::BadArguments},
        {"ill-formed selector", [&] { root->call("add to", {}); }, RemoteError::Kind::BadArguments},
    };
    // The name of the case is printed on failure, since all cases share this line. "add:" is there
    // to show that a selector must match as a whole, not as the start of "add:to:".
    for (const Case& c : cases) EXPECT_EQ(callKind(c.call), c.kind) << c.name;
    EXPECT_EQ(service.calls.load(), 0) << "an undeclared or ill-shaped call reached the object";

    // A waiting selector sent one-way is dropped on the far side and logged there.
    root->callOneWay("echo:", {Value(1)});

    try {
        root->call("raise:", {Value(5)});
        ADD_FAILURE() << "raise: did not raise";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.kind(), RemoteError::Kind::Raised);
        EXPECT_STREQ(e.what(), "cannot raise 5");
    }
    // Shows that none of the refusals cost the connection. It also follows the one-way echo: on
    // the same link, so the count and the log below rely on messages being handled in the order
    // they were sent.
    EXPECT_EQ(root->call("add:to:", {Value(1), Value(1)}).value(), Value(2));
    // The two are raise: and add:to:. The one-way echo: must not be among them.
    EXPECT_EQ(service.calls.load(), 2);
    EXPECT_TRUE(logged("one-way call \"echo:\"")) << logText();
}

TEST_F(RemoteTest, MessagesOverTheFrameLimitAreRefusedAndTheLinkStays) {
    TestService service;
    auto server = serve("Large", service);
    auto conn = connect("Large");
    ASSERT_TRUE(server && conn);
    auto root = conn->rootProxy();
    // The text alone is as long as the largest frame allowed, so with anything added around it the
    // message is over the limit.
    const std::string big(ipc::wire::kMaxFrameBytes, 'x');
    // A count of zero calls below shows that the oversized request never reached the object.
    EXPECT_EQ(callKind([&] { root->call("echo:", {Value(big)}); }), RemoteError::Kind::TooLarge);
    EXPECT_EQ(service.calls.load(), 0);

    // An answer too large to send comes back as a failure with the reason:
    // the server calls ping: on our object, whose answer cannot be sent.
    try {
        auto huge = std::make_shared<FunctionObject>(callbackProtocol(),
                                                     [&](const Invocation&) -> RemoteValue { return Value(big); });
        root->call("callBack:", {huge});
        ADD_FAILURE() << "an answer over the frame limit was sent";
    } catch (const RemoteError& e) {
        // The kind is Raised and not TooLarge because the caller sees it second-hand: ping: fails
        // inside the server's callBack:, and that failure comes back as one raised by the server's
        // object.
        EXPECT_EQ(e.kind(), RemoteError::Kind::Raised) << e.what();
        EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(conn->isValid());
    EXPECT_EQ(root->call("add:to:", {Value(1), Value(1)}).value(), Value(2));
}

TEST_F(RemoteTest, MalformedInputClosesOnlyThatPeer) {
    TestService service;
    auto server = serve("Garbage", service);
    ASSERT_TRUE(server);
    auto raw = connectRaw(runtimePath("Garbage"));
    ASSERT_TRUE(raw) << std::strerror(errno);
    // A frame header announcing 2 GiB.
    const std::uint8_t header[] = {0x7F, 0xFF, 0xFF, 0xFF, 0};
    // The first four bytes are 0x7FFFFFFF, or 2147483647. Only five bytes are ever sent, so a
    // server that waited for the announced body would not hang up, and the helper would return 3
    // after 20 seconds.
    EXPECT_EQ(rawPeerSeesRefusal(raw.get(), foundation::Data(std::begin(header), std::end(header))), 0);
    EXPECT_TRUE(logged("malformed frame")) << logText();

    // A fresh client of the same server: closing the bad peer must leave the listener and the
    // serving thread working.
    auto conn = connect("Garbage");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->rootProxy()->call("add:to:", {Value(2), Value(2)}).value(), Value(4));
}

TEST_F(RemoteTest, APeerThatDoesNotReadItsAnswersStallsNobodyAndIsDropped) {
    TestService service;
    auto server = serve("Pipelined", service);
    ASSERT_TRUE(server);
    auto raw = connectRaw(runtimePath("Pipelined"));
    ASSERT_TRUE(raw) << std::strerror(errno);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(raw.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    // Calls whose answers are far more than the sockets hold, though not yet
    // more than the server keeps for one peer; none of them is read.
    std::uint64_t serial = 1;
    // 32 answers of 64 KiB make 2 MiB. serial is declared outside the loop because the later batch
    // goes on from it.
    for (; serial <= 32; ++serial) ASSERT_EQ(sendAll(raw.get(), echoFrame(serial)), 0) << "call " << serial;

    // Another client is served in its usual time meanwhile.
    auto conn = connect("Pipelined");
    ASSERT_TRUE(conn);
    // Bounds what counts as usual time. A server blocked in a write to the silent peer would miss
    // this limit.
    conn->setReplyTimeout(1s);
    auto root = conn->rootProxy();
    try {
        EXPECT_EQ(root->call("add:to:", {Value(2), Value(3)}).value(), Value(5));
    } catch (const RemoteError& e) {
        ADD_FAILURE() << "a call behind the unread answers failed: " << e.what();
    }

    // More of them, still unread, until the server gives up on the peer.
    int sendError = 0;
    // Up to 400 more echoes, 25 MiB of answers, but the loop stops at the first failing send.
    for (int k = 0; k < 400 && sendError == 0; ++k) sendError = sendAll(raw.get(), echoFrame(serial++));
    // Only an error that means a closed connection will do. If the server merely stopped reading,
    // the send limit set in connectRaw() would give another errno and fail the test.
    EXPECT_TRUE(sendError == EPIPE || sendError == ECONNRESET) << std::strerror(sendError);
    const auto lines = mLog.linesContaining("does not read its answers");
    // Exactly one line: dropping the peer must not be logged again for each answer that was
    // waiting.
    ASSERT_EQ(lines.size(), 1u) << logText();
    // The silent peer lives in this process, so the pid that the server logs is our own.
    EXPECT_NE(lines[0].find("pid " + std::to_string(::getpid())), std::string::npos) << lines[0];
    const std::string bound = std::to_string(ipc::detail::kMaxUnsentAnswerBytes / (1024 * 1024)) + " MiB";
    EXPECT_NE(lines[0].find(bound), std::string::npos) << lines[0];

    EXPECT_TRUE(conn->isValid());
    EXPECT_EQ(root->call("add:to:", {Value(4), Value(5)}).value(), Value(9));
}

TEST_F(RemoteTest, AnswersKeptForAPeerThatReadsLateArriveWholeAndInOrder) {
    TestService service;
    auto server = serve("LateReader", service);
    ASSERT_TRUE(server);
    auto raw = connectRaw(runtimePath("LateReader"));
    ASSERT_TRUE(raw) << std::strerror(errno);
    // The same 2 MiB that the previous test leaves unread while the server still keeps the peer,
    // so nothing may be dropped or lost here.
    constexpr std::uint64_t kEchoes = 32;
    for (std::uint64_t serial = 1; serial <= kEchoes; ++serial)
        ASSERT_EQ(sendAll(raw.get(), echoFrame(serial)), 0) << "call " << serial;
    // Then a call that makes the server call back into our object 1 while
    // the answers before it still wait at the server.
    const std::uint64_t callBackSerial = kEchoes + 1;
    // Object 1 is owned by the sender of this frame, that is by us, so the server's ping: must
    // come back with target 1. The request has serial 33, and the call count reaches 33 once the
    // 32 echoes and this call have entered the object.
    auto callBack = ipc::wire::encodeFrame(ipc::wire::Request{
        callBackSerial, 0, false, "callBack:", {ipc::wire::ObjectRef{ipc::wire::Owner::Sender, 1}}});
    ASSERT_TRUE(callBack.ok()) << callBack.message();
    ASSERT_EQ(sendAll(raw.get(), *callBack), 0);
    // Only once the server is in that call, start reading.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return service.calls.load() == int(callBackSerial); }));

    // One recv() may end in the middle of a frame or hold several of them. The reader keeps the
    // leftover bytes between calls, so it has to live as long as the connection is read.
    ipc::wire::FrameReader reader;
    std::vector<std::uint8_t> buffer(16 * 1024);
    // Hands out a frame that is already buffered before it reads more, otherwise it could wait for
    // input that has arrived long ago. An ASSERT in a lambda leaves only the lambda, which is why
    // the result goes through out and each use is wrapped in ASSERT_NO_FATAL_FAILURE.
    auto nextMessage = [&](std::optional<ipc::wire::Message>& out) {
        for (;;) {
            auto next = reader.next();
            ASSERT_TRUE(next.ok()) << next.message();
            if (next->has_value()) {
                auto message = ipc::wire::decode(**next);
                ASSERT_TRUE(message.ok()) << message.message();
                out = std::move(*message);
                return;
            }
            pollfd p{raw.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())), 1) << "nothing arrives";
            const ssize_t n = ::recv(raw.get(), buffer.data(), buffer.size(), 0);
            ASSERT_GT(n, 0) << "the server hung up";
            reader.append(std::span(buffer.data(), std::size_t(n)));
        }
    };

    std::optional<ipc::wire::Message> message;
    for (std::uint64_t serial = 1; serial <= kEchoes; ++serial) {
        ASSERT_NO_FATAL_FAILURE(nextMessage(message)) << "answer " << serial;
        const auto* reply = std::get_if<ipc::wire::Reply>(&*message);
        ASSERT_TRUE(reply) << "answer " << serial << " is not a reply";
        // Answers must come back in the order of the calls. The text checked below then proves
        // that each one is whole and belongs to its serial.
        EXPECT_EQ(reply->serial, serial);
        const auto* value = std::get_if<Value>(&reply->result);
        EXPECT_TRUE(value && *value == Value(echoText(serial))) << "answer " << serial << " is garbled";
    }
    // The server's own call comes after the answers queued before it.
    ASSERT_NO_FATAL_FAILURE(nextMessage(message));
    const auto* ping = std::get_if<ipc::wire::Request>(&*message);
    ASSERT_TRUE(ping) << "the server's call is not next";
    EXPECT_EQ(ping->selector, "ping:");
    EXPECT_EQ(ping->target, 1u);
    // ping points into message, so its serial has to be used before the next nextMessage()
    // replaces the contents.
    auto pong = ipc::wire::encodeFrame(ipc::wire::Reply{ping->serial, Value(42)});
    ASSERT_TRUE(pong.ok());
    ASSERT_EQ(sendAll(raw.get(), *pong), 0);
    ASSERT_NO_FATAL_FAILURE(nextMessage(message));
    const auto* reply = std::get_if<ipc::wire::Reply>(&*message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->serial, callBackSerial);
    // The 42 sent as the answer to ping:, plus the one that callBack: adds. It can arrive only
    // after our reply, since the server waits for that first.
    EXPECT_EQ(std::get<Value>(reply->result), Value(43));
}

// ---------------------------------------------------------------- objects by reference

TEST_F(RemoteTest, AnObjectPassedAsArgumentCallsBackOverTheSameConnection) {
    TestService service;
    auto server = serve("Callbacks", service);
    auto conn = connect("Callbacks");
    ASSERT_TRUE(server && conn);

    std::thread::id callbackThread;
    Connection* callbackConnection = nullptr;
    // Runs on the connection's serving thread while the test thread waits in the call. The
    // captured locals are read only after that call has returned.
    auto callback = std::make_shared<FunctionObject>(callbackProtocol(), [&](const Invocation& c) -> RemoteValue {
        callbackThread = std::this_thread::get_id();
        callbackConnection = &c.connection;
        return Value(c.args[0].value().toInteger() * 2);
    });
    // The server calls ping:21 on our object and adds one to its answer.
    EXPECT_EQ(conn->rootProxy()->call("callBack:", {callback}).value(), Value(43));
    // The invocation names our end of the link, the connection through which the object was passed
    // out.
    EXPECT_EQ(callbackConnection, conn.get());
    EXPECT_NE(callbackThread, std::this_thread::get_id());

    // Our own object, passed out and handed back, is ours again, not a proxy.
    auto back = conn->rootProxy()->call("identity:", {callback});
    EXPECT_EQ(back.object(), callback);
    EXPECT_FALSE(back.proxy());

    // A proxy can only go back to the connection it came from.
    TestService other;
    auto otherServer = serve("Other", other);
    auto otherConn = connect("Other");
    ASSERT_TRUE(otherServer && otherConn);
    // The proxy belongs to conn, so sending it through otherConn must be refused, even though both
    // connections live in this process.
    EXPECT_EQ(callKind([&] { otherConn->rootProxy()->call("identity:", {conn->rootProxy()}); }),
              RemoteError::Kind::BadArguments);
}

TEST_F(RemoteTest, NestedCallsKeepBothSidesServing) {
    TestService service;
    auto server = serve("Nested", service);
    auto conn = connect("Nested");
    ASSERT_TRUE(server && conn);

    std::atomic<int> depth{0}, deepest{0};
    // Declared before it is assigned because the function has to pass on the very object that
    // holds it. Capturing it by reference also keeps the object from owning itself.
    std::shared_ptr<FunctionObject> mine;
    mine = std::make_shared<FunctionObject>(callbackProtocol(), [&](const Invocation& c) {
        return countDown(c, mine, depth, deepest);
    });
    // Ten hops: us -> server -> us -> server ..., each waiting inside the
    // previous one's call.
    EXPECT_EQ(conn->rootProxy()->call("countDown:via:", {Value(10), mine}).value(), Value(10));
    // The server handles n = 10, 8, 6, 4 and 2, our side 9, 7, 5, 3 and 1. The last hop, n = 0,
    // returns uncounted, so each side has five calls open at once.
    EXPECT_EQ(deepest.load(), 5);
    EXPECT_EQ(service.deepest.load(), 5);
    mine.reset();
}

TEST_F(RemoteTest, CallsFromManyThreadsGetTheirOwnAnswers) {
    TestService service;
    auto server = serve("Busy", service);
    auto conn = connect("Busy");
    ASSERT_TRUE(server && conn);
    auto root = conn->rootProxy();
    std::vector<std::thread> threads;
    // Mismatches are counted and checked after the join, which gives one clear failure instead of
    // up to 1600.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. No two calls
        // share a sum, as k stays below 1000: thread 3 expects 3007 for k = 7, so an answer
        // delivered to the wrong caller cannot pass.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k)
                if (root->call("add:to:", {Value(t * 1000), Value(k)}).value() != Value(t * 1000 + k)) ++wrong;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------- names

TEST_F(RemoteTest, ASecondServerUnderTheSameNameIsRefused) {
    TestService one, two;
    auto first = serve("Unique", one);
    ASSERT_TRUE(first);
    // Calls serveName() directly, since serve() would record the expected refusal as a test
    // failure.
    auto second = Server::serveName("Unique", two.object);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.message().find("already served by a live process"), std::string::npos) << second.message();

    // The first one still answers, and once it is gone the name is free.
    auto conn = connect("Unique");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->rootProxy()->call("add:to:", {Value(1), Value(2)}).value(), Value(3));
    // Destroying the server must also remove its socket file, which the next line checks before
    // the name is taken again.
    first.reset();
    EXPECT_EQ(::access(runtimePath("Unique").c_str(), F_OK), -1);
    auto third = Server::serveName("Unique", two.object);
    EXPECT_TRUE(third.ok()) << third.message();
}

TEST_F(RemoteTest, AStaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
    const std::string path = runtimePath("Stale");
    {
        // A socket file whose listener is gone, as a crashed server leaves it.
        foundation::UniqueFd old(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        // bind() creates the file, and closing the descriptor at the end of this block does not
        // remove it. As nothing listens behind it, the server can tell it from a live endpoint.
        ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_EQ(::access(path.c_str(), F_OK), 0);
    TestService service;
    auto server = serve("Stale", service);
    ASSERT_TRUE(server);
    EXPECT_TRUE(logged("replaced the stale socket " + path)) << logText();
    auto conn = connect("Stale");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->rootProxy()->call("add:to:", {Value(5), Value(5)}).value(), Value(10));

    const std::string plain = runtimePath("Plain");
    { std::ofstream(plain) << "not a socket"; }
    // A file that is not a socket must be refused and not replaced. The last check confirms that
    // it is still there.
    auto refused = Server::serveName("Plain", service.object);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("is not a socket"), std::string::npos) << refused.message();
    EXPECT_EQ(::access(plain.c_str(), F_OK), 0);
}

TEST_F(RemoteTest, NamesOutsideTheAllowedCharactersAreRefused) {
    TestService service;
    // The name becomes part of a path, so separators and the dot names could lead out of the
    // runtime folder. The long entry uses only allowed characters and is refused for its length
    // alone.
    for (const char* name : {"", ".", "..", "../evil", "a/b", "sp ace", "nul\x01", "toolong-toolong-toolong-toolong-toolong-toolong-toolong-toolong-x"}) {
        auto server = Server::serveName(name, service.object);
        EXPECT_FALSE(server.ok()) << "served \"" << name << "\"";
        auto conn = Connection::connectToName(name);
        EXPECT_FALSE(conn.ok()) << "connected to \"" << name << "\"";
    }
    EXPECT_TRUE(ipc::isValidEndpointName("FrameServer"));
    // Dots, underscores, hyphens and digits are fine inside a name. Only "." and ".." as whole
    // names are refused above.
    EXPECT_TRUE(ipc::isValidEndpointName("a.b_c-9"));
}

TEST_F(RemoteTest, ConnectingToANameNobodyServesFails) {
    auto conn = Connection::connectToName("Nobody");
    ASSERT_FALSE(conn.ok());
    // The error has to name the endpoint, so that a log reader can tell which server was missing.
    EXPECT_NE(conn.message().find("\"Nobody\""), std::string::npos) << conn.message();
}

// ---------------------------------------------------------------- uids

TEST_F(RemoteTest, APeerOfAnotherUidIsRefusedOnBothKindsOfEndpoint) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a peer under another uid needs root (setresuid)";

    // A Unix socket that uid 65534 may reach (the runtime folder would keep it out).
    char dirTmpl[] = "/tmp/ipc-uid-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTmpl), nullptr);
    // mkdtemp() makes the folder 0700. The child needs search permission on the folder and write
    // permission on the socket file to connect, hence both chmod calls. Without them it would stop
    // at its own connect with status 11 and never show the server's refusal.
    const std::string dir = dirTmpl;
    ::chmod(dir.c_str(), 0777);
    const std::string path = dir + "/s";
    foundation::UniqueFd unixListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::strncpy(ua.sun_path, path.c_str(), sizeof ua.sun_path - 1);
    ASSERT_EQ(::bind(unixListener.get(), reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(::listen(unixListener.get(), 4), 0);
    auto tcpListener = loopbackListener();
    const std::uint16_t port = portOf(tcpListener.get());

    TestService service;
    auto unixServer = Server::serveSocket(std::move(unixListener), service.object);
    auto tcpServer = Server::serveSocket(std::move(tcpListener), service.object);
    ASSERT_TRUE(unixServer.ok() && tcpServer.ok());
    // A valid request, encoded before the fork. A refusal therefore cannot be blamed on its
    // contents, and the child has little left to do but socket calls.
    const foundation::Data frame = requestFrame();

    for (const bool tcp : {false, true}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        ChildGuard guard{child};
        if (child == 0) {
            // The uid is dropped before the socket is made, because a socket belongs to the uid
            // that created it. Status 10 means the drop failed, 11 that connecting failed, and the
            // rest come from rawPeerSeesRefusal().
            if (!dropToNobody()) ::_exit(10);
            int fd;
            if (tcp) {
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
            } else {
                fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) ::_exit(11);
            }
            ::_exit(rawPeerSeesRefusal(fd, frame));
        }
        EXPECT_EQ(waitChild(child), 0) << (tcp ? "tcp" : "unix") << " peer was not refused";
    }
    // Neither peer's request got as far as the object, although both were able to connect.
    EXPECT_EQ(service.calls.load(), 0);
    EXPECT_TRUE(logged("runs as uid 65534, not as uid 0")) << logText();

    // The other way round: a server of another uid is refused by the client.
    int portPipe[2];
    // The child picks its own port, so it has to report the number back through the pipe.
    ASSERT_EQ(::pipe(portPipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    ChildGuard guard{child};
    if (child == 0) {
        ::close(portPipe[0]);
        if (!dropToNobody()) ::_exit(10);
        // Created after the uid change so that the listening socket and the ones accepted from it
        // belong to uid 65534.
        auto l = loopbackListener();
        const std::uint16_t p = portOf(l.get());
        [[maybe_unused]] auto n = ::write(portPipe[1], &p, sizeof p);
        const int fd = ::accept(l.get(), nullptr, nullptr);
        char byte;
        ::_exit(fd >= 0 && ::recv(fd, &byte, 1, 0) == 0 ? 0 : 12);  // the client hangs up without a word
    }
    ::close(portPipe[1]);
    std::uint16_t foreignPort = 0;
    ASSERT_EQ(::read(portPipe[0], &foreignPort, sizeof foreignPort), ssize_t(sizeof foreignPort));
    ::close(portPipe[0]);
    auto conn = Connection::connectToLoopbackPort(foreignPort);
    // The refusal must come from connecting itself, before there is a connection on which a call
    // could be made.
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.message().find("runs as uid 65534"), std::string::npos) << conn.message();
    EXPECT_EQ(waitChild(child), 0);

    std::error_code ec;
    // A failed clean-up is ignored through ec, since it says nothing about the behaviour under
    // test.
    std::filesystem::remove_all(dir, ec);
}

TEST(RemoteSocketTable, FindsTheOwnerOfThePeerSocket) {
    // Addresses go into sockaddr_storage because findSocketOwner() takes IPv4 and IPv6 alike. Here
    // the port is stored in network order, while the table prints its value in hex: 54321 is D431.
    auto v4 = [](const char* ip, std::uint16_t port) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return s;
    };
    auto v6 = [](const char* ip, std::uint16_t port) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip, &a.sin6_addr);
        return s;
    };
    // Rows as the kernel prints them on a little-endian machine: each 32-bit
    // word of the address as a host-order integer, the port in hex.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:C9A6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
        "   1: 0100007F:D431 0100007F:C9A6 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n"
        "   2: 0100007F:D431 0100007F:C9A6 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
        "   3: 0100007F:C9A6 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:C9A6 01 00000000:00000000 "
        "00:00000000 00000000  1002        0 4 1 0\n"
        "   1: 00000000000000000000000001000000:D433 00000000000000000000000001000000:C9A6 01 00000000:00000000 "
        "00:00000000 00000000  1003        0 5 1 0\n";
    // True only on a little-endian machine, the one for which the rows are written. In the first
    // table the TIME_WAIT row comes before the established one and carries uid 0, so taking the
    // first row whose addresses match would name root as the owner.
    if (htonl(1) != 1) {
        // 127.0.0.1:54321 talking to 127.0.0.1:51622: the established row, not the TIME_WAIT one.
        EXPECT_EQ(ipc::detail::findSocketOwner(tcp, v4("127.0.0.1", 54321), v4("127.0.0.1", 51622)),
                  std::optional<uid_t>(1001));
        // The server's own end of the same connection.
        EXPECT_EQ(ipc::detail::findSocketOwner(tcp, v4("127.0.0.1", 51622), v4("127.0.0.1", 54321)),
                  std::optional<uid_t>(1000));
        // An IPv6 socket connected to an IPv4 listener shows up v4-mapped.
        EXPECT_EQ(ipc::detail::findSocketOwner(tcp6, v4("127.0.0.1", 54322), v4("127.0.0.1", 51622)),
                  std::optional<uid_t>(1002));
        EXPECT_EQ(ipc::detail::findSocketOwner(tcp6, v6("::1", 54323), v6("::1", 51622)), std::optional<uid_t>(1003));
    }
    // Both ends must match: the local end is in the table, but with another remote address. No row
    // may match in this check or the next two, whatever the byte order, so they stand outside the
    // condition.
    EXPECT_EQ(ipc::detail::findSocketOwner(tcp, v4("127.0.0.1", 54321), v4("127.0.0.2", 51622)), std::nullopt);
    EXPECT_EQ(ipc::detail::findSocketOwner(tcp, v4("127.0.0.1", 1), v4("127.0.0.1", 51622)), std::nullopt);
    // Short, empty and meaningless lines must be passed over without an error.
    EXPECT_EQ(ipc::detail::findSocketOwner("garbage\n\n1: x y z\n", v4("127.0.0.1", 1), v4("127.0.0.1", 2)),
              std::nullopt);
}

// A uid column too large for a uid is no owner: it must not wrap around to
// a small number (2^32 + 1000 would read as 1000).
TEST(RemoteSocketTable, RefusesAUidThatDoesNotFit) {
    sockaddr_storage local{}, remote{};
    auto& l = reinterpret_cast<sockaddr_in&>(local);
    auto& r = reinterpret_cast<sockaddr_in&>(remote);
    l.sin_family = r.sin_family = AF_INET;
    l.sin_addr.s_addr = r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 0xD431 is 54321 and 0xC9A6 is 51622, the same pair as in the test above.
    l.sin_port = htons(0xD431);
    r.sin_port = htons(0xC9A6);
    // The kernel prints the address word as a host-order integer, so the text differs with the
    // byte order. Choosing it here lets this test run on both kinds of machine.
    const std::string loopback = htonl(1) == 1 ? "7F000001" : "0100007F";
    // The first value is 2^32 + 1000 and the second 2^64 + 1000, which would wrap to 1000 in 32
    // and 64 bits. The third is too long for any 64-bit parse.
    for (const char* uid : {"4294968296", "18446744073709552616", "99999999999999999999999999991000"}) {
        const std::string table = "   2: " + loopback + ":D431 " + loopback +
                                  ":C9A6 01 00000000:00000000 00:00000000 00000000  " + uid + "        0 2 1 0\n";
        EXPECT_EQ(ipc::detail::findSocketOwner(table, local, remote), std::nullopt) << uid;
    }
    // The largest uid still reads.
    const std::string table = "   2: " + loopback + ":D431 " + loopback +
                              ":C9A6 01 00000000:00000000 00:00000000 00000000  4294967295        0 2 1 0\n";
    // 4294967295 is 2^32 - 1, the last value that fits in 32 bits. The table is this one row with
    // no heading, so finding it also shows that the first line is not skipped unread.
    EXPECT_EQ(ipc::detail::findSocketOwner(table, local, remote), std::optional<uid_t>(4294967295u));
}
