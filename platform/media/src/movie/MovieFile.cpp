// The checked movie file, the demuxer allow-list, the frame pool and the
// FFmpeg decoder behind the movie player.
#include "movie/MovieFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace media::movie {

namespace {

// One tick is 1/kMovieTimeScale of a second, so av_rescale_q with this base turns stream
// timestamps into the units used by DecodedFrame::time, and back again in seek.
constexpr AVRational kMovieTimeBase{1, kMovieTimeScale};
// How long opening a file may take before it is given up as hostile.
constexpr auto kOpenDeadline = std::chrono::seconds(10);
constexpr int kIoBufferSize = 64 * 1024;
// Both the start of a block and the length of a row are multiples of this. The aligned delete
// calls must pass the same value as the aligned new in FramePool::take.
constexpr std::size_t kRowAlignment = 64;
// Caps the idle blocks only; frames that are lent out do not count against it.
constexpr std::size_t kPooledFrames = 4;
// Decode errors in a row after which a movie is taken to end there.
constexpr int kMaxDecodeErrors = 64;

std::string errnoText(int error) { return std::strerror(error); }

// av_strerror writes a generic text for a code it does not know, so the result is usable for
// unknown codes too.
std::string avErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Demuxers that read only the bytes they were handed. Those left out follow
// references (hls, dash, concat, image2 patterns, ffmetadata, sdp, rtsp,
// playlist formats) or only make sense on devices and networks.
constexpr std::array<std::string_view, 17> kAllowedDemuxers = {
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi",     "mpeg",      "mpegts",
    "flv",                     "ogg",           "asf",     "nut",       "gif",
    "apng",                    "png_pipe",      "jpeg_pipe", "tiff_pipe", "bmp_pipe",
    "webp_pipe",               "yuv4mpegpipe",
};

constexpr std::array<std::string_view, 5> kStillDemuxers = {
    "png_pipe", "jpeg_pipe", "tiff_pipe", "bmp_pipe", "webp_pipe",
};

// Nested resources are never opened: a demuxer that tries gets a refusal.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Palette formats count as having alpha because their palette entries carry it. An unknown format
// has no descriptor and counts as opaque.
bool hasAlpha(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL)) != 0;
}

// Palette entries are stored as RGB, so palette formats belong here too. convert skips the YUV
// matrix and range set-up for whatever this accepts.
bool isRgb(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
}

// These formats say full range by their very name, whatever the frame's color_range field holds,
// so convert asks both.
bool isFullRangeFormat(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

// A picture with transparency is shown over black, fully opaque.
void flattenOverBlack(PixelBuffer& buffer) {
    std::uint8_t* row = buffer.writableBaseAddress();
    for (std::uint32_t y = 0; y < buffer.height(); ++y, row += buffer.bytesPerRow()) {
        for (std::uint32_t x = 0; x < buffer.width(); ++x) {
            std::uint8_t* p = row + 4 * x;
            const unsigned a = p[3];
            if (a != 255) {
                // Adding 127 before the division rounds to the nearest value: a channel of 200 at
                // alpha 128 gives (25600 + 127) / 255 = 100. At alpha 0 the result is 0, plain
                // black.
                p[0] = std::uint8_t((p[0] * a + 127) / 255);
                p[1] = std::uint8_t((p[1] * a + 127) / 255);
                p[2] = std::uint8_t((p[2] * a + 127) / 255);
                p[3] = 255;
            }
        }
    }
}

}  // namespace

// MovieFile ------------------------------------------------------------------

