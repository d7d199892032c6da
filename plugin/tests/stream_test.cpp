// Tests of the stream through the plug-in interface table: its formats and
// rates, its thread and frame timer on a virtual clock, the frames of each
// tick with their timing, and its start and stop. Host flags and the
// receiver are decided once per process: ctest runs each case in a process
// of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "CameraDevice.h"
#include "CameraPlugIn.h"
#include "CameraStream.h"
#include "Factory.h"
#include "FakeDalHost.h"
#include "PlugInFixture.h"
#include "PlugInGlobals.h"
#include "PlugInTestEnv.h"
#include "ReceiverBridge.h"
#include "media/Attachments.h"
#include "media/PixelFormat.h"
#include "sharing/MessagePort.h"
#include "sharing/ServerDescription.h"
#include "sharing/SharedSurface.h"

// Formats compare and print by their fields (found by argument lookup).
inline bool operator==(const DalVideoFormat& a, const DalVideoFormat& b) {
    return a.pixelFormat == b.pixelFormat && a.width == b.width && a.height == b.height;
}
inline std::ostream& operator<<(std::ostream& out, const DalVideoFormat& f) {
    return out << media::fourCharCodeText(f.pixelFormat) << " " << f.width << "x" << f.height;
}

namespace {

using namespace std::chrono_literals;
using foundation::Value;
using plugintest::FakeDalHost;
using plugintest::getProperty;
using plugintest::setProperty;
using plugintest::tableOf;
using plugintest::valueProperty;

// A host that gets no special treatment in these tests, unlike the two other bundle identifiers
// below, which bring earlier time stamps or strict frame sizes.
constexpr const char* kPlainHost = "org.example.ChatApp";

// 1/30 s rounded to single precision, as the frame timer runs.
constexpr auto kTickAt30 = std::chrono::nanoseconds(33333335);

// The agent's frame-sharing server as the plug-in's client sees it: it
// answers a joining client with the id of a surface of the test's, and
// announces frames to a client that asked for them when the test says.
class FakeSharingServer {
public:
    // The receiver is made on the server's own loop, and postAndWait holds the constructor until
    // that is done, so listening() gives a settled answer as soon as the object exists. If
    // creation fails, mReceiver stays null and the test must check for it.
    explicit FakeSharingServer(std::uint32_t surfaceId) : mSurfaceId(surfaceId) {
        mThread.loop().postAndWait([this] {
            auto receiver = sharing::MessageReceiver::create(
                kLumivoSluiceServer.data(), mThread.loop(), [this](const Value& payload, std::uint32_t type) {
                    const std::string* client = payload.getString();
                    if (!client) return;
                    // Only the name is kept here; a later client replaces an earlier one. Sending
                    // waits for announceFrame(), so the test decides when a frame is announced.
                    if (type == sharing::kAddFrameClient) mFrameClient = *client;
                    if (type != sharing::kAddInfoClient) return;
                    auto sender = sharing::MessageSender::connect(*client);
                    // The result is dropped on purpose: a client that cannot be reached shows up
                    // as a missing frame in the test itself.
                    if (sender) (void)(*sender)->send(sharing::kSurfaceIdMessage, mSurfaceId);
                });
            if (receiver) mReceiver = std::move(receiver.value());
        });
    }
    ~FakeSharingServer() {
        // The receiver's handler captures this object, so the receiver is destroyed on the loop
        // that runs the handler, and the destructor waits for it before the fields go away.
        mThread.loop().postAndWait([this] { mReceiver.reset(); });
    }
    // Reading the pointer without going through the loop is enough here: it is set before the
    // constructor returns and changed again only in the destructor.
    bool listening() const { return mReceiver != nullptr; }
    bool hasFrameClient() {
        bool has = false;
        // The name belongs to the server's thread, so the question is asked there and the answer
        // is carried back in a local that outlives the wait.
        mThread.loop().postAndWait([&] { has = !mFrameClient.empty(); });
        return has;
    }
    // Message 1 to the frame client.
    void announceFrame() {
        // Call this only once hasFrameClient() is true, since the sender connects to the stored
        // name. An ASSERT inside the lambda leaves the lambda alone: the failure is recorded, but
        // the calling test goes on.
        mThread.loop().postAndWait([this] {
            auto sender = sharing::MessageSender::connect(mFrameClient);
            ASSERT_TRUE(sender.ok()) << sender.message();
            ASSERT_TRUE((*sender)->send(sharing::kNewFrameMessage).ok());
        });
    }

private:
    std::uint32_t mSurfaceId;
    std::string mFrameClient;  // the server's thread only
    std::unique_ptr<sharing::MessageReceiver> mReceiver;
    // Declared last, so the thread starts after the fields its work uses are ready and is
    // destroyed before them.
    foundation::LoopThread mThread{"fake-sharing"};
};

// The plug-in with its stream's timer on the virtual clock and frames
// stamped from a fake host clock.
class StreamTest : public plugintest::PlugInFixture {
protected:
    // The two clocks are independent. Advancing mClock fires timers but leaves mHostClock where it
    // is, so frames of different ticks carry the same host time unless a test sets a new one.
    void make(const std::string& bundleIdentifier, PlugInVariant variant = plugintest::referenceVariant()) {
        PlugInOptions options;
        options.variant = variant;
        options.clock = &mClock;
        options.hostClock = &mHostClock;
        PlugInFixture::make(bundleIdentifier, options);
    }
    // Tests call this before make(), so that the plug-in finds the agent's answers, such as its
    // format list, from the beginning.
    void startAgent() {
        auto served = ipc::Server::serveName(kLumivoFrameServerName, mAgent);
        ASSERT_TRUE(served.ok()) << served.message();
        mAgentServer = std::move(served.value());
    }
    // The plug-in is torn down while the agent still serves, because stopping a stream sends the
    // agent a notification. Reversing the two would leave that call without a listener.
    void TearDown() override {
        PlugInFixture::TearDown();
        mAgentServer.reset();
    }

