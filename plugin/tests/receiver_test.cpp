// Tests of the receiver against a fake frame server: the one retry series
// of a waiting format query, pings and the frame client they open, the
// failed frame call that closes the link on the main thread, and the stop
// report.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <array>

#include "LumivoReceiver.h"
#include "PlugInGlobals.h"
#include "PlugInTestEnv.h"
#include "ReceiverBridge.h"
#include "foundation/Clock.h"
#include "foundation/testing/FreePort.h"
#include "media/PixelFormat.h"
#include "shared/LocalOnly.h"
#include "sharing/ServerDescription.h"

namespace {

using namespace std::chrono_literals;
using foundation::Value;
using plugintest::FakeFrameServer;

// The tests look for this pid and the identifier below in what reaches the fake server: both go in
// each ping and in the stop report, and the identifier alone goes in a format query.
constexpr pid_t kHostPid = 4242;
constexpr const char* kHostId = "org.example.ChatApp";

// A frame of width x height pixels, each of the four bytes `pixel`, whose
// copy fails the first `failures` times.
class FakeImage : public FrameImage {
public:
    // The defaults give a two by one image whose first copy succeeds, so the receiver tests need
    // to choose only the pixel and the number of failures.
    FakeImage(std::array<std::uint8_t, 4> pixel, int failures = 0, std::uint32_t width = 2, std::uint32_t height = 1)
        : mPixel(pixel), mFailures(failures), mWidth(width), mHeight(height) {}
    std::uint32_t width() const override { return mWidth; }
    std::uint32_t height() const override { return mHeight; }
    bool copyPixels(std::span<std::uint8_t> destination, std::size_t bytesPerRow) const override {
        // Failed calls count too. With mFailures at 2, calls one and two return false and leave
        // the destination untouched, and call three fills it.
        ++mCopies;
        if (mCopies <= mFailures) return false;
        // Rows start bytesPerRow apart, which may be more than width times four, so padding at the
        // end of a row is left as it was.
        for (std::uint32_t y = 0; y < mHeight; ++y)
            for (std::uint32_t x = 0; x < mWidth; ++x)
                std::copy(mPixel.begin(), mPixel.end(), destination.begin() + std::ptrdiff_t(y * bytesPerRow + x * 4));
        return true;
    }
    int copies() const { return mCopies; }

private:
    std::array<std::uint8_t, 4> mPixel;
    int mFailures;
    std::uint32_t mWidth, mHeight;
    // Mutable because copyPixels is const in the interface and still has to count its calls.
    mutable int mCopies = 0;
};

// What the fake frame clients of one test did; outlives the clients.
struct ClientRecord {
    // Guards the plain fields. The flags in `ended` are atomic, so a client can read its own flag
    // without this mutex.
    std::mutex mutex;
    std::vector<Value> descriptions;  // one per client made
    FrameAnnouncement announced;      // the newest client's
    int stops = 0;
    std::function<void()> onStop;  // runs in each stop, without the mutex
    std::uint8_t nextTag = 1;  // the blue byte of the next frame
    int nextFailures = 0;      // failed copies of the next frame
    // One per client made: set when its channel has ended (no frames).
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
};

// Holds no results of its own: counts and settings live in the shared record, so a test can still
// read them after the receiver has destroyed the client.
class FakeClient : public FrameClient {
public:
    FakeClient(std::shared_ptr<ClientRecord> record, std::shared_ptr<std::atomic<bool>> ended)
        : mRecord(std::move(record)), mEnded(std::move(ended)) {}
    std::unique_ptr<FrameImage> newFrameImageNoContext() override {
        // An ended client gives no image, which the receiver has to tell apart from an image whose
        // copy fails.
        if (hasEnded()) return nullptr;
        std::lock_guard lock(mRecord->mutex);
        // The tag goes up with each image: the first frame has blue 1, the second blue 2. The
        // exchange puts the failure count back to 0, so a test's setting spoils one image and the
        // next copies normally.
        return std::make_unique<FakeImage>(std::array<std::uint8_t, 4>{mRecord->nextTag++, 0, 0, 255},
                                           std::exchange(mRecord->nextFailures, 0));
    }
    void stop() override {
        // The callback is copied out under the mutex and run after its release, so a callback that
        // takes the mutex itself, or waits for a thread that does, cannot deadlock here.
        std::function<void()> onStop;
        {
            std::lock_guard lock(mRecord->mutex);
            ++mRecord->stops;
            onStop = mRecord->onStop;
        }
        mEnded->store(true);
        if (onStop) onStop();
    }
    bool hasEnded() const override { return mEnded->load(); }

private:
    std::shared_ptr<ClientRecord> mRecord;
    std::shared_ptr<std::atomic<bool>> mEnded;
};

// Puts a virtual clock, a recorded sleep, a hand-run main thread and fake frame clients behind the
// receiver's links, while the frame-server link itself stays a real ipc connection to the fake
// server. Time moves only when a test advances it or the receiver sleeps, so exact durations can
// be compared.
class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These are globals that some tests change, so each test starts again from the same
        // values. 640 by 480 gives aspect code 13, which the ping test expects first.
        gFormatWidth = 640;
        gFormatHeight = 480;
        gUse2vuy = true;
    }
    void TearDown() override {
        // The receiver goes first, while the server and the fixture members its links reach
        // through `this` still exist.
        mReceiver.reset();
        mServer.reset();
    }

    // May be called again after the server is gone, as a restarted agent would be. The same mAgent
    // is served each time, so its recorded calls and its set answers carry over.
    void startAgent() {
        auto served = ipc::Server::serveName(kLumivoFrameServerName, mAgent);
        ASSERT_TRUE(served.ok()) << served.message();
        mServer = std::move(served.value());
    }

    LumivoReceiver& makeReceiver(bool portMode = false) {
        LumivoReceiver::Links links;
        links.connectToFrameServer = [this] {
            // The attempt is recorded before the hook runs, so the hook gets numbers counted from
            // 1, and whatever it starts is already there when mConnect is called.
            mAttempts.push_back(mClock.now());
            if (mBeforeAttempt) mBeforeAttempt(int(mAttempts.size()));
            return mConnect();
        };
        links.sleep = [this](foundation::Duration d) {
            mSleeps.push_back(d);
            // The hook runs before the clock advances, so it acts at the moment the pause begins,
            // on the thread that is pausing.
            if (mDuringSleep) mDuringSleep();
            mClock.advance(d);
        };
        links.postToMainThread = [this](std::function<void()> work) {
            std::lock_guard lock(mMainMutex);
            mMainThread.push_back(std::move(work));
        };
        // The record is captured by value when the receiver is made. A test that wants a fresh
        // record must replace mClients before calling makeReceiver, or the clients go on writing
        // to the old one.
        links.makeFrameClient = [record = mClients](const Value& description,
                                                    FrameAnnouncement announced) -> std::unique_ptr<FrameClient> {
            // One flag is shared by the client and the record, which lets endNewestClient end a
            // client that the receiver owns.
            auto ended = std::make_shared<std::atomic<bool>>(false);
            {
                std::lock_guard lock(record->mutex);
                record->descriptions.push_back(description);
                record->announced = std::move(announced);
                record->ended.push_back(ended);
            }
            return std::make_unique<FakeClient>(record, ended);
        };
        links.now = [this] { return mClock.now(); };
        mReceiver = std::make_unique<LumivoReceiver>(HostIdentity::make(kHostPid, kHostId, "chat"), portMode,
                                                     std::move(links));
        return *mReceiver;
    }

    void runMainThread() {
        // The queue is swapped out and run without the mutex, so work may post more work. Anything
        // posted meanwhile stays queued for the next call.
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mMainMutex);
            work.swap(mMainThread);
        }
        for (auto& w : work) w();
    }
    std::size_t pendingMainThreadWork() {
        std::lock_guard lock(mMainMutex);
        return mMainThread.size();
    }
    foundation::Duration slept() const {
        foundation::Duration total{};
        for (auto d : mSleeps) total += d;
        return total;
    }
    int clientStops() {
        std::lock_guard lock(mClients->mutex);
        return mClients->stops;
    }
    std::vector<Value> clientDescriptions() {
        std::lock_guard lock(mClients->mutex);
        return mClients->descriptions;
    }
    // The newest client's channel ends (the server retired it, or it gave
    // up reaching a server that was not there yet).
    void endNewestClient() {
        // Setting the flag is all that happens: no stop is counted and no announcement is made, so
        // the receiver can notice only by asking the client.
        std::lock_guard lock(mClients->mutex);
        ASSERT_FALSE(mClients->ended.empty());
        mClients->ended.back()->store(true);
    }

    plugintest::PrivateRuntime mRuntime;
    plugintest::LogCapture mLog;
    foundation::VirtualClock mClock;
    std::shared_ptr<FakeFrameServer> mAgent = std::make_shared<FakeFrameServer>();
    std::unique_ptr<ipc::Server> mServer;
    std::function<foundation::Result<std::shared_ptr<ipc::Connection>>()> mConnect = [] {
        return ipc::Connection::connectToName(kLumivoFrameServerName);
    };
    std::function<void(int attempt)> mBeforeAttempt;
    std::function<void()> mDuringSleep;
    // A member and not a local of the callbacks, because the destructor of a future from
    // std::async waits for its task. As a local, a blocked task would hang the callback after its
    // time limit instead of letting the test report the failure.
    std::future<void> mBackground;
    std::vector<foundation::TimePoint> mAttempts;
    std::vector<foundation::Duration> mSleeps;
    std::mutex mMainMutex;
    std::vector<std::function<void()>> mMainThread;
    std::shared_ptr<ClientRecord> mClients = std::make_shared<ClientRecord>();
    // Declared last, so it would also be destroyed before the members its links use.
    std::unique_ptr<LumivoReceiver> mReceiver;
};

