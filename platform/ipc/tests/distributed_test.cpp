// Tests of distributed notifications on a private session bus (scripts/test
// runs them under dbus-run-session), with a second process for the
// cross-process cases, and without any bus.
#include "ipc/DistributedNotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Plist.h"
#include "foundation/UniqueFd.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

// Handed to posix_spawn as the child's environment, so the peer process finds the same
// DBUS_SESSION_BUS_ADDRESS as the test and the daemon gets the folders set for it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using foundation::Value;
using ipc::DistributedNotification;
using ipc::DistributedNotificationCenter;

// How long a test waits for something that should come at once; only a
// failing test ever waits this long.
using foundation::test::kPatience;

using foundation::test::ScopedEnv;
using foundation::test::SystemLogCapture;
using foundation::test::TempDir;

// Test processes share one bus and may run at once: names carry the pid in
// front (so that one name is still a prefix of another where a test needs it).
std::string own(std::string_view name) { return std::to_string(::getpid()) + "." + std::string(name); }

// Records notifications on the test's loop and stops it once `until` holds.
struct Recorder {
    foundation::RunLoop& loop;
    // Copies in order of arrival; tests check the size as well as the content, so a duplicate
    // delivery fails them.
    std::vector<DistributedNotification> seen;

    // The callback captures this, so the recorder has to stay in place and outlive the
    // observation. The tests get that by declaring the recorder first: locals are destroyed in
    // reverse order, which ends the observation before the recorder goes.
    DistributedNotificationCenter::Callback callback() {
        return [this](const DistributedNotification& note) {
            seen.push_back(note);
            loop.stop();
        };
    }
};

using foundation::test::runUntil;

// Gives each test a loop and a centre of its own on the shared session bus. A skip or a fatal
// failure in SetUp keeps the test body from running, so a body can rely on a connected centre.
class DistributedBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Without an address sd-bus would fall back to the user's own bus.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // An address that is set but empty counts as missing. The skip returns from SetUp, so no
        // centre is created at all in that case.
        if (!address || !*address)
            GTEST_SKIP() << "needs a private session bus: run under dbus-run-session (scripts/test does)";
        mCenter.emplace();
        ASSERT_TRUE(mCenter->postsAreDelivered()) << "cannot reach the session bus at " << address;
    }

    // Dereferences the optional without a check, which holds because test bodies run only after
    // SetUp has filled it.
    DistributedNotificationCenter& center() { return *mCenter; }

    // Declared before the centre, so it is destroyed after it.
    foundation::RunLoop mLoop;
    std::optional<DistributedNotificationCenter> mCenter;
};

// --- across processes ---

struct Child {
    // Stays -1 when the process could not be started; callers test for a value above 0.
    pid_t pid = -1;
    // Read end of the pipe that is the child's standard output. It is closed together with this
    // struct.
    foundation::UniqueFd out;
};