foundation::Result<std::shared_ptr<const MovieFile>> MovieFile::open(const std::string& path) {
    // The message names the path as the caller gave it, not the resolved one.
    auto fail = [&](const std::string& why) {
        return foundation::Error{"cannot open " + (path.empty() ? std::string("a movie") : path) + ": " + why};
    };
    if (path.empty()) return fail("no file was given");
    if (path.front() != '/') return fail("not an absolute path");
    // The C calls below stop at the first NUL, so "/a\0b" would open "/a" while the error texts
    // and path() kept the longer name.
    if (path.find('\0') != std::string::npos) return fail("the path holds a NUL character");

    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return fail(errnoText(errno));
    // The type is checked before the open so that a directory, device or FIFO is turned away
    // without being opened. The device and inode numbers are kept to compare with the opened
    // descriptor.
    struct stat before {};
    if (::stat(resolved, &before) != 0) return fail(errnoText(errno));
    if (S_ISDIR(before.st_mode)) return fail("a directory, not a file");
    if (!S_ISREG(before.st_mode)) return fail("not a regular file");

    // O_NONBLOCK: should the path turn into a FIFO between the check and the
    // open, the open must not wait for a writer.
    const int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(errnoText(errno));
    struct stat after {};
    // The path may have been pointed at another file since the stat. Only a descriptor with the
    // same device and inode is the file that was checked.
    if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        ::close(fd);
        return fail("the file changed while it was being opened");
    }
    if (after.st_size == 0) {
        ::close(fd);
        return fail("the file is empty");
    }
    // The constructor is private, which rules out make_shared. From here the MovieFile owns the
    // descriptor; the earlier exits after the open close it themselves. The size is taken once,
    // and seekBytes answers from it for the file's whole life.
    return std::shared_ptr<const MovieFile>(new MovieFile(path, resolved, fd, after.st_size));
}

// Decoders hold the file by shared_ptr, so the descriptor stays open until the last of them is
// gone.
MovieFile::~MovieFile() { ::close(mFd); }

// The whole registered name is compared, commas included: "matroska,webm" passes, "webm" alone
// does not. An entry must match the demuxer's name string exactly.
bool isAllowedDemuxer(const std::string& name) {
    return std::find(kAllowedDemuxers.begin(), kAllowedDemuxers.end(), name) != kAllowedDemuxers.end();
}

bool isStillDemuxer(const std::string& name) {
    return std::find(kStillDemuxers.begin(), kStillDemuxers.end(), name) != kStillDemuxers.end();
}

// FramePool ------------------------------------------------------------------

FramePool::~FramePool() {
    // No lock is needed: each lent frame holds a reference to the pool, so the destructor runs
    // only once no frame can call give any more.
    for (const Block& block : mFree) ::operator delete[](block.bytes, std::align_val_t(kRowAlignment));
}

// Lends a buffer whose bytes come from a free block of exactly the right size, or from the
// allocator when there is none. Recycled bytes still hold an old picture, so the caller must write
// every pixel.
foundation::Result<std::shared_ptr<PixelBuffer>> FramePool::take(int width, int height) {
    if (width <= 0 || height <= 0 || std::uint32_t(width) > kMaxPixelBufferSide ||
        std::uint32_t(height) > kMaxPixelBufferSide)
        return foundation::Error{"cannot make a frame of " + std::to_string(width) + "x" + std::to_string(height)};
    // Rounds the row up to the next multiple of 64: a width of 100 needs 400 bytes and gets 448,
    // while 1920 needs 7680 and stays there.
    const std::size_t bytesPerRow = (std::size_t(width) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const std::size_t size = bytesPerRow * std::size_t(height);
    std::uint8_t* bytes = nullptr;
    {
        std::lock_guard lock(mMutex);
        // Only the total size matters, not the shape: 64x32 (256 x 32) and 32x64 (128 x 64) both
        // need 8192 bytes and can share a block.
        auto it = std::find_if(mFree.begin(), mFree.end(), [&](const Block& b) { return b.size == size; });
        if (it != mFree.end()) {
            bytes = it->bytes;
            mFree.erase(it);
        }
    }
    if (!bytes) {
        // The allocation runs outside the lock, so a slow one does not hold up a thread that is
        // returning a frame.
        bytes = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(kRowAlignment), std::nothrow));
        if (!bytes) return foundation::Error{"out of memory for a frame of " + std::to_string(size) + " bytes"};
    }
    // The release callback holds a shared_ptr to the pool, which keeps the pool alive as long as
    // the frame. shared_from_this needs the pool to be owned by a shared_ptr already, as mPool is.
    auto buffer = PixelBuffer::createWithBytes(std::uint32_t(width), std::uint32_t(height), kPixelFormatBGRA,
                                               bytes, bytesPerRow,
                                               [pool = shared_from_this(), bytes, size] { pool->give(bytes, size); });
    if (!buffer) {
        give(bytes, size);
        return buffer.error();
    }
    return std::shared_ptr<PixelBuffer>(std::move(*buffer));
}