// ------------------------------------------------------------ aspect codes

TEST(AspectCode, IsTheTruncatedTenfoldRatioInSinglePrecision) {
    // 640/480 is 1.333, times ten 13.33, cut to 13; 480/640 gives 7.5 and is cut to 7, not rounded
    // to 8. A zero height gives 0 instead of a division by zero.
    struct Row {
        int width, height, code;
    } rows[] = {
        {640, 480, 13}, {320, 240, 13}, {1280, 720, 17}, {720, 480, 15}, {480, 640, 7}, {100, 0, 0}, {0, 480, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(aspectCode(r.width, r.height), r.code) << r.width << "x" << r.height;
}

// ------------------------------------------------------------ format query

TEST_F(ReceiverTest, AWaitingQueryWithTheAgentAbsentMakesOneSeriesOf150AttemptsThenAnswersAtOnce) {
    LumivoReceiver& receiver = makeReceiver();
    const auto start = mClock.now();

    EXPECT_FALSE(receiver.getAvailableFormats(true).has_value());
    ASSERT_EQ(mAttempts.size(), 150u);
    // The first attempt comes at once and each later one 100 ms after the one before, so the last,
    // with index 149, falls at 14900 ms.
    for (std::size_t i = 0; i < mAttempts.size(); ++i) EXPECT_EQ(mAttempts[i] - start, i * 100ms) << "attempt " << i;
    // 150 failed attempts with 100 ms after each make 15000 ms, and the pause that closes the
    // series adds the last 100 ms.
    EXPECT_EQ(mClock.now() - start, 15100ms);

    // The series ran once in this process: later waiting queries give up at once.
    EXPECT_FALSE(receiver.getAvailableFormats(true).has_value());
    EXPECT_EQ(mAttempts.size(), 150u);
    EXPECT_EQ(mClock.now() - start, 15100ms);
}

TEST_F(ReceiverTest, ANonWaitingQueryWithoutAConnectionNeverTriesToConnect) {
    // The server is up on purpose: an attempt would succeed, so the empty lists show that none was
    // made rather than that one failed.
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    EXPECT_FALSE(receiver.getAvailableFormats(false).has_value());
    EXPECT_TRUE(mAttempts.empty());
    EXPECT_TRUE(mAgent->calls().empty());
}

TEST_F(ReceiverTest, TheSeriesEndsAtTheFirstAttemptThatConnectsAndPausesOnceMore) {
    mBeforeAttempt = [this](int attempt) {
        // Attempts one to three find nobody serving the name; the server appears just before the
        // fourth connects.
        if (attempt == 4) startAgent();
    };
    LumivoReceiver& receiver = makeReceiver();
    const auto start = mClock.now();

    auto formats = receiver.getAvailableFormats(true);
    ASSERT_TRUE(formats.has_value());
    EXPECT_EQ(*formats, (std::vector<int>{13, 17}));
    EXPECT_EQ(mAttempts.size(), 4u);
    EXPECT_EQ(mClock.now() - start, 400ms);  // three failed attempts, then the closing pause

    auto calls = mAgent->callsOf(LVFrameProtocol::kGetAvailableFormats);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<Value>{Value(kHostId)}));

    // Connected now: a query, waiting or not, asks straight away.
    EXPECT_TRUE(receiver.getAvailableFormats(false).has_value());
    EXPECT_EQ(mAttempts.size(), 4u);
    EXPECT_EQ(mClock.now() - start, 400ms);
}

