// The media patch on a fake movie player and the main loop on a virtual
// clock: the still rule and still sizes, reopening on a new change counter,
// an aspect change, "StopPlayingMovie" and a removal, the scrub gesture,
// the position reports, and the patch's lifetime rules (weak references
// only, opening on the decoder thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FrameServerFixture.h"
#include "engine/LVQuickTimePluginPlugIn.h"
#include "engine/RenderSize.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/TempDir.h"
#include "graph/PatchRegistry.h"
#include "media/PixelFormat.h"

namespace {

using frametest::LogCapture;
using frametest::PostRecorder;
using foundation::Value;
using namespace std::chrono_literals;

// What a fake movie is and what was done to it. Shared by the fake player
// and the test, so the test sees the player's state after it is gone.
struct FakeMovie {
    std::string path;
    int width = 640;
    int height = 480;
    std::int64_t duration = 600;  // units of kMovieTimeScale
    std::uint8_t blue = 10;       // the colour of its frames

    // Guards the fields below that change while the player lives. The ones above are filled in
    // before the player is made and then left alone, so they are read without it. The mutex is not
    // recursive: a test must let go of it before it calls setTime() or runs a frame.
    std::mutex mutex;
    double rate = 0;
    bool loops = false;
    bool muted = false;
    std::int64_t time = 0;
    // Set to false by the player's destructor. Since the test holds its own reference to this
    // struct, it can ask whether the patch has let go of the player.
    bool alive = true;
    std::vector<std::pair<int, int>> frameSizes;  // frameAtTime's sizes, in order
    std::thread::id openedOn;
    std::thread::id framesOn;
};

// Draws a one-colour BGRA picture in memory. Gives a null frame when the buffer cannot be made.
media::MovieFrame solidFrame(int width, int height, std::uint8_t blue, std::uint8_t green) {
    auto buffer = media::PixelBuffer::create(std::uint32_t(width), std::uint32_t(height), media::kPixelFormatBGRA);
    if (!buffer) return nullptr;
    std::uint8_t* bytes = (*buffer)->writableBaseAddress();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The step from row to row comes from the buffer and not from width * 4, as rows may
            // be padded.
            std::uint8_t* p = bytes + std::size_t(y) * (*buffer)->bytesPerRow() + std::size_t(x) * 4;
            // The order in memory is blue, green, red, alpha, which is why the tests read blue at
            // bytes[0] and green at bytes[1].
            p[0] = blue;
            p[1] = green;
            p[2] = 0;
            p[3] = 255;
        }
    return media::MovieFrame(std::move(*buffer));
}

// A player with no clock of its own: the rate is a number that play() and stop() set, and the
// position stays put until the patch or a test's setTime() moves it. What can change lives in the
// shared FakeMovie, so it outlasts the player.
class FakeMoviePlayer final : public media::MoviePlayer {
public:
    explicit FakeMoviePlayer(std::shared_ptr<FakeMovie> movie) : mMovie(std::move(movie)) {
        mInfo.width = mMovie->width;
        mInfo.height = mMovie->height;
        mInfo.duration = media::Time::make(mMovie->duration, media::kMovieTimeScale);
        mInfo.formatName = "fake";
    }
    ~FakeMoviePlayer() override {
        std::lock_guard lock(mMovie->mutex);
        mMovie->alive = false;
        mMovie->rate = 0;
    }
    const media::MovieInfo& info() const override { return mInfo; }
    void play() override {
        std::lock_guard lock(mMovie->mutex);
        // A movie of zero length never starts. One of 49 units would start if asked, so a rate of
        // 0 there shows that the patch did not call play().
        if (mMovie->duration > 0) mMovie->rate = 1;
    }
    void stop() override {
        std::lock_guard lock(mMovie->mutex);
        mMovie->rate = 0;
    }
    double rate() const override {
        std::lock_guard lock(mMovie->mutex);
        return mMovie->rate;
    }
    void setLoops(bool loops) override {
        std::lock_guard lock(mMovie->mutex);
        mMovie->loops = loops;
    }
    bool loops() const override {
        std::lock_guard lock(mMovie->mutex);
        return mMovie->loops;
    }
    void setMuted(bool muted) override {
        std::lock_guard lock(mMovie->mutex);
        mMovie->muted = muted;
    }
    bool muted() const override {
        std::lock_guard lock(mMovie->mutex);
        return mMovie->muted;
    }
    media::Time currentTime() const override {
        std::lock_guard lock(mMovie->mutex);
        return media::Time::make(mMovie->time, media::kMovieTimeScale);
    }
    void setCurrentTime(media::Time t) override {
        std::lock_guard lock(mMovie->mutex);
        // The value is taken as it is, without converting from another scale, so t has to be in
        // units of kMovieTimeScale for currentTime() to give the same position back.
        mMovie->time = t.value;
    }
    void gotoBeginning() override {
        std::lock_guard lock(mMovie->mutex);
        mMovie->time = 0;
    }
    // Ignores the time asked for and notes the size and the calling thread. A width or height of 0
    // means the natural one, each taken by itself. Green stays 0 here.
    foundation::Result<media::MovieFrame> frameAtTime(media::Time, int width, int height) override {
        {
            std::lock_guard lock(mMovie->mutex);
            mMovie->frameSizes.emplace_back(width, height);
            mMovie->framesOn = std::this_thread::get_id();
        }
        return solidFrame(width ? width : mInfo.width, height ? height : mInfo.height, mMovie->blue, 0);
    }
    // A frame whose green is the play position in frames of 1/30 s, so a
    // test can tell which frame is shown.
    media::MovieFrame currentFrame() const override {
        // The position is copied out under the lock so that drawing the frame does not hold up a
        // test that reads the movie.
        std::int64_t time;
        {
            std::lock_guard lock(mMovie->mutex);
            time = mMovie->time;
        }
        // At 600 units a second a frame of 1/30 s is 20 units: position 200 gives green 10 and 400
        // gives 20. One byte holds 256 frames, so from position 5120 the values start again at 0.
        const std::uint8_t green = std::uint8_t(time / 20);
        // The same frame object is given out while the position stays within one 1/30 s, and a new
        // one is drawn when it moves on. These cached fields are outside the lock, so calls to
        // currentFrame() must not overlap.
        if (!mFrame || mFrameGreen != green) {
            mFrame = solidFrame(mInfo.width, mInfo.height, mMovie->blue, green);
            mFrameGreen = green;
        }
        return mFrame;
    }

private:
    std::shared_ptr<FakeMovie> mMovie;
    media::MovieInfo mInfo;
    mutable media::MovieFrame mFrame;
    mutable std::uint8_t mFrameGreen = 0;
};