// Runs on whichever thread drops the last reference to a frame, hence the mutex. With the free
// list full, the block is freed after the lock has been released.
void FramePool::give(std::uint8_t* bytes, std::size_t size) {
    {
        std::lock_guard lock(mMutex);
        if (mFree.size() < kPooledFrames) {
            mFree.push_back({bytes, size});
            return;
        }
    }
    ::operator delete[](bytes, std::align_val_t(kRowAlignment));
}

// DecodedFrame -----------------------------------------------------------------

DecodedFrame::DecodedFrame() : frame(av_frame_alloc()) {
    // Throwing here means that a constructed DecodedFrame has a frame to decode into, so the
    // decoder does not test for null.
    if (!frame) throw std::bad_alloc();
}

DecodedFrame::~DecodedFrame() { av_frame_free(&frame); }

// MovieDecoder -----------------------------------------------------------------

MovieDecoder::MovieDecoder(std::shared_ptr<const MovieFile> file, const MovieLimits& limits,
                           const std::atomic<bool>* stop)
    : mFile(std::move(file)), mLimits(limits), mStop(stop) {}

// Also cleans up after an open that failed halfway: the FFmpeg free functions used here accept
// members that are still null. The format context goes before mIo because it reads through it.
MovieDecoder::~MovieDecoder() {
    sws_freeContext(mSws);
    swr_free(&mSwr);
    av_frame_free(&mAudioFrame);
    av_packet_free(&mPacket);
    avcodec_free_context(&mVideo);
    avcodec_free_context(&mAudio);
    avformat_close_input(&mFormat);
    if (mIo) {
        // FFmpeg may have replaced the buffer handed over at creation, so the one to free is read
        // from the context. avio_context_free does not free it.
        av_freep(&mIo->buffer);
        avio_context_free(&mIo);
    }
}

std::string MovieDecoder::failure(const std::string& why) const { return "cannot open " + mFile->path() + ": " + why; }

foundation::Result<std::unique_ptr<MovieDecoder>> MovieDecoder::open(std::shared_ptr<const MovieFile> file,
                                                                     const MovieLimits& limits, WithAudio audio,
                                                                     const std::atomic<bool>* stop) {
    std::unique_ptr<MovieDecoder> decoder(new MovieDecoder(std::move(file), limits, stop));
    // The deadline covers the probing, header parsing and stream analysis in openContainer, all of
    // which read through readPacket.
    decoder->mDeadline = std::chrono::steady_clock::now() + kOpenDeadline;
    auto opened = decoder->openContainer(audio);
    // Lifted before the result is looked at, so that reads during playback are bound only by the
    // stop flag.
    decoder->mDeadline = std::chrono::steady_clock::time_point::max();
    if (!opened) return opened.error();
    return decoder;
}

// Feeds FFmpeg from the shared descriptor. pread takes the position from mOffset, so decoders on
// the same file do not disturb one another. A short read is fine; the end of the file must be
// reported as AVERROR_EOF, not as 0.
int MovieDecoder::readPacket(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<MovieDecoder*>(opaque);
    if (interrupt(self)) return AVERROR_EXIT;
    for (;;) {
        const ssize_t n = ::pread(self->mFile->fd(), buf, std::size_t(size), self->mOffset);
        // A signal interrupted the call before any byte arrived, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        self->mOffset += n;
        return int(n);
    }
}

