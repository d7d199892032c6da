// The media patch's shared state: opening on the decoder thread, adopting
// the opened file in an execution, stopping, the transport, the position
// reports and the scrub gesture.
#include "LVQuickTimePluginPlugInState.h"

#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "foundation/Value.h"
#include "media/Time.h"
#include "shared/KestromLogger.h"

using foundation::Value;
using namespace std::chrono_literals;

namespace {

// Plays one movie, or shows one still picture, for the patch across three threads. An execution on
// the render thread asks the decoder loop to open the path; the decoder parks the result in
// mOpened, and a later execution adopts it as mMovie and starts it. Timers and thumbnail notices
// are handed to the main loop. mLock guards the changing fields, and methods ending in Locked
// expect the caller to hold it. A generation number lets a close or a newer request disown an open
// that is still running.
constexpr char kStopPlayingMovieNotification[] = "StopPlayingMovie";
constexpr foundation::Duration kPositionInterval = 250ms;
constexpr foundation::Duration kScrubSettle = 100ms;

// A time that is not numeric counts as 0, the duration for which updateScrubTimer() sends no
// report.
std::int64_t inMovieUnits(const media::Time& time) {
    if (!time.isNumeric()) return 0;
    return time.timescale == media::kMovieTimeScale ? time.value : time.convertScale(media::kMovieTimeScale).value;
}

graph::Image imageOf(const media::PixelBuffer& frame) {
    // The frame's own row stride is passed on, as its rows may be longer than width times pixel
    // size.
    return graph::Image::fromPixels(int(frame.width()), int(frame.height()), frame.bytesPerRow(),
                                    std::span(frame.baseAddress(), frame.dataSize()));
}

// A thumbnail's own copy of a frame's pixels, rows packed.
MediaThumbnail thumbnailOf(const media::PixelBuffer& frame) {
    auto bitmap = std::make_shared<graph::Bitmap>();
    bitmap->width = int(frame.width());
    bitmap->height = int(frame.height());
    // Four bytes a pixel without padding: a frame 640 wide gets rows of 2560 bytes.
    bitmap->bytesPerRow = std::size_t(frame.width()) * 4;
    bitmap->bytes.resize(bitmap->bytesPerRow * frame.height());
    // Row by row because the two strides can differ: with a source stride of 2816 and a packed one
    // of 2560, row 1 is read at offset 2816 and written at 2560.
    for (std::uint32_t y = 0; y < frame.height(); ++y)
        std::memcpy(bitmap->bytes.data() + y * bitmap->bytesPerRow, frame.baseAddress() + y * frame.bytesPerRow(),
                    bitmap->bytesPerRow);
    return bitmap;
}

}  // namespace

// The factory may be empty; openOnDecoder() then treats every open as failed.
LVQuickTimePluginPlugIn::State::State(MoviePlayerFactory openMovie) : mOpenMovie(std::move(openMovie)) {}

LVQuickTimePluginPlugIn::State::~State() {
    // The callbacks hold the state weakly, so one that fires now finds nothing to lock. No other
    // owner is left at this point, so mLock is not taken.
    if (updateScrubTimerRef) updateScrubTimerRef->invalidate();
    if (scrubTimer) scrubTimer->invalidate();
}

// With null, setupMovieLocked() asks for no more opens, but a result already parked can still be
// adopted.
void LVQuickTimePluginPlugIn::State::setDecoder(foundation::RunLoop* decoder) {
    std::lock_guard lock(mLock);
    mDecoder = decoder;
}

// The size is copied into the decoder task when an open is requested, so an open already queued
// keeps the old one.
void LVQuickTimePluginPlugIn::State::setStillSize(int width, int height) {
    std::lock_guard lock(mLock);
    widthToUse = width;
    heightToUse = height;
}

std::pair<int, int> LVQuickTimePluginPlugIn::State::stillSize() const {
    // One lock for both numbers, so the pair cannot mix an old width with a new height.
    std::lock_guard lock(mLock);
    return {widthToUse, heightToUse};
}

// ---- Execution (render thread) ----