    // Takes the queue with the test's callback.
    void takeQueue() {
        DalBufferQueueRef queue = nullptr;
        // The fixture passes itself as refCon, which is how the static callback finds its way back
        // to this test.
        ASSERT_EQ(tableOf(mRef).StreamCopyBufferQueue(mRef, mStream, &queueAltered, this, &queue), kDalStatusNoError);
        mQueue = static_cast<CameraStream::SampleQueue*>(queue);
        ASSERT_NE(mQueue, nullptr);
    }
    // The table takes a plain function pointer, hence a static member. It records the call without
    // taking the sample, so the queue fills unless a test drains it with next(). The lock is
    // needed because the callback and callbacks() may run on different threads.
    static void queueAltered(DalObjectID stream, void* token, void* refCon) {
        auto* self = static_cast<StreamTest*>(refCon);
        std::lock_guard lock(self->mMutex);
        self->mCallbacks.push_back({stream, token});
    }
    std::size_t callbacks() {
        std::lock_guard lock(mMutex);
        return mCallbacks.size();
    }
    void start() { ASSERT_EQ(tableOf(mRef).DeviceStartStream(mRef, mDevice, mStream), kDalStatusNoError); }
    void stop() { ASSERT_EQ(tableOf(mRef).DeviceStopStream(mRef, mDevice, mStream), kDalStatusNoError); }
    // Takes the oldest sample, or returns null at once when the queue is empty. Needs takeQueue()
    // first, since mQueue is null until then.
    std::unique_ptr<media::SampleBuffer> next() {
        auto sample = mQueue->dequeue();
        return sample ? std::move(*sample) : nullptr;
    }
    std::vector<DalVideoFormat> formats() {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(getProperty(mRef, mStream, kDalStreamPropertyFormatDescriptions, bytes), kDalStatusNoError);
        // The property is a packed array without a count, so the number of formats comes from the
        // byte size: two structs' worth of bytes gives two formats, and no bytes an empty list.
        std::vector<DalVideoFormat> out(bytes.size() / sizeof(DalVideoFormat));
        // The check keeps memcpy from being called with the null pointers that empty vectors may
        // return.
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(DalVideoFormat));
        return out;
    }
    DalVideoFormat current() { return valueProperty<DalVideoFormat>(mRef, mStream, kDalStreamPropertyFormatDescription); }
    // Goes behind the interface table to the stream object, for state the table does not show,
    // such as the sequence number. The reference is usable only between make() and the teardown of
    // the plug-in.
    CameraStream& stream() { return *static_cast<CameraPlugIn*>(CameraPlugIn::fromRef(mRef))->device()->stream(); }

    struct Callback {
        DalObjectID stream;
        void* token;
    };