// Moves only mOffset and touches no descriptor state. A position past the end is accepted, and the
// next read there reports the end of the file.
std::int64_t MovieDecoder::seekBytes(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MovieDecoder*>(opaque);
    const std::int64_t size = self->mFile->size();
    std::int64_t to;
    switch (whence & ~AVSEEK_FORCE) {
    // A question about the size, not a move: mOffset stays where it was.
    case AVSEEK_SIZE: return size;
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = self->mOffset + offset; break;
    case SEEK_END: to = size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (to < 0) return AVERROR(EINVAL);
    self->mOffset = to;
    return to;
}

// FFmpeg polls this during blocking work, and readPacket asks it before each read. A nonzero
// result makes the operation give up with AVERROR_EXIT.
int MovieDecoder::interrupt(void* opaque) {
    auto* self = static_cast<MovieDecoder*>(opaque);
    // Relaxed order is enough because the flag carries no other data with it.
    if (self->mStop && self->mStop->load(std::memory_order_relaxed)) return 1;
    return std::chrono::steady_clock::now() > self->mDeadline ? 1 : 0;
}

// Builds the decoder in a fixed order: byte source, probed format, allow-list, container, stream
// analysis, codecs, then timing. Any step may return early with its members half set; the
// destructor releases whatever exists by then.
foundation::Result<void> MovieDecoder::openContainer(WithAudio withAudio) {
    // The buffer must come from av_malloc because FFmpeg may free or replace it.
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!ioBuffer) return foundation::Error{failure("out of memory")};
    // The context keeps `this` as its opaque pointer, so the decoder must stay at one address; it
    // is held by unique_ptr and cannot be copied.
    mIo = avio_alloc_context(ioBuffer, kIoBufferSize, 0, this, &readPacket, nullptr, &seekBytes);
    if (!mIo) {
        av_free(ioBuffer);
        return foundation::Error{failure("out of memory")};
    }

    // The format is chosen from the bytes alone: no file name goes in, so no
    // demuxer is picked by extension and none expands a name pattern.
    const AVInputFormat* format = nullptr;
    // FFmpeg refuses a probe limit below 2048 bytes. The upper bound keeps the later cast to int
    // from overflowing.
    const auto probeBytes = unsigned(std::clamp<std::int64_t>(mLimits.probeBytes, 2048, INT_MAX));
    int err = av_probe_input_buffer2(mIo, &format, nullptr, nullptr, 0, probeBytes);
    if (err < 0 || !format) {
        if (err == AVERROR_EXIT) return foundation::Error{failure("opening took too long")};
        return foundation::Error{failure("not a movie or picture file this player reads" +
                                         (err < 0 ? " (" + avErrorText(err) + ")" : std::string()))};
    }
    // Checked after probing but before the demuxer parses the header, so a refused format gets no
    // further than having its signature recognised.
    if (!isAllowedDemuxer(format->name))
        return foundation::Error{failure("files of the format \"" + std::string(format->name) +
                                         "\" are not opened: only movie and picture formats that read nothing but "
                                         "their own file are")};

    mFormat = avformat_alloc_context();
    if (!mFormat) return foundation::Error{failure("out of memory")};
    mFormat->pb = mIo;
    // Marks mIo as ours, so that avformat_close_input leaves it for the destructor to free.
    mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    mFormat->interrupt_callback = {&interrupt, this};
    mFormat->io_open = &refuseNestedOpen;
    mFormat->protocol_whitelist = av_strdup("file");
    mFormat->probesize = std::max<std::int64_t>(mLimits.probeBytes, 32);
    mFormat->format_probesize = int(probeBytes);
    // Counted in microseconds: at most five seconds of media are analysed.
    mFormat->max_analyze_duration = 5 * std::int64_t(AV_TIME_BASE);
    mFormat->max_streams = 64;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The probed format is passed in, so the choice checked above is the one used. The empty name
    // gives the demuxer no path to work from.
    err = avformat_open_input(&mFormat, "", format, &options);
    av_dict_free(&options);
    if (err < 0) {
        mFormat = nullptr;  // freed by the failed open
        return foundation::Error{failure(err == AVERROR_EXIT ? "opening took too long" : avErrorText(err))};
    }
    // The probing decoders get the picture-size cap too: a header that
    // claims a huge picture must not make them allocate it.
    const std::string maxPixels = std::to_string(std::int64_t(mLimits.maxWidth) * mLimits.maxHeight);
    std::vector<AVDictionary*> streamOptions(mFormat->nb_streams, nullptr);
    for (AVDictionary*& o : streamOptions) av_dict_set(&o, "max_pixels", maxPixels.c_str(), 0);
    err = avformat_find_stream_info(mFormat, streamOptions.empty() ? nullptr : streamOptions.data());
    // Freed before the error test, so that the failure path does not leak the dictionaries.
    for (AVDictionary*& o : streamOptions) av_dict_free(&o);
    if (err < 0)
        return foundation::Error{failure(err == AVERROR_EXIT ? "opening took too long" : avErrorText(err))};

    const AVCodec* videoCodec = nullptr;
    mVideoStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_VIDEO, -1, -1, &videoCodec, 0);
    if (mVideoStream < 0 || !videoCodec) return foundation::Error{failure("it holds no picture this player decodes")};
    AVStream* video = mFormat->streams[mVideoStream];
    const int width = video->codecpar->width;
    const int height = video->codecpar->height;
    if (width <= 0 || height <= 0) return foundation::Error{failure("its picture has no size")};
    // The pixel cap alone would let odd shapes through: with a limit of 4096x4096, a picture of
    // 16384x1024 has exactly as many pixels but is four times too wide.
    if (width > mLimits.maxWidth || height > mLimits.maxHeight)
        return foundation::Error{failure("its picture is " + std::to_string(width) + "x" + std::to_string(height) +
                                         ", larger than the limit of " + std::to_string(mLimits.maxWidth) + "x" +
                                         std::to_string(mLimits.maxHeight))};

    mVideo = avcodec_alloc_context3(videoCodec);
    if (!mVideo || avcodec_parameters_to_context(mVideo, video->codecpar) < 0)
        return foundation::Error{failure("cannot set up its picture decoder")};
    // Tells the decoder what unit the packet timestamps are in.
    mVideo->pkt_timebase = video->time_base;
    mVideo->max_pixels = std::int64_t(mLimits.maxWidth) * mLimits.maxHeight;
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1 thread; 16
    // cores become 4.
    mVideo->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    if (withAudio == WithAudio::No) mVideo->thread_count = 1;  // single frames: no pipeline to fill
    err = avcodec_open2(mVideo, videoCodec, nullptr);
    if (err < 0) return foundation::Error{failure("cannot open its picture decoder: " + avErrorText(err))};

    const AVCodec* audioCodec = nullptr;
    // Passing the video stream prefers sound that belongs to the same programme as the picture.
    const int audioStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_AUDIO, -1, mVideoStream, &audioCodec, 0);
    // Says that the file has sound with a known decoder, even when sound was not asked for or its
    // decoder fails to open below. hasAudioDecoder tells whether sound will actually be decoded.
    mInfo.hasAudio = audioStream >= 0 && audioCodec;
    if (mInfo.hasAudio && withAudio == WithAudio::Yes) {
        mAudio = avcodec_alloc_context3(audioCodec);
        if (mAudio && avcodec_parameters_to_context(mAudio, mFormat->streams[audioStream]->codecpar) >= 0) {
            mAudio->pkt_timebase = mFormat->streams[audioStream]->time_base;
            // The index is set only once the whole set-up has worked, so a mAudioStream of 0 or
            // more implies a usable mAudio.
            if (avcodec_open2(mAudio, audioCodec, nullptr) >= 0) mAudioStream = audioStream;
        }
        // A sound track that does not decode leaves the picture playing.
        if (mAudioStream < 0) avcodec_free_context(&mAudio);
    }
    // Everything else in the file is never read into a packet.
    for (unsigned i = 0; i < mFormat->nb_streams; ++i)
        if (int(i) != mVideoStream && int(i) != mAudioStream) mFormat->streams[i]->discard = AVDISCARD_ALL;

    mPacket = av_packet_alloc();
    mAudioFrame = av_frame_alloc();
    if (!mPacket || !mAudioFrame) return foundation::Error{failure("out of memory")};

    // Streams need not start at zero. This offset is subtracted in frameTime and added back in
    // seek, so both must use the same value.
    mStartPts = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
    mInfo.width = width;
    mInfo.height = height;
    mInfo.formatName = format->name;
    if (isStillDemuxer(mInfo.formatName)) {
        mInfo.duration = Time::make(0, kMovieTimeScale);
        mInfo.framesPerSecond = 0;
        mFrameStep = 0;
    } else {
        std::int64_t duration = AV_NOPTS_VALUE;
        // The container's length is preferred and counts in microseconds; the video stream's own
        // length is the fallback and counts in that stream's time base.
        if (mFormat->duration != AV_NOPTS_VALUE && mFormat->duration > 0)
            duration = av_rescale_q_rnd(mFormat->duration, AV_TIME_BASE_Q, kMovieTimeBase, AV_ROUND_NEAR_INF);
        else if (video->duration != AV_NOPTS_VALUE && video->duration > 0)
            duration = av_rescale_q_rnd(video->duration, video->time_base, kMovieTimeBase, AV_ROUND_NEAR_INF);
        const AVRational rate = av_guess_frame_rate(mFormat, video, nullptr);
        mInfo.framesPerSecond = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
        // The division truncates, so a rate above kMovieTimeScale would give 0 and frames without
        // timestamps would stand still; the minimum of 1 prevents that. An unknown rate is treated
        // as 30 frames per second.
        mFrameStep = mInfo.framesPerSecond > 0
                         ? std::max<std::int64_t>(1, std::int64_t(kMovieTimeScale / mInfo.framesPerSecond))
                         : kMovieTimeScale / 30;
        // A movie of one frame may carry no length of its own: it lasts one frame.
        if ((duration == AV_NOPTS_VALUE || duration <= 0) && video->nb_frames > 0)
            duration = video->nb_frames * mFrameStep;
        if (duration == AV_NOPTS_VALUE || duration <= 0) return foundation::Error{failure("its length is unknown")};
        mInfo.duration = Time::make(duration, kMovieTimeScale);
    }
    return {};
}

