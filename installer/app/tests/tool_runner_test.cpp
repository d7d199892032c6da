// The runner: the request on the channel, the reply turned into one result,
// the authorisation retry on the virtual clock, pkexec's own ends, a tool
// that hangs (the caller's loop keeps running) and the temporary-file probe.
#include "installer/InstallRunner.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "installer/InstallMessage.h"

namespace installer {
namespace {

using namespace std::chrono_literals;

// Drives the install runner from both ends: the test hands it a request, plays or scripts the
// tool, and checks the single result that comes back. In the first half PairStarter stands in for
// the privileged start and gives the test one end of a socket pair, while a virtual clock moves by
// hand. The order there is start(), then serve() or takeToolEnd(), then result(), which runs the
// caller's loop until the callback has stored mResult. The second half runs PolkitStarter with
// small scripts as pkexec and as the tool, on real processes.
void writeScript(const std::string& path, const std::string& text) {
    // The unnamed stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable and run.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened reads as an empty string, so a script that left no output shows up
// as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A starter whose tool is the test: each start answers the next scripted
// status; a start with 0 hands the tool's end of a socket pair to the test.
class PairStarter : public PrivilegedStarter {
public:
    explicit PairStarter(foundation::Clock& clock) : mClock(clock) {}

    Start start(const std::string& toolPath, const std::optional<std::string>& tmpdir) override {
        // Starts happen off the test's thread, which polls starts() and takeToolEnd() meanwhile,
        // so the records and the tool's end change under the lock.
        std::lock_guard lock(mMutex);
        paths.push_back(toolPath);
        tmpdirs.push_back(tmpdir);
        startTimes.push_back(mClock.now());
        // With no status left in the script a start succeeds, so tests that do not care about
        // authorisation leave statuses empty.
        int status = 0;
        if (!statuses.empty()) {
            status = statuses.front();
            statuses.pop_front();
        }
        // A failed start is recorded like the others but makes no channel, so takeToolEnd() goes
        // on waiting for a later start that succeeds.
        if (status != 0) return {status, nullptr};
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        mToolEnd.reset(pair[1]);
        // finishStatus is copied here, so a test has to set it before the start.
        return {0, std::make_unique<PairTool>(pair[0], finishStatus)};
    }

    size_t starts() const {
        std::lock_guard lock(mMutex);
        return paths.size();
    }
    // The tool's end, once a start has made it.
    foundation::UniqueFd takeToolEnd() {
        // The predicate's lock is released before the one below is taken; std::mutex cannot be
        // locked twice by one thread.
        EXPECT_TRUE(foundation::test::waitUntil([&] {
            std::lock_guard lock(mMutex);
            return mToolEnd.valid();
        }));
        std::lock_guard lock(mMutex);
        // Ownership passes to the caller, and dropping the descriptor is how a test makes the tool
        // end.
        return std::move(mToolEnd);
    }

    // Set before start(), because the tests write it without the lock; start() takes from the
    // front.
    std::deque<int> statuses;
    int finishStatus = 0;
    // These three lists grow together, one entry per start. The tests read them without the lock,
    // and do so after result() has returned.
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> tmpdirs;
    std::vector<foundation::TimePoint> startTimes;

private:
    class PairTool : public StartedTool {
    public:
        PairTool(int fd, int finishStatus) : mFd(fd), mFinishStatus(finishStatus) {}
        int channel() const override { return mFd.get(); }
        // Closes the runner's end and gives the scripted status at once, as there is no child to
        // wait for.
        int finish() override {
            mFd.reset();
            return mFinishStatus;
        }

    private:
        foundation::UniqueFd mFd;
        int mFinishStatus;
    };

    foundation::Clock& mClock;
    // Mutable so that the const starts() can lock it.
    mutable std::mutex mMutex;
    foundation::UniqueFd mToolEnd;
};

class ToolRunnerTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to a channel whose other end is closed gives EPIPE instead of
    // killing the test process.
    ToolRunnerTest() {
        ::signal(SIGPIPE, SIG_IGN);
        // PairStarter does not run this script; the runner just needs to find the file. It is
        // written after mRunner is built, which works because the tool is looked for at install
        // time.
        writeScript(mTools.path() + "/install", "#!/bin/sh\nexit 0\n");
    }

    void start(foundation::Value request = buildInstallRequest(kCommandInstall, "/r/Contents/Resources/", "/h", "u")) {
        mRunner.installl(std::move(request), [this](int result) { mResult = result; });
    }
    // Runs the caller's loop until the result is in.
    int result() {
        EXPECT_TRUE(foundation::test::runUntil(mLoop, [&] { return mResult.has_value(); }));
        // 999999 matches no expected result, so a callback that did not come fails the comparison
        // instead of reading an empty optional.
        return mResult.value_or(999999);
    }
    // Plays the tool: reads the request and answers reply (nothing when null).
    foundation::Value serve(const foundation::Value& reply) {
        // Waits for the start without running mLoop. The tool's end closes when serve() returns,
        // so the runner sees the reply and then the end of the stream.
        foundation::UniqueFd tool = mStarter.takeToolEnd();
        foundation::Value request;
        EXPECT_EQ(readInstallMessage(tool.get(), &request), 0);
        if (!reply.isNull()) {
            EXPECT_EQ(writeInstallMessage(reply, tool.get()), 0);
        }
        return request;
    }

    foundation::test::TempDir mTools;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop{mClock};
    PairStarter mStarter{mClock};
    // Declared after the folder, starter, loop and clock it is built from, and therefore destroyed
    // before them.
    ToolRunner mRunner{mTools.path(), mStarter, mLoop, mClock};
    std::optional<int> mResult;
};

TEST_F(ToolRunnerTest, TheRequestReachesTheToolUnchangedAndItsNumberIsTheResult) {
    foundation::test::SystemLogCapture log;
    // Quotes, backticks, a dollar sign and spaces would be altered by a shell; here they have to
    // arrive byte for byte.
    const std::string odd = "/Volumes/My \"Disk\" `x` $(y)/Install Lumivo.app/Contents/Resources";
    start(buildInstallRequest(kCommandUninstall, odd, "/home/a b", "a b"));
    const foundation::Value request = serve(foundation::Dictionary{{kErrorNumberKey, 7732}});
    EXPECT_EQ(request, foundation::Value(foundation::Dictionary{{"CommandName", "DoUninstall"},
                                                                {"PathToStuff", odd},
                                                                {"UserDir", "/home/a b"},
                                                                {"UninstallForInstall", false},
                                                                {"User", "a b"}}));
    EXPECT_EQ(result(), 7732);
    EXPECT_EQ(mStarter.paths, std::vector<std::string>{mTools.path() + "/install"});
    EXPECT_EQ(log.linesContaining("KestromInstaller: Tool returned 7732").size(), 1u);
}

struct ReplyCase {
    enum class Reply { Number, OtherKey, Text, None };
    const char* name;
    Reply reply;
    int number;
    int result;
    const char* logged;  // "" for no line

