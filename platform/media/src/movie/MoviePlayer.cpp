// The movie player: a decode thread per movie that follows the player clock,
// and the frame it last made for the render thread.
#include "media/MoviePlayer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "movie/MovieFile.h"

namespace media {

namespace {

using movie::DecodedFrame;
using movie::MovieDecoder;
using movie::MovieFile;

// How long the decode thread sleeps at most between two looks at the clock
// while playing: the player clock may be one that moves without telling
// anyone (a test's), so the time until the next frame is only a guess.
constexpr auto kPlayingPoll = std::chrono::milliseconds(4);
// A seek waits this long at most for its frame, so a slow file cannot hold
// the caller (the main thread) for long; the frame then comes later.
constexpr auto kSeekWait = std::chrono::milliseconds(500);

void swapFrames(DecodedFrame& a, DecodedFrame& b) {
    std::swap(a.frame, b.frame);
    std::swap(a.time, b.time);
}

class FFmpegMoviePlayer final : public MoviePlayer {
public:
    FFmpegMoviePlayer(HostClock& clock, std::unique_ptr<AudioSink> audio, MovieLimits limits)
        : mClock(clock), mAudio(std::move(audio)), mLimits(limits) {}

    ~FFmpegMoviePlayer() override {
        {
            std::lock_guard lock(mMutex);
            mQuit = true;
            mStopping.store(true, std::memory_order_relaxed);
        }
        mWake.notify_all();
        if (mThread.joinable()) mThread.join();
        if (mAudioOpen) mAudio->close();
    }

    foundation::Result<void> start(const std::string& path);

    const MovieInfo& info() const override { return mInfo; }

    void play() override {
        if (mStill) return;
        {
            std::lock_guard lock(mMutex);
            settleLocked(mClock.nowNanoseconds());
            if (mAnchorTime >= mDuration) {  // playing a movie that ran out starts it again
                mAnchorTime = 0;
                ++mGeneration;
            }
            mPlaying = true;
        }
        mWake.notify_all();
    }

    void stop() override {
        {
            std::lock_guard lock(mMutex);
            settleLocked(mClock.nowNanoseconds());
            mPlaying = false;
        }
        mWake.notify_all();
    }

    double rate() const override {
        std::lock_guard lock(mMutex);
        bool ended = false;
        positionLocked(mClock.nowNanoseconds(), &ended);
        return mPlaying && !ended ? 1.0 : 0.0;
    }

    void setLoops(bool loops) override {
        {
            std::lock_guard lock(mMutex);
            if (loops == mLoops) return;
            settleLocked(mClock.nowNanoseconds());
            mLoops = loops;
        }
        mWake.notify_all();
    }

    bool loops() const override {
        std::lock_guard lock(mMutex);
        return mLoops;
    }

    void setMuted(bool muted) override { mMuted.store(muted, std::memory_order_relaxed); }
    bool muted() const override { return mMuted.load(std::memory_order_relaxed); }

    Time currentTime() const override {
        std::lock_guard lock(mMutex);
        return Time::make(positionLocked(mClock.nowNanoseconds(), nullptr), kMovieTimeScale);
    }

    void setCurrentTime(Time t) override {
        if (mStill) return;
        std::int64_t value = 0;
        if (t.isNumeric()) value = t.convertScale(kMovieTimeScale, Rounding::TowardZero).value;
        else if (t.isPositiveInfinity()) value = mDuration;
        value = std::clamp<std::int64_t>(value, 0, mDuration);
        std::uint64_t generation;
        {
            std::lock_guard lock(mMutex);
            settleLocked(mClock.nowNanoseconds());
            mAnchorTime = value;
            generation = ++mGeneration;
        }
        mWake.notify_all();
        std::unique_lock lock(mFrameMutex);
        mFramePublished.wait_for(lock, kSeekWait, [&] { return mFrameGeneration >= generation; });
    }

    void gotoBeginning() override { setCurrentTime(Time::make(0, kMovieTimeScale)); }

    foundation::Result<MovieFrame> frameAtTime(Time t, int width, int height) override;