TEST_F(ReceiverTest, TheAnswerKeepsOnlyIntegerCodes) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    struct Row {
        Value answer;
        std::optional<std::vector<int>> expected;
    } rows[] = {
        {Value(foundation::Array{13}), std::vector<int>{13}},
        {Value(foundation::Array{}), std::vector<int>{}},
        {Value(foundation::Array{17, "16:9", 13.0, Value()}), std::vector<int>{17, 13}},
        {Value(), std::nullopt},
        {Value("13"), std::nullopt},
    };
    for (const Row& r : rows) {
        mAgent->setFormats(r.answer);
        EXPECT_EQ(receiver.getAvailableFormats(true), r.expected) << r.answer.description();
    }
}

TEST_F(ReceiverTest, ARaisingFormatCallAnswersNoneLogsAndKeepsTheConnection) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    // No value at all makes the fake server raise, which is different from answering a null Value.
    mAgent->setFormats(std::nullopt);
    EXPECT_FALSE(receiver.getAvailableFormats(true).has_value());
    EXPECT_TRUE(mLog.contains("Lumivo: Exception in getAvailableFormats"));
    auto connection = receiver.connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isValid());

    mAgent->setFormats(Value(foundation::Array{17}));
    EXPECT_EQ(receiver.getAvailableFormats(false), (std::vector<int>{17}));
    // The one attempt is the first query's. The second used the same link, so an error raised by
    // the call is not treated as a broken connection.
    EXPECT_EQ(mAttempts.size(), 1u);
}