// Converts a timestamp to movie time. With a time base of 1/90000 and a start of 900, a pts of
// 90900 becomes 90000 ticks, or one second: kMovieTimeScale units. A frame without a timestamp is
// placed one step after the previous one, or at 0 when there is none.
std::int64_t MovieDecoder::frameTime(const AVFrame* frame) {
    const std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (pts == AV_NOPTS_VALUE) return mLastTime < 0 ? 0 : mLastTime + mFrameStep;
    return av_rescale_q(pts - mStartPts, mFormat->streams[mVideoStream]->time_base, kMovieTimeBase);
}

void MovieDecoder::seek(std::int64_t t) {
    const AVStream* video = mFormat->streams[mVideoStream];
    // The inverse of frameTime: one second with a start of 900 in a 1/90000 base becomes 90900.
    // Negative times count as 0.
    const std::int64_t target = av_rescale_q(std::max<std::int64_t>(t, 0), kMovieTimeBase, video->time_base) + mStartPts;
    if (av_seek_frame(mFormat, mVideoStream, target, AVSEEK_FLAG_BACKWARD) < 0) {
        // Formats without an index go back to their first byte.
        av_seek_frame(mFormat, -1, 0, AVSEEK_FLAG_BYTE);
    }
    // Drops frames from before the jump and also takes the decoder out of its drained state.
    // Without this, a seek after the end of the movie would yield no more frames.
    avcodec_flush_buffers(mVideo);
    if (mAudio) avcodec_flush_buffers(mAudio);
    mDemuxEnded = false;
    mLastTime = -1;
}