    MovieFrame currentFrame() const override {
        std::lock_guard lock(mFrameMutex);
        return mFrame;
    }

private:
    // The play position at host time `now`; *ended (may be null) tells
    // whether a movie that does not loop has run to its end.
    std::int64_t positionLocked(std::uint64_t now, bool* ended) const {
        if (ended) *ended = false;
        if (!mPlaying || mStill) return mAnchorTime;
        const std::uint64_t elapsedNs = now > mAnchorHost ? now - mAnchorHost : 0;
        const std::int64_t elapsed =
            Time::fromNanoseconds(std::int64_t(std::min<std::uint64_t>(elapsedNs, INT64_MAX)), kMovieTimeScale)
                .value;
        std::int64_t position = mAnchorTime + std::min<std::int64_t>(elapsed, INT64_MAX - mAnchorTime);
        if (mLoops) return position % mDuration;
        if (position >= mDuration) {
            if (ended) *ended = true;
            return mDuration;
        }
        return position;
    }

    // Makes the anchor now; a movie that ran to its end is stopped there,
    // so that no later change of loops or position sets it going again.
    void settleLocked(std::uint64_t now) {
        bool ended = false;
        mAnchorTime = positionLocked(now, &ended);
        mAnchorHost = now;
        if (ended) mPlaying = false;
    }

    // The decode thread: follows the play position, one frame ahead.
    void run(std::unique_ptr<DecodedFrame> first);
    // Decodes from the key frame before `position` up to the frame at it
    // (into `shown`) and the one after (into `pending`).
    bool seekTo(std::int64_t position, DecodedFrame& shown, DecodedFrame& pending, bool& pendingValid,
                bool& decoderEnded);
    void publish(const DecodedFrame& frame, std::uint64_t generation);
    void closeAudio();
    void writeAudio(int sampleRate, int channels, const std::int16_t* samples, std::size_t frames);

    HostClock& mClock;
    std::unique_ptr<AudioSink> mAudio;  // decode thread only
    bool mAudioOpen = false;            // decode thread only (and the destructor after the join)
    int mAudioRate = 0, mAudioChannels = 0;
    const MovieLimits mLimits;
    MovieInfo mInfo;            // set before the decode thread starts, then fixed
    std::int64_t mDuration = 0;  // mInfo.duration's value
    std::int64_t mFrameStep = 1;  // one frame's length (a guess for movies of varying rate)
    bool mStill = false;

    std::shared_ptr<const MovieFile> mFile;
    std::unique_ptr<MovieDecoder> mPlayback;  // the decode thread's (stills: frameAtTime's)
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mMuted{false};

    // The transport. Lock order: mMutex, then mFrameMutex (never the other way).
    mutable std::mutex mMutex;
    std::condition_variable mWake;  // the decode thread waits on it
    bool mQuit = false;             // guarded by mMutex
    bool mPlaying = false;          // guarded by mMutex
    bool mLoops = false;            // guarded by mMutex
    std::int64_t mAnchorTime = 0;   // guarded by mMutex: the position at mAnchorHost
    std::uint64_t mAnchorHost = 0;  // guarded by mMutex
    std::uint64_t mGeneration = 0;  // guarded by mMutex: bumped by every seek

    mutable std::mutex mFrameMutex;
    std::condition_variable mFramePublished;
    MovieFrame mFrame;                   // guarded by mFrameMutex
    std::uint64_t mFrameGeneration = 0;  // guarded by mFrameMutex: the seek the frame answers

    // frameAtTime's own decoder, apart from playback.
    std::mutex mStillsMutex;
    std::unique_ptr<MovieDecoder> mStills;     // guarded by mStillsMutex
    std::unique_ptr<DecodedFrame> mStillFrame;  // a still's one picture, guarded by mStillsMutex