    // One second in nanoseconds; the expected time stamps below are worked out from this value.
    media::FakeHostClock mHostClock{1'000'000'000};
    std::shared_ptr<plugintest::FakeFrameServer> mAgent = std::make_shared<plugintest::FakeFrameServer>();
    std::unique_ptr<ipc::Server> mAgentServer;
    CameraStream::SampleQueue* mQueue = nullptr;
    std::mutex mMutex;
    std::vector<Callback> mCallbacks;
};


constexpr DalFourCC k2vuy = media::kPixelFormat2vuy;
constexpr DalFourCC kBGRA = media::kPixelFormatBGRA;

// ------------------------------------------------------------ formats

TEST(FormatListAnswers, TheListFollowsTheAgentsAspectCodes) {
    plugintest::PrivateRuntime runtime;
    using Sizes = std::vector<std::pair<int, int>>;
    // Code 13 stands for the two SD sizes and 17 for 1280x720. A missing answer counts as 13,
    // while an empty one gives an empty list; 15 and 7 add nothing. {17, 13} still lists SD first,
    // so the list's order does not follow the order of the codes.
    struct Row {
        std::optional<std::vector<int>> codes;
        Sizes sizes;
    } rows[] = {
        {std::nullopt, {{640, 480}, {320, 240}}},
        {std::vector<int>{13}, {{640, 480}, {320, 240}}},
        {std::vector<int>{17, 13}, {{640, 480}, {320, 240}, {1280, 720}}},
        {std::vector<int>{17}, {{1280, 720}}},
        {std::vector<int>{}, {}},
        {std::vector<int>{15, 7}, {}},
    };
    // One list goes through all rows, so each row also shows that a rebuild replaces the earlier
    // entries instead of adding to them.
    FormatList list(true);
    for (const Row& r : rows) {
        list.rebuildFor(r.codes);
        Sizes got;
        for (const auto& d : list.descriptions()) {
            got.emplace_back(d->dimensions().width, d->dimensions().height);
            EXPECT_EQ(d->codecType(), k2vuy);
            EXPECT_EQ(d->extension(media::kYCbCrMatrixKey), Value(media::kColorITU_R_709_2));
        }
        EXPECT_EQ(got, r.sizes);
        // This holds even for the rows whose list lacks 640x480 or is empty: a rebuild does not
        // touch the current format.
        EXPECT_EQ(list.current()->dimensions(), (media::VideoDimensions{640, 480})) << "the current one stays";
    }
}

TEST(FormatListAnswers, ABufferOfAnUnlistedSizeIsDescribedByItsOwnSize) {
    plugintest::PrivateRuntime runtime;
    FormatList list(true);
    list.rebuildFor(std::vector<int>{13});
    // For a listed size the answer is the list's own second entry; 800x600 on the next line is not
    // listed and gets a description made for it.
    EXPECT_EQ(list.descriptionForSize(320, 240), list.descriptions()[1]);
    EXPECT_EQ(list.descriptionForSize(800, 600)->dimensions(), (media::VideoDimensions{800, 600}));
    list.rebuildFor(std::vector<int>{});
    EXPECT_EQ(list.descriptionForSize(640, 480)->dimensions(), (media::VideoDimensions{640, 480}));
    EXPECT_EQ(list.descriptionForSize(1280, 720)->dimensions(), (media::VideoDimensions{1280, 720}));
    // A zero width describes no picture, so there is no description at all and callers must allow
    // for that.
    EXPECT_FALSE(list.descriptionForSize(0, 480));
}

TEST_F(StreamTest, WithoutTheAgentTheStreamOffersSDAndRunsAt640x480) {
    make(kPlainHost);
    EXPECT_EQ(current(), (DalVideoFormat{k2vuy, 640, 480}));
    // The two globals mirror the current format's size and have to change together with it.
    EXPECT_EQ(gFormatWidth.load(), 640);
    EXPECT_EQ(gFormatHeight.load(), 480);
    EXPECT_EQ(formats(), (std::vector<DalVideoFormat>{{k2vuy, 640, 480}, {k2vuy, 320, 240}}));
}

TEST_F(StreamTest, AnAgentOfferingOnlyHDChangesTheListButNotTheCurrentFormat) {
    mAgent->setFormats(Value(foundation::Array{17}));
    startAgent();
    make(kPlainHost);
    EXPECT_EQ(formats(), (std::vector<DalVideoFormat>{{k2vuy, 1280, 720}}));
    EXPECT_EQ(current(), (DalVideoFormat{k2vuy, 640, 480}));
    // The request names the host by its bundle identifier, so the agent can tell which host is
    // asking.
    EXPECT_EQ(mAgent->callsOf(LVFrameProtocol::kGetAvailableFormats).back().args,
              (std::vector<Value>{Value(kPlainHost)}));

    EXPECT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFormatDescription, DalVideoFormat{k2vuy, 1280, 720}),
              kDalStatusNoError);
    EXPECT_EQ(current(), (DalVideoFormat{k2vuy, 1280, 720}));
    EXPECT_EQ(gFormatWidth.load(), 1280);
    EXPECT_EQ(gFormatHeight.load(), 720);
    // Eight bytes are not the size of a DalVideoFormat, so this is refused by length. The next
    // call has the right length but a zero width and gets the same status. Neither may disturb the
    // format set before.
    EXPECT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFormatDescription, std::uint64_t(0)),
              kDalStatusBadPropertySize);
    EXPECT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFormatDescription, DalVideoFormat{k2vuy, 0, 720}),
              kDalStatusBadPropertySize);
    EXPECT_EQ(current(), (DalVideoFormat{k2vuy, 1280, 720}));
}

