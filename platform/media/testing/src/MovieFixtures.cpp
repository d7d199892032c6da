// Writes the test movies and pictures with libavcodec and libavformat.
#include "media/testing/MovieFixtures.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace media::testing {

namespace {

// 64 colours, four levels a channel 70 apart; consecutive frames differ in
// more than one channel.
constexpr std::uint8_t kLevels[4] = {20, 90, 160, 230};
// Four levels in three channels give 4 * 4 * 4 colours. Frame numbers wrap at this count, so in a
// clip of more than 64 frames, frame 64 looks like frame 0 again.
constexpr int kColourCount = 64;

// Expects an index of 0 to 63 and reads the mixed number as three base-4 digits, lowest digit
// first, one for each channel. Index 1 gives 37, with digits 1, 1, 2, so the colour is {90, 90,
// 160}; index 2 gives 74 % 64 = 10, with digits 2, 2, 0, so {160, 160, 20}.
Rgb colourAt(int index) {
    const int mixed = (index * 37) % kColourCount;  // 37 is prime to 64: a permutation
    return Rgb{kLevels[mixed % 4], kLevels[(mixed / 4) % 4], kLevels[(mixed / 16) % 4]};
}

std::string avText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

foundation::Error fail(const std::string& path, const std::string& why) {
    return foundation::Error{"cannot write " + path + ": " + why};
}

// Owns an encoder context. Freeing a null context does nothing, so the sound codec of a silent
// clip can stay empty.
struct Codec {
    AVCodecContext* ctx = nullptr;
    ~Codec() { avcodec_free_context(&ctx); }
};
// Allocates the frame header alone; the pixel or sample memory comes later from
// av_frame_get_buffer, once format and size are set, and is released with the frame.
struct Frame {
    AVFrame* f = av_frame_alloc();
    ~Frame() { av_frame_free(&f); }
};
struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};
struct Output {
    AVFormatContext* ctx = nullptr;
    ~Output() {
        // The file handle hangs off the context, so it has to be closed before the context is
        // freed. It is still null when writeClip fails before avio_open.
        if (ctx && ctx->pb) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};

// Fills an RGB frame (of the encoder's size) for frame i.
void fillRgb(std::vector<std::uint8_t>& rgb, int width, int height, int i, bool solid) {
    // Rows are packed at width * 3 bytes with no padding, which is the source stride writeClip
    // hands to the scaler.
    rgb.resize(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
            if (solid) {
                const Rgb c = clipColour(i);
                p[0] = c.r, p[1] = c.g, p[2] = c.b;
            } else {
                // A moving gradient with grain, so the encoder has detail to keep.
                const unsigned grain = ((unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u) ^
                                        (unsigned(i) * 83492791u)) >> 9 & 31u;
                // The sums wrap at 256 through the casts: x = 250, i = 2 and grain = 10 make 266,
                // stored as 10. The grain is 0 to 31 and changes with the frame number, while red
                // shifts by 3 and green by 5 a frame.
                p[0] = std::uint8_t(x + 3 * i + grain), p[1] = std::uint8_t(y + 5 * i + grain),
                p[2] = std::uint8_t((x ^ y) + i + grain);
            }
        }
    }
}

