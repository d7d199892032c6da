// The image intercept without GL: the patch's one-second wait on a virtual
// clock and its copies, the render object's intercept pass on a fake host,
// and the navigator's thumbnail drawing in software.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "FrameServerFixture.h"
#include "engine/AppViewIntercept.h"
#include "engine/InterceptImageQCPlugin.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"

namespace {

using frametest::LogCapture;
using frametest::PostRecorder;
using namespace std::chrono_literals;

// A w x h bitmap whose pixel (x, y) is opaque with blue = x, green = y.
graph::Bitmap gradient(int w, int h) {
    graph::Bitmap b;
    b.width = w;
    b.height = h;
    b.bytesPerRow = std::size_t(w) * 4;
    b.bytes.resize(b.bytesPerRow * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are packed, four bytes a pixel in BGRA order, so pixel (2, 1) reads {2, 1, 200,
            // 255}. Each pixel differs from its neighbours, which is what lets a mirrored copy be
            // told from a straight one. Coordinates above 255 would wrap in the byte.
            std::uint8_t* p = b.bytes.data() + std::size_t(y) * b.bytesPerRow + std::size_t(x) * 4;
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 200;
            p[3] = 255;
        }
    return b;
}

// A w x h bitmap of one premultiplied BGRA value.
graph::Bitmap plain(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    graph::Bitmap out;
    out.width = w;
    out.height = h;
    out.bytesPerRow = std::size_t(w) * 4;
    for (int i = 0; i < w * h; ++i) out.bytes.insert(out.bytes.end(), {b, g, r, a});
    return out;
}

// Reads through bytesPerRow, so it also works on rows with padding. There is no range check: the
// caller keeps x and y inside the bitmap.
std::vector<std::uint8_t> pixel(const graph::Bitmap& b, int x, int y) {
    const std::uint8_t* p = b.bytes.data() + std::size_t(y) * b.bytesPerRow + std::size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

graph::Image imageOf(const graph::Bitmap& b) { return graph::Image::fromBitmap(b); }

// ---- The patch ----

class InterceptPatchTest : public ::testing::Test {
protected:
    // The patch is built on the exchange and the clock, and the context on the arguments. Members
    // are initialised in the order they are declared, so those three have to stay above their
    // users.
    InterceptPatchTest() : mPatch(mExchange, mClock), mContext(nullptr, 0, mArguments) {}

    // Execution has to be started before the first evaluation. It is done here because gtest's
    // fatal assertions can't be used in a constructor.
    void SetUp() override { ASSERT_TRUE(mPatch.startExecution(mContext)); }

    // One evaluation with the given name and picture (null: none).
    void evaluate(const std::string& name, const graph::Image& image) {
        // The time handed to execute is 0 in each call, so the patch's one-second wait can only
        // come from mClock. A failed assertion here leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(mPatch.inputPort("inputImName")->setValue(graph::PortValue(foundation::Value(name))));
        ASSERT_TRUE(mPatch.inputPort("inputImage")->setValue(graph::PortValue(image)));
        ASSERT_TRUE(mPatch.execute(mContext, 0, mArguments));
    }
    // Whether a picture of name was stored since the last call (it is taken away).
    bool took(const std::string& name) {
        // Taking the picture away makes each answer cover just the evaluation before it; a picture
        // left behind would count again in the next row.
        const bool stored = mExchange.picture(name) != nullptr;
        mExchange.remove(name);
        return stored;
    }

    foundation::VirtualClock mClock;
    InterceptExchange mExchange;
    InterceptImageQCPlugin mPatch;
    foundation::Value mArguments;
    graph::ExecutionContext mContext;
    graph::Image mPicture = imageOf(gradient(4, 2));
};

TEST_F(InterceptPatchTest, IsAConsumerOnTheTimeBaseWithItsTwoPorts) {
    EXPECT_EQ(mPatch.executionMode(), graph::ExecutionMode::Consumer);
    EXPECT_EQ(mPatch.timeMode(), graph::TimeMode::TimeBase);
    ASSERT_NE(mPatch.inputPort("inputImName"), nullptr);
    EXPECT_EQ(mPatch.inputPort("inputImName")->info().type, graph::PortType::String);
    ASSERT_NE(mPatch.inputPort("inputImage"), nullptr);
    EXPECT_EQ(mPatch.inputPort("inputImage")->info().type, graph::PortType::Image);
    // Execution has started but nothing has been evaluated yet, and -1 is how that shows.
    EXPECT_EQ(mPatch.lastEvaluation(), -1.0);
}

// Each row: time moved before the evaluation, whether "zoom" is asked for,
// whether the patch has a picture, and whether it takes one.
TEST_F(InterceptPatchTest, CopiesAtMostOncePerSecondAndOnlyWhileAskedFor) {
    struct Row {
        foundation::Duration advance;
        bool requested;
        bool picture;
        bool takes;
        const char* what;
    };
    // In clock time the evaluations come at 0, 500, 1000, 1010, 2110, 2610, 3210, 4310 and 4320
    // ms. The wait has to be exceeded, not just reached, so 1000 fails and 1010 takes. The unasked
    // evaluation at 2110 restarts the wait, which blocks 2610 but not 3210. The one without a
    // picture at 4310 leaves it running from 3210, so 4320 is already due.
    const Row rows[] = {
        {0ms, true, true, true, "the first evaluation after the start runs at once"},
        {500ms, true, true, false, "half a second later: still waiting"},
        {500ms, true, true, false, "exactly one second later: still waiting"},
        {10ms, true, true, true, "just over a second: taken"},
        {1100ms, false, true, false, "not asked for: nothing, but the wait starts again"},
        {500ms, true, true, false, "asked for just after: served only a second after the last evaluation"},
        {600ms, true, true, true, "a second after the unasked evaluation: taken"},
        {1100ms, true, false, false, "no picture: nothing, and the wait does not start again"},
        {10ms, true, true, true, "so the next picture is taken at once"},
    };
    for (const Row& row : rows) {
        mClock.advance(row.advance);
        mExchange.setRequested("zoom", row.requested);
        evaluate("zoom", row.picture ? mPicture : graph::Image());
        EXPECT_EQ(took("zoom"), row.takes) << row.what;
    }
}

TEST_F(InterceptPatchTest, OnlyThePickersMirroredNameIsMirroredAsItIsCopied) {
    // With three columns the mirror is easy to read: the blue values 0, 1, 2 of a row become 2, 1,
    // 0.
    const graph::Bitmap source = gradient(3, 2);
    for (const char* name : {"zoom", "pre", "preFlipped"}) {
        // A patch of its own for each name: the clock doesn't move in this test, so a shared patch
        // would still be waiting at the second name.
        InterceptImageQCPlugin patch(mExchange, mClock);
        ASSERT_TRUE(patch.startExecution(mContext));
        mExchange.setRequested(name, true);
        ASSERT_TRUE(patch.inputPort("inputImName")->setValue(graph::PortValue(foundation::Value(name))));
        ASSERT_TRUE(patch.inputPort("inputImage")->setValue(graph::PortValue(imageOf(source))));
        ASSERT_TRUE(patch.execute(mContext, 0, mArguments));
        InterceptPicture taken = mExchange.picture(name);
        ASSERT_NE(taken, nullptr) << name;
        ASSERT_EQ(taken->width, 3);
        ASSERT_EQ(taken->height, 2);
        const bool mirrored = std::string(name) == "preFlipped";
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(pixel(*taken, x, y), pixel(source, mirrored ? 2 - x : x, y)) << name << " " << x << "," << y;
    }
}

TEST_F(InterceptPatchTest, ANewPictureReplacesTheOneNotYetCollected) {
    mExchange.setRequested("pre", true);
    evaluate("pre", imageOf(plain(2, 2, 1, 2, 3, 255)));
    // Moves past the one-second wait, so that the second evaluation copies at all. The first
    // picture is still in the exchange at that moment and has to give way.
    mClock.advance(1100ms);
    evaluate("pre", imageOf(plain(2, 2, 9, 8, 7, 255)));
    InterceptPicture taken = mExchange.picture("pre");
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(pixel(*taken, 0, 0), (std::vector<std::uint8_t>{9, 8, 7, 255}));
}

// ---- Sizes ----

TEST(InterceptCopy, ByteCountsAreSizesWithAnOverflowCheck) {
    // The products are worked out in size_t. 280000 bytes a row times 70000 rows is
    // 19,600,000,000, more than 32 bits hold.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Beyond 32 bits, yet a size: no wrap-around.
    EXPECT_EQ(interceptByteCount(70000 * 4, 70000), std::optional<std::size_t>(std::size_t(70000) * 4 * 70000));
    EXPECT_EQ(interceptByteCount(0, 10), std::optional<std::size_t>(0));
    // A zero count gives zero however large the other factor is; it must be neither divided by nor
    // taken for an overflow.
    EXPECT_EQ(interceptByteCount(kMax, 0), std::optional<std::size_t>(0));
    // The smallest overflow: half the range plus one, doubled, is exactly one more than size_t can
    // hold.
    EXPECT_EQ(interceptByteCount(kMax / 2 + 1, 2), std::nullopt);
    EXPECT_EQ(interceptByteCount(kMax, kMax), std::nullopt);
}

TEST(InterceptCopy, RefusesBitmapsWhoseBytesDoNotHoldTheirRows) {
    struct Row {
        int width, height;
        std::size_t bytesPerRow, bytes;
        const char* what;
    };
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Two BGRA pixels need 8 bytes a row, so 4 is too short, and two such rows need 16 bytes, so
    // 15 is too few. In the last row three times half the range no longer fits in size_t.
    const Row rows[] = {
        {0, 2, 0, 0, "no width"},
        {2, 0, 8, 0, "no height"},
        {2, 2, 4, 16, "rows shorter than their pixels"},
        {2, 2, 8, 15, "one byte short"},
        {2, 3, kMax / 2, 64, "rows times height overflow"},
    };
    for (const Row& row : rows) {
        graph::Bitmap b;
        b.width = row.width;
        b.height = row.height;
        b.bytesPerRow = row.bytesPerRow;
        b.bytes.assign(row.bytes, 7);
        // Both mirror settings are tried, because the bitmap has to be refused before either way
        // of copying reads its bytes.
        EXPECT_EQ(copyInterceptBitmap(b, InterceptMirror::No), std::nullopt) << row.what;
        EXPECT_EQ(copyInterceptBitmap(b, InterceptMirror::Yes), std::nullopt) << row.what;
    }
    // Padded rows are kept as they are.
    graph::Bitmap padded = gradient(2, 2);
    // Each row is now 8 bytes of pixels and 4 of padding, 24 bytes for both. The pixels aren't
    // moved to the new row starts, so only the sizes are compared below.
    padded.bytesPerRow = 12;
    padded.bytes.resize(24, 0xEE);
    std::optional<graph::Bitmap> copy = copyInterceptBitmap(padded, InterceptMirror::No);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->bytes.size(), 24u);
    EXPECT_EQ(copy->bytesPerRow, 12u);
}

// ---- The pass ----

class FakeHost final : public AppViewIntercept::Host {
public:
    // The counters and flags are atomics because some tests run passes on a second thread.
    int extraUpdatesPending() const override { return extra.load(); }
    bool haveClients() const override { return clients.load(); }
    bool willStartCalled() const override { return willStart.load(); }
    void setWillStartCalled(bool called) override { willStart.store(called); }
    // The mutex that is held around clearPictures.
    std::mutex& qLock() override { return q; }
    // Adds one pending extra frame. Nothing here takes it off again, so a test that wants passes
    // to run by time alone sets extra back to 0 itself.
    void doUpdate() override { extra.fetch_add(1); }
    void setInputValue(const std::string& key, const foundation::Value& value) override {
        std::lock_guard lock(inputsMutex);
        // Keeps the values in the order they were set, repeats included, so a test can tell a
        // value set again from one left alone.
        inputs[key].push_back(value.toBool());
    }
    std::vector<bool> inputsFor(const std::string& key) {
        // Hands out a copy made under the lock; a key that was never set gives an empty list.
        std::lock_guard lock(inputsMutex);
        return inputs[key];
    }

    std::atomic<int> extra{0};
    std::atomic<bool> clients{false};
    std::atomic<bool> willStart{false};
    std::mutex q;
    std::mutex inputsMutex;
    std::map<std::string, std::vector<bool>> inputs;
};

// Visible and fully opaque to begin with, so a pane counts as showing unless a test hides the
// window or fades it.
class FakeWindow final : public AppViewIntercept::SettingsWindow {
public:
    bool isVisible() const override { return visible.load(); }
    double alphaValue() const override { return alpha.load(); }
    std::atomic<bool> visible{true};
    std::atomic<double> alpha{1.0};
};

// Keeps what it is given, null included, so that clearing the picker shows up as a null entry. The
// list has no lock: tests read it when no other thread runs a pass.
class FakePicker final : public AppViewIntercept::EffectPicker {
public:
    void setCurrentInput(InterceptPicture picture) override { inputs.push_back(std::move(picture)); }
    std::vector<InterceptPicture> inputs;
};

class InterceptPassTest : public ::testing::Test {
protected:
    InterceptPassTest() : mMainLoop(mClock), mRecorder(mCenter, mClock), mLog(mClock) {
        auto host = std::make_unique<FakeHost>();
        // The raw pointer is taken before ownership moves to the intercept, and is good only as
        // long as mIntercept lives.
        mHost = host.get();
        AppViewIntercept::Options options;
        options.mainLoop = &mMainLoop;
        options.notificationCenter = &mCenter;
        options.exchange = &mExchange;
        options.navigatorNeedsDisplay = [this] {
            ++mRedraws;
            mRedrawThread = std::this_thread::get_id();
        };
        mIntercept = std::make_unique<AppViewIntercept>(std::move(host), std::move(options));
        mIntercept->setSettingsWindow(&mWindow);
        mIntercept->setEffectPicker(&mPicker);
    }

    void drainMain() {
        // Runs until the loop has nothing left to do, so work queued by the drained work is done
        // too.
        while (mMainLoop.runOnce()) {
        }
    }
    // The blue value tells the pictures of one test apart.
    InterceptPicture picture(std::uint8_t b) { return std::make_shared<const graph::Bitmap>(plain(2, 2, b, 0, 0, 255)); }
    // A zoom thumbnail in the exchange and one pass at t: whether the pass ran
    // (it collected the picture).
    bool passCollects(double t) {
        // The picture's absence afterwards stands for "the pass ran", which holds only while the
        // zoom picture is wanted; the caller has to see to that, for instance by making the zoom
        // pane key.
        mExchange.store("zoom", picture(1));
        mIntercept->interceptPass(t);
        return mExchange.picture("zoom") == nullptr;
    }

    foundation::VirtualClock mClock;
    foundation::RunLoop mMainLoop;
    foundation::NotificationCenter mCenter;
    PostRecorder mRecorder;
    LogCapture mLog;
    InterceptExchange mExchange;
    FakeWindow mWindow;
    FakePicker mPicker;
    FakeHost* mHost = nullptr;
    int mRedraws = 0;
    std::thread::id mRedrawThread;
    // Declared last and so destroyed first, while the loop, the exchange, the window and the
    // picker it was given still exist.
    std::unique_ptr<AppViewIntercept> mIntercept;
};

TEST_F(InterceptPassTest, RunsAtMostOncePerSecondOfCompositionTimeUnlessExtraFramesArePending) {
    mIntercept->zoomWindowDidBecomeKey();  // so that every pass that runs takes the zoom picture
    struct Row {
        double t;
        int extra;
        bool runs;
        const char* what;
    };
    // Unlike the patch's wait, exactly one second is enough here: 11.0 runs after 10.0. The forced
    // pass at 11.2 becomes the new starting point, so 11.3 is too early and the next pass is due
    // from 12.2.
    const Row rows[] = {
        {10.0, 0, true, "the first pass"},
        {10.5, 0, false, "half a second later"},
        {10.99, 0, false, "not yet a second"},
        {11.0, 0, true, "a second after the last pass"},
        {11.2, 1, true, "an extra frame pending"},
        {11.3, 0, false, "a second after the forced pass is counted from it"},
        {12.25, 0, true, "a second after the forced pass"},
    };
    for (const Row& row : rows) {
        // Set for each row, since the fake host doesn't count pending frames down.
        mHost->extra = row.extra;
        EXPECT_EQ(passCollects(row.t), row.runs) << row.what;
    }
}

TEST_F(InterceptPassTest, TheZoomThumbnailIsAskedForUntilOneExistsThenOnlyWhileItsPaneShows) {
    // No thumbnail yet: asked for with no pane key and no window.
    mIntercept->setSettingsWindow(nullptr);
    mIntercept->interceptPass(0);
    EXPECT_TRUE(mExchange.isRequested("zoom"));
    EXPECT_EQ(mIntercept->thumbnail(), nullptr);
    // It arrives and is collected at the next pass.
    InterceptPicture thumb = picture(5);
    mExchange.store("zoom", thumb);
    mIntercept->interceptPass(1);
    EXPECT_EQ(mIntercept->thumbnail(), thumb);
    EXPECT_EQ(mExchange.picture("zoom"), nullptr);

    mIntercept->setSettingsWindow(&mWindow);
    struct Row {
        bool key;
        bool visible;
        double alpha;
        bool asked;
    };
    // The pane has to be key, the window visible and its alpha above 0.1: exactly 0.1 counts as
    // hidden, 0.11 as showing. Rows that ask alternate with rows that don't, so a request left
    // over from the row before would be noticed.
    const Row rows[] = {
        {false, true, 1.0, false}, {true, true, 1.0, true},  {true, false, 1.0, false},
        {true, true, 0.1, false},  {true, true, 0.11, true}, {false, false, 0.0, false},
    };
    double t = 2;
    for (const Row& row : rows) {
        row.key ? mIntercept->zoomWindowDidBecomeKey() : mIntercept->zoomWindowDidResignKey();
        mWindow.visible = row.visible;
        mWindow.alpha = row.alpha;
        // One second further each time, so every row gets a pass of its own.
        mIntercept->interceptPass(t += 1);
        EXPECT_EQ(mExchange.isRequested("zoom"), row.asked)
            << "key " << row.key << " visible " << row.visible << " alpha " << row.alpha;
        EXPECT_EQ(mIntercept->thumbnail(), thumb);  // a pass without a new picture keeps the old one
    }
    // An extra frame asks for it even while the pane is hidden.
    mHost->extra = 1;
    // Only 0.1 s after the last pass, so it is the pending frame that makes this one run.
    mIntercept->interceptPass(t += 0.1);
    EXPECT_TRUE(mExchange.isRequested("zoom"));
}

TEST_F(InterceptPassTest, TheFirstZoomStepWithClientsPostsVideoDidStartOnce) {
    mIntercept->interceptPass(0);
    EXPECT_EQ(mRecorder.count("LumivoVideoDidStart"), 0u) << "no clients yet";
    mHost->clients = true;
    // The first pass with clients posts and sets the host's flag. The two after it find the flag
    // set and stay quiet, which keeps the count at one.
    mIntercept->interceptPass(1);
    mIntercept->interceptPass(2);
    mIntercept->interceptPass(3);
    EXPECT_EQ(mRecorder.count("LumivoVideoDidStart"), 1u);
    EXPECT_TRUE(mHost->willStart.load());
    EXPECT_EQ(mLog.count("mWillStartCalled: 1"), 1u);
    // The clients left and came back: the render object cleared the flag.
    mHost->willStart = false;
    mIntercept->interceptPass(4);
    EXPECT_EQ(mRecorder.count("LumivoVideoDidStart"), 2u);
}

TEST_F(InterceptPassTest, ThePickerGetsTheUnmirroredPictureWhenTheClientMirrorsAndTheMirroredOneOtherwise) {
    mIntercept->pickerWindowDidBecomeKey();
    // Turning key has added an extra frame. Without it the passes below run by time, two seconds
    // apart.
    mHost->extra = 0;
    struct Row {
        bool flip;
        const char* asked;
        const char* notAsked;
    };
    const Row rows[] = {{true, "pre", "preFlipped"}, {false, "preFlipped", "pre"}};
    double t = 0;
    for (const Row& row : rows) {
        mPicker.inputs.clear();
        mIntercept->setFlipped(row.flip);
        InterceptPicture wanted = picture(3), stale = picture(4);
        // Both names are filled with different pictures, so the check on the picker shows which
        // one was handed over and not just that one was.
        mExchange.store(row.asked, wanted);
        mExchange.store(row.notAsked, stale);
        mIntercept->interceptPass(t += 2);
        EXPECT_TRUE(mExchange.isRequested(row.asked)) << row.asked;
        // In the second row this also shows that the request made in the first row was withdrawn.
        EXPECT_FALSE(mExchange.isRequested(row.notAsked)) << row.notAsked;
        ASSERT_EQ(mPicker.inputs.size(), 1u) << row.asked;
        EXPECT_EQ(mPicker.inputs[0], wanted);
        // Both entries go once the asked-for one is collected.
        EXPECT_EQ(mExchange.picture(row.asked), nullptr);
        EXPECT_EQ(mExchange.picture(row.notAsked), nullptr);
    }
    // Only the other name waiting: the picker gets nothing and it stays.
    mPicker.inputs.clear();
    mIntercept->setFlipped(true);
    mExchange.store("preFlipped", picture(6));
    mIntercept->interceptPass(t += 2);
    EXPECT_TRUE(mPicker.inputs.empty());
    EXPECT_NE(mExchange.picture("preFlipped"), nullptr);
}

TEST_F(InterceptPassTest, ThePickerPaneTurningKeyAddsAnExtraFrameSoTheNextFrameRunsAPass) {
    mIntercept->interceptPass(0);
    EXPECT_FALSE(mExchange.isRequested("pre"));
    EXPECT_FALSE(mExchange.isRequested("preFlipped"));
    mIntercept->pickerWindowDidBecomeKey();
    EXPECT_EQ(mHost->extra.load(), 1);
    mIntercept->interceptPass(0.1);  // not a second later, but the extra frame is pending
    // The mirror flag hasn't been set, and an unmirrored client gets the mirrored picture.
    EXPECT_TRUE(mExchange.isRequested("preFlipped"));
    // A hidden window: nothing asked for once the extra frame is done.
    mHost->extra = 0;
    mWindow.visible = false;
    // Two seconds on, the pass is due by time, and the hidden window makes it withdraw the earlier
    // request although the pane is still key.
    mIntercept->interceptPass(2);
    EXPECT_FALSE(mExchange.isRequested("preFlipped"));
    EXPECT_FALSE(mExchange.isRequested("pre"));
}

TEST_F(InterceptPassTest, TheNavigatorRedrawIsHandedToTheMainThread) {
    std::thread render([this] { mIntercept->interceptPass(0); });
    // Joined before the counter is read, so the pass is over and its redraw queued, and mRedraws,
    // a plain int, isn't read while another thread could write it.
    render.join();
    EXPECT_EQ(mRedraws, 0) << "drawn on the render thread";
    drainMain();
    EXPECT_EQ(mRedraws, 1);
    EXPECT_EQ(mRedrawThread, std::this_thread::get_id());
}

TEST_F(InterceptPassTest, ARedrawQueuedBeforeTheInterceptWentIsDropped) {
    mIntercept->interceptPass(0);
    // The redraw is still queued in a loop that outlives the intercept. The host goes with the
    // intercept, so mHost must not be used after this.
    mIntercept.reset();
    drainMain();
    EXPECT_EQ(mRedraws, 0);
}

TEST_F(InterceptPassTest, TheCompositionMakesThePictureOnlyWhileOneIsAskedFor) {
    mIntercept->interceptPass(0);  // the first thumbnail is asked for
    mExchange.store("zoom", picture(1));
    mIntercept->interceptPass(1);  // collected; nothing asked for any more
    mIntercept->interceptPass(2);
    mIntercept->pickerWindowDidBecomeKey();
    mIntercept->interceptPass(2.1);
    // Four passes but three values: the input is set when the wish for pictures changes, so a pass
    // that changes nothing adds no entry. The last true comes from the picker pane, whose extra
    // frame lets the pass at 2.1 run.
    EXPECT_EQ(mHost->inputsFor(AppViewIntercept::kPicturesWantedKey), (std::vector<bool>{true, false, true}));
}

TEST_F(InterceptPassTest, ClearingDropsThePickersPictureAndTheThumbnail) {
    mExchange.store("zoom", picture(1));
    mIntercept->interceptPass(0);
    ASSERT_NE(mIntercept->thumbnail(), nullptr);
    mPicker.inputs.clear();
    {
        // The caller holds the host's lock here. It is a plain std::mutex, so clearPictures can't
        // take it again itself.
        std::lock_guard q(mHost->q);
        mIntercept->clearPictures();
    }
    EXPECT_EQ(mIntercept->thumbnail(), nullptr);
    // The picker is told by being given a null picture, which drops the one it had.
    ASSERT_EQ(mPicker.inputs.size(), 1u);
    EXPECT_EQ(mPicker.inputs[0], nullptr);
}

// The pane flags, the mirror flag and the window are the main thread's and
// the pass reads them on the render thread (a data race without atomics,
// which the thread sanitizer build reports).
TEST_F(InterceptPassTest, PaneFlagsChangeWhilePassesRun) {
    // A second window, so that the pointer itself changes during the passes and not just the state
    // behind it. It has to outlive the render thread, which is joined before this scope ends.
    FakeWindow other;
    std::atomic<bool> stop{false};
    std::thread render([&] {
        double t = 0;
        while (!stop.load()) {
            // A full second per step makes every turn of the loop a real pass that reads the
            // flags.
            mIntercept->interceptPass(t += 1);
            (void)mIntercept->thumbnail();
        }
    });
    // The different divisors keep the four settings out of step, so passes meet many mixtures of
    // them.
    for (int i = 0; i < 2000; ++i) {
        (i % 2) ? mIntercept->pickerWindowDidBecomeKey() : mIntercept->pickerWindowDidResignKey();
        (i % 3) ? mIntercept->zoomWindowDidBecomeKey() : mIntercept->zoomWindowDidResignKey();
        mIntercept->setFlipped(i % 5 == 0);
        mIntercept->setSettingsWindow(i % 7 ? &mWindow : &other);
    }
    stop = true;
    render.join();
    // Back to known values, with the fixture's window in place of the local one, so the outcome
    // doesn't depend on where the loop stopped.
    mIntercept->setFlipped(true);
    mIntercept->pickerWindowDidBecomeKey();
    mIntercept->setSettingsWindow(&mWindow);
    // Composition time far beyond what the render thread reached, so this pass is due whatever
    // time it stopped at.
    mIntercept->interceptPass(1e9);
    EXPECT_TRUE(mExchange.isRequested("pre"));
    EXPECT_FALSE(mExchange.isRequested("preFlipped"));
}

// ---- The navigator's drawing ----

TEST(ZoomThumbnailDrawing, WithoutAThumbnailTheBoxShowsTheCallersFillColour) {
    graph::Bitmap canvas = plain(6, 4, 10, 20, 30, 255);
    // Rectangles are x, y, width, height: the box covers columns 1 to 3 and rows 1 and 2. The
    // colour is given as red, green, blue, alpha from 0 to 1, while the bitmap holds BGRA bytes,
    // so red reads {0, 0, 255, 255} below. No stroke is drawn in this case, since the pixels
    // around the box keep the canvas colour.
    drawZoomThumbnail(canvas, nullptr, {0, 0, 6, 4}, false, {1, 1, 3, 2}, {1.0, 0.0, 0.0, 1.0});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool inBox = x >= 1 && x < 4 && y >= 1 && y < 3;
            const std::vector<std::uint8_t> red{0, 0, 255, 255}, canvasColour{10, 20, 30, 255};
            EXPECT_EQ(pixel(canvas, x, y), inBox ? red : canvasColour) << x << "," << y;
        }
}

TEST(ZoomThumbnailDrawing, TheThumbnailIsDrawnPlusDarkerOverTheWhiteBox) {
    // Grey canvas; the box covers the left half of the image rectangle.
    graph::Bitmap canvas = plain(8, 4, 128, 128, 128, 255);
    const graph::Bitmap thumb = plain(2, 1, 153, 100, 40, 255);
    // The image covers columns 2 to 5 and the box the first two of them. In bytes plus-darker is S
    // + D - 255: over white, 153 + 255 - 255 stays 153; over the grey, 153 + 128 - 255 is 26,
    // while 100 and 40 fall below zero and stop at 0. The green fill colour doesn't show, because
    // there is a thumbnail.
    drawZoomThumbnail(canvas, &thumb, {2, 1, 4, 2}, false, {2, 1, 2, 2}, {0, 1, 0, 1});
    // Over white plus-darker gives the thumbnail itself.
    EXPECT_EQ(pixel(canvas, 2, 1), (std::vector<std::uint8_t>{153, 100, 40, 255}));
    EXPECT_EQ(pixel(canvas, 3, 2), (std::vector<std::uint8_t>{153, 100, 40, 255}));
    // Over the grey outside the box: S + D - 1, never below 0.
    EXPECT_EQ(pixel(canvas, 5, 1), (std::vector<std::uint8_t>{26, 0, 0, 255}));
    // The stroke's outer half: half black over the grey, outside the box only.
    EXPECT_EQ(pixel(canvas, 1, 1), (std::vector<std::uint8_t>{64, 64, 64, 255}));
    // Half black over 128 leaves 64. This pixel is just above the box and the one before it just
    // to its left, so two sides of the ring are checked.
    EXPECT_EQ(pixel(canvas, 2, 0), (std::vector<std::uint8_t>{64, 64, 64, 255}));
    // Outside the ring and the image rectangle: untouched.
    EXPECT_EQ(pixel(canvas, 0, 0), (std::vector<std::uint8_t>{128, 128, 128, 255}));
    EXPECT_EQ(pixel(canvas, 7, 3), (std::vector<std::uint8_t>{128, 128, 128, 255}));
}

TEST(ZoomThumbnailDrawing, AMirroredNavigatorShowsTheThumbnailMirroredWithinItsRectangle) {
    // The image rectangle starts at x = 4: the mirror turns the picture about
    // the rectangle's centre, so it stays in columns 4 to 7.
    const graph::Bitmap thumb = gradient(4, 1);
    for (bool mirrored : {false, true}) {
        // White, so that plus-darker gives the thumbnail's own values and the pixels can be
        // compared directly.
        graph::Bitmap canvas = plain(10, 3, 255, 255, 255, 255);
        // Box and image rectangle are the same here. Mirrored, column 4 shows thumbnail column 3
        // and column 7 shows column 0. Column 3 of the canvas belongs to the stroke, which is why
        // the untouched part is checked only up to column 2.
        drawZoomThumbnail(canvas, &thumb, {4, 1, 4, 1}, mirrored, {4, 1, 4, 1}, {0, 0, 0, 1});
        for (int x = 4; x < 8; ++x)
            EXPECT_EQ(pixel(canvas, x, 1), pixel(thumb, mirrored ? 7 - x : x - 4, 0))
                << "mirrored " << mirrored << " x " << x;
        // Left of the stroke: untouched.
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(pixel(canvas, x, 1), (std::vector<std::uint8_t>{255, 255, 255, 255}))
                << "mirrored " << mirrored << " x " << x;
    }
}

TEST(ZoomThumbnailDrawing, DrawsOnlyInsideTheCanvas) {
    graph::Bitmap canvas = plain(3, 3, 0, 0, 0, 255);
    const graph::Bitmap thumb = plain(4, 4, 200, 200, 200, 255);
    // The image and the box both reach past all four edges, so drawing has to be cut to the
    // canvas. The box covers the whole canvas, which makes the black white before the thumbnail is
    // drawn, and the result is the plain 200.
    drawZoomThumbnail(canvas, &thumb, {-2, -2, 10, 10}, true, {-5, -5, 20, 20}, {0, 0, 0, 1});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(canvas, x, y), (std::vector<std::uint8_t>{200, 200, 200, 255}));
    // Still 3 x 3 pixels of 4 bytes: drawing past the edges hasn't made the buffer grow.
    EXPECT_EQ(canvas.bytes.size(), 36u);
}

}  // namespace