TEST_F(StreamTest, TheStreamsFixedProperties) {
    make(kPlainHost);
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mStream, kDalStreamPropertyDirection), 1u);
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mStream, kDalStreamPropertyStartingChannel), 1u);
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mStream, kDalStreamPropertyLatency), 0u);
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mStream, kDalStreamPropertyTerminalType), 0u);
    EXPECT_EQ(plugintest::textProperty(mRef, mStream, kDalObjectPropertyManufacturer), "Kestrom");
    EXPECT_EQ(valueProperty<double>(mRef, mStream, kDalStreamPropertyFrameRates), 30.0);
    EXPECT_EQ(valueProperty<double>(mRef, mStream, kDalStreamPropertyFrameRate), 30.0);
    // The property hands out the address of the clock itself, so it must be the very object given
    // in the options.
    EXPECT_EQ(valueProperty<const void*>(mRef, mStream, kDalStreamPropertyClock), static_cast<const void*>(&mHostClock));
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(getProperty(mRef, mStream, kDalObjectPropertyName, bytes), kDalStatusUnknownProperty) << "no name";
}

TEST_F(StreamTest, FrameRatesThatAreNoRateAreRefusedAndNeverUsed) {
    make(kPlainHost);
    // The positive 0.5 is refused as well, because it is below the smallest whole rate of 1. NaN
    // needs its own case, since every ordered comparison with it is false and a plain range check
    // written the wrong way round would let it through.
    const double refused[] = {0.0, -30.0, 0.5, std::nan(""), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              // Too large for the timer's whole rate.
                              double(std::numeric_limits<int>::max()) + 1.0, 1e300};
    for (double rate : refused) {
        EXPECT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFrameRate, rate), kDalStatusBadPropertySize) << rate;
        EXPECT_EQ(valueProperty<double>(mRef, mStream, kDalStreamPropertyFrameRate), 30.0);
    }
    // The value would be a good rate, but it is passed as four bytes where the property holds an
    // eight-byte double.
    EXPECT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFrameRate, float(15), 4), kDalStatusBadPropertySize);
    EXPECT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFrameRate, 15.0), kDalStatusNoError);
    EXPECT_EQ(valueProperty<double>(mRef, mStream, kDalStreamPropertyFrameRate), 15.0);
}

// ------------------------------------------------------------ frames

TEST_F(StreamTest, WithoutTheAgentEveryTickSendsTheBlankFrame) {
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);  // the timer's first firing is at once
    EXPECT_EQ(callbacks(), 1u);
    // Stopping one nanosecond short and then adding it pins the period exactly: a timer even
    // slightly fast would fail the next check, and a slow one the check after it.
    mClock.advance(kTickAt30 - 1ns);
    EXPECT_EQ(callbacks(), 1u);
    mClock.advance(1ns);
    ASSERT_EQ(callbacks(), 2u);

    for (std::uint64_t sequence = 0; sequence < 2; ++sequence) {
        auto sample = next();
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->sequenceNumber(), sequence);
        // The token given to the callback is the address of the queued sample, so callbacks and
        // samples can be matched one to one and in order.
        EXPECT_EQ(static_cast<void*>(sample.get()), mCallbacks[sequence].token);
        EXPECT_EQ(mCallbacks[sequence].stream, mStream);
        const media::PixelBuffer& frame = *sample->imageBuffer();
        EXPECT_EQ(frame.pixelFormat(), k2vuy);
        EXPECT_EQ(frame.width(), 640u);
        EXPECT_EQ(frame.height(), 480u);
        for (std::uint32_t row : {0u, 479u}) {
            // Both the first and the last row are looked at, stepping by bytesPerRow because rows
            // may be padded. A 2vuy row of 640 pixels holds 1280 bytes in the order Cb, Y, Cr, Y,
            // so bytes 1278 and 1279 are its last Cr and Y. Chroma 0x80 with luma 0 is the blank
            // colour.
            const std::uint8_t* p = frame.baseAddress() + row * frame.bytesPerRow();
            EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{0x80, 0, 0x80, 0}));
            EXPECT_EQ(p[1278], 0x80);
            EXPECT_EQ(p[1279], 0);
        }
        EXPECT_EQ(sample->formatDescription()->dimensions(), (media::VideoDimensions{640, 480}));
        // 1000/30000 of a second is one frame at 30 frames per second.
        EXPECT_EQ(sample->duration(), (media::Time{1000, 30000, media::Time::kValid}));
        EXPECT_FALSE(sample->decodeTimeStamp().isValid());
        EXPECT_EQ(frame.attachments().get(media::kColorPrimariesKey)->value, Value(media::kColorITU_R_709_2));
        EXPECT_EQ(frame.attachments().get(media::kFieldCountKey)->value, Value(1));
    }
    // The counter holds the number for the next frame: after frames 0 and 1 it stands at 2.
    EXPECT_EQ(stream().sequenceNumber(), 2u);
}