// ------------------------------------------------------------ frames

TEST_F(ReceiverTest, EachTickPingsWithThePidTheIdentifierAndTheCurrentAspect) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    EXPECT_TRUE(receiver.getSurface(false));
    // Changed between two ticks to show that the aspect is worked out anew for each ping: 13 for
    // 640 by 480, then 17 for 1280 by 720.
    gFormatWidth = 1280;
    gFormatHeight = 720;
    EXPECT_TRUE(receiver.getSurface(false));

    auto pings = mAgent->callsOf(LVFrameProtocol::kPingFrame);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].args, (std::vector<Value>{Value(kHostPid), Value(kHostId), Value(13)}));
    EXPECT_EQ(pings[1].args, (std::vector<Value>{Value(kHostPid), Value(kHostId), Value(17)}));

    auto connection = receiver.connection();
    ASSERT_TRUE(connection);
    // The limits are set on the connection itself and bound how long a tick can be held up by a
    // server that does not answer.
    EXPECT_EQ(connection->requestTimeout(), 1s);
    EXPECT_EQ(connection->replyTimeout(), 1s);
    EXPECT_EQ(mAttempts.size(), 1u);
}

TEST_F(ReceiverTest, WithoutTheAgentATickGivesNoFrameAndTriesOnceEachTick) {
    LumivoReceiver& receiver = makeReceiver();
    EXPECT_FALSE(receiver.getSurface(false));
    EXPECT_FALSE(receiver.getSurface(false));
    EXPECT_EQ(mAttempts.size(), 2u);
    // A tick that cannot connect returns without pausing, unlike the waiting query, which sleeps
    // after each failed attempt.
    EXPECT_EQ(slept(), foundation::Duration::zero());
    EXPECT_TRUE(clientDescriptions().empty());
}

TEST_F(ReceiverTest, APingThatAnswersNothingGivesNoFrameEvenWithAClientOpen) {
    startAgent();
    mAgent->setPingAnswer(Value());
    LumivoReceiver& receiver = makeReceiver();
    EXPECT_FALSE(receiver.getSurface(false));
    EXPECT_FALSE(receiver.hasFrameClient());

    mAgent->setPingAnswer(Value("LumivoSluiceServer"));
    EXPECT_TRUE(receiver.getSurface(false));
    ASSERT_TRUE(receiver.hasFrameClient());

    // The open client could still supply an image, so the missing frame below comes from the ping
    // alone. The client is kept, and the count of one description shows that it was not made
    // again.
    mAgent->setPingAnswer(Value());
    EXPECT_FALSE(receiver.getSurface(false));
    EXPECT_TRUE(receiver.hasFrameClient());
    EXPECT_EQ(clientDescriptions().size(), 1u);
}

