// The media patch's shared state: the movie, the pictures, the flags and
// the timers behind the patch lock, and the transport the settings window
// reaches. Owned by the patch; everyone else holds it weakly (see the
// patch's header).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/LVQuickTimePluginPlugIn.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"

class LVQuickTimePluginPlugIn::State final : public MediaTransport, public std::enable_shared_from_this<State> {
public:
    explicit State(MoviePlayerFactory openMovie);
    ~State() override;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // What one execution shows: a still picture (may be null), or the
    // movie's current frame.
    struct Frame {
        graph::Image still;
        bool showsMovieFrame = false;
        media::MovieFrame movieFrame;
    };

    // The loop that opens files; null once the patch ends it. Render thread.
    void setDecoder(foundation::RunLoop* decoder);
    void setStillSize(int width, int height);
    // Any thread.
    std::pair<int, int> stillSize() const;

    // One execution (render thread): inputChanged says that the path, its
    // change counter or the still size changed since the last one.
    Frame executeFrame(bool inputChanged, const std::string& path, bool mute, bool muteChanged,
                       bool (*fileExists)(const std::string&));

    // _stopPlayingMovie: stops and releases the movie and the pictures and
    // drops an open under way; the next execution opens the path again
    // unless opening failed or the media was removed. Any thread.
    void stopPlayingMovie();
    // Stops observing "StopPlayingMovie" for good. Any thread.
    void stopObserving();

    // MediaTransport (main thread).
    void play() override;
    void pause() override;
    bool isPaused() const override;
    std::int64_t duration() const override;
    void goBackToBeginning() override;
    void scrubTo(std::int64_t time) override;
    void cancelMovie() override;

private:
    // A file opened on the decoder thread, waiting for the next execution.
    struct Opened {
        std::uint64_t generation = 0;
        std::unique_ptr<media::MoviePlayer> movie;
        bool still = false;
        graph::Image stillImage;
    };

    // Under mLock. Returns the movie to be released once the lock is let go
    // (its decode thread ends in its destructor).
    std::unique_ptr<media::MoviePlayer> closeLocked();
    // setupMovie: adopts a finished open, or asks the decoder for one; true
    // when a movie was adopted.
    bool setupMovieLocked(bool mute, bool& startPositionReports);
    void dropOpenLocked();
    bool isPausedLocked() const;

    // Decoder thread.
    void openOnDecoder(std::uint64_t generation, const std::string& path, int width, int height);

    // Main thread.
    void addMainThreadObservers();
    void startupScrubTimer();
    void updateScrubTimer();
    void scrubTimerFired();
    void notifyThumbReady(const MediaThumbnail& thumbnail);
    void notifyThumbGenerating();
    // Runs fn on the main thread while the state still lives.
    void postToMain(std::function<void(State&)> fn);

    const MoviePlayerFactory mOpenMovie;

    mutable std::mutex mLock;  // the patch lock
    foundation::RunLoop* mDecoder = nullptr;
    std::string usingMoviePath;
    std::unique_ptr<media::MoviePlayer> mMovie;
    bool isNoDuration = false;
    graph::Image stillQCImage;
    std::int64_t movieDuration = 0;
    bool mTriedToMakeThumb = false;
    bool mFailedToOpenMovie = false;
    bool mWasCancelled = false;
    foundation::TimerRef updateScrubTimerRef;
    foundation::TimerRef scrubTimer;
    bool mWasPaused = false;
    bool mDisableLooping = false;
    int widthToUse = 640;
    int heightToUse = 480;
    // The open asked of the decoder: each request and each close takes a new
    // generation, so an open that finishes for an older one is dropped.
    std::uint64_t mGeneration = 0;
    bool mOpenPending = false;
    std::optional<Opened> mOpened;
    bool mObserverQueued = false;
    bool mObservingEnded = false;
    foundation::Observation mStopObservation;
};