// Feeds the encoder one frame, or null to flush it, and then writes out whatever packets are
// ready. One call may write none or several, because an encoder with B-frames holds pictures back.
// After the null frame the encoder takes no more input, so that call comes last for its codec.
foundation::Result<void> drain(const std::string& path, AVCodecContext* codec, AVFrame* frame, AVStream* stream,
                               AVFormatContext* out, AVPacket* packet) {
    int err = avcodec_send_frame(codec, frame);
    if (err < 0) return fail(path, "encoding: " + avText(err));
    while ((err = avcodec_receive_packet(codec, packet)) == 0) {
        // Every video frame lasts one frame, the last one included (the
        // container's length counts it).
        if (packet->duration == 0 && codec->codec_type == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
        // Packets come out in the codec's time base, but the muxer may have chosen another for the
        // stream. From 1/30 to 1/15360, for example, a timestamp of 3 becomes 1536. The duration
        // must be set before this, as it is rescaled too.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The muxer takes over the packet's data and leaves the packet blank, so the loop can fill
        // the same one again. It may hold packets back to put picture and sound in decoding order.
        err = av_interleaved_write_frame(out, packet);
        if (err < 0) return fail(path, "writing: " + avText(err));
    }
    // EAGAIN is the normal end after a frame (the encoder wants more input) and EOF the normal end
    // after a flush; other codes are failures.
    if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) return fail(path, "encoding: " + avText(err));
    return {};
}

}  // namespace

// The second modulo brings negative numbers into range: -1 % 64 is -1, plus 64 is 63, so frame -1
// gets the colour of frame 63.
Rgb clipColour(int frameIndex) { return colourAt(((frameIndex % kColourCount) + kColourCount) % kColourCount); }

// With levels 70 apart, a tolerance below 35 lets one table colour match at most; from 35 on, two
// can match and the lower index wins. The answer is the frame number modulo 64, so frame 70 comes
// back as 6.
int clipFrameOf(Rgb seen, int tolerance) {
    for (int i = 0; i < kColourCount; ++i) {
        const Rgb c = colourAt(i);
        if (std::abs(c.r - seen.r) <= tolerance && std::abs(c.g - seen.g) <= tolerance &&
            std::abs(c.b - seen.b) <= tolerance)
            return i;
    }
    return -1;
}