    std::thread mThread;
};

foundation::Result<void> FFmpegMoviePlayer::start(const std::string& path) {
    auto file = MovieFile::open(path);
    if (!file) return file.error();
    mFile = *file;
    auto decoder = MovieDecoder::open(mFile, mLimits, movie::WithAudio::Yes, &mStopping);
    if (!decoder) return decoder.error();
    mPlayback = std::move(*decoder);
    mInfo = mPlayback->info();
    mStill = mInfo.duration.value == 0;
    mDuration = mInfo.duration.value;
    mFrameStep = mInfo.framesPerSecond > 0 ? std::max<std::int64_t>(1, std::int64_t(kMovieTimeScale / mInfo.framesPerSecond))
                                           : kMovieTimeScale / 30;

    // The first picture is decoded here, so a file whose pictures do not
    // decode fails to open, and currentFrame has a frame at once.
    auto first = std::make_unique<DecodedFrame>();
    if (!mPlayback->decodeNext(*first, {}))
        return foundation::Error{mPlayback->failure("none of its pictures could be decoded")};
    auto frame = mPlayback->convert(*first);
    if (!frame) return frame.error();
    mFrame = std::move(*frame);

    if (mStill) {
        mStillFrame = std::move(first);
        return {};
    }
    mThread = std::thread([this, first = std::move(first)]() mutable {
        ::pthread_setname_np(::pthread_self(), "movie decode");
        run(std::move(first));
    });
    return {};
}

void FFmpegMoviePlayer::run(std::unique_ptr<DecodedFrame> first) {
    DecodedFrame& shown = *first;
    DecodedFrame pending;
    bool pendingValid = false;
    bool decoderEnded = false;
    std::uint64_t shownGeneration = 0;
    std::int64_t lastTarget = 0;
    const movie::AudioOut audio = [this](int rate, int channels, const std::int16_t* samples, std::size_t frames) {
        writeAudio(rate, channels, samples, frames);
    };

    for (;;) {
        std::int64_t position = 0;
        std::uint64_t generation = 0;
        bool playing = false;
        {
            std::unique_lock lock(mMutex);
            for (;;) {
                if (mQuit) return;
                bool ended = false;
                position = positionLocked(mClock.nowNanoseconds(), &ended);
                generation = mGeneration;
                playing = mPlaying && !ended;
                // Stopped, at the stopping position, with the next frame at
                // hand: nothing to do until the transport changes.
                if (generation != shownGeneration || playing || position != lastTarget || mAudioOpen ||
                    (!pendingValid && !decoderEnded))
                    break;
                mWake.wait(lock);
            }
        }

        // Sound already handed to the sink stops with the picture: a stopped
        // or moved movie does not go on sounding from the sink's buffer.
        if ((!playing || generation != shownGeneration) && mAudioOpen) closeAudio();

        if (generation != shownGeneration || position < lastTarget) {
            // A seek, or a looping movie that went round to its beginning.
            seekTo(position, shown, pending, pendingValid, decoderEnded);
            publish(shown, generation);
            shownGeneration = generation;
            lastTarget = position;
            continue;
        }
        lastTarget = position;

        if (!pendingValid && !decoderEnded) {
            pendingValid = mPlayback->decodeNext(pending, audio);
            decoderEnded = !pendingValid;
        }
        if (pendingValid && pending.time < position - kMovieTimeScale) {
            // More than a second behind (a slow machine, a stalled clock that
            // jumped): skip ahead instead of decoding every frame on the way.
            seekTo(position, shown, pending, pendingValid, decoderEnded);
            publish(shown, generation);
            continue;
        }
        bool advanced = false;
        while (pendingValid && pending.time <= position) {
            swapFrames(shown, pending);
            advanced = true;
            pendingValid = false;
            // Behind the clock by a frame or more: the next one is likely
            // due as well, so look at it before converting this one. Else
            // this one goes out first and the next is decoded after.
            if (position - shown.time < mFrameStep) break;
            pendingValid = mPlayback->decodeNext(pending, audio);
            decoderEnded = !pendingValid;
        }
        if (advanced) publish(shown, generation);

        if (playing) {
            // Sleep until the next frame is due, unless it already is (a
            // machine behind its movie decodes on without a pause).
            std::unique_lock lock(mMutex);
            if (mQuit || mGeneration != generation) continue;
            const std::int64_t now = positionLocked(mClock.nowNanoseconds(), nullptr);
            if (!pendingValid && !decoderEnded) continue;
            if (pendingValid && pending.time <= now) continue;
            auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kPlayingPoll);
            if (pendingValid)
                sleep = std::min(sleep, std::chrono::nanoseconds((pending.time - now) * 1'000'000'000 / kMovieTimeScale));
            mWake.wait_for(lock, sleep);
        }
    }
}

bool FFmpegMoviePlayer::seekTo(std::int64_t position, DecodedFrame& shown, DecodedFrame& pending,
                               bool& pendingValid, bool& decoderEnded) {
    mPlayback->seek(position);
    DecodedFrame candidate;
    // Sound on the way to the new position is not played.
    if (!mPlayback->decodeNext(candidate, {})) {
        pendingValid = false;
        decoderEnded = true;
        return false;
    }
    for (;;) {
        pendingValid = mPlayback->decodeNext(pending, {});
        decoderEnded = !pendingValid;
        if (!pendingValid || pending.time > position) break;
        swapFrames(candidate, pending);
    }
    swapFrames(shown, candidate);
    return true;
}

void FFmpegMoviePlayer::publish(const DecodedFrame& frame, std::uint64_t generation) {
    auto converted = mPlayback->convert(frame);
    {
        std::lock_guard lock(mFrameMutex);
        // A frame that cannot be converted leaves the last good one shown.
        if (converted) mFrame = std::move(*converted);
        mFrameGeneration = std::max(mFrameGeneration, generation);
    }
    mFramePublished.notify_all();
}

void FFmpegMoviePlayer::closeAudio() {
    mAudio->close();
    mAudioOpen = false;
    mAudioRate = 0;  // the next sound opens the sink again
    mAudioChannels = 0;
}

void FFmpegMoviePlayer::writeAudio(int sampleRate, int channels, const std::int16_t* samples, std::size_t frames) {
    if (mMuted.load(std::memory_order_relaxed)) return;
    if (sampleRate != mAudioRate || channels != mAudioChannels) {
        if (mAudioOpen) mAudio->close();
        mAudioRate = sampleRate;
        mAudioChannels = channels;
        // A sink that cannot open means no sound, never a stopped picture.
        mAudioOpen = mAudio->open(sampleRate, channels);
    }
    // In slices of 20 ms: a sink whose buffer is full blocks, and a player
    // that is being destroyed or muted must not wait for all of it.
    const std::size_t slice = std::max<std::size_t>(1, std::size_t(sampleRate / 50));
    for (std::size_t done = 0; mAudioOpen && done < frames; done += slice) {
        if (mStopping.load(std::memory_order_relaxed) || mMuted.load(std::memory_order_relaxed)) return;
        mAudio->write(samples + done * std::size_t(channels), std::min(slice, frames - done));
    }
}

foundation::Result<MovieFrame> FFmpegMoviePlayer::frameAtTime(Time t, int width, int height) {
    if (width < 0 || height < 0 || (width == 0) != (height == 0) || std::uint32_t(width) > kMaxPixelBufferSide ||
        std::uint32_t(height) > kMaxPixelBufferSide)
        return foundation::Error{"cannot make a frame of " + mFile->path() + " at " + std::to_string(width) + "x" +
                                 std::to_string(height) + ": each side must be 1 to " +
                                 std::to_string(kMaxPixelBufferSide) + " pixels (or both 0)"};
    std::lock_guard lock(mStillsMutex);
    if (mStill) return mPlayback->convert(*mStillFrame, width, height);
    if (!mStills) {
        auto decoder = MovieDecoder::open(mFile, mLimits, movie::WithAudio::No, &mStopping);
        if (!decoder) return decoder.error();
        mStills = std::move(*decoder);
    }
    std::int64_t value = 0;
    if (t.isNumeric()) value = t.convertScale(kMovieTimeScale, Rounding::TowardZero).value;
    else if (t.isPositiveInfinity()) value = mDuration;
    value = std::clamp<std::int64_t>(value, 0, mDuration);

    mStills->seek(value);
    DecodedFrame frame, next;
    if (!mStills->decodeNext(frame, {}))
        return foundation::Error{"cannot make a frame of " + mFile->path() + ": no picture decodes at that time"};
    while (mStills->decodeNext(next, {}) && next.time <= value) swapFrames(frame, next);
    return mStills->convert(frame, width, height);
}

}  // namespace

foundation::Result<std::unique_ptr<MoviePlayer>> MoviePlayer::open(const std::string& path, MovieOptions options) {
    HostClock& clock = options.clock ? *options.clock : HostClock::system();
    auto audio = options.audio ? std::move(options.audio) : AudioSink::null();
    auto player = std::make_unique<FFmpegMoviePlayer>(clock, std::move(audio), options.limits);
    auto started = player->start(path);
    if (!started) return started.error();
    return std::unique_ptr<MoviePlayer>(std::move(player));
}

}  // namespace media