TEST_F(StreamTest, PresentationTimesFollowTheHostClock) {
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    auto sample = next();
    ASSERT_TRUE(sample);
    // 1,000,000,000 ns / 33333.33 ns = 30000.0003
    EXPECT_EQ(sample->presentationTimeStamp(),
              (media::Time{30000, 30000, media::Time::kValid | media::Time::kHasBeenRounded}));
    const auto hostTime = sample->attachments().get(media::kHostTimeAttachmentKey);
    ASSERT_TRUE(hostTime);
    EXPECT_EQ(hostTime->value, Value(std::int64_t(1'000'000'000)));
    EXPECT_FALSE(sample->attachments().get(media::kLegacyHostTimeAttachmentKey));
}

TEST_F(StreamTest, HostsThatNeedEarlierTimeStampsGetThemButKeepTheTrueHostTime) {
    make("com.apple.PhotoBooth");
    takeQueue();
    start();
    mClock.advance(0ns);
    auto sample = next();
    ASSERT_TRUE(sample);
    // 933,333,332 / 33333.33 = 28000.0028
    EXPECT_EQ(sample->presentationTimeStamp().value, 28000);
    EXPECT_EQ(sample->attachments().get(media::kHostTimeAttachmentKey)->value, Value(std::int64_t(1'000'000'000)));

    // A host time below the shift gives time 0, not a wrapped one.
    mHostClock.set(10'000'000);
    // The 10 ms set above are less than the shift of about 66.7 ms, so an unsigned subtraction
    // without a check would wrap to a huge time.
    mClock.advance(kTickAt30);
    sample = next();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->presentationTimeStamp().value, 0);
    EXPECT_EQ(sample->attachments().get(media::kHostTimeAttachmentKey)->value, Value(std::int64_t(10'000'000)));
}

TEST_F(StreamTest, AtFifteenFramesTheTimerAndTheDurationsFollow) {
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    // The stream is already running, so the new rate has to replace the live timer, not just the
    // stored number.
    ASSERT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFrameRate, 15.0), kDalStatusNoError);
    mClock.advance(0ns);  // the new timer fires at once too
    ASSERT_EQ(callbacks(), 2u);
    // 1/15 s rounded to single precision: 0.06666667 s.
    mClock.advance(66666670ns - 1ns);
    EXPECT_EQ(callbacks(), 2u);
    mClock.advance(1ns);
    EXPECT_EQ(callbacks(), 3u);
    (void)next();
    // The sample dropped just before was made at 30 frames per second. This is the first one made
    // at 15, and 2000/30000 s is 1/15 s.
    auto sample = next();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->duration(), (media::Time{2000, 30000, media::Time::kValid}));
}

TEST_F(StreamTest, AFullQueueDropsTheFrameAndKeepsTheSequenceNumber) {
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    // With the frame sent at once, these 29 ticks make 30 frames, which is as many as the queue
    // takes.
    for (int i = 1; i < 30; ++i) mClock.advance(kTickAt30);
    ASSERT_EQ(callbacks(), 30u);
    EXPECT_EQ(mQueue->count(), 30u);
    mClock.advance(kTickAt30);
    EXPECT_EQ(callbacks(), 30u);
    // The dropped frame uses up no number, so the host sees no gap: once a place is free, the next
    // frame sent is number 30 and the counter moves to 31.
    EXPECT_EQ(stream().sequenceNumber(), 30u);
    (void)next();
    mClock.advance(kTickAt30);
    EXPECT_EQ(callbacks(), 31u);
    EXPECT_EQ(stream().sequenceNumber(), 31u);
}

TEST_F(StreamTest, AHostThatNeverTakesTheQueueGetsNoFramesAndCausesNoPings) {
    startAgent();
    make(kPlainHost);
    start();
    mClock.advance(0ns);
    mClock.advance(kTickAt30 * 3);
    // Until the queue is taken nobody could receive a frame, so the ticks do not ask the agent for
    // one either.
    EXPECT_TRUE(mAgent->callsOf(LVFrameProtocol::kPingFrame).empty());
    EXPECT_EQ(stream().sequenceNumber(), 0u);
}

TEST_F(StreamTest, AStrictHostDropsFramesOfAnotherSize) {
    make("net.telestream.screenflowrecorder");
    takeQueue();
    start();
    mClock.advance(0ns);
    EXPECT_EQ(callbacks(), 1u) << "the blank frame has the current size";
    // The current format changes, but the blank frame stays 640x480. A strict host gets only
    // frames of the current size, so both ticks that follow are dropped, without a callback or a
    // sequence number.
    ASSERT_EQ(setProperty(mRef, mStream, kDalStreamPropertyFormatDescription, DalVideoFormat{k2vuy, 320, 240}),
              kDalStatusNoError);
    mClock.advance(kTickAt30 * 2);
    EXPECT_EQ(callbacks(), 1u) << "the 640x480 blank frame no longer fits";
    EXPECT_EQ(stream().sequenceNumber(), 1u);
}

TEST_F(StreamTest, TheAgentsFramesArriveConvertedAndDescribedByTheirOwnSize) {
    // 800x600 is in no format list, so the description checked below can only have come from the
    // frame's own size.
    auto surface = sharing::SharedSurface::create(800, 600);
    ASSERT_TRUE(surface.ok()) << surface.message();
    {
        auto write = (*surface)->beginWrite();
        std::memset(write.pixels().data(), 0xff, write.pixels().size());  // white
    }
    // The surface and its server must be in place before the plug-in starts, as its client asks
    // for the surface id when it joins.
    FakeSharingServer sharingServer((*surface)->id());
    ASSERT_TRUE(sharingServer.listening());
    startAgent();
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);

    std::unique_ptr<media::SampleBuffer> frame;
    // The surface id travels between real threads, so the number of ticks it takes is not fixed.
    // Each try empties the queue, looks for a frame 800 wide and, if there is none, moves the
    // clock one tick to make the stream try again. Emptying it also keeps the queue from filling
    // up during a long wait.
    ASSERT_TRUE(plugintest::waitUntil([&] {
        while (auto sample = next())
            if (sample->imageBuffer()->width() == 800) frame = std::move(sample);
        if (frame) return true;
        mClock.advance(kTickAt30);
        return false;
    }));
    EXPECT_EQ(frame->imageBuffer()->pixelFormat(), k2vuy);
    EXPECT_EQ(frame->imageBuffer()->height(), 600u);
    EXPECT_EQ(frame->formatDescription()->dimensions(), (media::VideoDimensions{800, 600}));
    const std::uint8_t* p = frame->imageBuffer()->baseAddress();
    // White in video range is luma 235 with neutral chroma 128, in the order Cb, Y, Cr, Y.
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{128, 235, 128, 235}));
    const auto pings = mAgent->callsOf(LVFrameProtocol::kPingFrame);
    ASSERT_FALSE(pings.empty());
    // 13 is the code whose formats include 640x480, the stream's current size; the surface's own
    // size plays no part in it.
    EXPECT_EQ(pings[0].args[2], Value(13));
}

