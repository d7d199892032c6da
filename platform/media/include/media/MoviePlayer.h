// MoviePlayer: a movie or a still picture from a local file, decoded on a
// thread of its own and played on a player clock; its pictures are 'BGRA'
// pixel buffers, its sound goes to an AudioSink.
//
// Times are in a fixed time scale of kMovieTimeScale units a second, so a
// caller can tell a still picture (duration 0) from a clip of any length by
// its duration alone.
//
// Which files open: only absolute paths of local regular files; the file
// protocol only; no demuxer that follows references to other files or the
// network (playlists, concatenation lists, image sequences, network
// formats). Probe size and decoded picture size are capped (MovieLimits).
// A corrupt, truncated or hostile file gives an error, never a crash or a
// hang.
//
// Thread rules: open, the transport and frameAtTime from any thread, one
// caller at a time per player; currentFrame and currentTime from any thread
// at any time (the render thread reads them while the main thread plays and
// pauses). The decode thread ends before the player is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Result.h"
#include "media/HostClock.h"
#include "media/PixelBuffer.h"
#include "media/Time.h"

namespace media {

inline constexpr std::int32_t kMovieTimeScale = 600;

// Where a movie's sound goes. A sink that cannot open (no sound device, no
// sound server) leaves the movie playing without sound.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Interleaved signed 16-bit samples from now on; false when the sink
    // cannot take them (the player then drops the sound).
    virtual bool open(int sampleRate, int channels) = 0;
    // Blocks no longer than the sink's own buffering needs.
    virtual void write(const std::int16_t* samples, std::size_t frames) = 0;
    virtual void close() = 0;

    // Takes everything and plays nothing (tests, machines without sound).
    static std::unique_ptr<AudioSink> null();
    // The desktop's sound server; a sink whose open fails when there is none.
    static std::unique_ptr<AudioSink> desktop(std::string applicationName);
};

struct MovieLimits {
    std::int64_t probeBytes = 5 * 1024 * 1024;
    int maxWidth = 8192;
    int maxHeight = 8192;
};

struct MovieOptions {
    HostClock* clock = nullptr;      // the player clock's source; null: HostClock::system()
    std::unique_ptr<AudioSink> audio;  // null: AudioSink::null()
    MovieLimits limits;
};

struct MovieInfo {
    int width = 0;   // natural size
    int height = 0;
    Time duration;   // in kMovieTimeScale units; 0 for a still picture
    double framesPerSecond = 0;
    bool hasAudio = false;
    std::string formatName;  // the demuxer's, for log lines
};

using MovieFrame = std::shared_ptr<const PixelBuffer>;  // 'BGRA', opaque, top row first

class MoviePlayer {
public:
    virtual ~MoviePlayer() = default;

    // The file at path, stopped at its beginning, looping off, sound on.
    static foundation::Result<std::unique_ptr<MoviePlayer>> open(const std::string& path,
                                                                 MovieOptions options = {});

    virtual const MovieInfo& info() const = 0;

    // The player clock's rate: 1 while playing, 0 while stopped. A still
    // picture never plays.
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual double rate() const = 0;

    // At the end a looping movie goes on from its beginning; one that does
    // not loop stops at its last frame.
    virtual void setLoops(bool loops) = 0;
    virtual bool loops() const = 0;

    virtual void setMuted(bool muted) = 0;
    virtual bool muted() const = 0;

    // The play position, in kMovieTimeScale units.
    virtual Time currentTime() const = 0;
    // Seeks (scrubbing): the next currentFrame is the frame at t, also while
    // stopped. t is clamped to the movie.
    virtual void setCurrentTime(Time t) = 0;
    virtual void gotoBeginning() = 0;

    // The frame at t decoded apart from playback (thumbnails, stills), scaled
    // to width x height (0 x 0: the natural size).
    virtual foundation::Result<MovieFrame> frameAtTime(Time t, int width = 0, int height = 0) = 0;

    // The frame to show at the play position now; null before the first one
    // was decoded.
    virtual MovieFrame currentFrame() const = 0;
};

}  // namespace media
