// The movie player's per-frame cost: decode and conversion to 'BGRA' of a
// 1280x720 H.264 clip (made here with libx264), through the player, beside a
// plain FFmpeg loop (av_read_frame, avcodec_receive_frame, sws_scale into
// one reused buffer) on the same clip.
// Target: the player within 1.2 times the plain loop: the counter
// "player_over_plain" of BM_PlayerBesidePlainLoop <= 1.2.
//
// The player runs on a test clock that the benchmark moves one frame at a
// time, waiting each time for the new frame to come out of the player.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "foundation/testing/TempDir.h"
#include "media/HostClock.h"
#include "media/MoviePlayer.h"
#include "media/testing/MovieFixtures.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 60;
constexpr int kFps = 30;

const std::string& clipPath() {
    static foundation::test::TempDir dir;
    static const std::string path = [] {
        av_log_set_level(AV_LOG_ERROR);
        media::testing::ClipSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.frames = kFrames;
        spec.framesPerSecond = kFps;
        spec.keyFrameInterval = 30;
        spec.solidColours = false;
        const std::string p = dir / "bench.mov";
        auto written = media::testing::writeClip(p, spec);
        if (!written) throw std::runtime_error(written.message());
        return p;
    }();
    return path;
}

// The player, stepped one frame per call on its clock.
class PlayerLoop {
public:
    PlayerLoop() {
        media::MovieOptions options;
        options.clock = &mClock;
        auto opened = media::MoviePlayer::open(clipPath(), std::move(options));
        if (!opened) throw std::runtime_error(opened.message());
        mPlayer = std::move(*opened);
        mPlayer->setLoops(true);
        mPlayer->play();
        mLast = mPlayer->currentFrame();
    }

    void step() {
        ++mStep;
        mClock.set((std::uint64_t(mStep) * 1'000'000'000 + kFps - 1) / kFps);
        // On the system clock the decode thread wakes when the next frame is
        // due; a test clock tells nobody it moved, so play() (already
        // playing: no change) wakes it in the same way.
        mPlayer->play();
        media::MovieFrame frame;
        // Polls with short sleeps: a spinning waiter would take a core from
        // the decoder's own threads.
        while ((frame = mPlayer->currentFrame()) == mLast) std::this_thread::sleep_for(std::chrono::microseconds(20));
        mLast = std::move(frame);
        benchmark::DoNotOptimize(mLast->baseAddress());
    }

private:
    media::FakeHostClock mClock{0};
    std::unique_ptr<media::MoviePlayer> mPlayer;
    media::MovieFrame mLast;
    std::uint64_t mStep = 0;
};

// FFmpeg on its own, with the same decoder threads as the player's.
class PlainLoop {
public:
    PlainLoop() {
        if (avformat_open_input(&mFormat, clipPath().c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(mFormat, nullptr) < 0)
            throw std::runtime_error("cannot open the clip");
        const AVCodec* codec = nullptr;
        mStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        mCodec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(mCodec, mFormat->streams[mStream]->codecpar);
        mCodec->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        if (avcodec_open2(mCodec, codec, nullptr) < 0) throw std::runtime_error("cannot open the decoder");
        mPacket = av_packet_alloc();
        mFrame = av_frame_alloc();
        mBgra.resize(std::size_t(kWidth) * 4 * kHeight);
    }
    ~PlainLoop() {
        sws_freeContext(mSws);
        av_frame_free(&mFrame);
        av_packet_free(&mPacket);
        avcodec_free_context(&mCodec);
        avformat_close_input(&mFormat);
    }

    void step() {
        while (!next()) {  // the end: round again, as the looping player does
            av_seek_frame(mFormat, mStream, 0, AVSEEK_FLAG_BACKWARD);
            avcodec_flush_buffers(mCodec);
            mEnded = false;
        }
        mSws = sws_getCachedContext(mSws, mFrame->width, mFrame->height, AVPixelFormat(mFrame->format), kWidth,
                                    kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        std::uint8_t* dst[4] = {mBgra.data()};
        int stride[4] = {kWidth * 4};
        sws_scale(mSws, mFrame->data, mFrame->linesize, 0, mFrame->height, dst, stride);
        benchmark::DoNotOptimize(mBgra.data());
    }

private:
    bool next() {
        for (;;) {
            const int r = avcodec_receive_frame(mCodec, mFrame);
            if (r == 0) return true;
            if (r != AVERROR(EAGAIN) || mEnded) return false;
            if (av_read_frame(mFormat, mPacket) < 0) {
                mEnded = true;
                avcodec_send_packet(mCodec, nullptr);
                continue;
            }
            if (mPacket->stream_index == mStream) avcodec_send_packet(mCodec, mPacket);
            av_packet_unref(mPacket);
        }
    }

    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVPacket* mPacket = nullptr;
    AVFrame* mFrame = nullptr;
    SwsContext* mSws = nullptr;
    std::vector<std::uint8_t> mBgra;
    int mStream = -1;
    bool mEnded = false;
};

void BM_Player(benchmark::State& state) {
    PlayerLoop player;
    for (auto _ : state) player.step();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Player)->Unit(benchmark::kMicrosecond);

void BM_PlainLoop(benchmark::State& state) {
    PlainLoop plain;
    for (auto _ : state) plain.step();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMicrosecond);

// Both in turn within each iteration, so that both see the same machine
// state: a run of frames of each (the player's thread decodes ahead while
// the other runs, which only the first frame of a run can gain from). The
// counters are mean microseconds per frame and the ratio.
void BM_PlayerBesidePlainLoop(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRun = 15;
    PlayerLoop player;
    PlainLoop plain;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kRun; ++i) player.step();
        const auto t1 = Clock::now();
        for (int i = 0; i < kRun; ++i) plain.step();
        const auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double n = double(state.iterations()) * kRun;
    const double oursUs = std::chrono::duration<double, std::micro>(ours).count() / n;
    const double theirsUs = std::chrono::duration<double, std::micro>(theirs).count() / n;
    state.counters["player_us"] = oursUs;
    state.counters["plain_us"] = theirsUs;
    state.counters["player_over_plain"] = theirsUs > 0 ? oursUs / theirsUs : 0;
}
BENCHMARK(BM_PlayerBesidePlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