// Opens the files it was told of; every open gives a new player.
class FakeMovieLibrary {
public:
    // A second call for the same path replaces its entry, which counts for later opens. Players
    // already made keep the values they were given.
    void add(const std::string& path, int width, int height, std::int64_t duration, std::uint8_t blue = 10) {
        std::lock_guard lock(mMutex);
        mSpecs[path] = Spec{width, height, duration, blue};
    }
    // Until release(), opens wait (for the tests of the decoder thread).
    void hold() {
        std::lock_guard lock(mMutex);
        mHeld = true;
    }
    void release() {
        {
            std::lock_guard lock(mMutex);
            mHeld = false;
        }
        // The flag is cleared under the mutex before the wake-up, so an open that is just about to
        // wait sees the new value and cannot sleep through it.
        mReleased.notify_all();
    }

    // The function handed out points back at this library, so the library must outlive the patches
    // that open files through it.
    MoviePlayerFactory factory() {
        return [this](const std::string& path) -> foundation::Result<std::unique_ptr<media::MoviePlayer>> {
            // A unique_lock, because the wait has to give the mutex up while it sleeps. That lets
            // the test call release() or opens() while an open is held.
            std::unique_lock lock(mMutex);
            // A bound only so that a broken patch fails the test instead of hanging it.
            mReleased.wait_for(lock, 30s, [this] { return !mHeld; });
            // Counted before the lookup, so an open that fails counts too: the junk file that is
            // not in mSpecs still brings opens() to 1.
            ++mOpens[path];
            auto spec = mSpecs.find(path);
            if (spec == mSpecs.end()) return foundation::Error{"not a movie: " + path};
            auto movie = std::make_shared<FakeMovie>();
            movie->path = path;
            movie->width = spec->second.width;
            movie->height = spec->second.height;
            movie->duration = spec->second.duration;
            movie->blue = spec->second.blue;
            // Noted before the movie goes into mMovies, and with mMutex held, so a test that gets
            // the movie from last() sees the thread already filled in.
            movie->openedOn = std::this_thread::get_id();
            // The library keeps its reference after the player is gone, which is how last() and
            // movies() can still show a movie that has ended.
            mMovies.push_back(movie);
            return std::unique_ptr<media::MoviePlayer>(std::make_unique<FakeMoviePlayer>(movie));
        };
    }

    // Gives 0 for a path the factory was never called with, which tells a file the patch gave up
    // on beforehand from one that failed to open.
    int opens(const std::string& path) const {
        std::lock_guard lock(mMutex);
        auto it = mOpens.find(path);
        return it == mOpens.end() ? 0 : it->second;
    }
    // The players opened so far, oldest first.
    std::vector<std::shared_ptr<FakeMovie>> movies() const {
        std::lock_guard lock(mMutex);
        return mMovies;
    }
    // The newest movie opened, or null when no open has succeeded yet.
    std::shared_ptr<FakeMovie> last() const {
        std::lock_guard lock(mMutex);
        return mMovies.empty() ? nullptr : mMovies.back();
    }

private:
    struct Spec {
        int width, height;
        std::int64_t duration;
        std::uint8_t blue;
    };
    // Opens run on the decoder thread while the test reads the counts, so the members below are
    // touched under this mutex. It is mutable because the const readers lock it too.
    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    bool mHeld = false;
    std::map<std::string, Spec> mSpecs;
    std::map<std::string, int> mOpens;
    std::vector<std::shared_ptr<FakeMovie>> mMovies;
};

