// The frame server's client table and client-set state on the virtual clock:
// pings, expiry, the watchdog, the stop delay, and what each posts.
#include <pthread.h>
#include <sched.h>

#include <future>

#include "FrameServerFixture.h"
#include "foundation/SystemLog.h"

namespace frametest {
namespace {

using foundation::Value;

constexpr const char* kClientsChanged = "ClientsChanged";
constexpr const char* kWidthChanged = "AppRequestedFormatWidthChanged";
constexpr const char* kStopNoBlack = "StopCameraNoBlack";

using FrameSenderTimeline = FrameServerTest;

TEST_F(FrameSenderTimeline, FirstPingStartsTheSetAndTheWatchdogEndsIt1500msAfterTheLastPing) {
    start();
    EXPECT_EQ(mServerStartedPosts, 1);
    EXPECT_FALSE(sender().haveClients());

    sender().pingFrame(100, std::string("com.a"), 17);
    // The ping itself announces the set; the table entry comes with the
    // main thread's bookkeeping.
    EXPECT_TRUE(sender().haveClients());
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kClientsChanged}));
    EXPECT_EQ(sender().numClients(), 0u);
    drainMain();
    EXPECT_EQ(sender().numClients(), 1u);
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kClientsChanged, kWidthChanged, kClientsChanged}));
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 17);

    // Pings every 33 ms push the watchdog along for three seconds.
    for (int i = 0; i < 90; ++i) {
        advance(33ms);
        ping("com.a", 17);
    }
    EXPECT_TRUE(sender().haveClients());
    EXPECT_EQ(mRecorder.count(kClientsChanged), 2u);

    advance(1499ms);
    EXPECT_TRUE(sender().haveClients());
    EXPECT_EQ(sender().numClients(), 1u);
    advance(1ms);
    EXPECT_FALSE(sender().haveClients());
    EXPECT_EQ(sender().numClients(), 0u);
    const auto posts = mRecorder.all();
    ASSERT_EQ(posts.back().name, kClientsChanged);
    EXPECT_TRUE(posts.back().userInfo.isNull());
    EXPECT_EQ(mRecorder.count(kClientsChanged), 3u);

    // Nothing more fires later.
    advance(10s);
    EXPECT_EQ(mRecorder.count(kClientsChanged), 3u);
}

TEST_F(FrameSenderTimeline, SecondApplicationJoinsWithoutASecondWatchdog) {
    start();
    ping("com.a", 13);
    mRecorder.clear();

    advance(500ms);
    const auto answer = sender().pingFrame(200, std::string("com.b"), 17);
    EXPECT_EQ(answer, "LumivoSluiceServer");
    EXPECT_TRUE(mRecorder.names().empty()) << "a ping into a running set posts nothing itself";
    drainMain();
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kWidthChanged, kClientsChanged}));
    EXPECT_TRUE(sender().haveClients());
    EXPECT_EQ(sender().numClients(), 2u);
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 17);

    // Both fall silent: the one watchdog, pushed by B's ping, ends the set
    // once, 1.5 s after that ping.
    mRecorder.clear();
    advance(1499ms);
    EXPECT_TRUE(sender().haveClients());
    advance(1ms);
    EXPECT_FALSE(sender().haveClients());
    advance(20s);
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kClientsChanged}));
}

TEST_F(FrameSenderTimeline, SilentClientIsPurgedByAnotherClientsPingMoreThanTwoSecondsLater) {
    start();
    ping("com.silent", 17, 1);
    ping("com.busy", 13, 2);
    mRecorder.clear();

    // com.busy goes on at 30 Hz; com.silent's entry expires 2.0 s after its
    // only ping, and a ping at exactly 2.0 s does not purge it yet.
    for (int i = 0; i < 50; ++i) {
        advance(40ms);
        ping("com.busy", 13, 2);
    }
    EXPECT_EQ(sender().numClients(), 2u) << "the ping at exactly 2.0 s keeps the entry";
    EXPECT_EQ(mRecorder.count(kWidthChanged), 0u);

    advance(40ms);
    ping("com.busy", 13, 2);
    EXPECT_EQ(sender().numClients(), 1u);
    EXPECT_EQ(sender().currentPIDs(), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kWidthChanged}));
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 13);
    EXPECT_TRUE(sender().haveClients()) << "the set goes on";
}