TEST_F(StreamTest, TheTicksMoveToJustBehindTheAgentsAnnouncedFrames) {
    auto surface = sharing::SharedSurface::create(64, 48);
    ASSERT_TRUE(surface.ok()) << surface.message();
    FakeSharingServer sharingServer((*surface)->id());
    ASSERT_TRUE(sharingServer.listening());
    startAgent();
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    // The first ticks open the frame client, which asks for announcements.
    ASSERT_TRUE(plugintest::waitUntil([&] {
        if (sharingServer.hasFrameClient()) return true;
        mClock.advance(kTickAt30);
        return false;
    }));

    // The agent's frames come 20 ms after the stream's ticks; the clock
    // moves a millisecond at a time, and each frame is announced (and heard)
    // at its time.
    std::vector<foundation::TimePoint> ticks, frames;
    std::size_t seen = callbacks();
    // A frame 20 ms after a tick waits 33.3 - 20 = 13.3 ms for the next tick, well away from the
    // target, so the stream has something to correct.
    foundation::TimePoint nextFrame = mClock.now() + 20ms;
    const auto end = mClock.now() + 40 * kTickAt30;
    while (mClock.now() < end) {
        if (mClock.now() >= nextFrame) {
            // The count is read before the announcement is sent; read afterwards, it might already
            // include it and the wait would not end. Waiting here lets the stream hear the frame
            // while the virtual clock still shows the frame's time.
            const auto heard = stream().phaseLock().announcementsHeard();
            sharingServer.announceFrame();
            ASSERT_TRUE(plugintest::waitUntil([&] { return stream().phaseLock().announcementsHeard() > heard; }));
            frames.push_back(mClock.now());
            // Counted from the planned time and not from now(), so the rounding up to whole
            // milliseconds does not add up over the run.
            nextFrame += kTickAt30;
        }
        mClock.advance(1ms);
        if (callbacks() != seen) {
            seen = callbacks();
            ticks.push_back(mClock.now());
            // An undrained queue would be full after 30 frames, and later ticks would bring no
            // callback to record.
            while (next()) {
            }
        }
    }
    // 40 periods should give about 40 ticks. The bound also protects the unsigned size() - 10 and
    // the ticks[i - 1] below.
    ASSERT_GE(ticks.size(), 35u);
    // Early on a frame waited about 13 ms; at the end every tick comes about
    // the target lag after the newest frame.
    for (std::size_t i = ticks.size() - 10; i < ticks.size(); ++i) {
        // upper_bound finds the first frame later than the tick, so the one before it is the
        // newest the tick could have sent. If it is begin(), no frame came before the tick and
        // std::prev would be out of range.
        auto newest = std::upper_bound(frames.begin(), frames.end(), ticks[i]);
        ASSERT_NE(newest, frames.begin());
        const auto lag = ticks[i] - *std::prev(newest);
        // The extra millisecond here and in the upper bound covers the clock's 1 ms steps, since a
        // tick is noted only at the end of the step it fell in.
        EXPECT_GE(lag, FramePhaseLock::kTargetLag - FramePhaseLock::kDeadband - 1ms) << "tick " << i;
        EXPECT_LE(lag, FramePhaseLock::kTargetLag + FramePhaseLock::kDeadband + 1ms) << "tick " << i;
        // Within 1.5 ms of the normal period: the lock may correct the timer only gradually, so
        // the host sees no jump between frames.
        EXPECT_NEAR(double((ticks[i] - ticks[i - 1]).count()), double(kTickAt30.count()), 1.5e6) << "tick " << i;
    }
}