// Starts the peer program with its standard output on a pipe and returns its pid and the read end.
// Any failure gives a default Child. The caller has to reap the process with waitForExit.
Child spawnPeer(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the child. The copy that dup2 makes on
    // standard output does not carry the flag, so it is the only end the child keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // The parent's write end closes on return. Were it left open, readLine would not see end of
    // file when the child dies early and would wait out its whole time limit.
    foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    std::vector<std::string> argvStrings{DISTRIBUTED_PEER_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argvStrings, so they are collected only once that vector is
    // complete; a later insertion could move the strings and leave them dangling.
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number itself, not -1 with errno, hence the comparison with 0 below. The
    // path is used as given, without a search through PATH.
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return {};
    return {pid, std::move(readEnd)};
}

// Reads the child's first line, waiting at most kPatience.
std::string readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Polling in slices of 100 ms brings control back here to check the deadline. A slice that
    // times out, or a poll that fails, for example when interrupted by a signal, just leads to
    // another try.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // One byte per read, so nothing after the newline is consumed. End of file or an error
        // ends the loop, and whatever has arrived so far is returned, possibly an empty string.
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// Blocks without a limit of its own; the peer bounds the wait by giving up after 60 s. A normal
// exit gives the exit status, death by a signal gives 128 plus its number as in a shell (SIGKILL,
// 9, gives 137), and a failed wait gives -1.
int waitForExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DistributedBus, DbusNotificationCrossesProcessesBothWays) {
    // The observer for the answer is in place before the peer starts, so the answer cannot come
    // too early to be seen.
    Recorder pongs{mLoop, {}};
    auto observation = center().addObserver(own("TestPong"), pongs.callback(), mLoop);

    Child peer = spawnPeer({"echo", own("TestPing"), own("TestPong")});
    ASSERT_GT(peer.pid, 0) << "cannot start " << DISTRIBUTED_PEER_PATH;
    // The peer prints this only after adding its observer. The bus does not keep signals for later
    // subscribers, so a ping posted before this line could be lost and the test would time out.
    ASSERT_EQ(readLine(peer.out.get()), "ready");

    const Value info(foundation::Dictionary{
        {"Product", "Camera"},
        {"Count", 3},
        {"Nested", foundation::Dictionary{{"List", foundation::Array{1, "two", 3.5}}}},
    });
    center().post(own("TestPing"), info);

    EXPECT_TRUE(runUntil(mLoop, [&] { return !pongs.seen.empty(); })) << "no answer from the other process";
    // Exit status 0 means the peer's callback ran and posted its answer; 2 would mean it gave up,
    // 3 that it had no bus.
    EXPECT_EQ(waitForExit(peer.pid), 0);
    ASSERT_EQ(pongs.seen.size(), 1u);
    EXPECT_EQ(pongs.seen[0].name, own("TestPong"));
    // The value has been encoded and decoded twice by now, once in each direction, so the integer,
    // the text and the real number inside the nested array must survive both trips.
    EXPECT_EQ(pongs.seen[0].userInfo, info);
}

// --- in one process ---

TEST_F(DistributedBus, DbusUserInfoRoundTrips) {
    using foundation::Array;
    using foundation::Dictionary;
    // Values that a careless encoding would change: -9007199254740993 is -(2^53 + 1), which a
    // double cannot hold and would round to -9007199254740992; 0.1 has no exact binary form; the
    // text has characters of two and three bytes in UTF-8; and the data holds a zero byte and
    // bytes that are not valid UTF-8.
    const std::vector<std::pair<const char*, Value>> cases = {
        {"none", Value()},
        {"empty dictionary", Value(Dictionary{})},
        {"scalars", Value(Dictionary{{"Bool", true},
                                     {"False", false},
                                     {"Int", std::int64_t(-9007199254740993)},
                                     {"Real", 0.1},
                                     {"Text", "caf\xc3\xa9 \xe2\x9c\x93"},
                                     {"Empty", ""}})},
        {"data and date", Value(Dictionary{{"Data", foundation::Data{0, 1, 0xfe, 0xff}},
                                           {"Date", foundation::Date(std::chrono::seconds(1367417000))}})},
        {"nested", Value(Dictionary{{"A", Array{Array{}, Dictionary{{"k", Array{1, 2}}}, "x"}}})},
    };
    for (const auto& [label, info] : cases) {
        SCOPED_TRACE(label);
        // A fresh recorder and observation for each case: the previous pair is gone by then, so
        // the size check below counts this case's post alone.
        Recorder r{mLoop, {}};
        auto observation = center().addObserver(own("RoundTrip"), r.callback(), mLoop);
        center().post(own("RoundTrip"), info);
        ASSERT_TRUE(runUntil(mLoop, [&] { return !r.seen.empty(); }));
        ASSERT_EQ(r.seen.size(), 1u);
        EXPECT_EQ(r.seen[0].userInfo, info) << r.seen[0].userInfo.description();
        // Compared separately, so that a missing value coming back as an empty dictionary, or the
        // other way round, fails here whatever the equality operator says.
        EXPECT_EQ(r.seen[0].userInfo.type(), info.type());
    }
}