// Whoever handles "ClientsChanged" sizes for the new set at once, before the
// main thread has recorded the ping's entry: the report already says the
// first host's aspect, also when the set before ended on another one.
TEST_F(FrameSenderTimeline, TheFirstPingOfASetIsReportedBeforeItsEntryIsRecorded) {
    start();
    std::vector<std::int32_t> reportedAtClientsChanged;
    foundation::Observation observation = mCenter.addObserver(kClientsChanged, [&](const foundation::Notification&) {
        if (sender().haveClients()) reportedAtClientsChanged.push_back(sender().appRequestedFormatWidthChanged());
    });
    sender().pingFrame(100, std::string("com.a"), 17);
    ASSERT_EQ(sender().numClients(), 0u) << "the entry is not recorded yet";
    drainMain();

    // The set ends; the next one starts with a host that wants 4:3.
    advance(1600ms);
    ASSERT_FALSE(sender().haveClients());
    sender().pingFrame(101, std::string("com.b"), 13);
    drainMain();
    // Each set: the ping's own notice, then the one for its entry.
    EXPECT_EQ(reportedAtClientsChanged, (std::vector<std::int32_t>{17, 17, 13, 13}));
}

TEST_F(FrameSenderTimeline, AspectChangeOfAKnownClientIsReported) {
    start();
    ping("com.a", 13);
    mRecorder.clear();
    ping("com.a", 13);
    EXPECT_TRUE(mRecorder.names().empty());
    ping("com.a", 17);
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kWidthChanged}));
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 17);
    EXPECT_EQ(sender().currentWidths(), (std::vector<std::int32_t>{17}));
}

TEST_F(FrameSenderTimeline, LongTimeoutHostStretchesTheWatchdogFromItsNextPing) {
    start();
    // The watchdog made at the first ping still has the short interval; the
    // long one takes effect when a later ping pushes it.
    ping("com.apple.PhotoBooth");
    EXPECT_TRUE(sender().aHostAppNeedsLongTimeout());
    advance(100ms);
    ping("com.apple.PhotoBooth");
    advance(2999ms);
    EXPECT_TRUE(sender().haveClients());
    advance(1ms);
    EXPECT_FALSE(sender().haveClients());
}

TEST_F(FrameSenderTimeline, WatchdogIntervalFollowsTheHostsPresentWhenTheLatestClientJoined) {
    struct Case {
        const char* what;
        std::vector<std::string> clients;  // pinged in order at 0, 100 ms, ...
        foundation::Duration expectedSilence;
    };
    const Case cases[] = {
        {"ordinary host", {"com.a"}, 1500ms},
        {"long-timeout host joined last", {"com.a", "com.yahoo.messenger3"}, 3000ms},
        {"long-timeout host present when another joined", {"com.figure53.QLab.3", "com.a"}, 3000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mSender.reset();
        mServerName = uniqueServerName();
        start();
        for (const std::string& id : c.clients) {
            ping(id);
            advance(100ms);
        }
        // One more ping from the last client pushes the watchdog with the
        // interval now in force.
        ping(c.clients.back());
        advance(c.expectedSilence - 1ms);
        EXPECT_TRUE(sender().haveClients());
        advance(1ms);
        EXPECT_FALSE(sender().haveClients());
    }
}

TEST_F(FrameSenderTimeline, StopNoticeEndsTheSet200msLaterAndTheOldWatchdogEndsItOnceMore) {
    start();
    ping("com.a");
    mRecorder.clear();
    advance(100ms);

    const Value record = makeRecord("com.a");
    stop("com.a");
    EXPECT_EQ(sender().numClients(), 0u) << "the client is removed at once";
    EXPECT_TRUE(sender().haveClients()) << "the set ends only after the stop delay";
    EXPECT_TRUE(mRecorder.names().empty());

    advance(199ms);
    EXPECT_TRUE(sender().haveClients());
    advance(1ms);
    EXPECT_FALSE(sender().haveClients());
    // stopped: posts one, the stop delay one more, both with the record.
    auto posts = mRecorder.all();
    ASSERT_EQ(posts.size(), 2u);
    for (const Posted& p : posts) {
        EXPECT_EQ(p.name, kClientsChanged);
        EXPECT_EQ(p.userInfo, record);
    }

    // The watchdog of the ended set still fires 1.5 s after the last ping.
    mRecorder.clear();
    advance(1199ms);
    EXPECT_TRUE(mRecorder.names().empty());
    advance(1ms);
    posts = mRecorder.all();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].name, kClientsChanged);
    EXPECT_TRUE(posts[0].userInfo.isNull());
    EXPECT_FALSE(sender().haveClients());
}