TEST_F(StreamTest, AFailedPingClosesTheLinkOnTheHostsMainThread) {
    std::atomic<int> pauses{0};
    // Put in place before make(), so the stream uses this receiver. Its pause is replaced by a
    // counter, which checks that one second was asked for without spending it.
    plugintest::installTestReceiver(kPlainHost, mClock, [&](foundation::Duration d) {
        EXPECT_EQ(d, 1s);
        ++pauses;
    });
    startAgent();
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    ASSERT_TRUE(gSharedReceiver.load()->connection());
    // No answer makes the next ping fail, while the connection opened by the first tick is still
    // up.
    mAgent->setPingAnswer(std::nullopt);
    mClock.advance(kTickAt30);
    EXPECT_EQ(pauses.load(), 1);
    EXPECT_TRUE(mLog.contains("Lumivo: Exception in frame receiver call"));
    EXPECT_TRUE(gSharedReceiver.load()->connection()) << "closing waits for the main thread";
    EXPECT_EQ(callbacks(), 2u) << "the failed tick sent the blank frame";
    // No tick runs until the clock moves: the main thread's work alone closes.
    EXPECT_EQ(mHost->runMainThread(), 1);
    EXPECT_FALSE(gSharedReceiver.load()->connection());
    stop();
}

// ------------------------------------------------------------ start and stop

TEST_F(StreamTest, StoppingJoinsTheThreadAndReportsTheStop) {
    startAgent();
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    EXPECT_TRUE(stream().isRunning());
    EXPECT_NE(gStreamRunLoop.load(), nullptr);
    EXPECT_FALSE(mAgent->callsOf(LVFrameProtocol::kPingFrame).empty());

    stop();
    EXPECT_FALSE(stream().isRunning());
    // Checked right after stop() without waiting, so stop() may return only when the thread is
    // gone.
    EXPECT_EQ(gStreamRunLoop.load(), nullptr) << "the thread has ended";
    const auto stops = mAgent->callsOf(LVFrameProtocol::kClientStoppedNotification);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].args[0]["BundleID"], Value(kPlainHost));
    // Taken after stop(), so frames sent before it do not count against the check.
    const std::size_t before = callbacks();
    mClock.advance(kTickAt30 * 3);
    EXPECT_EQ(callbacks(), before) << "no ticks once stopped";
}

TEST_F(StreamTest, StoppingAStreamThatIsNotRunningReturnsAtOnce) {
    make(kPlainHost);
    // The helper expects success, so stopping a stream that was not started, even twice, is not an
    // error.
    stop();
    stop();
    EXPECT_FALSE(stream().isRunning());
}