// This and the helpers below lock for a single read or write, so a test can use them between
// frames without holding the mutex across a call into the patch.
double rateOf(FakeMovie& movie) {
    std::lock_guard lock(movie.mutex);
    return movie.rate;
}
bool loopsOf(FakeMovie& movie) {
    std::lock_guard lock(movie.mutex);
    return movie.loops;
}
bool aliveOf(FakeMovie& movie) {
    std::lock_guard lock(movie.mutex);
    return movie.alive;
}
std::int64_t timeOf(FakeMovie& movie) {
    std::lock_guard lock(movie.mutex);
    return movie.time;
}
// Stands in for playing: the fake's position does not advance by itself, so a test puts it where
// the movie should have got to.
void setTime(FakeMovie& movie, std::int64_t time) {
    std::lock_guard lock(movie.mutex);
    movie.time = time;
}

// The pushes of "LVPluginPush" with their transports, and the identities
// of "LVPluginDestroy".
class PatchNotices {
public:
    PatchNotices()
        : mPush(foundation::NotificationCenter::defaultCenter().addObserver(
              kLVPluginPushNotification,
              [this](const foundation::Notification& n) {
                  std::lock_guard lock(mMutex);
                  // The object of the push is a pointer to a weak reference. Copying it as a weak
                  // reference keeps the recorder from prolonging the transport's life, which the
                  // lifetime tests depend on. A push without an object is recorded with an empty
                  // reference.
                  const auto* transport = static_cast<const std::weak_ptr<MediaTransport>*>(n.object);
                  pushes.push_back({transport ? *transport : std::weak_ptr<MediaTransport>(),
                                    n.userInfo["plugin"].toInteger()});
              })),
          mDestroy(foundation::NotificationCenter::defaultCenter().addObserver(
              kLVPluginDestroyNotification,
              [this](const foundation::Notification& n) {
                  std::lock_guard lock(mMutex);
                  destroyed.push_back(n.userInfo["plugin"].toInteger());
              })),
          mThumb(foundation::NotificationCenter::defaultCenter().addObserver(
              kMediaThumbReadyNotification, [this](const foundation::Notification& n) {
                  std::lock_guard lock(mMutex);
                  const auto* picture = static_cast<const MediaThumbnail*>(n.object);
                  // A size is recorded when "Image" is true and there is a picture behind the
                  // object. Otherwise the entry is empty, which is how a removal or a vanished
                  // file shows up in the list.
                  thumbnails.push_back(n.userInfo["Image"].toBool() && picture && *picture
                                           ? std::optional<std::pair<int, int>>({(*picture)->width,
                                                                                 (*picture)->height})
                                           : std::nullopt);
              })) {}

    struct Push {
        std::weak_ptr<MediaTransport> transport;
        std::int64_t identity;
    };
    // Public, since tests lock it themselves to read the lists. The callbacks lock it as well, so
    // a test must not hold it while it runs something that posts one of these notices.
    std::mutex mMutex;
    std::vector<Push> pushes;
    std::vector<std::int64_t> destroyed;
    // Each "MediaThumbReady": the picture's size, or none.
    std::vector<std::optional<std::pair<int, int>>> thumbnails;

private:
    // Declared after the mutex and the lists, so those already exist when the constructor
    // registers the callbacks that use them.
    foundation::Observation mPush, mDestroy, mThumb;
};

// Runs a patch against the fake library with time that passes only when a test calls advance().
// The main loop and gCurrentAspect are global, so the fixture sets both at the start and puts them
// back at the end.
class MediaPatchTest : public ::testing::Test {
protected:
    MediaPatchTest()
        : mLoop(mClock),
          mLog(mClock),
          mPosts(foundation::NotificationCenter::defaultCenter(), mClock),
          mContext(nullptr, 0, mArguments) {
        foundation::RunLoop::setMain(&mLoop);
        gCurrentAspect = 0;
    }
    ~MediaPatchTest() override {
        // The order matters: the patch goes first, then the loop runs what is still queued, and
        // only then is the main loop unset, before mLoop itself is destroyed.
        mPatch.reset();
        turn();
        foundation::RunLoop::setMain(nullptr);
        gCurrentAspect = 0;
    }

    // A file that exists, known to the fake library as a movie.
    std::string movieFile(const std::string& name, int width, int height, std::int64_t duration,
                          std::uint8_t blue = 10) {
        const std::string path = mDir.path() + "/" + name;
        // The file has to be there on disk because the patch gives up on a missing path before it
        // calls the factory. What is in it does not matter: the fake library goes by the path.
        std::ofstream(path) << "fake";
        mLibrary.add(path, width, height, duration, blue);
        return path;
    }