foundation::Result<void> writeClip(const std::string& path, const ClipSpec& spec) {
    // Declared before the codecs, so it is destroyed after them on each return path.
    Output out;
    int err = avformat_alloc_output_context2(&out.ctx, nullptr, "mov", path.c_str());
    if (err < 0) return fail(path, avText(err));

    // Asked for by name because the preset, crf and x264-params options set below belong to this
    // encoder.
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) return fail(path, "no libx264 encoder");
    Codec video;
    video.ctx = avcodec_alloc_context3(h264);
    video.ctx->width = spec.width;
    video.ctx->height = spec.height;
    // One tick is one frame, so the loop index serves as the timestamp and a duration of 1 means
    // one frame.
    video.ctx->time_base = {1, spec.framesPerSecond};
    video.ctx->framerate = {spec.framesPerSecond, 1};
    video.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    video.ctx->gop_size = spec.keyFrameInterval;
    video.ctx->max_b_frames = spec.bFrames;
    video.ctx->thread_count = 1;
    // The mov container keeps the H.264 parameter sets in its header. The flag must be set before
    // avcodec_open2, which produces them.
    if (out.ctx->oformat->flags & AVFMT_GLOBALHEADER) video.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(video.ctx->priv_data, "preset", spec.preset, 0);
    av_opt_set(video.ctx->priv_data, "crf", "12", 0);
    // Solid colours change completely from frame to frame, which scene-cut detection would answer
    // with extra key frames. With it off, an interval of 10 puts them at frames 0, 10, 20 and so
    // on.
    av_opt_set(video.ctx->priv_data, "x264-params", "log=-1:scenecut=0", 0);
    if ((err = avcodec_open2(video.ctx, h264, nullptr)) < 0) return fail(path, "libx264: " + avText(err));
    AVStream* vs = avformat_new_stream(out.ctx, nullptr);
    // Has to follow avcodec_open2, as the parameter sets being copied do not exist before it.
    avcodec_parameters_from_context(vs->codecpar, video.ctx);
    vs->time_base = video.ctx->time_base;

    Codec audio;
    AVStream* as = nullptr;
    if (spec.audioChannels > 0) {
        const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        audio.ctx = avcodec_alloc_context3(pcm);
        audio.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
        audio.ctx->sample_rate = 48000;
        av_channel_layout_default(&audio.ctx->ch_layout, spec.audioChannels);
        audio.ctx->time_base = {1, 48000};
        if ((err = avcodec_open2(audio.ctx, pcm, nullptr)) < 0) return fail(path, "pcm: " + avText(err));
        as = avformat_new_stream(out.ctx, nullptr);
        avcodec_parameters_from_context(as->codecpar, audio.ctx);
        as->time_base = audio.ctx->time_base;
    }

    // Opening creates or truncates the file, so it waits until the encoders have opened; a missing
    // encoder leaves the path untouched.
    if ((err = avio_open(&out.ctx->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return fail(path, avText(err));
    if ((err = avformat_write_header(out.ctx, nullptr)) < 0) return fail(path, avText(err));

    Frame yuv, rgbFrame, sound;
    Packet packet;
    yuv.f->format = AV_PIX_FMT_YUV420P;
    yuv.f->width = spec.width;
    yuv.f->height = spec.height;
    av_frame_get_buffer(yuv.f, 0);
    SwsContext* sws = sws_getContext(spec.width, spec.height, AV_PIX_FMT_RGB24, spec.width, spec.height,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> rgb;
    const int samplesPerFrame = 48000 / spec.framesPerSecond;
    std::int64_t samplePts = 0;
    for (int i = 0; i < spec.frames; ++i) {
        fillRgb(rgb, spec.width, spec.height, i, spec.solidColours);
        const std::uint8_t* src[1] = {rgb.data()};
        const int srcStride[1] = {spec.width * 3};
        // The encoder may still hold a reference to the last picture's memory for its B-frames.
        // This gives the frame memory of its own before sws_scale overwrites it.
        av_frame_make_writable(yuv.f);
        sws_scale(sws, src, srcStride, 0, spec.height, yuv.f->data, yuv.f->linesize);
        yuv.f->pts = i;
        auto r = drain(path, video.ctx, yuv.f, vs, out.ctx, packet.p);
        if (!r) {
            sws_freeContext(sws);
            return r;
        }
        if (as) {
            // Drops the last block of samples and resets the frame's fields, which is why format,
            // rate and layout are set again for each picture.
            av_frame_unref(sound.f);
            sound.f->format = AV_SAMPLE_FMT_S16;
            sound.f->sample_rate = 48000;
            av_channel_layout_copy(&sound.f->ch_layout, &audio.ctx->ch_layout);
            sound.f->nb_samples = samplesPerFrame;
            av_frame_get_buffer(sound.f, 0);
            auto* s = reinterpret_cast<std::int16_t*>(sound.f->data[0]);
            // The level flips every 48 samples, or 1 ms, which makes a 500 Hz wave. Counting from
            // samplePts carries the phase over from one block to the next: in stereo at samplePts
            // 1600, n = 0 gives 3200 / 96 = 33, odd, so 8000, and the flip comes at n = 64.
            for (int n = 0; n < samplesPerFrame * spec.audioChannels; ++n)
                s[n] = ((samplePts * spec.audioChannels + n) / (48 * spec.audioChannels)) % 2 ? 8000 : -8000;
            sound.f->pts = samplePts;
            samplePts += samplesPerFrame;
            r = drain(path, audio.ctx, sound.f, as, out.ctx, packet.p);
            if (!r) {
                sws_freeContext(sws);
                return r;
            }
        }
    }
    sws_freeContext(sws);
    // Gets out the pictures the encoder still holds; without it the end of the clip would be
    // missing.
    auto r = drain(path, video.ctx, nullptr, vs, out.ctx, packet.p);
    if (!r) return r;
    if (as && !(r = drain(path, audio.ctx, nullptr, as, out.ctx, packet.p))) return r;
    // The mov index is written here, and a player cannot find the frames without it.
    if ((err = av_write_trailer(out.ctx)) < 0) return fail(path, avText(err));
    return {};
}

foundation::Result<void> writePicture(const std::string& path, int width, int height, Rgb colour, PictureKind kind,
                                      std::uint8_t alpha) {
    const AVCodecID id = kind == PictureKind::Png ? AV_CODEC_ID_PNG
                         : kind == PictureKind::Jpeg ? AV_CODEC_ID_MJPEG
                                                     : AV_CODEC_ID_TIFF;
    // Alpha counts for PNG alone; JPEG and TIFF ignore the argument.
    const bool withAlpha = kind == PictureKind::Png && alpha != 255;
    const AVPixelFormat format = kind == PictureKind::Jpeg ? AV_PIX_FMT_YUVJ444P
                                 : withAlpha               ? AV_PIX_FMT_RGBA
                                                           : AV_PIX_FMT_RGB24;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec) return fail(path, "no picture encoder");
    Codec enc;
    enc.ctx = avcodec_alloc_context3(codec);
    enc.ctx->width = width;
    enc.ctx->height = height;
    enc.ctx->pix_fmt = format;
    enc.ctx->time_base = {1, 25};
    enc.ctx->color_range = AVCOL_RANGE_JPEG;
    if (kind == PictureKind::Jpeg) {
        // Asks for a fixed quantiser of 2, given in lambda units. The encoder reads it from the
        // frame, hence the copy into toEncode->quality below.
        enc.ctx->flags |= AV_CODEC_FLAG_QSCALE;
        enc.ctx->global_quality = FF_QP2LAMBDA * 2;
    }
    int err = avcodec_open2(enc.ctx, codec, nullptr);
    if (err < 0) return fail(path, avText(err));
    Frame rgb, frame;
    const int bytesPerPixel = withAlpha ? 4 : 3;
    rgb.f->format = withAlpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    rgb.f->width = width;
    rgb.f->height = height;
    av_frame_get_buffer(rgb.f, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows may be padded for alignment, so the step from row to row is linesize and not
            // width * bytesPerPixel.
            std::uint8_t* p = rgb.f->data[0] + y * rgb.f->linesize[0] + bytesPerPixel * x;
            p[0] = colour.r, p[1] = colour.g, p[2] = colour.b;
            if (withAlpha) p[3] = alpha;
        }
    AVFrame* toEncode = rgb.f;
    // Just the JPEG case gets here, so the source is RGB24, without alpha.
    if (format != AV_PIX_FMT_RGB24 && format != AV_PIX_FMT_RGBA) {
        frame.f->format = format;
        frame.f->width = width;
        frame.f->height = height;
        av_frame_get_buffer(frame.f, 0);
        SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, format, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
        sws_scale(sws, rgb.f->data, rgb.f->linesize, 0, height, frame.f->data, frame.f->linesize);
        sws_freeContext(sws);
        toEncode = frame.f;
    }
    toEncode->pts = 0;
    toEncode->quality = enc.ctx->global_quality;
    Packet packet;
    // The null frame straight after the picture marks the end of input, so the loop below runs
    // until the encoder is empty.
    if ((err = avcodec_send_frame(enc.ctx, toEncode)) < 0 || (err = avcodec_send_frame(enc.ctx, nullptr)) < 0)
        return fail(path, avText(err));
    std::string bytes;
    while (avcodec_receive_packet(enc.ctx, packet.p) == 0) {
        bytes.append(reinterpret_cast<const char*>(packet.p->data), std::size_t(packet.p->size));
        av_packet_unref(packet.p);
    }
    if (bytes.empty()) return fail(path, "the encoder gave nothing");
    return writeFile(path, bytes);
}

// A failed open leaves the stream in its failed state, so the one test after flush covers opening,
// writing and flushing. Binary mode keeps line-end bytes as they are.
foundation::Result<void> writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    if (!file.flush()) return fail(path, "the write failed");
    return {};
}

}  // namespace media::testing