LVQuickTimePluginPlugIn::State::Frame LVQuickTimePluginPlugIn::State::executeFrame(
    bool inputChanged, const std::string& path, bool mute, bool muteChanged, bool (*fileExists)(const std::string&)) {
    std::unique_ptr<media::MoviePlayer> released;  // let go of after the lock
    // What has to be announced is noted under the lock and sent after it, because a receiver may
    // call the transport, which takes the same non-recursive mutex.
    bool gone = false, pushed = false, startPositionReports = false;
    Frame frame;
    {
        std::lock_guard lock(mLock);
        // Stays true when the input changed or no movie is held, the two cases in which a file has
        // to be looked for.
        bool open = true;
        if (inputChanged) {
            // A new path, change counter or size ends the file shown so far,
            // also when the new path gives nothing to open.
            if (mMovie) KestromLog("StopPlayingMovie: %@", usingMoviePath);
            released = closeLocked();
            usingMoviePath = path;
            // Only new input clears these flags, so a path that failed or was cancelled is not
            // tried again on every execution.
            mTriedToMakeThumb = mFailedToOpenMovie = mWasCancelled = false;
        } else if (mMovie) {
            open = false;
        }
        if (open) {
            if (!usingMoviePath.empty() && !fileExists(usingMoviePath)) {
                KestromLog("movie path file %@ is gone", usingMoviePath);
                // With the path empty the next execution skips this test, so the loss is announced
                // once.
                usingMoviePath.clear();
                gone = true;
            }
            // An execution can come between cancelMovie() setting its flag and closing the movie;
            // dropping the open there keeps a cancelled file from being adopted.
            if (!mFailedToOpenMovie && !mWasCancelled) pushed = setupMovieLocked(mute, startPositionReports);
            else dropOpenLocked();
        }
        // Tested after the set-up, so the execution that adopts a file also shows it.
        if (mMovie) {
            if (isNoDuration) {
                frame.still = stillQCImage;
            } else {
                frame.showsMovieFrame = true;
                frame.movieFrame = mMovie->currentFrame();
            }
            if (muteChanged) mMovie->setMuted(mute);
        }
    }
    if (gone) postToMain([](State& s) { s.notifyThumbReady(nullptr); });
    // Sent from the render thread itself, not through the main loop. The transport is passed as a
    // weak pointer and does not keep the state alive.
    if (pushed) {
        const std::weak_ptr<MediaTransport> transport = weak_from_this();
        foundation::Dictionary info;
        info["plugin"] = Value(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this)));
        foundation::NotificationCenter::defaultCenter().post(kLVPluginPushNotification, Value(std::move(info)),
                                                             &transport);
    }
    if (startPositionReports) postToMain([](State& s) { s.startupScrubTimer(); });
    return frame;
}

// Typically spans several executions: the first one queues an open and returns false, those that
// follow return false while it is pending, and the first one after the decoder has parked its
// result adopts it and returns true.
bool LVQuickTimePluginPlugIn::State::setupMovieLocked(bool mute, bool& startPositionReports) {
    if (usingMoviePath.empty()) {
        dropOpenLocked();
        return false;
    }
    if (mOpened && mOpened->generation == mGeneration) {
        Opened opened = std::move(*mOpened);
        mOpened.reset();
        mMovie = std::move(opened.movie);
        isNoDuration = opened.still;
        stillQCImage = opened.stillImage;
        mTriedToMakeThumb = true;
        if (isNoDuration) {
            // A still is never started. Duration 0 also keeps position reports away from it.
            movieDuration = 0;
        } else {
            KestromLog("playing movie %@", usingMoviePath);
            mMovie->setMuted(mute);
            KestromLog("before [movie play]");
            mMovie->play();
            KestromLog("after [movie play]");
            // Read once at adoption; every later percentage is measured against this value.
            movieDuration = inMovieUnits(mMovie->info().duration);
            startPositionReports = true;
        }
        KestromLog("at end of setupMovie: %@ %@", usingMoviePath, mMovie->info().formatName);
        return true;
    }
    // One open at a time. Without a decoder nothing is marked pending, so a later execution can
    // ask once a loop has been set.
    if (mOpenPending || !mDecoder) return false;
    // Queued once, with the first request. It could not move to the constructor, where
    // weak_from_this() is still empty.
    if (!mObserverQueued) {
        mObserverQueued = true;
        postToMain([](State& s) { s.addMainThreadObservers(); });
    }
    mOpenPending = true;
    // Suppose this request takes 1. A close while it runs makes the number 2 and the next request
    // takes 3, so the result of 1 no longer matches and is thrown away.
    const std::uint64_t generation = ++mGeneration;
    // Path and size travel as copies, so the decoder reads no guarded field, and the weak pointer
    // lets the patch go while the task waits.
    mDecoder->post([weak = weak_from_this(), generation, path = usingMoviePath, w = widthToUse, h = heightToUse] {
        if (std::shared_ptr<State> state = weak.lock()) state->openOnDecoder(generation, path, w, h);
    });
    return false;
}