    // Replaces the patch there was, if one was left. The new one is built before the old one is
    // destroyed, so for a moment both exist.
    LVQuickTimePluginPlugIn& makePatch() {
        mPatch = std::make_unique<LVQuickTimePluginPlugIn>(mLibrary.factory());
        EXPECT_TRUE(mPatch->startExecution(mContext));
        return *mPatch;
    }
    void setInput(const std::string& key, const Value& value) {
        // The key must name a port the patch has, as the pointer is used unchecked. A failed
        // assertion ends this helper and not the test that called it.
        ASSERT_TRUE(mPatch->inputPort(key)->setValue(graph::PortValue(value)));
    }
    // The ref is the change counter: the same path with another ref makes the patch open the file
    // again.
    void share(const std::string& path, const std::string& ref) {
        setInput("inputMoviePath", Value(path));
        setInput("inputMoviePathRef", Value(ref));
    }
    // One execution, as the graph runs it; the output picture.
    graph::Image frame() {
        EXPECT_TRUE(mPatch->execute(mContext, 0, mArguments));
        // Without this, an input set once would still be marked as changed on the frames after it,
        // and a test could not tell unchanged inputs from new ones.
        for (const auto& port : mPatch->inputPorts()) port->clearChanged();
        return mPatch->outputPort("outputImage")->value().image();
    }
    // Frames until what the decoder was asked for is shown.
    graph::Image settle() {
        // The first frame asks for the open, the wait lets the decoder finish it, and the turn
        // delivers the result on the main loop. The second frame adopts the movie and gives the
        // picture returned, and the last turn runs what that adoption queued, such as the start of
        // the position reports.
        frame();
        mPatch->waitForDecoder();
        turn();
        graph::Image image = frame();
        turn();
        return image;
    }
    void turn() {
        // Time stands still here. The loop runs until it has nothing more to do, so calls queued
        // by other calls are run as well.
        mClock.advance(0ms);
        while (mLoop.runOnce()) {
        }
    }
    void advance(foundation::Duration dt) {
        mClock.advance(dt);
        turn();
    }
    // Use the result within one statement. A copy that is kept holds the transport alive, and a
    // later check that it has expired would fail.
    std::shared_ptr<MediaTransport> transport() {
        std::shared_ptr<MediaTransport> t = mPatch->transport().lock();
        EXPECT_NE(t, nullptr);
        return t;
    }
    std::vector<std::pair<double, bool>> positionReports() const {
        std::vector<std::pair<double, bool>> out;
        // The recorder holds every kind of post, so the reports are picked out by name, oldest
        // first. "percent" is a fraction: position 300 of 1200 is reported as 0.25.
        for (const auto& post : mPosts.all())
            if (post.name == kMovieScrubUpdateNotification)
                out.emplace_back(post.userInfo["percent"].toReal(), post.userInfo["paused"].toBool());
        return out;
    }

    foundation::test::TempDir mDir;
    // Members are built in this order. The clock comes before the loop, log and recorder that take
    // it, and the arguments before the context. The patch is last, after everything it uses.
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    LogCapture mLog;
    PostRecorder mPosts;
    PatchNotices mNotices;
    FakeMovieLibrary mLibrary;
    Value mArguments;
    graph::ExecutionContext mContext;
    std::unique_ptr<LVQuickTimePluginPlugIn> mPatch;
};

// ---- Registration ----

TEST_F(MediaPatchTest, RegistersUnderItsCompositionName) {
    ASSERT_TRUE(LVQuickTimePluginPlugIn::registerPatchClass(mLibrary.factory()).ok());
    // Registering the same class a second time has to succeed as well.
    EXPECT_TRUE(LVQuickTimePluginPlugIn::registerPatchClass(mLibrary.factory()).ok());
    auto patch = graph::PatchRegistry::create("LVQuickTimePlugin");
    ASSERT_TRUE(patch) << patch.message();
    for (const char* key : {"inputMoviePath", "inputMoviePathRef", "inputMute", "inputNoPIP", "inputRate",
                            "inputTargetWidth", "inputTargetHeight"})
        EXPECT_NE((*patch)->inputPort(key), nullptr) << key;
    ASSERT_NE((*patch)->outputPort("outputImage"), nullptr);
    EXPECT_EQ((*patch)->outputPort("outputImage")->info().type, graph::PortType::Image);
}

// ---- Movies and stills ----