    // Null: the tool ends without one.
    foundation::Value make() const {
        switch (reply) {
        case Reply::Number: return foundation::Dictionary{{kErrorNumberKey, number}};
        case Reply::OtherKey: return foundation::Dictionary{{"Other", number}};
        // The number goes out as a string, so even "0" must give -1 and not success.
        case Reply::Text: return foundation::Dictionary{{kErrorNumberKey, std::to_string(number)}};
        case Reply::None: break;
        }
        return {};
    }
};

class ToolReplies : public ToolRunnerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ToolReplies, TheReplyBecomesOneResult) {
    foundation::test::SystemLogCapture log;
    start();
    foundation::UniqueFd tool = mStarter.takeToolEnd();
    foundation::Value request;
    ASSERT_EQ(readInstallMessage(tool.get(), &request), 0);
    // A null reply means the tool writes nothing, and the reset below then ends the stream before
    // a length has arrived.
    if (const foundation::Value reply = GetParam().make(); !reply.isNull()) {
        ASSERT_EQ(writeInstallMessage(reply, tool.get()), 0);
    }
    tool.reset();
    EXPECT_EQ(result(), GetParam().result);
    const std::string logged = GetParam().logged;
    // An empty expectation is stricter than it looks: no line with the installer's prefix may
    // appear at all.
    if (logged.empty()) {
        EXPECT_TRUE(log.linesContaining("KestromInstaller:").empty());
    } else {
        EXPECT_EQ(log.linesContaining(logged).size(), 1u) << logged;
    }
}

// 256 is what a wait status holds for exit code 1 (1 << 8); it must pass through whole, not cut
// down to 1 or to the low byte, which would be 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolReplies,
    ::testing::Values(
        ReplyCase{"Success", ReplyCase::Reply::Number, 0, 0, ""},
        ReplyCase{"NeedsRestartIsNotLogged", ReplyCase::Reply::Number, kInstallNeedsRestart, kInstallNeedsRestart, ""},
        ReplyCase{"WaitStatusOfACopy", ReplyCase::Reply::Number, 256, 256, "KestromInstaller: Tool returned 256"},
        ReplyCase{"NoKey", ReplyCase::Reply::OtherKey, 3, -1, "KestromInstaller: Tool returned -1"},
        ReplyCase{"KeyWithoutANumber", ReplyCase::Reply::Text, 0, -1, "KestromInstaller: Tool returned -1"},
        ReplyCase{"NoReply", ReplyCase::Reply::None, 0, kInstallErrNoToolReply,
                  "KestromInstaller: Could not read return code from tool 32"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(ToolRunnerTest, AMissingToolGivesMinus1004WithoutAnyStart) {
    ::unlink((mTools.path() + "/install").c_str());
    start();
    EXPECT_EQ(result(), kInstallErrToolMissing);
    // The file is checked before the starter is asked, so no password dialog would appear for a
    // tool that is not there.
    EXPECT_EQ(mStarter.starts(), 0u);
}

TEST_F(ToolRunnerTest, AnInternalAuthorisationFailureIsRetriedTwoSecondsLaterUpToThreeAttempts) {
    foundation::test::SystemLogCapture log;
    mStarter.statuses = {errAuthorizationInternal, errAuthorizationInternal, 0};
    start();
    ASSERT_TRUE(foundation::test::waitUntil([&] { return mStarter.starts() == 1; }));
    mRunner.workerLoop().postAndWait([] {});  // the retry's timer is armed
    // One millisecond short of the delay, so the count must still be 1 after the worker has had
    // its turn; the next advance completes the 2000 ms.
    mClock.advance(1999ms);
    mRunner.workerLoop().postAndWait([] {});
    EXPECT_EQ(mStarter.starts(), 1u);
    mClock.advance(1ms);
    ASSERT_TRUE(foundation::test::waitUntil([&] { return mStarter.starts() == 2; }));
    // Again lets the worker finish arming its timer first. Were the clock moved earlier, the delay
    // would count from the later time and the third start would not come.
    mRunner.workerLoop().postAndWait([] {});
    mClock.advance(2s);
    serve(foundation::Dictionary{{kErrorNumberKey, 0}});
    EXPECT_EQ(result(), 0);
    ASSERT_EQ(mStarter.startTimes.size(), 3u);
    // Starts at 0 s, 2 s and 4 s: the delay stays the same and does not grow.
    EXPECT_EQ(mStarter.startTimes[2] - mStarter.startTimes[0], 4s);
    EXPECT_EQ(log.linesContaining("KestromInstaller: AuthorizationCopyRights: -60008").size(), 2u);
}

TEST_F(ToolRunnerTest, AThirdInternalFailureIsTheResult) {
    // The trailing 0 is bait: a fourth attempt would take it and succeed, changing both the result
    // and the count of starts.
    mStarter.statuses = {errAuthorizationInternal, errAuthorizationInternal, errAuthorizationInternal, 0};
    start();
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        // Equality is enough because the clock moves once per pass, so one retry at most can fall
        // due before the next check.
        ASSERT_TRUE(foundation::test::waitUntil([&] { return mStarter.starts() == attempt; }));
        mRunner.workerLoop().postAndWait([] {});
        mClock.advance(2s);
    }
    EXPECT_EQ(result(), errAuthorizationInternal);
    mClock.advance(10s);
    mRunner.workerLoop().postAndWait([] {});
    EXPECT_EQ(mStarter.starts(), 3u);
}

struct AuthorisationCase {
    const char* name;
    int startStatus;   // the start's own answer
    // Matters just where startStatus is 0, since a failed start has no child to finish.
    int finishStatus;  // what the ended child tells (the tool never replied)
    int result;
    bool logged;
};

class ToolAuthorisation : public ToolRunnerTest, public ::testing::WithParamInterface<AuthorisationCase> {};

TEST_P(ToolAuthorisation, ADialogsAnswerIsTheResultWithoutAnotherAttempt) {
    foundation::test::SystemLogCapture log;
    const AuthorisationCase& c = GetParam();
    mStarter.statuses = {c.startStatus};
    mStarter.finishStatus = c.finishStatus;
    start();
    // Closing the end unanswered makes the runner fall back on finish(). Without a successful
    // start there is no end to take, and waiting for one would time out.
    if (c.startStatus == 0) mStarter.takeToolEnd().reset();
    EXPECT_EQ(result(), c.result);
    // Far beyond the two-second retry delay, so a retry wrongly armed for one of these codes would
    // show as a second start.
    mClock.advance(10s);
    mRunner.workerLoop().postAndWait([] {});
    EXPECT_EQ(mStarter.starts(), 1u);
    // Cancelling is the user's own choice and leaves no log line; a refusal or a failed start
    // leaves one.
    EXPECT_EQ(!log.linesContaining("KestromInstaller:").empty(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolAuthorisation,
    ::testing::Values(AuthorisationCase{"CancelledAtStart", errAuthorizationCanceled, 0, errAuthorizationCanceled, false},
                      AuthorisationCase{"DismissedDialog", 0, errAuthorizationCanceled, errAuthorizationCanceled, false},
                      AuthorisationCase{"NotAuthorised", 0, errAuthorizationDenied, errAuthorizationDenied, true},
                      AuthorisationCase{"StartFailed", ENOENT, 0, ENOENT, true}),
    [](const ::testing::TestParamInfo<AuthorisationCase>& info) { return std::string(info.param.name); });

TEST_F(ToolRunnerTest, AHungToolLeavesTheCallersLoopRunning) {
    start();
    foundation::UniqueFd tool = mStarter.takeToolEnd();
    foundation::Value request;
    ASSERT_EQ(readInstallMessage(tool.get(), &request), 0);
    // The tool now says nothing. The caller's loop still runs its timers:
    // the window would draw and its spinner turn.
    int ticks = 0;
    foundation::TimerRef spinner =
        mLoop.addTimer(100ms, foundation::TimerRepeat::Repeating, [&](foundation::Timer&) { ++ticks; });
    // 60 s at 100 ms a tick makes 600 ticks, which a runner blocking this loop on the channel
    // would prevent.
    mClock.advance(60s);
    EXPECT_EQ(ticks, 600);
    EXPECT_FALSE(mResult.has_value());
    tool.reset();  // the tool ends at last
    EXPECT_EQ(result(), kInstallErrNoToolReply);
}

TEST_F(ToolRunnerTest, TheProbeGivesTheToolAWorkingTemporaryFolderAndLeavesOursAlone) {
    foundation::test::SystemLogCapture log;
    const std::string broken = mTools.path() + "/missing";
    // TMPDIR names a folder that does not exist, so the first probe fails and the runner moves on
    // to /tmp.
    foundation::test::ScopedEnv tmpdir("TMPDIR", broken);
    start();
    serve(foundation::Dictionary{{kErrorNumberKey, 0}});
    EXPECT_EQ(result(), 0);
    ASSERT_EQ(mStarter.tmpdirs.size(), 1u);
    EXPECT_EQ(mStarter.tmpdirs[0], std::optional<std::string>("/tmp"));
    // The folder reaches the tool as an argument of start(), so this process keeps its own
    // environment.
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), broken);
    EXPECT_EQ(log.linesContaining("tmpfile failed. Trying again with NSTemporaryDirectory()").size(), 1u);
    EXPECT_TRUE(log.linesContaining("NSHomeDirectory").empty());
}

TEST(TemporaryProbe, AWorkingFolderIsKeptAndTheHomeIsTheLastResort) {
    foundation::test::TempDir dir;
    EXPECT_EQ(probeTemporaryFolder(dir.path(), "/tmp", "/h"), std::optional<std::string>(dir.path()));
    // With no folder set and nothing to replace, the answer stays nullopt, not the second folder's
    // name.
    EXPECT_EQ(probeTemporaryFolder(std::nullopt, "/tmp", "/h"), std::nullopt);
    // Both folders are missing, so the home is given back, although the test creates no /h.
    EXPECT_EQ(probeTemporaryFolder(dir.path() + "/no", dir.path() + "/none", "/h"), std::optional<std::string>("/h"));
}

// ---- the real starter, with stand-ins for pkexec and the tool

class PolkitStarterTest : public ::testing::Test {
protected:
    PolkitStarterTest() { ::signal(SIGPIPE, SIG_IGN); }

    int run(PolkitStarter& starter) {
        // No clock is passed, so this runner works in real time, and each call gets a fresh one.
        ToolRunner runner(mDir.path(), starter, mLoop);
        std::optional<int> result;
        runner.installl(buildInstallRequest(kCommandInstall, "/r/Contents/Resources", "/h", "u"),
                        [&](int r) { result = r; });
        EXPECT_TRUE(foundation::test::runUntil(mLoop, [&] { return result.has_value(); }));
        return result.value_or(999999);
    }

    foundation::test::TempDir mDir;
    foundation::RunLoop mLoop;
};

TEST_F(PolkitStarterTest, PkexecsOwnEndsMapToTheDialogsResults) {
    writeScript(mDir.path() + "/install", "#!/bin/sh\nexit 0\n");
    for (const auto& [code, expected] : {std::pair{126, errAuthorizationCanceled}, std::pair{127, errAuthorizationDenied}}) {
        const std::string pkexec = mDir.path() + "/pkexec";
        // Each argument is written with a bar after it, so a second argument would appear as extra
        // text in the file.
        writeScript(pkexec, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + mDir.path() + "/args'\nexit " +
                                std::to_string(code) + "\n");
        PolkitStarter starter(PolkitStarter::Mode::AlwaysPkexec, pkexec);
        EXPECT_EQ(run(starter), expected) << code;
        // pkexec gets one argument: the tool's absolute path.
        EXPECT_EQ(readFile(mDir.path() + "/args"), mDir.path() + "/install|");
    }
}

TEST_F(PolkitStarterTest, AToolThatEndsWithoutAReplyGivesMinus882) {
    writeScript(mDir.path() + "/install", "#!/bin/sh\nexit 0\n");
    writeScript(mDir.path() + "/pkexec", "#!/bin/sh\nexec \"$@\"\n");
    PolkitStarter throughPkexec(PolkitStarter::Mode::AlwaysPkexec, mDir.path() + "/pkexec");
    EXPECT_EQ(run(throughPkexec), kInstallErrNoToolReply);
    PolkitStarter direct(PolkitStarter::Mode::Direct);
    EXPECT_EQ(run(direct), kInstallErrNoToolReply);
}

TEST_F(PolkitStarterTest, ARealToolReadsTheRequestOnItsStandardInputAndRepliesOnItsOutput) {
    // The tool's side of the framing: an 8-byte length in host order, then
    // an XML property list.
    writeScript(mDir.path() + "/install", "#!/usr/bin/python3\n"
                                          "import os, plistlib, struct, sys\n"
                                          "def take(n):\n"
                                          "    b = b''\n"
                                          "    while len(b) < n:\n"
                                          "        c = os.read(0, n - len(b))\n"
                                          "        if not c: sys.exit(3)\n"
                                          "        b += c\n"
                                          "    return b\n"
                                          "(n,) = struct.unpack('=Q', take(8))\n"
                                          "request = plistlib.loads(take(n))\n"
                                          "open('" + mDir.path() + "/seen', 'w').write(request['PathToStuff'] + '|' + "
                                          "os.environ.get('TMPDIR', '-'))\n"
                                          "body = plistlib.dumps({'" + std::string(kErrorNumberKey) + "': 42})\n"
                                          "os.write(1, struct.pack('=Q', len(body)) + body)\n");
    foundation::test::ScopedEnv tmpdir("TMPDIR", mDir.path() + "/missing");
    PolkitStarter direct(PolkitStarter::Mode::Direct);
    EXPECT_EQ(run(direct), 42);
    // The second half is the TMPDIR the script saw: /tmp from the probe, not the missing folder
    // set above. An unset variable would read as "-".
    EXPECT_EQ(readFile(mDir.path() + "/seen"), "/r/Contents/Resources|/tmp");
}

}  // namespace
}  // namespace installer