TEST_F(ReceiverTest, TheClientIsOpenedOnceOnTheAgentsSharingServer) {
    // In name mode the identity stays LumivoSluiceServer even when the ping answers a number. In
    // port mode the answer itself becomes the identity, and the messaging protocol is named as
    // well.
    struct Row {
        bool portMode;
        const char* answer;
        const char* identity;
        bool namesPortProtocol;
    } rows[] = {
        {false, "LumivoSluiceServer", "LumivoSluiceServer", false},
        {false, "54823", "LumivoSluiceServer", false},
        {true, "54823", "54823", true},
    };
    startAgent();
    for (const Row& r : rows) {
        // A fresh record puts the tag back to 1 and empties the descriptions, so each row can
        // expect tag 2 on its second frame and exactly one description.
        mClients = std::make_shared<ClientRecord>();
        mAgent->setPingAnswer(Value(r.answer));
        LumivoReceiver& receiver = makeReceiver(r.portMode);
        // Without the conversion the first byte of the buffer is the blue byte, so the frame's tag
        // can be read directly.
        gUse2vuy = false;
        auto first = receiver.getSurface(false);
        auto second = receiver.getSurface(false);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->baseAddress()[0], 2) << "both frames come from the one client";

        auto descriptions = clientDescriptions();
        ASSERT_EQ(descriptions.size(), 1u) << r.answer;
        const Value& d = descriptions[0];
        EXPECT_EQ(d[sharing::SluiceServerDescriptionUUIDKey], Value(r.identity));
        EXPECT_EQ(d[sharing::SluiceServerDescriptionAppNameKey], Value("Lumivo"));
        EXPECT_EQ(d[sharing::SluiceServerDescriptionNameKey], Value("LumivoAgent"));
        EXPECT_EQ(d[sharing::SluiceServerDescriptionDictionaryVersionKey], Value(0));
        const Value surfaces = d[sharing::SluiceServerDescriptionSurfacesKey];
        ASSERT_EQ(surfaces.size(), 1u);
        EXPECT_EQ(surfaces.at(0)[sharing::SluiceSurfaceType], Value(sharing::SluiceSurfaceTypeIOSurface));
        if (r.namesPortProtocol)
            EXPECT_EQ(d[sharing::SluiceServerDescriptionMessagingProtocol], Value("SluiceMessagingProtocolPortMessage"));
        else
            EXPECT_TRUE(d[sharing::SluiceServerDescriptionMessagingProtocol].isNull());
        mReceiver.reset();
    }
}

TEST_F(ReceiverTest, AnEndedClientIsReplacedWhileTheLinkStaysUpAtMostOnceASecond) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    ASSERT_TRUE(receiver.getSurface(false));
    auto connection = receiver.connection();

    // It ends long after it was made (a sharing server that came up after
    // the client's last try): the very next tick opens a new one.
    mClock.advance(5s);
    endNewestClient();
    ASSERT_TRUE(receiver.getSurface(false));
    EXPECT_EQ(clientDescriptions().size(), 2u);
    EXPECT_EQ(clientStops(), 1) << "the ended client is stopped";

    // The new one ends at once (no server there): it is replaced no sooner
    // than a second after it was made, and no frame comes meanwhile.
    endNewestClient();
    // The waits add up to 0, 400 and 999 ms after the replacement was made; the extra millisecond
    // further down reaches exactly 1000 ms, where a new client is allowed.
    for (auto wait : {0ms, 400ms, 599ms}) {
        mClock.advance(wait);
        EXPECT_FALSE(receiver.getSurface(false)) << "after " << wait.count() << " ms more";
        EXPECT_EQ(clientDescriptions().size(), 2u);
    }
    mClock.advance(1ms);
    ASSERT_TRUE(receiver.getSurface(false));
    EXPECT_EQ(clientDescriptions().size(), 3u);
    EXPECT_EQ(clientStops(), 2);

    // The frame-server link was never touched.
    EXPECT_EQ(receiver.connection(), connection);
    EXPECT_EQ(mAttempts.size(), 1u);
    // Ticks refused because of the one-second limit return at once. They neither sleep nor count
    // as a failed frame call.
    EXPECT_TRUE(mSleeps.empty());
    EXPECT_TRUE(mAgent->callsOf(LVFrameProtocol::kClientStoppedNotification).empty());
}

TEST_F(ReceiverTest, TheReplacementNamesTheServerThePingAnswersNowAndTheOldOneStopsWithoutTheLock) {
    startAgent();
    mAgent->setPingAnswer(Value("54823"));
    LumivoReceiver& receiver = makeReceiver(true);
    ASSERT_TRUE(receiver.getSurface(false));

    // Stopping may wait for an announcement under way, whose listener may
    // wait for the receiver: the receiver must be free meanwhile.
    int stopsHoldingIt = 0;
    mClients->onStop = [&] {
        // The question is asked from another thread, because that thread would block for as long
        // as the stopping thread held the receiver's lock. A stop that holds it runs into the
        // ten-second limit and is counted.
        mBackground = std::async(std::launch::async, [&] { (void)receiver.hasFrameClient(); });
        if (mBackground.wait_for(10s) != std::future_status::ready) ++stopsHoldingIt;
    };
    mAgent->setPingAnswer(Value("54900"));
    // Exactly the shortest time between two clients, so the tick below may already replace the
    // ended one.
    mClock.advance(1s);
    endNewestClient();
    // The result is kept and checked later, because a failed ASSERT here would return with onStop
    // still set, and that callback refers to locals of this test.
    const bool gotFrame = receiver.getSurface(false) != nullptr;
    mClients->onStop = nullptr;
    EXPECT_TRUE(gotFrame);
    EXPECT_EQ(clientStops(), 1);
    EXPECT_EQ(stopsHoldingIt, 0);

    auto descriptions = clientDescriptions();
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[0][sharing::SluiceServerDescriptionUUIDKey], Value("54823"));
    EXPECT_EQ(descriptions[1][sharing::SluiceServerDescriptionUUIDKey], Value("54900"));
}