TEST_F(MediaPatchTest, ShortDurationsAreStillPicturesAndLongerOnesMovies) {
    struct Case {
        std::int64_t duration;
        bool still;
    };
    // The limit lies between 49 and 50 units, 50 being 1/12 s at 600 a second. The cases on either
    // side of it pin the comparison down.
    for (const Case& c : {Case{0, true}, Case{49, true}, Case{50, false}, Case{6000, false}}) {
        SCOPED_TRACE("duration " + std::to_string(c.duration));
        // Reports from the movie of the case before would otherwise be counted in this one.
        mPosts.clear();
        const std::string path = movieFile("clip" + std::to_string(c.duration), 800, 600, c.duration, 77);
        makePatch();
        share(path, "0");
        const graph::Image shown = settle();
        std::shared_ptr<FakeMovie> movie = mLibrary.last();
        ASSERT_NE(movie, nullptr);
        ASSERT_FALSE(shown.isNull());
        auto pixels = shown.readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        EXPECT_EQ(pixels->bytes[0], 77);
        advance(1s);
        if (c.still) {
            // The still picture at the still size; nothing plays, nothing reports.
            EXPECT_EQ(shown.width(), 640);
            EXPECT_EQ(shown.height(), 480);
            EXPECT_EQ(rateOf(*movie), 0.0);
            EXPECT_FALSE(transport()->isPaused());
            EXPECT_EQ(transport()->duration(), 0);
            EXPECT_TRUE(positionReports().empty());
        } else {
            // The movie's own frames at their natural size, playing and looping.
            EXPECT_EQ(shown.width(), 800);
            EXPECT_EQ(rateOf(*movie), 1.0);
            EXPECT_TRUE(loopsOf(*movie));
            EXPECT_FALSE(transport()->isPaused());
            EXPECT_EQ(transport()->duration(), c.duration);
            // One second of a report every 250 ms gives four.
            EXPECT_EQ(positionReports().size(), 4u);
        }
        mPatch.reset();
        turn();
    }
}

TEST_F(MediaPatchTest, MovieOutputFollowsThePlayPositionAndMute) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    // Set before there is a movie, so this checks that the mute is applied to a player that opens
    // later. The change further down checks it on one already playing.
    setInput("inputMute", Value(true));
    share(path, "0");
    settle();
    std::shared_ptr<FakeMovie> movie = mLibrary.last();
    {
        std::lock_guard lock(movie->mutex);
        EXPECT_TRUE(movie->muted);
    }
    setTime(*movie, 200);  // frame 10
    auto at10 = frame().readPixels();
    ASSERT_TRUE(at10);
    EXPECT_EQ(at10->bytes[1], 10);
    setTime(*movie, 400);
    auto at20 = frame().readPixels();
    ASSERT_TRUE(at20);
    EXPECT_EQ(at20->bytes[1], 20);
    setInput("inputMute", Value(false));
    frame();
    std::lock_guard lock(movie->mutex);
    EXPECT_FALSE(movie->muted);
}

TEST_F(MediaPatchTest, StillSizeFollowsTheAspectAndAnAspectChangeReopens) {
    struct Case {
        int width, height;  // the picture's natural size
        int narrowW, narrowH, wideW, wideH;
    };
    // The wider picture takes the full width and its height follows, even past 720: 1280 * 600 /
    // 800 = 960. The tall and the square one take the height: 720 * 600 / 800 = 540 wide, and 720
    // by 720.
    for (const Case& c : {Case{800, 600, 640, 480, 1280, 960}, Case{600, 800, 360, 480, 540, 720},
                          Case{500, 500, 480, 480, 720, 720}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string path = movieFile("pic" + std::to_string(c.width), c.width, c.height, 0);
        gCurrentAspect = 13;
        makePatch();
        share(path, "0");
        graph::Image shown = settle();
        EXPECT_EQ(mPatch->widthToUse(), 640);
        EXPECT_EQ(std::make_pair(shown.width(), shown.height()), std::make_pair(c.narrowW, c.narrowH));
        // The counts below are relative to this one, so they hold however many opens the first
        // settle() took.
        const int opens = mLibrary.opens(path);

        // No input port changes here. The patch has to notice the new aspect by itself on its next
        // execution.
        gCurrentAspect = 17;
        shown = settle();
        EXPECT_EQ(mLibrary.opens(path), opens + 1) << "an aspect change reopens the file";
        EXPECT_EQ(mPatch->widthToUse(), 1280);
        EXPECT_EQ(mPatch->heightToUse(), 720);
        EXPECT_EQ(std::make_pair(shown.width(), shown.height()), std::make_pair(c.wideW, c.wideH));

        gCurrentAspect = 13;
        shown = settle();
        EXPECT_EQ(mLibrary.opens(path), opens + 2);
        EXPECT_EQ(std::make_pair(shown.width(), shown.height()), std::make_pair(c.narrowW, c.narrowH));
        // Each open's thumbnail is the picture at its natural size.
        std::lock_guard lock(mNotices.mMutex);
        ASSERT_FALSE(mNotices.thumbnails.empty());
        // The thumbnail keeps the natural size although the output picture was scaled: 800 by 600
        // here while 640 by 480 is shown.
        EXPECT_EQ(mNotices.thumbnails.back(), std::make_optional(std::make_pair(c.width, c.height)));
        mNotices.thumbnails.clear();
    }
}

TEST_F(MediaPatchTest, EachPatchAdoptsTheCurrentAspectItself) {
    const std::string path = movieFile("pic", 800, 600, 0);
    gCurrentAspect = 17;
    makePatch();
    share(path, "0");
    EXPECT_EQ(settle().width(), 1280);
    // The effect is replaced by a new media patch while the agent still
    // renders 16:9: the new one does not fall back to 4:3.
    makePatch();
    share(path, "1");
    const graph::Image shown = settle();
    EXPECT_EQ(mPatch->widthToUse(), 1280);
    EXPECT_EQ(mPatch->heightToUse(), 720);
    EXPECT_EQ(std::make_pair(shown.width(), shown.height()), std::make_pair(1280, 960));
}

// ---- Reopening ----

TEST_F(MediaPatchTest, SamePathWithANewChangeCounterReopensWithANewThumbnail) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    share(path, "0");
    settle();
    std::shared_ptr<FakeMovie> first = mLibrary.last();
    setTime(*first, 300);
    // Only the counter differs from the first share.
    share(path, "1");
    settle();
    EXPECT_EQ(mLibrary.opens(path), 2);
    EXPECT_FALSE(aliveOf(*first));
    std::shared_ptr<FakeMovie> second = mLibrary.last();
    ASSERT_NE(second, first);
    EXPECT_EQ(rateOf(*second), 1.0);
    // Unchanged inputs open nothing more.
    for (int i = 0; i < 5; ++i) frame();
    // An open asked for by mistake would run on the decoder thread, so it is given time to finish
    // before the opens are counted.
    mPatch->waitForDecoder();
    EXPECT_EQ(mLibrary.opens(path), 2);
    std::lock_guard lock(mNotices.mMutex);
    using Size = std::optional<std::pair<int, int>>;
    EXPECT_EQ(mNotices.thumbnails, (std::vector<Size>{std::make_pair(320, 240), std::make_pair(320, 240)}));
    EXPECT_EQ(mNotices.pushes.size(), 2u);
}