// Asks the decoder for a frame first and reads another packet only when it has none, since one
// packet may yield no frame or several. Sound packets met on the way are decoded at once, so audio
// is called from inside this call, on the same thread.
bool MovieDecoder::decodeNext(DecodedFrame& out, const AudioOut& audio) {
    int errors = 0;
    for (;;) {
        if (mStop && mStop->load(std::memory_order_relaxed)) return false;
        const int received = avcodec_receive_frame(mVideo, out.frame);
        if (received == 0) {
            out.time = frameTime(out.frame);
            mLastTime = out.time;
            errors = 0;
            return true;
        }
        if (received == AVERROR_EOF) return false;
        // A damaged frame is skipped (threaded decoders report it here);
        // a file that is nothing but damage ends.
        if (received != AVERROR(EAGAIN) && ++errors > kMaxDecodeErrors) return false;
        // The decoder has been drained and there is nothing left to feed it, so going round again
        // would loop for ever.
        if (mDemuxEnded) return false;

        const int read = av_read_frame(mFormat, mPacket);
        if (read < 0) {
            // Any read failure counts as the end, an interrupted read included. Frames already
            // inside the decoder are still returned, by this call and later ones, until it reports
            // AVERROR_EOF.
            mDemuxEnded = true;
            avcodec_send_packet(mVideo, nullptr);  // drain the frames the decoder still holds
            if (mAudio && audio) {
                avcodec_send_packet(mAudio, nullptr);
                receiveAudio(audio);
                // After the null packet the sound decoder accepts no input; flushing makes it
                // ready for packets again.
                avcodec_flush_buffers(mAudio);
            }
            continue;
        }
        if (mPacket->stream_index == mVideoStream) {
            // A damaged packet is skipped; the decoder picks up at the next one.
            avcodec_send_packet(mVideo, mPacket);
        } else if (mPacket->stream_index == mAudioStream && audio) {
            if (avcodec_send_packet(mAudio, mPacket) >= 0) receiveAudio(audio);
        }
        // The packet object is reused for each read. Its data must be released here whichever
        // branch ran, including when the packet was ignored.
        av_packet_unref(mPacket);
    }
}