TEST_F(FrameSenderTimeline, HostThatStopsAndPingsAgainWithin200msIsEnteredAnew) {
    start();
    ping("com.a");
    advance(50ms);
    stop("com.a");
    mRecorder.clear();

    advance(100ms);
    ping("com.a", 17);
    EXPECT_EQ(sender().numClients(), 1u);
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kWidthChanged, kClientsChanged}));

    mRecorder.clear();
    advance(100ms);  // the stop delay fires, finds the table not empty
    auto posts = mRecorder.all();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].name, kClientsChanged);
    EXPECT_EQ(posts[0].userInfo, makeRecord("com.a"));
    EXPECT_TRUE(sender().haveClients());
    EXPECT_EQ(sender().numClients(), 1u);
}

TEST_F(FrameSenderTimeline, IgnoredHostsStopNoticeLeavesTheEndToTheWatchdog) {
    start();
    ping("com.apple.PhotoBooth");
    advance(50ms);
    ping("com.apple.PhotoBooth");  // pushes the watchdog to 3.0 s
    mRecorder.clear();

    stop("com.apple.PhotoBooth");
    EXPECT_EQ(sender().numClients(), 0u);
    advance(1s);
    EXPECT_TRUE(mRecorder.names().empty()) << "no stop delay for an ignored host";
    EXPECT_TRUE(sender().haveClients());
    advance(2s);
    EXPECT_FALSE(sender().haveClients());
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kClientsChanged}));
}

TEST_F(FrameSenderTimeline, LaterStopNoticeReplacesThePendingStopDelay) {
    start();
    ping("com.a", 13, 1);
    ping("com.b", 13, 2);
    mRecorder.clear();

    stop("com.a", false, 1);
    advance(100ms);
    stop("com.b", false, 2);
    mRecorder.clear();
    advance(199ms);  // 0.2 s after the first notice: nothing
    EXPECT_EQ(mRecorder.count(kClientsChanged), 0u);
    advance(1ms);
    const auto posts = mRecorder.all();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].userInfo, makeRecord("com.b", false, 2));
    EXPECT_EQ(posts[1].userInfo, makeRecord("com.b", false, 2));
    EXPECT_FALSE(sender().haveClients());
}

TEST_F(FrameSenderTimeline, StopNoticeLeavingOneClientReportsThatClientsAspect) {
    start();
    ping("com.a", 17, 1);
    ping("com.b", 13, 2);
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 13);
    mRecorder.clear();
    stop("com.b", false, 2);
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kWidthChanged}));
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 17);
}