// Raising the generation disowns an open that cannot be interrupted, and clearing the pending flag
// lets the next execution request another at once. With nothing pending or parked the number stays
// as it is.
void LVQuickTimePluginPlugIn::State::dropOpenLocked() {
    if (!mOpenPending && !mOpened) return;
    ++mGeneration;
    mOpenPending = false;
    mOpened.reset();
}

// ---- Opening (decoder thread) ----

void LVQuickTimePluginPlugIn::State::openOnDecoder(std::uint64_t generation, const std::string& path, int width,
                                                  int height) {
    {
        // Skips the costly opening when the request was overtaken in the queue. The lock is then
        // let go, so executions carry on during the opening, and the generation has to be tested
        // again at the end.
        std::lock_guard lock(mLock);
        if (generation != mGeneration) return;
    }
    KestromLog("at beginning of setupMovie: %@", path);
    KestromLog("before QTMovie alloc] initWithAttributes: %@", path);
    foundation::Result<std::unique_ptr<media::MoviePlayer>> opened =
        mOpenMovie ? mOpenMovie(path) : foundation::Result<std::unique_ptr<media::MoviePlayer>>(
                                            foundation::Error{"no movie player in this build"});
    KestromLog("after QTMovie alloc] initWithAttributes: %@", path);
    // Two kinds of failure: an error, and a success that carries no player.
    if (!opened || !*opened) {
        KestromLog("QTMovie initWithAttributes: %@", opened ? std::string("no movie") : opened.message());
        std::lock_guard lock(mLock);
        // A stale failure must not mark the path that replaced it as failed.
        if (generation == mGeneration && mOpenPending) {
            mFailedToOpenMovie = true;
            mOpenPending = false;
        }
        return;
    }
    std::unique_ptr<media::MoviePlayer> movie = std::move(*opened);
    movie->setLoops(true);
    const media::MovieInfo& info = movie->info();
    // Files shorter than the limit are handled as pictures: no playing, no scrubbing, no position
    // reports.
    const bool still = inMovieUnits(info.duration) < kStillDurationLimit;

    KestromLog("before making thumbnail");
    postToMain([](State& s) { s.notifyThumbGenerating(); });
    // Wide pictures fit the width of the still size, upright and square
    // ones its height.
    int frameWidth = 0, frameHeight = 0;
    if (info.width > 0 && info.height > 0) {
        // For a still size of 640 x 480, a 1600 x 800 file has ratio 2 and gives 640 x 320, while
        // a 600 x 800 file has ratio 0.75 and gives 360 x 480. An unknown file size leaves both at
        // 0.
        const double ratio = double(info.width) / double(info.height);
        if (ratio > 1.0) {
            frameWidth = width;
            frameHeight = int(width / ratio);
        } else {
            frameWidth = int(height * ratio);
            frameHeight = height;
        }
    }
    KestromLog("before frameImageAtTime 1");
    const media::Time at = movie->currentTime();
    graph::Image stillImage;
    foundation::Result<media::MovieFrame> first = movie->frameAtTime(at, frameWidth, frameHeight);
    if (first && *first) {
        KestromLog("before initWithCVImageBuffer %@ %@ %@", path, std::to_string((*first)->width()),
                   std::to_string((*first)->height()));
        stillImage = imageOf(**first);
        KestromLog("outputImage set to %@", std::to_string(stillImage.width()) + " x " +
                                                std::to_string(stillImage.height()));
    } else {
        KestromLog(" frameImageAtTime return nil %@ %@", path, first ? std::string("no frame") : first.message());
    }
    KestromLog("before frameImageAtTime 2");
    // The same moment again, this time without a size, for the thumbnail. If it fails, listeners
    // still get a ready notice, but with no picture.
    foundation::Result<media::MovieFrame> natural = movie->frameAtTime(at);
    KestromLog("after frameImageAtTime 2");
    MediaThumbnail thumbnail = natural && *natural ? thumbnailOf(**natural) : nullptr;
    KestromLog("after making thumbnail");

    bool current = false;
    {
        std::lock_guard lock(mLock);
        // Clearing the pending flag and parking the result happen under one lock. Otherwise an
        // execution in between would see neither and ask for a second open.
        if (generation == mGeneration && mOpenPending) {
            current = true;
            mOpenPending = false;
            mOpened = Opened{generation, std::move(movie), still, std::move(stillImage)};
        }
    }
    // A stale open's movie goes here, outside the lock.
    movie.reset();
    if (current) postToMain([thumbnail](State& s) { s.notifyThumbReady(thumbnail); });
}