TEST_F(ReceiverTest, TheClientsAnnouncementsReachTheCurrentFrameListenerOnly) {
    startAgent();
    mAgent->setPingAnswer(Value("LumivoSluiceServer"));
    LumivoReceiver& receiver = makeReceiver();
    ASSERT_TRUE(receiver.getSurface(false));
    FrameAnnouncement announce;
    {
        std::lock_guard lock(mClients->mutex);
        announce = mClients->announced;
    }
    ASSERT_TRUE(announce) << "the client is made with an announcement";
    announce();  // nobody listens yet

    int oldStream = 0, newStream = 0;
    // Only the addresses matter: the receiver tells owners apart by pointer, so two objects with
    // the same value are still two owners.
    const int oldOwner = 0, newOwner = 0;
    receiver.setFrameListener(&oldOwner, [&] { ++oldStream; });
    announce();
    receiver.setFrameListener(&newOwner, [&] { ++newStream; });
    announce();
    // An old stream going away leaves the newer one listening.
    receiver.clearFrameListener(&oldOwner);
    announce();
    receiver.clearFrameListener(&newOwner);
    announce();
    // Of the five announcements the first and the last find no listener, the second goes to the
    // old stream, and the third and fourth go to the new one.
    EXPECT_EQ(oldStream, 1);
    EXPECT_EQ(newStream, 2);
}

TEST_F(ReceiverTest, AFailedFrameCallClosesTheLinkOnTheMainThreadAndTheNextTickStartsAgain) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    ASSERT_TRUE(receiver.getSurface(false));
    auto firstConnection = receiver.connection();

    // Makes the ping raise, where a null Value would only mean no frame and leave the link open.
    mAgent->setPingAnswer(std::nullopt);
    // The pause leaves the receiver free: the main thread closes the link
    // meanwhile (a closing that waited for the pause would let every tick
    // of a busy stream fail on the dead link again).
    bool closedDuringPause = false;
    mDuringSleep = [&] {
        // Runs inside the failed tick: the closing has been posted but not yet run, so the link
        // and the client are still there.
        EXPECT_EQ(pendingMainThreadWork(), 1u) << "closing waits for the main thread";
        EXPECT_TRUE(receiver.connection());
        EXPECT_EQ(clientStops(), 0);
        // Another thread stands in for the main thread, since this one is inside the receiver's
        // pause. If the receiver kept its lock while pausing, the closing would block and the ten
        // seconds would run out.
        mBackground = std::async(std::launch::async, [this] { runMainThread(); });
        closedDuringPause = mBackground.wait_for(10s) == std::future_status::ready;
    };
    EXPECT_FALSE(receiver.getSurface(false));
    mDuringSleep = nullptr;
    // The task uses the receiver, so it must have finished before the state it changes is checked.
    mBackground.wait();
    EXPECT_TRUE(closedDuringPause);
    EXPECT_TRUE(mLog.contains("Lumivo: Exception in frame receiver call"));
    EXPECT_EQ(mSleeps, (std::vector<foundation::Duration>{1s}));
    EXPECT_FALSE(receiver.connection());
    EXPECT_FALSE(receiver.hasFrameClient());
    EXPECT_FALSE(firstConnection->isValid());
    EXPECT_EQ(clientStops(), 1);

    mAgent->setPingAnswer(Value("LumivoSluiceServer"));
    EXPECT_TRUE(receiver.getSurface(false));
    EXPECT_EQ(mAttempts.size(), 2u);
    EXPECT_EQ(clientDescriptions().size(), 2u);
    EXPECT_NE(receiver.connection(), firstConnection);
}

// ------------------------------------------------------------ copy and conversion

std::vector<std::uint8_t> rowBytes(const media::PixelBuffer& buffer, std::uint32_t row, std::size_t count) {
    // Steps by the buffer's own row length, which may be longer than the pixels need.
    const std::uint8_t* p = buffer.baseAddress() + row * buffer.bytesPerRow();
    return std::vector<std::uint8_t>(p, p + count);
}