TEST_F(DistributedBus, DbusRefusesUserInfoThatIsNotADictionary) {
    // Capturing starts before the posts, since the refusals are counted from the log at the end.
    SystemLogCapture log;
    Recorder r{mLoop, {}};
    auto observation = center().addObserver(own("Shape"), r.callback(), mLoop);
    bool done = false;
    auto sentinel =
        center().addObserver(own("Sentinel"), [&](const DistributedNotification&) { done = true; }, mLoop);
    // The array and the text must be refused; the dictionary posted after them must still arrive,
    // which shows that a refusal does not stop later posts.
    center().post(own("Shape"), Value(foundation::Array{1, 2}));
    center().post(own("Shape"), Value("text"));
    center().post(own("Shape"), Value(foundation::Dictionary{{"Done", true}}));
    // Signals from one sender arrive in order: anything sent before the
    // sentinel is in by then.
    center().post(own("Sentinel"));
    ASSERT_TRUE(runUntil(mLoop, [&] { return done; }));
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].userInfo["Done"], Value(true));
    // Each refused post is logged: two bad posts, two lines.
    EXPECT_EQ(log.linesContaining("cannot post the distributed notification").size(), 2u);
}

// Names are matched exactly and travel as data, quotes and wildcards included.
TEST_F(DistributedBus, DbusDeliversEachNameOnlyToItsObservers) {
    // One name is a prefix of another, one differs only in case, one is full of quotes and
    // wildcard characters, one is empty, and one looks like part of a bus match rule. Each would
    // expose a different shortcut in matching or quoting.
    const std::vector<std::string> names = {own("Alpha"),          own("Alpha.More"), own("alpha"),
                                            own("x'y\"z*/../?"), "",                own("arg0='Alpha'")};
    std::vector<std::vector<std::string>> got(names.size());
    std::vector<ipc::DistributedObservation> observations;
    // Observer i writes only to got[i]. The index is captured by value because the loop variable
    // changes, while got is captured by reference and already has its final size.
    for (std::size_t i = 0; i < names.size(); ++i)
        observations.push_back(center().addObserver(
            names[i], [&got, i](const DistributedNotification& n) { got[i].push_back(n.name); }, mLoop));
    bool done = false;
    auto sentinel =
        center().addObserver(own("Sentinel"), [&](const DistributedNotification&) { done = true; }, mLoop);

    for (const auto& name : names) center().post(name);
    center().post(own("Sentinel"));
    ASSERT_TRUE(runUntil(mLoop, [&] { return done; }));
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Exactly one entry with the observer's own name: a second entry would be a duplicate or a
        // neighbour's notification, and no entry would be a loss.
        EXPECT_EQ(got[i], std::vector<std::string>{names[i]});
    }
}

TEST_F(DistributedBus, DbusEndedObservationIsNeverCalled) {
    int kept = 0, ended = 0, selfEnding = 0;
    auto keep = center().addObserver(own("Tick"), [&](const DistributedNotification&) { ++kept; }, mLoop);
    auto gone = center().addObserver(own("Tick"), [&](const DistributedNotification&) { ++ended; }, mLoop);
    // Declared before it is assigned because the callback captures it by reference and resets it
    // through that reference.
    ipc::DistributedObservation self;
    self = center().addObserver(
        own("Tick"),
        [&](const DistributedNotification&) {
            ++selfEnding;
            self.reset();  // ends itself while running
        },
        mLoop);
    // Added after `ender`, so it is among the targets of the notification
    // that ends it, yet must not be called for it.
    int endedByOther = 0;
    ipc::DistributedObservation victim;
    // Runs for both ticks, so the second time it resets an observation that has already ended,
    // which must do nothing.
    auto ender = center().addObserver(own("Tick"), [&](const DistributedNotification&) { victim.reset(); }, mLoop);
    victim = center().addObserver(own("Tick"), [&](const DistributedNotification&) { ++endedByOther; }, mLoop);
    // Ended before anything is posted, so neither tick may reach it.
    gone.reset();
    EXPECT_FALSE(gone);

    center().post(own("Tick"));
    center().post(own("Tick"));
    // Two posts give kept == 2. The self-ending observer runs for the first tick and is gone for
    // the second, hence 1, and the two that ended before their turn stay at 0.
    ASSERT_TRUE(runUntil(mLoop, [&] { return kept == 2; }));
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(selfEnding, 1);
    EXPECT_EQ(endedByOther, 0);
}