// ---- Stopping (any thread) ----

std::unique_ptr<media::MoviePlayer> LVQuickTimePluginPlugIn::State::closeLocked() {
    // Timers go first, so neither a position report nor the end of a scrub is left scheduled for a
    // movie that is being closed.
    if (updateScrubTimerRef) updateScrubTimerRef->invalidate();
    updateScrubTimerRef.reset();
    if (scrubTimer) scrubTimer->invalidate();
    scrubTimer.reset();
    mDisableLooping = false;
    // Must come before isNoDuration is cleared below, as it tells whether the player was ever
    // started.
    if (mMovie && !isNoDuration) mMovie->stop();
    std::unique_ptr<media::MoviePlayer> movie = std::move(mMovie);
    stillQCImage = {};
    isNoDuration = false;
    movieDuration = 0;
    mTriedToMakeThumb = false;
    dropOpenLocked();
    return movie;
}

void LVQuickTimePluginPlugIn::State::stopPlayingMovie() {
    // Declared outside the locked block, so the player is destroyed after the lock is released.
    std::unique_ptr<media::MoviePlayer> released;
    {
        std::lock_guard lock(mLock);
        KestromLog("StopPlayingMovie: %@", mMovie ? usingMoviePath : std::string("(null)"));
        released = closeLocked();
    }
}

void LVQuickTimePluginPlugIn::State::stopObserving() {
    foundation::Observation observation;
    {
        std::lock_guard lock(mLock);
        // An addMainThreadObservers() call still queued on the main loop sees this flag and does
        // not register after all.
        mObservingEnded = true;
        observation = std::move(mStopObservation);
    }
    // Removed outside the lock: removal waits for a call under way, which
    // takes the lock.
    observation.reset();
}

// ---- Main thread ----

void LVQuickTimePluginPlugIn::State::postToMain(std::function<void(State&)> fn) {
    foundation::RunLoop::main().post([weak = weak_from_this(), fn = std::move(fn)] {
        // The shared pointer keeps the state alive until fn returns.
        if (std::shared_ptr<State> state = weak.lock()) fn(*state);
    });
}

void LVQuickTimePluginPlugIn::State::addMainThreadObservers() {
    std::lock_guard lock(mLock);
    if (mStopObservation || mObservingEnded) return;
    mStopObservation = foundation::NotificationCenter::defaultCenter().addObserver(
        kStopPlayingMovieNotification, [weak = weak_from_this()](const foundation::Notification&) {
            if (std::shared_ptr<State> state = weak.lock()) state->stopPlayingMovie();
        });
}

void LVQuickTimePluginPlugIn::State::notifyThumbReady(const MediaThumbnail& thumbnail) {
    foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter();
    // No thumbnail means a bare notification; otherwise "Image" is set and the thumbnail goes
    // along as the payload.
    if (!thumbnail) {
        center.post(kMediaThumbReadyNotification);
        return;
    }
    foundation::Dictionary info;
    info["Image"] = Value(true);
    center.post(kMediaThumbReadyNotification, Value(std::move(info)), &thumbnail);
}

void LVQuickTimePluginPlugIn::State::notifyThumbGenerating() {
    foundation::NotificationCenter::defaultCenter().post(kMediaThumbGenerationStartingNotification);
}

void LVQuickTimePluginPlugIn::State::startupScrubTimer() {
    std::lock_guard lock(mLock);
    // An earlier timer is ended first, so that two never report side by side.
    if (updateScrubTimerRef) updateScrubTimerRef->invalidate();
    updateScrubTimerRef.reset();
    // The movie may have gone between the queueing and now.
    if (!mMovie || isNoDuration) return;
    updateScrubTimerRef = foundation::RunLoop::main().addTimer(
        kPositionInterval, foundation::TimerRepeat::Repeating, [weak = weak_from_this()](foundation::Timer& timer) {
            std::shared_ptr<State> state = weak.lock();
            // A repeating timer would go on firing for a state that has gone, so it ends itself.
            if (!state) {
                timer.invalidate();
                return;
            }
            state->updateScrubTimer();
        });
}

