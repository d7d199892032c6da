// MovieFile: the checked, opened file a movie player reads, and the
// decoder that reads it through FFmpeg. Internal to media_movie.
//
// A file is opened once, by descriptor, after its path was resolved and
// found to be a local regular file; every decoder of a player reads that
// descriptor with pread, so a file swapped under the path later is never
// read and no decoder moves another's offset.
//
// Thread rules: a MovieFile is immutable and shared by the player's decoders
// (any thread). A MovieDecoder is thread-bound: one thread uses it at a
// time (the decode thread for playback, the caller of frameAtTime for the
// other one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "media/MoviePlayer.h"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
struct SwsContext;
}

namespace media::movie {

class MovieFile {
public:
    // path must be absolute and name a local regular file (symbolic links
    // are resolved first). Errors name the path and why.
    static foundation::Result<std::shared_ptr<const MovieFile>> open(const std::string& path);

    ~MovieFile();
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;

    const std::string& path() const { return mPath; }          // as given
    const std::string& resolvedPath() const { return mResolved; }
    int fd() const { return mFd; }
    std::int64_t size() const { return mSize; }

private:
    MovieFile(std::string path, std::string resolved, int fd, std::int64_t size)
        : mPath(std::move(path)), mResolved(std::move(resolved)), mFd(fd), mSize(size) {}

    std::string mPath;
    std::string mResolved;
    int mFd;
    std::int64_t mSize;
};

// The demuxers a player may use: ones that read only the bytes of the file
// they were given. Anything else (playlists, concatenation lists, image
// sequences, network session descriptions...) is refused by name.
bool isAllowedDemuxer(const std::string& name);
// Demuxers of single pictures: such a file is a still (duration 0).
bool isStillDemuxer(const std::string& name);

// Recycles the bytes of 'BGRA' frames of one size, so playback does not ask
// the allocator (and the kernel) for fresh pages every frame. Shared by the
// frames it lent: a frame may outlive its player.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    foundation::Result<std::shared_ptr<PixelBuffer>> take(int width, int height);

private:
    struct Block {
        std::uint8_t* bytes;
        std::size_t size;
    };
    void give(std::uint8_t* bytes, std::size_t size);

    std::mutex mMutex;
    std::vector<Block> mFree;  // guarded by mMutex
};

// What a decoded video frame is, on the movie's time line.
struct DecodedFrame {
    AVFrame* frame = nullptr;  // owned
    std::int64_t time = 0;     // kMovieTimeScale units from the movie's start
    DecodedFrame();
    ~DecodedFrame();
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;
};

enum class WithAudio { No, Yes };

// Interleaved s16 samples, as an AudioSink takes them.
using AudioOut = std::function<void(int sampleRate, int channels, const std::int16_t* samples,
                                    std::size_t frames)>;

class MovieDecoder {
public:
    // Opens the file's container and its first video stream (and its first
    // sound stream when asked). `stop` (may be null) ends any read or
    // decode at once when it turns true.
    static foundation::Result<std::unique_ptr<MovieDecoder>> open(std::shared_ptr<const MovieFile> file,
                                                                  const MovieLimits& limits, WithAudio audio,
                                                                  const std::atomic<bool>* stop);
    ~MovieDecoder();
    MovieDecoder(const MovieDecoder&) = delete;
    MovieDecoder& operator=(const MovieDecoder&) = delete;

    const MovieInfo& info() const { return mInfo; }
    bool hasAudioDecoder() const { return mAudio != nullptr; }

    // Goes to the last key frame at or before t; the next frames decoded
    // come from there.
    void seek(std::int64_t t);
    // The next video frame in presentation order into `out`; false at the
    // end of the movie or on an error that ends decoding. Sound decoded on
    // the way goes to `audio` (may be empty: the sound is dropped).
    bool decodeNext(DecodedFrame& out, const AudioOut& audio);

    // The frame as 'BGRA' at width x height (0 x 0: natural size).
    foundation::Result<MovieFrame> convert(const DecodedFrame& frame, int width = 0, int height = 0);

    // The message for a failure on this file: "<path>: <why>".
    std::string failure(const std::string& why) const;

private:
    MovieDecoder(std::shared_ptr<const MovieFile> file, const MovieLimits& limits, const std::atomic<bool>* stop);
    foundation::Result<void> openContainer(WithAudio audio);
    bool receiveAudio(const AudioOut& audio);
    static int readPacket(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence);
    static int interrupt(void* opaque);
    std::int64_t frameTime(const AVFrame* frame);

    std::shared_ptr<const MovieFile> mFile;
    MovieLimits mLimits;
    const std::atomic<bool>* mStop;
    // Opening has a deadline: a hostile file cannot keep the caller there.
    std::chrono::steady_clock::time_point mDeadline = std::chrono::steady_clock::time_point::max();
    std::int64_t mOffset = 0;  // the read position of this decoder's own view of the file

    AVIOContext* mIo = nullptr;
    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mVideo = nullptr;
    AVCodecContext* mAudio = nullptr;
    AVPacket* mPacket = nullptr;
    AVFrame* mAudioFrame = nullptr;
    SwsContext* mSws = nullptr;
    SwrContext* mSwr = nullptr;
    std::vector<std::int16_t> mSamples;
    int mVideoStream = -1;
    int mAudioStream = -1;
    std::int64_t mStartPts = 0;       // the video stream's start, in its time base
    std::int64_t mLastTime = -1;      // the last frame's time, for frames without one
    std::int64_t mFrameStep = 0;      // one frame's length in kMovieTimeScale units
    bool mDemuxEnded = false;
    bool mDecoderDrained = false;
    std::shared_ptr<FramePool> mPool = std::make_shared<FramePool>();
    MovieInfo mInfo;
};

}  // namespace media::movie