// The last observer of a loop ends itself from its callback, which retires
// that loop's connection; a new observer on the loop must still work.
TEST_F(DistributedBus, DbusLoopCanObserveAgainAfterItsLastObserverEnded) {
    int first = 0;
    ipc::DistributedObservation only;
    only = center().addObserver(
        own("Once"),
        [&](const DistributedNotification&) {
            ++first;
            only.reset();
        },
        mLoop);
    center().post(own("Once"));
    ASSERT_TRUE(runUntil(mLoop, [&] { return first == 1; }));

    // A different observer on the same loop and for the same name as the one that ended.
    Recorder again{mLoop, {}};
    auto next = center().addObserver(own("Once"), again.callback(), mLoop);
    bool done = false;
    auto sentinel =
        center().addObserver(own("Sentinel"), [&](const DistributedNotification&) { done = true; }, mLoop);
    center().post(own("Once"));
    center().post(own("Sentinel"));  // arrives after every "Once" call
    ASSERT_TRUE(runUntil(mLoop, [&] { return done; }));
    ASSERT_FALSE(again.seen.empty());
    // Still 1 after the second post: observing again on the loop must not bring the ended
    // observation back.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(again.seen.size(), 1u);
}

TEST_F(DistributedBus, DbusCallbackRunsOnTheObserversLoop) {
    foundation::LoopThread worker("distnote-test");
    std::thread::id workerId;
    // Returns only after the worker has run the lambda, so workerId can be read on this thread
    // without a lock.
    worker.loop().postAndWait([&] { workerId = std::this_thread::get_id(); });

    // A promise can be set only once; a second call of the callback would throw from set_value, so
    // the test relies on the notification arriving once.
    std::promise<std::thread::id> calledOn;
    auto observation = center().addObserver(
        own("Where"), [&](const DistributedNotification&) { calledOn.set_value(std::this_thread::get_id()); },
        worker.loop());
    center().post(own("Where"));  // the test's own loop never runs
    auto future = calledOn.get_future();
    // A bounded wait before get(), so a callback that never comes fails the test instead of
    // hanging it.
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), workerId);
    observation.reset();  // before the worker's loop goes
}

// --- without a bus ---