TEST_F(ReceiverTest, AFrameOverwrittenDuringEveryCopyShowsThePreviousFrameNotBlack) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    gUse2vuy = false;
    auto first = receiver.getSurface(false);
    ASSERT_TRUE(first);
    // Three failures use up all the tries for one frame, so the frame tagged 2 is lost and the
    // same buffer as before is returned. The next frame has tag 3.
    mClients->nextFailures = 3;
    EXPECT_EQ(receiver.getSurface(false), first);
    auto third = receiver.getSurface(false);
    ASSERT_TRUE(third);
    EXPECT_NE(third, first);
    EXPECT_EQ(third->baseAddress()[0], 3);

    // With no frame in between, a failed copy has nothing to repeat.
    mAgent->setPingAnswer(Value());
    EXPECT_FALSE(receiver.getSurface(false));
    mAgent->setPingAnswer(Value("LumivoSluiceServer"));
    mClients->nextFailures = 3;
    EXPECT_FALSE(receiver.getSurface(false));
}

TEST(FrameCopy, FramesGoToTheHostAs2vuyAndTheSwapChangesNothing) {
    for (bool swap : {false, true}) {
        // Four pixels per row become two pairs of four bytes in the order Cb, Y, Cr, Y. Black has
        // luma 16 and neutral chroma 128, which gives the eight bytes expected below.
        FakeImage black({0, 0, 0, 255}, 0, 4, 3);
        auto buffer = copyAndConvertFrame(black, swap, true);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->pixelFormat(), media::kPixelFormat2vuy);
        EXPECT_EQ(buffer->width(), 4u);
        EXPECT_EQ(buffer->height(), 3u);
        for (std::uint32_t row = 0; row < 3; ++row)
            EXPECT_EQ(rowBytes(*buffer, row, 8), (std::vector<std::uint8_t>{128, 16, 128, 16, 128, 16, 128, 16}))
                << "video-range black, row " << row << (swap ? ", swapped" : "");
    }
}

TEST(FrameCopy, WithoutTheConversionFramesStayBGRAAndTheSwapReversesEachPixel) {
    // Four different byte values make a reversed pixel easy to tell from an untouched one: 1, 2,
    // 3, 4 becomes 4, 3, 2, 1.
    FakeImage image({1, 2, 3, 4}, 0, 3, 2);
    auto plain = copyAndConvertFrame(image, false, false);
    auto swapped = copyAndConvertFrame(image, true, false);
    ASSERT_TRUE(plain && swapped);
    EXPECT_EQ(plain->pixelFormat(), media::kPixelFormatBGRA);
    for (std::uint32_t row = 0; row < 2; ++row) {
        EXPECT_EQ(rowBytes(*plain, row, 12), (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
        EXPECT_EQ(rowBytes(*swapped, row, 12), (std::vector<std::uint8_t>{4, 3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1}));
    }
}

TEST(FrameCopy, TheScratchCopyIsReusedWhileTheSizeStaysAndFramesStayTheirOwn) {
    std::unique_ptr<media::PixelBuffer> scratch;
    FakeImage white({255, 255, 255, 255}, 0, 4, 3), black({0, 0, 0, 255}, 0, 4, 3), small({0, 0, 0, 255}, 0, 2, 2);
    auto first = copyAndConvertFrame(white, false, true, &scratch);
    ASSERT_TRUE(first && scratch);
    // Only the address is kept, for comparison. The scratch buffer still belongs to the
    // unique_ptr, and copyAndConvertFrame replaces it when the size changes.
    const media::PixelBuffer* kept = scratch.get();
    auto second = copyAndConvertFrame(black, false, true, &scratch);
    ASSERT_TRUE(second);
    EXPECT_EQ(scratch.get(), kept) << "same size: the same scratch";
    EXPECT_NE(first.get(), second.get());
    // White has luma 235. Reading it after the black frame went through the same scratch shows
    // that the first frame does not share that memory.
    EXPECT_EQ(rowBytes(*first, 0, 4), (std::vector<std::uint8_t>{128, 235, 128, 235})) << "a frame given out stays";
    EXPECT_EQ(rowBytes(*second, 2, 4), (std::vector<std::uint8_t>{128, 16, 128, 16}));

    ASSERT_TRUE(copyAndConvertFrame(small, false, true, &scratch));
    EXPECT_EQ(scratch->width(), 2u) << "another size: a new scratch";
    // A 'BGRA' frame is the host's, never the scratch.
    auto bgra = copyAndConvertFrame(small, false, false, &scratch);
    ASSERT_TRUE(bgra);
    EXPECT_NE(bgra.get(), scratch.get());
}

TEST(FrameCopy, AFrameOverwrittenDuringEveryCopyGivesNoBuffer) {
    FakeImage flaky({9, 9, 9, 9}, 2);
    EXPECT_TRUE(copyAndConvertFrame(flaky, false, true)) << "the third copy succeeds";
    EXPECT_EQ(flaky.copies(), 3);
    // One failure more than the image above: the third try fails as well, and the count of 3 shows
    // that there is no fourth.
    FakeImage busy({9, 9, 9, 9}, 3);
    EXPECT_FALSE(copyAndConvertFrame(busy, false, true));
    EXPECT_EQ(busy.copies(), 3);
}

// ------------------------------------------------------------ closing

TEST_F(ReceiverTest, ClosingReportsTheStopThenClosesTheLink) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    ASSERT_TRUE(receiver.getSurface(false));
    receiver.closeConnections();

    // Looked up as soon as closing returns, with no waiting, so the report must have reached the
    // server before the link went down.
    auto stops = mAgent->callsOf(LVFrameProtocol::kClientStoppedNotification);
    ASSERT_EQ(stops.size(), 1u);
    ASSERT_EQ(stops[0].args.size(), 1u);
    const Value& record = stops[0].args[0];
    EXPECT_EQ(record["PID"], Value(kHostPid));
    EXPECT_EQ(record["BundleID"], Value(kHostId));
    EXPECT_EQ(record["VDIG"], Value(false));
    // The size check makes sure that the record holds nothing besides the three entries above.
    EXPECT_EQ(record.size(), 3u);
    EXPECT_FALSE(receiver.connection());
    EXPECT_EQ(clientStops(), 1);
}

TEST_F(ReceiverTest, ClosingWithoutALinkSendsNothingAndDoesNotConnect) {
    // With the server up, a connection made just to report the stop would succeed and show up in
    // the attempts.
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    receiver.closeConnections();
    EXPECT_TRUE(mAttempts.empty());
    EXPECT_TRUE(mAgent->calls().empty());
}

TEST_F(ReceiverTest, TheDeathOfItsConnectionClosesTheLink) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    ASSERT_TRUE(receiver.getSurface(false));
    mServer.reset();  // the agent quits
    // The loss of the connection is noticed in the background, so the test polls until both the
    // link and the client are gone. It never runs the posted main-thread work, so this closing
    // does not depend on it.
    EXPECT_TRUE(plugintest::waitUntil([&] { return !receiver.connection() && !receiver.hasFrameClient(); }));
    EXPECT_EQ(clientStops(), 1);

    // A new agent: the next tick connects to it.
    startAgent();
    EXPECT_TRUE(receiver.getSurface(false));
    EXPECT_EQ(mAttempts.size(), 2u);
}