TEST_F(FrameSenderTimeline, SkypeLegacyStopStopsTheCameraAtOnce) {
    struct Case {
        const char* what;
        std::string id;
        bool vdig;
        bool otherClient;
        bool expectNoBlack;
    };
    const Case cases[] = {
        {"legacy Skype, last client", "com.skype.skype", true, false, true},
        {"plug-in Skype", "com.skype.skype", false, false, false},
        {"legacy Skype, another client left", "com.skype.skype", true, true, false},
        {"legacy other host", "com.a", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mSender.reset();
        mServerName = uniqueServerName();
        start();
        ping(c.id, 13, 1);
        if (c.otherClient) ping("com.other", 13, 2);
        mRecorder.clear();
        mSender->clientStoppedNotification(makeRecord(c.id, c.vdig, 1));
        EXPECT_EQ(mRecorder.count(kStopNoBlack), c.expectNoBlack ? 1u : 0u);
        // The normal stop delay follows in every case.
        advance(200ms);
        EXPECT_EQ(sender().haveClients(), c.otherClient);
        EXPECT_GE(mRecorder.count(kClientsChanged), 1u);
    }
}

TEST_F(FrameSenderTimeline, StopNoticeWithoutARecordStillEndsAnEmptySet) {
    start();
    ping("com.a");
    mSender->clientStoppedNotification(Value());
    EXPECT_EQ(sender().numClients(), 1u) << "no id, nothing removed";
    mRecorder.clear();
    advance(200ms);
    EXPECT_EQ(mRecorder.names(), (std::vector<std::string>{kClientsChanged}));
    EXPECT_TRUE(mRecorder.all()[0].userInfo.isNull());
    EXPECT_TRUE(sender().haveClients()) << "the table was not empty";

    // A record that is not a dictionary carries no client either.
    mSender->clientStoppedNotification(Value("com.a"));
    EXPECT_EQ(sender().numClients(), 1u);
}

TEST_F(FrameSenderTimeline, PingWithoutBundleIdIsKeyedByItsProcessId) {
    start();
    EXPECT_EQ(sender().pingFrame(4242, std::nullopt, 13), "LumivoSluiceServer");
    drainMain();
    EXPECT_EQ(sender().numClients(), 1u);
    EXPECT_EQ(sender().currentPIDs(), (std::vector<std::int32_t>{4242}));
    // Its pings refresh the same entry.
    advance(1s);
    sender().pingFrame(4242, std::nullopt, 13);
    drainMain();
    EXPECT_EQ(sender().numClients(), 1u);

    // Its stop notice (no "BundleID") removes it by the same key.
    mSender->clientStoppedNotification(
        Value(foundation::Dictionary{{"PID", Value(4242)}, {"VDIG", Value(false)}}));
    EXPECT_EQ(sender().numClients(), 0u);
    advance(200ms);
    EXPECT_FALSE(sender().haveClients());
}

TEST_F(FrameSenderTimeline, PingAnswersTheFrameSharingIdentity) {
    start();
    struct Case {
        const char* id;
        bool portMode;
    };
    const Case cases[] = {
        {"com.a", false},
        {"com.apple.WebKit.PluginProcess", true},
        {"com.apple.WebKit.Plugin.64", true},
        {"avconferenced", true},
        {"com.apple.WebKit.PluginHost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto answer = ping(c.id);
        if (c.portMode)
            EXPECT_EQ(answer, std::nullopt) << "no port before the renderer made its server";
        else
            EXPECT_EQ(answer, "LumivoSluiceServer");
    }
    sender().setSluiceStarted("54823");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ping(c.id), c.portMode ? "54823" : "LumivoSluiceServer");
    }
}

TEST_F(FrameSenderTimeline, MirroringFollowsTheHostOfTheLatestPing) {
    start();
    ping("com.skype.skype");
    EXPECT_TRUE(sender().shouldFlip());
    ping("com.a");
    EXPECT_FALSE(sender().shouldFlip());
    ping("com.apple.FaceTime");
    EXPECT_TRUE(sender().shouldFlip());
}