TEST(DistributedNoBus, LogsOnceAndEveryCallIsHarmless) {
    TempDir dir;
    // A socket that exists but where nobody listens.
    const std::string deadSocket = dir.path() + "/dead";
    // The socket is bound but listen() is never called, so the file exists while connecting to it
    // is refused. That gives a different error from the path that does not exist.
    foundation::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into a zeroed structure, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, deadSocket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const char* label;
        std::optional<std::string> address;  // nullopt: unset
        std::string reason;                  // part of the log line
    };
    // Each reason is a part of the log line that tells the cases apart. With the address unset,
    // the path of the bus socket in the runtime folder is expected there, because that is where
    // the fallback looks.
    const std::vector<Case> cases = {
        {"missing socket", "unix:path=" + dir.path() + "/missing", "No such file or directory"},
        {"nobody listening", "unix:path=" + deadSocket, "Connection refused"},
        {"address unset, empty runtime folder", std::nullopt, dir.path() + "/bus"},
        {"address not understood", "nonsense", "nonsense"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv home("HOME", dir.path());
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
        // Set for one case only and put back at the end of the iteration; nullopt removes the
        // variable. It has to precede the centre, which is to find this address.
        ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", c.address);
        SystemLogCapture log;
        foundation::RunLoop loop;
        {
            // The inner scope destroys the centre and its observations before the log is read, so
            // a message written during teardown would be counted too.
            DistributedNotificationCenter center;
            EXPECT_FALSE(center.postsAreDelivered());
            int calls = 0;
            auto a = center.addObserver("Any", [&](const DistributedNotification&) { ++calls; }, loop);
            center.post("Any");
            center.post("Any", Value(foundation::Dictionary{{"k", 1}}));
            auto b = center.addObserver("Any", [&](const DistributedNotification&) { ++calls; }, loop);
            center.post("Any");
            // Gives the loop time to run a callback that was queued by mistake; without it calls
            // would be 0 even if one were pending.
            loop.runFor(50ms);
            EXPECT_EQ(calls, 0);
            // One observation is ended by hand and the other by leaving the scope, so both ways
            // are exercised without a bus.
            a.reset();
        }
        const auto lines = log.lines();
        // Two observers and three posts, yet one line: the missing bus is reported once per
        // centre, not once per call.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("no session bus: distributed notifications are off"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    }
}

// A dbus-daemon of our own, for tests that send garbage (which every
// observer on a shared bus would see) or kill the bus. It runs with a temp
// HOME and runtime folder; the process's DBUS_SESSION_BUS_ADDRESS points at
// it while it lives.
class PrivateBus {
public:
    static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

    // Starts the daemon and waits for the address it prints. Failure is not thrown: address()
    // stays empty and DBUS_SESSION_BUS_ADDRESS is left alone, so a test has to check address()
    // before it creates a centre.
    PrivateBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the write end as descriptor 3, the number named in --print-address=3
        // below.
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
        const std::string listen = "--address=unix:path=" + mDir.path() + "/bus";
        // With --nofork the daemon stays the process that was spawned, so mPid is the one to kill;
        // a daemon that forked would leave that pid behind.
        std::vector<std::string> args = {kDaemon, "--session", "--nofork", "--nopidfile", "--print-address=3", listen};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The members are initialised before this body runs, so environ already holds the temp
        // HOME and runtime folder.
        const int r = posix_spawn(&mPid, kDaemon, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            // After a failed spawn the pid is unspecified; -1 keeps kill() from signalling some
            // other process.
            mPid = -1;
            return;
        }
        // Leaves the daemon as the only writer, so readLine ends at once if the daemon exits
        // without printing an address.
        writeEnd.reset();
        mAddress = readLine(readEnd.get());
        if (!mAddress.empty()) mBusAddress.emplace("DBUS_SESSION_BUS_ADDRESS", mAddress);
    }
    // The daemon is stopped first; then the members go in reverse order, which restores the
    // environment and lets go of the folder last.
    ~PrivateBus() { kill(); }

    static bool available() { return ::access(kDaemon, X_OK) == 0; }
    // Empty when the bus did not start.
    const std::string& address() const { return mAddress; }
    // May be called more than once: after the first call mPid is -1, so the destructor does not
    // signal a pid that may have been reused. Waiting for the process means the daemon is really
    // gone, with its sockets closed, when this returns.
    void kill() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

private:
    // Must stay the first member, because the initialisers of the next two take their path from
    // it.
    TempDir mDir;
    ScopedEnv mHome{"HOME", mDir.path()};
    ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mDir.path()};
    pid_t mPid = -1;
    std::string mAddress;
    // Empty until the daemon has printed its address; destroying it puts the previous bus address
    // back.
    std::optional<ScopedEnv> mBusAddress;
};