TEST_F(StreamTest, ASecondStartKeepsTheOneThreadAndARestartRunsAgain) {
    make(kPlainHost);
    takeQueue();
    start();
    foundation::RunLoop* first = gStreamRunLoop.load();
    start();
    EXPECT_EQ(gStreamRunLoop.load(), first);
    mClock.advance(0ns);
    // A second start that added a timer would give two callbacks at the same instant.
    EXPECT_EQ(callbacks(), 1u) << "one timer, one frame";

    stop();
    start();
    foundation::RunLoop* second = gStreamRunLoop.load();
    // The new loop is not compared with the first, because a new object may well get the address
    // of the freed one.
    EXPECT_NE(second, nullptr);
    mClock.advance(0ns);
    // One frame from each run; the count goes on over the restart because the test keeps its
    // callbacks.
    EXPECT_EQ(callbacks(), 2u);
    stop();
    EXPECT_EQ(gStreamRunLoop.load(), nullptr);
}

TEST_F(StreamTest, TearingDownARunningStreamEndsItsThreadFirst) {
    make(kPlainHost);
    takeQueue();
    start();
    mClock.advance(0ns);
    ASSERT_TRUE(stream().isRunning());
    // There is no stop() before this, so Teardown itself has to end the thread while the stream
    // object still exists.
    EXPECT_EQ(tableOf(mRef).Teardown(mRef), kDalStatusNoError);
    EXPECT_EQ(gStreamRunLoop.load(), nullptr);
    EXPECT_EQ(tableOf(mRef).Release(mRef), 0u);
    // The last reference is gone, so the pointer is cleared to keep the fixture's own teardown
    // from using the freed plug-in.
    mRef = nullptr;
    mClock.advance(kTickAt30 * 3);  // no timer of a freed stream is left to fire
}

// ------------------------------------------------------------ build variants

TEST_F(StreamTest, TheBGRABuildSendsBGRAFramesAndDescriptions) {
    PlugInVariant bgra = plugintest::referenceVariant();
    bgra.sends2vuy = false;
    make(kPlainHost, bgra);
    EXPECT_FALSE(gUse2vuy.load());
    EXPECT_EQ(current(), (DalVideoFormat{kBGRA, 640, 480}));
    EXPECT_EQ(formats(), (std::vector<DalVideoFormat>{{kBGRA, 640, 480}, {kBGRA, 320, 240}}));
    takeQueue();
    start();
    mClock.advance(0ns);
    auto sample = next();
    ASSERT_TRUE(sample);
    const media::PixelBuffer& frame = *sample->imageBuffer();
    EXPECT_EQ(frame.pixelFormat(), kBGRA);
    // The start of row 479, the last one. Eight zero bytes are two BGRA pixels, alpha included, so
    // the blank frame differs from the 2vuy one, where chroma is 0x80.
    const std::uint8_t* last = frame.baseAddress() + 479 * frame.bytesPerRow();
    EXPECT_EQ(std::vector<std::uint8_t>(last, last + 8), std::vector<std::uint8_t>(8, 0));
}

TEST_F(StreamTest, TheOlderHostTimeKeyBuildAttachesTheHostTimeThere) {
    PlugInVariant older = plugintest::referenceVariant();
    older.hostTimeAttachmentKey = media::kLegacyHostTimeAttachmentKey;
    make(kPlainHost, older);
    takeQueue();
    start();
    mClock.advance(0ns);
    auto sample = next();
    ASSERT_TRUE(sample);
    // The key is spelled out instead of using the constant that was put into the variant, so a
    // changed constant would be noticed here.
    ASSERT_TRUE(sample->attachments().get("com.apple.mediaio.buffer_attachment.hosttime"));
    EXPECT_EQ(sample->attachments().get("com.apple.mediaio.buffer_attachment.hosttime")->value,
              Value(std::int64_t(1'000'000'000)));
    EXPECT_FALSE(sample->attachments().get("com.apple.cmio.buffer_attachment.hosttime"));
}

TEST(PlugInVariants, ThisBuildIsTheVariantItsOptionsAskFor) {
    const PlugInVariant build = PlugInVariant::thisBuild();
    // The EXPECTED_ macros come from outside this code and state what the build was asked for;
    // thisBuild() has to agree with them on both choices.
    EXPECT_EQ(build.sends2vuy, !EXPECTED_SENDS_BGRA);
    EXPECT_EQ(build.hostTimeAttachmentKey, EXPECTED_LEGACY_HOSTTIME_KEY
                                               ? "com.apple.mediaio.buffer_attachment.hosttime"
                                               : "com.apple.cmio.buffer_attachment.hosttime");
}

}  // namespace