void LVQuickTimePluginPlugIn::State::updateScrubTimer() {
    double percent = 0;
    bool paused = false;
    {
        std::lock_guard lock(mLock);
        // Quiet during a scrub gesture: the slider is where the user holds it.
        if (!mMovie || movieDuration == 0 || scrubTimer) return;
        // Position 1500 in a movie of 6000 units gives 0.25. Without the casts, integer division
        // would give 0.
        percent = double(inMovieUnits(mMovie->currentTime())) / double(movieDuration);
        paused = isPausedLocked();
    }
    foundation::Dictionary info;
    info["percent"] = Value(percent);
    info["paused"] = Value(paused);
    foundation::NotificationCenter::defaultCenter().post(kMovieScrubUpdateNotification, Value(std::move(info)));
}

void LVQuickTimePluginPlugIn::State::scrubTimerFired() {
    std::lock_guard lock(mLock);
    // Clearing the timer marks the gesture as over and lets the position reports start again.
    scrubTimer.reset();
    mDisableLooping = false;
    if (!mMovie) return;
    mMovie->setLoops(true);
    // mWasPaused dates from the first scrubTo() of the gesture, before that call stopped the
    // movie.
    if (!mWasPaused) mMovie->play();
}

// ---- Transport (main thread) ----

void LVQuickTimePluginPlugIn::State::play() {
    std::lock_guard lock(mLock);
    if (mMovie && !isNoDuration) mMovie->play();
}

void LVQuickTimePluginPlugIn::State::pause() {
    std::lock_guard lock(mLock);
    if (mMovie && !isNoDuration) mMovie->stop();
}

bool LVQuickTimePluginPlugIn::State::isPausedLocked() const {
    if (mMovie && isNoDuration) return false;
    const double rate = mMovie ? mMovie->rate() : 0.0;
    // Rates from about 0.9 count as playing: 1.0 gives int(1.1) = 1, while 0.5 gives int(0.6) = 0
    // and counts as paused. No movie counts as paused, a still does not.
    return int(rate + 0.1) < 1;
}

bool LVQuickTimePluginPlugIn::State::isPaused() const {
    std::lock_guard lock(mLock);
    return isPausedLocked();
}

// In movie time scale units; 0 for a still and while no movie is adopted.
std::int64_t LVQuickTimePluginPlugIn::State::duration() const {
    std::lock_guard lock(mLock);
    return movieDuration;
}

void LVQuickTimePluginPlugIn::State::goBackToBeginning() {
    {
        std::lock_guard lock(mLock);
        if (mMovie && !isNoDuration) mMovie->gotoBeginning();
    }
    // Called with the lock released, since it takes it again. The new position is reported at once
    // instead of at the next 250 ms tick.
    updateScrubTimer();
}

void LVQuickTimePluginPlugIn::State::scrubTo(std::int64_t time) {
    std::lock_guard lock(mLock);
    if (!mMovie || isNoDuration) return;
    foundation::RunLoop& main = foundation::RunLoop::main();
    if (scrubTimer && scrubTimer->isValid()) {
        // Each further call pushes the end of the gesture back: calls at 0, 60 and 120 ms let the
        // timer fire at 220 ms.
        scrubTimer->setFireDate(main.clock().now() + kScrubSettle);
    } else {
        // Has to be read before stop() and only on the first call, or the movie would look paused
        // and never resume after the gesture.
        mWasPaused = isPausedLocked();
        mMovie->stop();
        scrubTimer = main.addTimer(kScrubSettle, foundation::TimerRepeat::Once,
                                   [weak = weak_from_this()](foundation::Timer&) {
                                       if (std::shared_ptr<State> state = weak.lock()) state->scrubTimerFired();
                                   });
        mDisableLooping = true;
        mMovie->setLoops(false);
    }
    mMovie->setCurrentTime(media::Time::make(time, media::kMovieTimeScale));
}

void LVQuickTimePluginPlugIn::State::cancelMovie() {
    {
        std::lock_guard lock(mLock);
        // Set before the movie is closed; otherwise an execution in between could open the same
        // path again.
        mWasCancelled = true;
    }
    stopPlayingMovie();
    notifyThumbReady(nullptr);
}