// Other programs on the bus may send anything under our interface; what is
// not a well-formed notification is dropped, and said once.
TEST(DistributedPrivateBus, DbusMalformedSignalsAreIgnored) {
    if (!PrivateBus::available()) GTEST_SKIP() << PrivateBus::kDaemon << " is not installed";
    PrivateBus privateBus;
    ASSERT_FALSE(privateBus.address().empty()) << "the private bus printed no address";
    foundation::RunLoop loop;
    // Created after the private bus, whose constructor has set the address by then; the other
    // order would connect to whatever bus was set before.
    DistributedNotificationCenter center;
    ASSERT_TRUE(center.postsAreDelivered());
    SystemLogCapture log;
    std::vector<std::string> names;
    const std::string bad = "Bad", good = "Good";  // the bus is ours alone
    auto observation = center.addObserver(
        bad, [&](const DistributedNotification& n) { names.push_back(n.userInfo["Which"].description()); },
        loop);
    bool done = false;
    auto sentinel = center.addObserver(good, [&](const DistributedNotification&) { done = true; }, loop);

    sd_bus* raw = nullptr;
    // A connection of the test's own, which can send what post() would refuse. It finds the
    // private bus through the same environment variable.
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
    const std::string path(DistributedNotificationCenter::kObjectPath);
    const std::string iface(DistributedNotificationCenter::kInterface);
    const std::string member(DistributedNotificationCenter::kSignalMember);
    // Builds one signal with the centre's path, interface and member and lets fill append the
    // arguments. An ASSERT in here returns from the lambda only, not from the test.
    auto send = [&](auto&& fill) {
        sd_bus_message* m = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(bus.get(), &m, path.c_str(), iface.c_str(), member.c_str()), 0);
        fill(m);
        ASSERT_GE(sd_bus_send(bus.get(), m, nullptr), 0);
        sd_bus_message_unref(m);
    };
    // The expected argument types, a string and a byte array, with free choice of the bytes, so
    // that what is wrong lies in the content alone.
    auto sendBytes = [&](const std::vector<std::uint8_t>& bytes) {
        send([&](sd_bus_message* m) {
            ASSERT_GE(sd_bus_message_append(m, "s", bad.c_str()), 0);
            ASSERT_GE(sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()), 0);
        });
    };
    auto encode = [](const Value& v) {
        auto bytes = foundation::plist::encode(v, foundation::plist::Format::Binary);
        // EXPECT rather than ASSERT, since an ASSERT needs a function returning void and this one
        // returns the bytes.
        EXPECT_TRUE(bytes.ok());
        return bytes.ok() ? bytes.value() : foundation::Data{};
    };

    send([&](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "s", bad.c_str()), 0); });  // no user info argument
    // The right number of arguments, but the second is a string instead of a byte array.
    send([&](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "ss", bad.c_str(), "x"), 0); });
    sendBytes({'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0xff});  // truncated property list
    sendBytes(encode(Value(foundation::Array{1})));                   // not a dictionary
    // The padding alone is as long as the limit, so with the keys and the rest of the property
    // list the encoded form is certain to exceed it.
    auto oversize = encode(Value(foundation::Dictionary{
        {"Which", "oversize"},
        {"Pad", foundation::Data(DistributedNotificationCenter::kMaxUserInfoBytes, 0)}}));
    sendBytes(oversize);
    // Sent after all the bad ones, so its arrival shows that the observer is still served.
    sendBytes(encode(Value(foundation::Dictionary{{"Which", "fine"}})));
    // Serves as the sentinel and also shows that an empty byte array is accepted as a
    // notification.
    send([&](sd_bus_message* m) {
        ASSERT_GE(sd_bus_message_append(m, "s", good.c_str()), 0);
        ASSERT_GE(sd_bus_message_append_array(m, 'y', nullptr, 0), 0);
    });
    ASSERT_GE(sd_bus_flush(bus.get()), 0);

    ASSERT_TRUE(runUntil(loop, [&] { return done; }));
    EXPECT_EQ(names, std::vector<std::string>{"fine"});
    // Five signals were dropped (no second argument, wrong type, truncated, not a dictionary, too
    // large) for one line in the log.
    EXPECT_EQ(log.linesContaining("ignored a distributed notification").size(), 1u);
    EXPECT_TRUE(center.postsAreDelivered());
}

// A bus that goes away while observers and posters use it.
TEST(DistributedPrivateBus, DbusLostBusIsLoggedOnceAndPostsStop) {
    if (!PrivateBus::available()) GTEST_SKIP() << PrivateBus::kDaemon << " is not installed";
    PrivateBus privateBus;
    ASSERT_FALSE(privateBus.address().empty()) << "the private bus printed no address";

    SystemLogCapture log;
    foundation::RunLoop loop;
    DistributedNotificationCenter center;
    ASSERT_TRUE(center.postsAreDelivered());
    Recorder r{loop, {}};
    auto observation = center.addObserver("Alive", r.callback(), loop);
    center.post("Alive");
    // Proves that delivery works before the bus is killed, so the later silence can be put down to
    // the loss.
    ASSERT_TRUE(runUntil(loop, [&] { return !r.seen.empty(); }));

    privateBus.kill();

    // The listening connection sees the hang-up on the loop.
    EXPECT_TRUE(runUntil(loop, [&] { return !log.lines().empty(); }));
    // Posted after the loss: neither may arrive or add a line to the log. The 100 ms that follow
    // give a stray delivery time to show.
    center.post("Alive");
    center.post("Alive");
    loop.runFor(100ms);
    EXPECT_FALSE(center.postsAreDelivered());
    const auto lines = log.lines();
    // One line for the hang-up and both later posts together.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("lost the session bus: distributed notifications are off"), std::string::npos)
        << lines[0];
    EXPECT_EQ(r.seen.size(), 1u);
}

}  // namespace