TEST_F(MediaPatchTest, StopPlayingMovieStopsAndTheNextFrameReopensFromTheBeginning) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    share(path, "0");
    settle();
    std::shared_ptr<FakeMovie> first = mLibrary.last();
    setTime(*first, 700);
    // The movie must be gone by the time post() returns, as the loop is not turned before the
    // check.
    foundation::NotificationCenter::defaultCenter().post("StopPlayingMovie");
    EXPECT_FALSE(aliveOf(*first));
    EXPECT_EQ(mLog.count("StopPlayingMovie: " + path), 1u);
    mPosts.clear();
    // No frame is run during this second, since a frame would open the file again and start new
    // reports.
    advance(1s);
    EXPECT_TRUE(positionReports().empty()) << "the position timer ended with the movie";

    EXPECT_TRUE(frame().isNull()) << "nothing is shown until the file is open again";
    mPatch->waitForDecoder();
    turn();
    EXPECT_FALSE(frame().isNull());
    EXPECT_EQ(mLibrary.opens(path), 2);
    std::shared_ptr<FakeMovie> second = mLibrary.last();
    // The old movie stood at 700, and that position must not be carried over to the new player.
    EXPECT_EQ(timeOf(*second), 0);
    EXPECT_EQ(rateOf(*second), 1.0);
}

TEST_F(MediaPatchTest, AfterARemovalNothingReopensUntilAnInputChanges) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    share(path, "0");
    settle();
    std::shared_ptr<FakeMovie> first = mLibrary.last();
    {
        std::lock_guard lock(mNotices.mMutex);
        mNotices.thumbnails.clear();
    }
    // Takes effect at once, and posts one thumbnail notice without a picture. Unlike after
    // "StopPlayingMovie", the frames that follow must not bring the movie back.
    transport()->cancelMovie();
    EXPECT_FALSE(aliveOf(*first));
    {
        std::lock_guard lock(mNotices.mMutex);
        EXPECT_EQ(mNotices.thumbnails, (std::vector<std::optional<std::pair<int, int>>>{std::nullopt}));
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(frame().isNull());
    // A frame with no picture could also mean an open still under way, so the decoder and the loop
    // are run to the end before the count is trusted.
    mPatch->waitForDecoder();
    turn();
    EXPECT_TRUE(frame().isNull());
    EXPECT_EQ(mLibrary.opens(path), 1);

    share(path, "1");
    EXPECT_FALSE(settle().isNull());
    EXPECT_EQ(mLibrary.opens(path), 2);
}

TEST_F(MediaPatchTest, AVanishedFileIsDroppedAndReported) {
    makePatch();
    const std::string path = mDir.path() + "/gone.mov";
    share(path, "0");
    EXPECT_TRUE(settle().isNull());
    // The path was neither written to disk nor added to the library. A count of 0 shows that the
    // patch found it missing without trying to open it.
    EXPECT_EQ(mLibrary.opens(path), 0);
    EXPECT_EQ(mLog.count("movie path file " + path + " is gone"), 1u);
    std::lock_guard lock(mNotices.mMutex);
    EXPECT_EQ(mNotices.thumbnails, (std::vector<std::optional<std::pair<int, int>>>{std::nullopt}));
}