// Takes out every frame the sound decoder has ready and hands it on as interleaved 16-bit samples
// at the source rate. Returns false only when a frame cannot be allocated; a sound frame that
// cannot be converted is dropped.
bool MovieDecoder::receiveAudio(const AudioOut& audio) {
    while (avcodec_receive_frame(mAudio, mAudioFrame) == 0) {
        AVFrame* f = mAudioFrame;
        const int inChannels = f->ch_layout.nb_channels;
        if (f->sample_rate <= 0 || f->sample_rate > 768000 || inChannels <= 0 || f->nb_samples <= 0) continue;
        // Mono stays mono and anything wider is mixed down to stereo, so six channels become two.
        const int outChannels = std::min(inChannels, 2);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, outChannels);
        // Set up on the first usable frame, because the resampler needs the sample format and
        // channel layout the decoder really delivers.
        if (!mSwr) {
            if (swr_alloc_set_opts2(&mSwr, &outLayout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout,
                                    static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
                swr_init(mSwr) < 0) {
                swr_free(&mSwr);
                continue;
            }
        }
        // swr_convert_frame checks the frame against the set-up and
        // reconfigures itself when the sound's format changed mid-file.
        AVFrame* out = av_frame_alloc();
        if (!out) return false;
        // A plain copy is enough: default layouts for one or two channels own no memory.
        out->ch_layout = outLayout;
        out->format = AV_SAMPLE_FMT_S16;
        out->sample_rate = f->sample_rate;
        // The output frame has no buffers yet, so swr_convert_frame allocates them to fit.
        int err = swr_convert_frame(mSwr, out, f);
        // The resampler is rebuilt from the current frame, which is then converted again so that
        // its sound is not lost.
        if (err == AVERROR_INPUT_CHANGED || err == AVERROR_OUTPUT_CHANGED) {
            swr_close(mSwr);
            swr_free(&mSwr);
            if (swr_alloc_set_opts2(&mSwr, &outLayout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout,
                                    static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) >= 0 &&
                swr_init(mSwr) >= 0) {
                // Unreferencing resets the frame's fields, so the layout, format and rate must be
                // set again.
                av_frame_unref(out);
                out->ch_layout = outLayout;
                out->format = AV_SAMPLE_FMT_S16;
                out->sample_rate = f->sample_rate;
                err = swr_convert_frame(mSwr, out, f);
            }
        }
        // Interleaved samples all lie in data[0], and nb_samples counts them per channel. The
        // pointer is valid only during the call, since the frame is freed right after it.
        if (err >= 0 && out->nb_samples > 0)
            audio(f->sample_rate, outChannels, reinterpret_cast<const std::int16_t*>(out->data[0]),
                  std::size_t(out->nb_samples));
        av_frame_free(&out);
    }
    return true;
}