TEST_F(ReceiverTest, TheDeathOfAnotherConnectionIsNotItsConcern) {
    startAgent();
    LumivoReceiver& receiver = makeReceiver();
    ASSERT_TRUE(receiver.getSurface(false));
    auto other = ipc::Connection::connectToName(kLumivoFrameServerName);
    ASSERT_TRUE(other.ok());
    // The other connection is alive; only the notification is posted by hand, with that connection
    // as its sender. The receiver must compare the sender with its own link before it closes
    // anything.
    foundation::NotificationCenter::defaultCenter().post(ipc::kConnectionDidDieNotification, {}, other->get());
    EXPECT_TRUE(receiver.connection());
    EXPECT_TRUE(receiver.hasFrameClient());
    EXPECT_TRUE(mAgent->callsOf(LVFrameProtocol::kClientStoppedNotification).empty());
}

// ------------------------------------------------------------ the real links


TEST_F(ReceiverTest, PortModeReachesTheFrameServerOnItsLoopbackPortAndNameModeByName) {
    const std::uint16_t port = foundation::test::freeLoopbackPort();
    auto portServer = LocalOnly::serviceConnectionWithPort(port, mAgent);
    ASSERT_TRUE(portServer);

    // frameServerConnector returns a function, and calling that function makes the connection, so
    // each one sees the servers that are up at that moment.
    auto byPort = frameServerConnector(true, port)();
    ASSERT_TRUE(byPort.ok()) << byPort.message();
    EXPECT_EQ((*byPort)->peerName(), "127.0.0.1:" + std::to_string(port));
    // The port is already being served here, so this failure also shows that name mode does not
    // fall back to the port.
    EXPECT_FALSE(frameServerConnector(false, port)().ok()) << "nothing serves the name yet";

    startAgent();
    auto byName = frameServerConnector(false, port)();
    ASSERT_TRUE(byName.ok()) << byName.message();
    // A real call over the link, answered with the fake server's preset codes, shows that the name
    // leads to the same mAgent.
    EXPECT_EQ((*byName)->rootProxy()->call(LVFrameProtocol::kGetAvailableFormats, {Value(kHostId)}).value(),
              Value(foundation::Array{13, 17}));
}

}  // namespace