TEST_F(MediaPatchTest, AFileThatDoesNotOpenIsNotTriedAgainUntilAnInputChanges) {
    makePatch();
    const std::string path = mDir.path() + "/junk.mov";
    std::ofstream(path) << "junk";  // exists, but the library refuses it
    share(path, "0");
    // Each settle() runs two frames, so the failed file is passed over on seven further
    // executions.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(settle().isNull());
    EXPECT_EQ(mLibrary.opens(path), 1);
    EXPECT_EQ(mLog.countPrefix("QTMovie initWithAttributes: "), 1u);
    share(path, "1");
    settle();
    EXPECT_EQ(mLibrary.opens(path), 2);
}

TEST_F(MediaPatchTest, ANewPathEndsTheOldMovieEvenWhenTheNewOneIsGone) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    share(path, "0");
    settle();
    std::shared_ptr<FakeMovie> first = mLibrary.last();
    // The new file never opens, so the old movie must end because the path changed and not because
    // another took its place.
    share(mDir.path() + "/gone.mov", "1");
    EXPECT_TRUE(settle().isNull());
    EXPECT_FALSE(aliveOf(*first));
    EXPECT_EQ(mLog.count("StopPlayingMovie: " + path), 1u);
}

// ---- Transport ----

class MediaTransportTest : public MediaPatchTest {
protected:
    // Leaves a movie of 1200 units, two seconds, playing with its reports started and the clock
    // not yet moved. A failed assertion here keeps the test body from running.
    void SetUp() override {
        const std::string path = movieFile("m.mov", 320, 240, 1200);
        makePatch();
        share(path, "0");
        settle();
        movie = mLibrary.last();
        ASSERT_NE(movie, nullptr);
        mPosts.clear();
    }
    std::shared_ptr<FakeMovie> movie;
};

TEST_F(MediaTransportTest, ScrubbingWhilePlayingResumesATenthOfASecondAfterTheLastStep) {
    transport()->scrubTo(300);
    EXPECT_EQ(rateOf(*movie), 0.0);
    EXPECT_EQ(timeOf(*movie), 300);
    EXPECT_FALSE(loopsOf(*movie)) << "no looping during the gesture";
    advance(60ms);
    transport()->scrubTo(450);
    // The second step moved the resume from 100 ms to 160 ms. At 120 ms the movie must still
    // stand, and the 50 ms that follow bring the clock to 170 ms, past the new time.
    advance(60ms);  // 0.12 s after the first step, 0.06 s after the last
    EXPECT_EQ(rateOf(*movie), 0.0);
    EXPECT_EQ(timeOf(*movie), 450);
    advance(50ms);
    EXPECT_EQ(rateOf(*movie), 1.0);
    EXPECT_TRUE(loopsOf(*movie));
}

TEST_F(MediaTransportTest, ScrubbingWhilePausedStaysPaused) {
    transport()->pause();
    EXPECT_TRUE(transport()->isPaused());
    transport()->scrubTo(300);
    advance(50ms);
    transport()->scrubTo(600);
    advance(1s);
    EXPECT_EQ(rateOf(*movie), 0.0);
    EXPECT_EQ(timeOf(*movie), 600);
    // The end of the gesture gives looping back even though the movie stays stopped.
    EXPECT_TRUE(loopsOf(*movie));
    transport()->play();
    EXPECT_EQ(rateOf(*movie), 1.0);
    EXPECT_FALSE(transport()->isPaused());
}

TEST_F(MediaTransportTest, PositionReportsComeEveryQuarterSecondButNotDuringAScrub) {
    setTime(*movie, 300);
    advance(250ms);
    EXPECT_EQ(positionReports(), (std::vector<std::pair<double, bool>>{{0.25, false}}));
    // Reports go on while paused, with the second value true.
    transport()->pause();
    setTime(*movie, 600);
    advance(250ms);
    EXPECT_EQ(positionReports().back(), std::make_pair(0.5, true));

    mPosts.clear();
    transport()->scrubTo(900);
    for (int i = 0; i < 5; ++i) {
        // Steps 80 ms apart stay under the 100 ms that end a gesture, so the five of them make one
        // gesture of 400 ms, long enough for a quarter-second report to have slipped in.
        advance(80ms);
        transport()->scrubTo(900 + 10 * i);
    }
    EXPECT_TRUE(positionReports().empty()) << "quiet while the gesture lasts";
    advance(1s);
    EXPECT_FALSE(positionReports().empty());
}

TEST_F(MediaTransportTest, BackToTheBeginningReportsAtOnce) {
    setTime(*movie, 900);
    transport()->goBackToBeginning();
    EXPECT_EQ(timeOf(*movie), 0);
    // The clock has not moved, so this report comes from the call itself and not from the timer.
    EXPECT_EQ(positionReports(), (std::vector<std::pair<double, bool>>{{0.0, false}}));
}

// ---- Lifetime ----