// Scales a decoded frame into a pooled buffer in one pass. The returned frame owns that buffer and
// may outlive the decoder; on a failure the buffer goes back to the pool by itself.
foundation::Result<MovieFrame> MovieDecoder::convert(const DecodedFrame& decoded, int width, int height) {
    const AVFrame* f = decoded.frame;
    // Only 0x0 means the natural size. With just one side at zero, the request reaches take and is
    // refused there.
    if (width == 0 && height == 0) {
        width = mInfo.width;
        height = mInfo.height;
    }
    // Checked again for each frame, because a stream may change its picture size after the header
    // was read.
    if (f->width <= 0 || f->height <= 0 || f->width > mLimits.maxWidth || f->height > mLimits.maxHeight)
        return foundation::Error{"cannot show a frame of " + mFile->path() + ": its picture is " +
                                 std::to_string(f->width) + "x" + std::to_string(f->height)};
    auto buffer = mPool->take(width, height);
    if (!buffer) return foundation::Error{"cannot show a frame of " + mFile->path() + ": " + buffer.message()};

    // Returns the same context while sizes and formats stay the same. Otherwise it frees the old
    // one and builds another, so the result must replace mSws even when it is null.
    mSws = sws_getCachedContext(mSws, f->width, f->height, static_cast<AVPixelFormat>(f->format), width, height,
                                AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!mSws)
        return foundation::Error{"cannot show a frame of " + mFile->path() + ": no conversion from " +
                                 std::string(av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format))
                                                 ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format))
                                                 : "its pixel format")};
    if (!isRgb(f->format)) {
        // The range decides how luma is stretched: in 8 bits, limited-range black is 16 and
        // full-range black is 0. Treating one as the other washes out or crushes the picture.
        const int range = (f->color_range == AVCOL_RANGE_JPEG || isFullRangeFormat(f->format)) ? 1 : 0;
        int* invTable = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        const int* wanted = sws_getCoefficients(f->colorspace);
        // The context is changed only when its range or matrix differs from the frame's, so the
        // conversion tables are not rebuilt for each frame of a uniform movie.
        if (sws_getColorspaceDetails(mSws, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0 &&
            (srcRange != range || std::memcmp(invTable, wanted, 4 * sizeof(int)) != 0))
            sws_setColorspaceDetails(mSws, wanted, range, table, dstRange, brightness, contrast, saturation);
    }
    PixelBuffer& out = **buffer;
    // BGRA is a single packed plane, so only the first pointer and stride are used.
    std::uint8_t* dst[4] = {out.writableBaseAddress(), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(out.bytesPerRow()), 0, 0, 0};
    if (sws_scale(mSws, f->data, f->linesize, 0, f->height, dst, dstStride) <= 0)
        return foundation::Error{"cannot show a frame of " + mFile->path() + ": the conversion failed"};
    // Must follow the scaling, since it works on the finished BGRA bytes.
    if (hasAlpha(f->format)) flattenOverBlack(out);
    return MovieFrame(std::move(*buffer));
}

}  // namespace media::movie