TEST_F(FrameSenderTimeline, HelpApplicationGivesWayInTheRequestedAspect) {
    start();
    const std::string help = "com.kestrom.LumivoHelp";
    ping(help, 13, 1);
    EXPECT_EQ(sender().currentWidths(), (std::vector<std::int32_t>{13})) << "alone it counts";
    EXPECT_TRUE(sender().anAppShouldBeIgnoredWhenConsideringSizeChanges());

    ping("com.a", 17, 2);
    EXPECT_EQ(sender().currentWidths(), (std::vector<std::int32_t>{17})) << "with others it is left out";
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 17);
    // The help app's own ping with another aspect does not win.
    ping(help, 13, 1);
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 17);

    stop("com.a", false, 2);
    EXPECT_EQ(sender().appRequestedFormatWidthChanged(), 13);
    EXPECT_EQ(sender().currentWidths(), (std::vector<std::int32_t>{13}));
}

TEST_F(FrameSenderTimeline, OnlyTheFirstPingLiftsItsThread) {
    start();
    auto pingFrom = [&](const std::string& id) {
        return std::async(std::launch::async, [&, id] {
                   sched_param param{};
                   // Start from time-sharing whatever the creating thread had.
                   ::sched_setscheduler(0, SCHED_OTHER, &param);
                   sender().pingFrame(1, id, 13);
                   // The kernel's answer: glibc's pthread_getschedparam may
                   // report what it cached rather than what the thread has.
                   return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
               })
            .get();
    };
    const int first = pingFrom("com.a");
    const int second = pingFrom("com.b");
    const std::size_t refusals = mLog.countPrefix("thread_policy_set() failure: ");
    if (first == SCHED_RR) {
        EXPECT_EQ(refusals, 0u);
    } else {
        EXPECT_EQ(refusals, 1u) << "a refused lift is logged";
    }
    EXPECT_NE(second, SCHED_RR) << "no later ping lifts its thread";
    drainMain();
}

TEST_F(FrameSenderTimeline, LogLinesOfOneClientsLife) {
    start();
    ping("com.a", 17);
    stop("com.a");
    advance(200ms);
    advance(2s);
    const std::vector<std::string> expected = {
        "Have Clients: com.a",
        "adding com.a mCurrentAppIds now: {\n"
        "    com.a =     {\n"
        "        expirationdate = \"2013-05-01 14:03:09 +0000\";\n"
        "        name = com.a;\n"
        "        pid = 100;\n"
        "        width = 17;\n"
        "    };\n"
        "}",
        "setting timeout to 1.500000",
        "Client Stopped Notification: 0 {\n"
        "    BundleID = com.a;\n"
        "    PID = 100;\n"
        "    VDIG = 0;\n"
        "}",
        "stopping com.a mCurrentAppIds now: {\n}",
        "[framesender stopped]",
        "Timed out No Clients",
        "[framesender stopped]",
    };
    EXPECT_EQ(mLog.lines(), expected);
}

TEST_F(FrameSenderTimeline, LogLinesOfPurgesTimeoutsAndSkype) {
    start();
    ping("com.silent", 13, 1);
    ping("com.apple.PhotoBooth", 13, 2);
    EXPECT_EQ(mLog.count("raising timeout to 3.000000"), 1u);
    ping("com.apple.PhotoBooth", 13, 2);  // the watchdog now runs 3.0 s
    advance(2100ms);
    mLog.clear();
    ping("com.apple.PhotoBooth", 13, 2);
    ASSERT_EQ(mLog.lines().size(), 1u);
    EXPECT_TRUE(mLog.lines()[0].starts_with("timed out (\n    com.silent\n) mCurrentAppIds now: {\n    "
                                            "com.apple.PhotoBooth =     {"))
        << mLog.lines()[0];

    ping("com.skype.skype", 13, 3);
    stop("com.apple.PhotoBooth", false, 2);
    mLog.clear();
    sender().clientStoppedNotification(makeRecord("com.skype.skype", true, 3));
    EXPECT_EQ(mLog.count("Skype! stop grab immediately!"), 1u);
    mSender->clientStoppedNotification(foundation::Value());
    EXPECT_EQ(mLog.count("stopping with no id mCurrentAppIds now: {\n}"), 1u);
}

}  // namespace
}  // namespace frametest