TEST_F(MediaPatchTest, TheTransportIsHandedOutWeaklyAndEndsWithThePatch) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    share(path, "0");
    settle();
    std::weak_ptr<MediaTransport> pushed;
    std::int64_t identity = 0;
    {
        std::lock_guard lock(mNotices.mMutex);
        ASSERT_EQ(mNotices.pushes.size(), 1u);
        pushed = mNotices.pushes[0].transport;
        identity = mNotices.pushes[0].identity;
    }
    EXPECT_EQ(identity, mPatch->identity());
    ASSERT_NE(pushed.lock(), nullptr);
    // Both lock() results are temporaries, so no strong reference is left when the patch is
    // destroyed below.
    EXPECT_EQ(pushed.lock()->duration(), 1200);
    std::shared_ptr<FakeMovie> movie = mLibrary.last();
    mPatch.reset();
    EXPECT_TRUE(pushed.expired());
    EXPECT_FALSE(aliveOf(*movie));
    std::lock_guard lock(mNotices.mMutex);
    EXPECT_EQ(mNotices.destroyed, std::vector<std::int64_t>{identity});
}

TEST_F(MediaPatchTest, AReplacedPatchLeavesNothingBehindInTimersOrQueuedCalls) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    enum class Pending { QueuedStart, PositionTimer, ScrubTimer, OpenDone };
    // Each round destroys the patch at another stage. OpenDone leaves the finished open
    // undelivered, QueuedStart the start of the reports waiting in the loop, PositionTimer the
    // timer running, and ScrubTimer adds a resume that is still due.
    for (Pending pending : {Pending::QueuedStart, Pending::PositionTimer, Pending::ScrubTimer, Pending::OpenDone}) {
        SCOPED_TRACE(int(pending));
        makePatch();
        share(path, std::to_string(int(pending)));
        frame();
        mPatch->waitForDecoder();
        if (pending != Pending::OpenDone) {
            turn();
            frame();  // adopts the movie and queues the start of the position reports
            if (pending != Pending::QueuedStart) turn();
            if (pending == Pending::ScrubTimer) transport()->scrubTo(100);
        }
        // Whatever is left on the main loop (queued thumbnail calls, the
        // queued timer start, the timers) belongs to a patch that is gone.
        std::shared_ptr<FakeMovie> movie = mLibrary.last();
        std::weak_ptr<MediaTransport> weak = mPatch->transport();
        mPatch.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_FALSE(aliveOf(*movie));
        // What was posted while the patch lived is allowed, so the count starts after its end.
        mPosts.clear();
        // Well past both the 100 ms resume and the 250 ms report, so whatever was left armed would
        // have fired.
        advance(2s);
        EXPECT_TRUE(positionReports().empty());
        EXPECT_EQ(mPosts.count(kMediaThumbReadyNotification), 0u);
        EXPECT_EQ(rateOf(*movie), 0.0);
    }
}

TEST_F(MediaPatchTest, OpeningAndThumbnailsRunOnTheDecoderThreadWhileTheFrameShowsNothing) {
    const std::string path = movieFile("m.mov", 320, 240, 1200);
    makePatch();
    share(path, "0");
    // Has to come before the first frame, as it is the execution and not the setting of the inputs
    // that asks for the open.
    mLibrary.hold();
    // The open waits on the decoder; the frames go on and show nothing.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame().isNull());
    // Must come before the wait, which would otherwise sit until the factory's 30 s bound ran out.
    mLibrary.release();
    mPatch->waitForDecoder();
    turn();
    EXPECT_FALSE(frame().isNull());
    EXPECT_EQ(mLibrary.opens(path), 1) << "one open asked for while the first was under way";
    std::shared_ptr<FakeMovie> movie = mLibrary.last();
    std::lock_guard lock(movie->mutex);
    EXPECT_NE(movie->openedOn, std::this_thread::get_id());
    EXPECT_EQ(movie->framesOn, movie->openedOn);
    EXPECT_EQ(mPosts.count(kMediaThumbGenerationStartingNotification), 1u);
}

TEST_F(MediaPatchTest, AnOpenOverTakenByANewPathIsDropped) {
    const std::string first = movieFile("a.mov", 320, 240, 1200, 1);
    const std::string second = movieFile("b.mov", 320, 240, 1200, 2);
    makePatch();
    mLibrary.hold();
    share(first, "0");
    frame();
    share(second, "1");
    // Asks for the second file while the first open is held, so the result for the first arrives
    // when it is no longer wanted.
    frame();
    mLibrary.release();
    mPatch->waitForDecoder();
    turn();
    const graph::Image shown = settle();
    auto pixels = shown.readPixels();
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->bytes[0], 2);
    for (const auto& movie : mLibrary.movies()) {
        // Whether the first file got as far as a player is left open. If it did, that player must
        // be gone.
        if (movie->path == first) {
            EXPECT_FALSE(aliveOf(*movie));
        }
    }
    std::lock_guard lock(mNotices.mMutex);
    // A single push means that the overtaken movie was never announced, not even briefly before
    // the second one.
    ASSERT_EQ(mNotices.pushes.size(), 1u);
}

}  // namespace
