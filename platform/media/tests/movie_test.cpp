// The movie player on files made here with FFmpeg's encoders: what opens and
// what is refused, the picture it shows as its clock moves, seeking, single
// frames and sound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "media/HostClock.h"
#include "media/MoviePlayer.h"
#include "media/PixelFormat.h"
#include "media/testing/MovieFixtures.h"

namespace media {
namespace {

using foundation::test::waitUntil;
using testing::clipColour;
using testing::clipFrameOf;
using testing::Rgb;

// The fake clock counts in nanoseconds, so every clock position in these tests is built from this.
constexpr std::uint64_t kSecond = 1'000'000'000;

// The colour in the middle of a frame.
Rgb centre(const PixelBuffer& frame) {
    // Rows are stepped by bytesPerRow rather than width times 4, because a buffer may pad its
    // rows. For a 64x48 frame this lands on row 24, byte 128 of that row. The middle keeps clear
    // of the edges, where scaling or compression could tint the colour.
    const std::uint8_t* p =
        frame.baseAddress() + std::size_t(frame.height() / 2) * frame.bytesPerRow() + 4 * std::size_t(frame.width() / 2);
    return Rgb{p[2], p[1], p[0]};  // 'BGRA'
}

// Which clip frame the player shows now (-1: none or not one of the colours).
int shownFrame(const MoviePlayer& player) {
    // Holding the frame in a local keeps its pixels alive while they are read, even if the player
    // moves on to another picture meanwhile.
    MovieFrame frame = player.currentFrame();
    return frame ? clipFrameOf(centre(*frame)) : -1;
}

// Everything a player gives its sound sink, kept for the test to look at.
struct SoundLog {
    // Guards all the fields below. The sink's calls may come while a test is polling, so both the
    // sink and the tests take it for every access.
    std::mutex mutex;
    int opens = 0;
    int closes = 0;
    int sampleRate = 0;
    int channels = 0;
    std::size_t frames = 0;
    bool nonSilent = false;
};

// The player takes ownership of the sink, so what it records lives in a shared log that the test
// also holds and can read at any time. The opens flag fixes the answer that open() gives, which
// lets a test play the part of a machine without working sound.
class RecordingSink final : public AudioSink {
public:
    RecordingSink(std::shared_ptr<SoundLog> log, bool opens) : mLog(std::move(log)), mOpens(opens) {}
    bool open(int sampleRate, int channels) override {
        std::lock_guard lock(mLog->mutex);
        // Counted before the answer is given, so a refused attempt counts as an open too.
        ++mLog->opens;
        mLog->sampleRate = sampleRate;
        mLog->channels = channels;
        return mOpens;
    }
    void write(const std::int16_t* samples, std::size_t frames) override {
        std::lock_guard lock(mLog->mutex);
        EXPECT_TRUE(mOpens) << "a sink that did not open got samples";
        mLog->frames += frames;
        // Samples are interleaved, so the buffer holds frames times channels values: 2 channels
        // and 1024 frames make 2048. The channel count is the one from the latest open(). The
        // threshold of 4000 out of 32767 keeps faint coding noise from passing as sound.
        for (std::size_t i = 0; i < frames * std::size_t(mLog->channels); ++i)
            if (samples[i] > 4000 || samples[i] < -4000) mLog->nonSilent = true;
    }
    void close() override {
        std::lock_guard lock(mLog->mutex);
        ++mLog->closes;
    }

private:
    std::shared_ptr<SoundLog> mLog;
    bool mOpens;
};

class MoviePlayerTest : public ::testing::Test {
protected:
    // 30 frames at 30 fps: one second, frame i shows clipColour(i).
    std::string clip(testing::ClipSpec spec = {}) {
        // The counter gives each clip of a test its own name, starting from clip0.mov; the test of
        // refused files relies on that first name.
        const std::string path = dir / ("clip" + std::to_string(mCount++) + ".mov");
        auto written = testing::writeClip(path, spec);
        // This has to be an EXPECT, since the ASSERT macros return without a value and cannot be
        // used in a function that returns a string. A failed write is therefore reported here and
        // the test goes on.
        EXPECT_TRUE(written) << written.message();
        return path;
    }

    foundation::Result<std::unique_ptr<MoviePlayer>> open(const std::string& path,
                                                          std::unique_ptr<AudioSink> audio = nullptr) {
        MovieOptions options;
        // The player is handed a pointer to the fixture's clock, so it must be gone before the
        // fixture is. Players held as locals of the test body satisfy this.
        options.clock = &clock;
        options.audio = std::move(audio);
        return MoviePlayer::open(path, std::move(options));
    }

    // Moves the player clock to `frames` frames (at 30 fps) from its start.
    // (Rounded up to the nanosecond, so the position is exactly frames * 20.)
    void clockToFrame(int frames) { clock.set(kStart + (std::uint64_t(frames) * kSecond + 29) / 30); }

    // The clock starts well away from zero, so a player that took the raw clock reading for its
    // position would fail. clockToFrame() counts from here and not from the last play(). Frame 10
    // is 333,333,334 ns after this point; rounded down, it would fall just short of tick 200.
    static constexpr std::uint64_t kStart = 1000 * kSecond;
    foundation::test::TempDir dir;
    FakeHostClock clock{kStart};
    int mCount = 0;
};

TEST_F(MoviePlayerTest, OpensAClipAndTellsItsSizeLengthAndRate) {
    testing::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.audioChannels = 2;
    auto player = open(clip(spec));
    ASSERT_TRUE(player) << player.message();
    const MovieInfo& info = (*player)->info();
    EXPECT_EQ(info.width, 96);
    EXPECT_EQ(info.height, 64);
    // 30 frames of 20 ticks each.
    EXPECT_EQ(info.duration, Time::make(600, kMovieTimeScale));  // one second in 600ths
    EXPECT_DOUBLE_EQ(info.framesPerSecond, 30.0);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_FALSE(info.formatName.empty());

    // Stopped at the beginning, not looping, sound on; the first frame is there at once.
    EXPECT_EQ((*player)->rate(), 0.0);
    EXPECT_FALSE((*player)->loops());
    EXPECT_FALSE((*player)->muted());
    EXPECT_EQ((*player)->currentTime(), Time::make(0, kMovieTimeScale));
    // Read without waiting: open() must already have a picture to show when it returns.
    MovieFrame frame = (*player)->currentFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixelFormat(), kPixelFormatBGRA);
    EXPECT_EQ(frame->width(), 96u);
    EXPECT_EQ(frame->height(), 64u);
    EXPECT_EQ(clipFrameOf(centre(*frame)), 0);
    EXPECT_EQ(frame->baseAddress()[3], 255) << "frames are opaque";
}

TEST_F(MoviePlayerTest, AClipWithoutSoundSaysSo) {
    auto player = open(clip());
    ASSERT_TRUE(player) << player.message();
    EXPECT_FALSE((*player)->info().hasAudio);
}

// Waits (with the test suite's generous bound) until the player shows `frame`.
::testing::AssertionResult showsFrame(const MoviePlayer& player, int frame) {
    // The position follows the clock at once, but the picture may arrive a little later, so tests
    // compare times directly and poll for frames. The failure message reads the frame again, so it
    // names what is shown after the wait ran out.
    if (waitUntil([&] { return shownFrame(player) == frame; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shows frame " << shownFrame(player) << ", not " << frame;
}

Time frameTime(int frame) { return Time::make(frame * 20, kMovieTimeScale); }  // 30 fps in 600ths

TEST_F(MoviePlayerTest, PlaysAndStopsOnThePlayerClock) {
    auto opened = open(clip());
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    player.play();
    EXPECT_EQ(player.rate(), 1.0);
    clockToFrame(10);
    EXPECT_EQ(player.currentTime(), frameTime(10));
    EXPECT_TRUE(showsFrame(player, 10));
    clockToFrame(21);
    EXPECT_TRUE(showsFrame(player, 21));

    player.stop();
    EXPECT_EQ(player.rate(), 0.0);
    clockToFrame(27);
    EXPECT_EQ(player.currentTime(), frameTime(21)) << "a stopped movie stays where it is";
    // No wait is needed here: frame 21 was already on show and the position has not moved since,
    // so a different picture would mean that playback ran on.
    EXPECT_EQ(shownFrame(player), 21);

    player.play();  // on from where it stopped
    // The six frames that the clock moved while stopped must not count. Playing resumes with the
    // clock at 27 and the position at 21, so clock 31 gives 21 + 4 = 25.
    clockToFrame(27 + 4);
    EXPECT_EQ(player.currentTime(), frameTime(25));
    EXPECT_TRUE(showsFrame(player, 25));
}

TEST_F(MoviePlayerTest, WithoutLoopingStopsAtTheLastFrame) {
    auto opened = open(clip());
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    player.play();
    // Half a second past the end. Frame i covers the ticks from 20i up to 20i + 19, so the
    // position stops at tick 600, which belongs to no frame, and the picture stays at frame 29.
    clockToFrame(45);
    EXPECT_EQ(player.currentTime(), frameTime(30)) << "the end, not beyond it";
    EXPECT_EQ(player.rate(), 0.0);
    EXPECT_TRUE(showsFrame(player, 29));

    // Once ended it stays stopped: turning looping on or seeking does not set it going.
    player.setLoops(true);
    // The clock has to move after looping is turned on, otherwise a player that wrongly set off
    // again would still show the old position.
    clockToFrame(50);
    EXPECT_EQ(player.rate(), 0.0);
    EXPECT_EQ(player.currentTime(), frameTime(30));
    player.setLoops(false);
    player.setCurrentTime(frameTime(10));
    clockToFrame(55);
    EXPECT_EQ(player.rate(), 0.0);
    EXPECT_EQ(player.currentTime(), frameTime(10));
    EXPECT_TRUE(showsFrame(player, 10));

    // Playing a movie that ran out starts it again.
    player.setCurrentTime(frameTime(30));
    // Starting again depends on the position being at the very end; the seek just before puts it
    // there, as the earlier one had left it at frame 10. The new round counts from clock 55, so
    // clock 58 shows frame 3.
    player.play();
    EXPECT_EQ(player.currentTime(), frameTime(0));
    clockToFrame(55 + 3);
    EXPECT_TRUE(showsFrame(player, 3));
}

TEST_F(MoviePlayerTest, LoopingGoesOnFromTheBeginning) {
    auto opened = open(clip());
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    player.setLoops(true);
    EXPECT_TRUE(player.loops());
    player.play();
    clockToFrame(25);
    EXPECT_TRUE(showsFrame(player, 25));
    // Clock 36 is one round of 30 and 6 frames more.
    clockToFrame(30 + 6);
    EXPECT_EQ(player.currentTime(), frameTime(6));
    EXPECT_EQ(player.rate(), 1.0);
    EXPECT_TRUE(showsFrame(player, 6));
    // 137 = 4 * 30 + 17. The clock leaps from 36 in one step, so the player must skip whole rounds
    // rather than expect to be asked once in each.
    clockToFrame(60 + 60 + 17);  // four times round
    EXPECT_TRUE(showsFrame(player, 17));

    // Looping turned off on the way keeps the position and ends at the end.
    player.setLoops(false);
    // The position within the round has to be kept. Measured from the first play() it would be 137
    // frames, and without looping that would count as past the end at once.
    EXPECT_EQ(player.currentTime(), frameTime(17));
    // 17 + 40 = 57 frames, beyond the 30 of the clip, so playback ends in this round.
    clockToFrame(60 + 60 + 17 + 40);
    EXPECT_EQ(player.rate(), 0.0);
    EXPECT_TRUE(showsFrame(player, 29));
}

TEST_F(MoviePlayerTest, SeeksToTheFrameAtATimeWhileStopped) {
    auto opened = open(clip());
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    struct Case {
        Time to;
        Time expectedTime;
        int expectedFrame;
    };
    // The cases share one player and run in order, so each seek starts where the one before ended;
    // that is what makes the step from 13 to 3 a backward one. Positions come back in 600ths
    // whatever scale went in: 1/2 becomes 300, which is frame 15. Tick 599 is the last one that
    // still belongs to frame 29, and it is kept as given, not rounded to the start of the frame.
    const Case cases[] = {
        {frameTime(7), frameTime(7), 7},
        {frameTime(13), frameTime(13), 13},  // between key frames, after B-frames
        {frameTime(3), frameTime(3), 3},     // backwards
        {Time::make(1, 2), frameTime(15), 15},  // any time scale: half a second
        {Time::make(25, 30) , frameTime(25), 25},
        {Time::make(29 * 20 + 19, kMovieTimeScale), Time::make(29 * 20 + 19, kMovieTimeScale), 29},
        {Time::make(5000, kMovieTimeScale), frameTime(30), 29},  // clamped to the end
        {Time::make(-40, kMovieTimeScale), frameTime(0), 0},      // and to the beginning
        {Time::make(4, 1), frameTime(30), 29},
    };
    for (const Case& c : cases) {
        // Names the failing case by the time asked for, since several cases expect the same frame.
        SCOPED_TRACE(::testing::Message() << c.to.value << "/" << c.to.timescale);
        player.setCurrentTime(c.to);
        EXPECT_EQ(player.currentTime(), c.expectedTime);
        EXPECT_TRUE(showsFrame(player, c.expectedFrame));
        EXPECT_EQ(player.rate(), 0.0) << "seeking never starts playing";
    }
    player.gotoBeginning();
    EXPECT_EQ(player.currentTime(), frameTime(0));
    EXPECT_TRUE(showsFrame(player, 0));
}

TEST_F(MoviePlayerTest, SeekingWhilePlayingGoesOnFromTheNewPosition) {
    auto opened = open(clip());
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    player.play();
    clockToFrame(4);
    EXPECT_TRUE(showsFrame(player, 4));
    // A seek also sets a new starting point for the clock: position 22 now belongs to clock 4, so
    // clock 7 gives 25. The seek back to 2 happens at clock 7, so clock 17 gives 12.
    player.setCurrentTime(frameTime(22));
    EXPECT_TRUE(showsFrame(player, 22));
    clockToFrame(4 + 3);
    EXPECT_EQ(player.currentTime(), frameTime(25));
    EXPECT_TRUE(showsFrame(player, 25));
    player.setCurrentTime(frameTime(2));  // backwards while playing
    EXPECT_TRUE(showsFrame(player, 2));
    clockToFrame(4 + 3 + 10);
    EXPECT_TRUE(showsFrame(player, 12));
}

TEST_F(MoviePlayerTest, FrameAtTimeDecodesApartFromPlayback) {
    auto opened = open(clip());
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    // Playback is parked on a frame that none of the cases below asks for, so any disturbance by
    // frameAtTime() would show.
    player.setCurrentTime(frameTime(5));
    ASSERT_TRUE(showsFrame(player, 5));

    struct Case {
        Time at;
        int width, height;
        int expectedFrame;
        std::uint32_t expectedWidth, expectedHeight;
    };
    // A size of 0 by 0 asks for the clip's own 64x48. Any other accepted size is met exactly, even
    // where its shape differs from the clip's, as with 100x30. The times jump back and forth, so
    // no request can lean on the previous one having decoded up to it.
    const Case cases[] = {
        {frameTime(0), 0, 0, 0, 64, 48},   {frameTime(18), 0, 0, 18, 64, 48},
        {frameTime(9), 32, 24, 9, 32, 24}, {frameTime(27), 100, 30, 27, 100, 30},
        {Time::make(9, 1), 16, 16, 29, 16, 16},  // past the end: the last frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedFrame);
        auto frame = player.frameAtTime(c.at, c.width, c.height);
        ASSERT_TRUE(frame) << frame.message();
        EXPECT_EQ((*frame)->width(), c.expectedWidth);
        EXPECT_EQ((*frame)->height(), c.expectedHeight);
        EXPECT_EQ(clipFrameOf(centre(**frame)), c.expectedFrame);
    }
    EXPECT_EQ(player.currentTime(), frameTime(5)) << "playback did not move";
    EXPECT_EQ(shownFrame(player), 5);

    // Zero stands for the clip's own size only when both sides are zero. One zero side, a negative
    // side and a side of 20000 are each refused with an error, not adjusted.
    for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-4, 4}, std::pair{20000, 10}}) {
        auto frame = player.frameAtTime(frameTime(0), w, h);
        ASSERT_FALSE(frame) << w << "x" << h;
        EXPECT_NE(frame.message().find("each side must be"), std::string::npos) << frame.message();
    }
}

TEST_F(MoviePlayerTest, AOneFrameClipShowsItsFrameAndEnds) {
    testing::ClipSpec spec;
    spec.frames = 1;
    auto opened = open(clip(spec));
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    // The single frame still lasts its full 20 ticks, so unlike a still picture this clip can be
    // played and has an end to reach.
    EXPECT_EQ(player.info().duration, frameTime(1));
    EXPECT_EQ(shownFrame(player), 0);
    player.play();
    clockToFrame(5);
    EXPECT_EQ(player.rate(), 0.0);
    EXPECT_EQ(player.currentTime(), frameTime(1));
    EXPECT_TRUE(showsFrame(player, 0));
    auto frame = player.frameAtTime(frameTime(0));
    ASSERT_TRUE(frame) << frame.message();
    EXPECT_EQ(clipFrameOf(centre(**frame)), 0);
}

TEST_F(MoviePlayerTest, StillPicturesHaveNoLengthAndNeverPlay) {
    struct Case {
        const char* name;
        testing::PictureKind kind;
    };
    const Case cases[] = {{"still.png", testing::PictureKind::Png},
                          {"still.jpg", testing::PictureKind::Jpeg},
                          {"still.tif", testing::PictureKind::Tiff}};
    // The fixture's clock is not reset between rounds, so each player after the first is opened at
    // a later clock reading. This is why the clock is advanced by an amount below and not set to a
    // frame.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        auto written = testing::writePicture(path, 40, 30, clipColour(4), c.kind);
        ASSERT_TRUE(written) << written.message();
        auto opened = open(path);
        ASSERT_TRUE(opened) << opened.message();
        MoviePlayer& player = **opened;
        EXPECT_EQ(player.info().duration, Time::make(0, kMovieTimeScale));
        EXPECT_EQ(player.info().width, 40);
        EXPECT_EQ(player.info().height, 30);
        EXPECT_EQ(player.info().framesPerSecond, 0.0);
        EXPECT_FALSE(player.info().hasAudio);
        ASSERT_TRUE(player.currentFrame());
        EXPECT_EQ(clipFrameOf(centre(*player.currentFrame())), 4);

        player.play();
        // With a length of zero, every seek is clamped to 0, and playing has nowhere to go, so the
        // rate stays 0 too.
        player.setCurrentTime(frameTime(10));
        clock.advance(3 * kSecond);
        EXPECT_EQ(player.rate(), 0.0);
        EXPECT_EQ(player.currentTime(), Time::make(0, kMovieTimeScale));
        EXPECT_EQ(clipFrameOf(centre(*player.currentFrame())), 4);

        auto scaled = player.frameAtTime(frameTime(0), 20, 10);
        ASSERT_TRUE(scaled) << scaled.message();
        EXPECT_EQ((*scaled)->width(), 20u);
        EXPECT_EQ(clipFrameOf(centre(**scaled)), 4);
    }
}

TEST_F(MoviePlayerTest, TransparentPicturesAreShownOverBlackAndOpaque) {
    const std::string path = dir / "half.png";
    // Half transparent, with a different value in each channel so that swapped channels would be
    // noticed.
    ASSERT_TRUE(testing::writePicture(path, 8, 8, Rgb{200, 100, 40}, testing::PictureKind::Png, 128));
    auto opened = open(path);
    ASSERT_TRUE(opened) << opened.message();
    // Both ways to a picture are checked, the player's own frame and one scaled on request, since
    // each has to blend over black. The picture has one colour throughout, so its first pixel is
    // enough.
    for (const MovieFrame& frame : {(*opened)->currentFrame(), *(*opened)->frameAtTime(frameTime(0), 4, 4)}) {
        ASSERT_TRUE(frame);
        const std::uint8_t* p = frame->baseAddress();
        // 200 * 128 / 255 is 100.4, and the other channels come to 50.2 and 20.1. The margin of 2
        // allows for rounding in the conversion.
        EXPECT_NEAR(p[2], 100, 2);  // 200 * 128 / 255
        EXPECT_NEAR(p[1], 50, 2);
        EXPECT_NEAR(p[0], 20, 2);
        EXPECT_EQ(p[3], 255);
    }
}

TEST_F(MoviePlayerTest, AFileNamedLikeAnImageSequenceIsOnlyItself) {
    // "%03d" would make a sequence demuxer read pic001.png, pic002.png...
    ASSERT_TRUE(testing::writePicture(dir / "pic%03d.png", 16, 16, clipColour(2), testing::PictureKind::Png));
    // The decoy has another colour: if the name were taken as a pattern, the player would show 9
    // instead of 2.
    ASSERT_TRUE(testing::writePicture(dir / "pic001.png", 16, 16, clipColour(9), testing::PictureKind::Png));
    auto opened = open(dir / "pic%03d.png");
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ((*opened)->info().duration.value, 0);
    EXPECT_EQ(shownFrame(**opened), 2);
}

TEST_F(MoviePlayerTest, ASymbolicLinkToAClipOpensTheClip) {
    const std::string target = clip();
    const std::string link = dir / "link.mov";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto opened = open(link);
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(shownFrame(**opened), 0);
}

TEST_F(MoviePlayerTest, RefusesWhatIsNotALocalMovieAndSaysWhy) {
    // Written first, so it is the clip0.mov named in the first case below. The playlists point to
    // this playable clip, so their refusal must come from the kind of file they are and not from a
    // target that cannot be read.
    const std::string good = clip();
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure that the clip was really read, so that half of it is a substantial file and not
    // an empty one.
    ASSERT_GT(bytes.size(), 1000u);

    ASSERT_TRUE(testing::writeFile(dir / "truncated.mov", bytes.substr(0, bytes.size() / 2)));
    ASSERT_TRUE(testing::writeFile(dir / "list.m3u8",
                                   "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n" +
                                       good + "\n#EXT-X-ENDLIST\n"));
    ASSERT_TRUE(testing::writeFile(dir / "list.ffconcat", "ffconcat version 1.0\nfile '" + good + "'\n"));
    ASSERT_TRUE(testing::writeFile(dir / "session.sdp",
                                   "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                   "m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n"));
    ASSERT_TRUE(testing::writeFile(dir / "noise.mov", std::string(4096, '\x5a')));
    ASSERT_TRUE(testing::writeFile(dir / "empty.mov", ""));
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // here does. The player has to find out what it is without getting stuck.
    ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder.mov").c_str(), 0700), 0);

    struct Case {
        std::string path;
        std::string why;
    };
    // Each case gives the part of the message that tells its reason apart from the others. The
    // truncated clip is recognised as a movie but has lost the index at its end, so its error
    // differs from that of the noise file.
    const Case cases[] = {
        {"clip0.mov", "not an absolute path"},
        {dir / "missing.mov", "No such file or directory"},
        {dir / "folder.mov", "a directory"},
        {dir / "pipe.mov", "not a regular file"},
        {dir / "empty.mov", "empty"},
        {dir / "noise.mov", "not a movie or picture file"},
        {dir / "truncated.mov", "Invalid data"},
        {dir / "list.m3u8", "\"hls\" are not opened"},
        {dir / "list.ffconcat", "\"concat\" are not opened"},
        {dir / "session.sdp", "\"sdp\" are not opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = open(c.path);
        ASSERT_FALSE(opened);
        // Whatever the reason, the message must begin its explanation with the path, so a user can
        // tell which file was meant.
        EXPECT_NE(opened.message().find("cannot open " + c.path + ": "), std::string::npos) << opened.message();
        EXPECT_NE(opened.message().find(c.why), std::string::npos) << opened.message();
    }
    // With no path to quote, the message takes a form of its own.
    EXPECT_EQ(open("").message(), "cannot open a movie: no file was given");
}

TEST_F(MoviePlayerTest, ADamagedClipPlaysWhatDecodesToItsEnd) {
    const std::string path = clip();
    std::string bytes;
    {
        // The inner block closes the file before the same path is written again below.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Scribble over the middle of the picture data (the index at the end stays).
    for (std::size_t i = bytes.size() / 4; i < bytes.size() / 2; i += 7) bytes[i] = char(bytes[i] ^ 0xa5);
    ASSERT_TRUE(testing::writeFile(path, bytes));
    // Opening still works because the index is intact: the length and the place of each frame are
    // known, though some of the picture data is spoiled.
    auto opened = open(path);
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    player.play();
    clockToFrame(40);
    EXPECT_EQ(player.rate(), 0.0);
    // The last frames come after the damage and decode again.
    EXPECT_TRUE(showsFrame(player, 29));
    // Success alone is asked for here; the colour was already checked through playback above.
    auto last = player.frameAtTime(frameTime(29));
    ASSERT_TRUE(last) << last.message();
}

TEST_F(MoviePlayerTest, RefusesPicturesLargerThanTheLimit) {
    testing::ClipSpec spec;
    spec.width = 160;
    spec.height = 32;
    const std::string path = clip(spec);
    // The options are filled in here because the fixture's open() has no way to pass limits.
    // Lowering the width alone leaves the height at its default, which is why the message speaks
    // of 128x8192.
    MovieOptions options;
    options.clock = &clock;
    options.limits.maxWidth = 128;
    auto opened = MoviePlayer::open(path, std::move(options));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.message().find("its picture is 160x32, larger than the limit of 128x8192"), std::string::npos)
        << opened.message();
}

TEST_F(MoviePlayerTest, FramesOutliveTheirPlayer) {
    // Declared outside the block, so it is still held when the player is destroyed at the closing
    // brace. Its pixels must not depend on anything the player owned.
    MovieFrame kept;
    {
        auto opened = open(clip());
        ASSERT_TRUE(opened) << opened.message();
        (*opened)->play();
        clockToFrame(8);
        ASSERT_TRUE(showsFrame(**opened, 8));
        kept = (*opened)->currentFrame();
    }
    EXPECT_EQ(clipFrameOf(centre(*kept)), 8);
}

TEST_F(MoviePlayerTest, SoundReachesTheSinkAsInterleavedSamples) {
    testing::ClipSpec spec;
    spec.audioChannels = 2;
    auto log = std::make_shared<SoundLog>();
    auto opened = open(clip(spec), std::make_unique<RecordingSink>(log, true));
    ASSERT_TRUE(opened) << opened.message();
    (*opened)->play();
    clockToFrame(20);
    ASSERT_TRUE(showsFrame(**opened, 20));
    // Frame 20 is two thirds of a second in, which makes about 32,000 sample frames due at 48 kHz;
    // waiting for 24,000 leaves room for sound that is still on its way. The lock is taken anew
    // for each check, so the sink can write between checks.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(log->mutex);
        return log->frames >= 48000 / 2;  // at least half a second of it by now
    }));
    {
        // The block gives the lock back before the next wait, which locks the same mutex from this
        // thread; std::mutex must not be locked twice by one thread.
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->opens, 1);
        EXPECT_EQ(log->closes, 0);
        EXPECT_EQ(log->sampleRate, 48000);
        EXPECT_EQ(log->channels, 2);
        EXPECT_TRUE(log->nonSilent);
    }
    // Stopping silences what the sink still holds, and playing on opens it again.
    (*opened)->stop();
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(log->mutex);
        return log->closes == 1;
    }));
    (*opened)->setCurrentTime(Time::make(0, kMovieTimeScale));
    (*opened)->play();
    // The clock stood at 20 when playing resumed from the start, so 25 frames later the picture is
    // frame 25.
    clockToFrame(20 + 25);
    ASSERT_TRUE(showsFrame(**opened, 25));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(log->mutex);
        return log->opens == 2;
    }));
}

TEST_F(MoviePlayerTest, MutedMoviesWriteNoSound) {
    testing::ClipSpec spec;
    spec.audioChannels = 1;
    auto log = std::make_shared<SoundLog>();
    auto opened = open(clip(spec), std::make_unique<RecordingSink>(log, true));
    ASSERT_TRUE(opened) << opened.message();
    MoviePlayer& player = **opened;
    // Muted before play(), so no sample can slip through at the start.
    player.setMuted(true);
    EXPECT_TRUE(player.muted());
    player.play();
    clockToFrame(29);
    ASSERT_TRUE(showsFrame(player, 29));  // everything up to the end was decoded
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->frames, 0u);
    }
    // Sound on again: the rest of it is heard, in one channel.
    player.setMuted(false);
    // The clip is all but over at frame 29, so looping provides another round in which sound can
    // be heard. Clock 40 is frame 10 of that round and clock 58 is frame 28.
    player.setLoops(true);
    clockToFrame(30 + 10);
    ASSERT_TRUE(showsFrame(player, 10));
    clockToFrame(30 + 28);
    ASSERT_TRUE(showsFrame(player, 28));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(log->mutex);
        return log->frames > 0;
    }));
    // Held until the test ends. Being declared after the player, the lock is released before the
    // player is destroyed, so a sink call made while the player shuts down can still take the
    // mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->channels, 1);
}

TEST_F(MoviePlayerTest, ASinkThatCannotOpenLeavesThePicturePlaying) {
    testing::ClipSpec spec;
    spec.audioChannels = 2;
    auto log = std::make_shared<SoundLog>();
    auto opened = open(clip(spec), std::make_unique<RecordingSink>(log, false));
    ASSERT_TRUE(opened) << opened.message();
    (*opened)->play();
    clockToFrame(12);
    EXPECT_TRUE(showsFrame(**opened, 12));
    clockToFrame(24);
    EXPECT_TRUE(showsFrame(**opened, 24));
    std::lock_guard lock(log->mutex);
    // At least one attempt must have been made, or the test would prove nothing; how often the
    // player tries again is left open. The sink itself also reports any samples written to it.
    EXPECT_GE(log->opens, 1);
    EXPECT_EQ(log->frames, 0u);
}

TEST(AudioSinkTest, TheDesktopSinkWithoutASoundServerDoesNotOpen) {
    foundation::test::TempDir dir;
    // The address points into a new, empty directory where nothing listens, and turning autospawn
    // off keeps the client library from starting a server of its own. Both must be set before the
    // sink connects, so the result does not depend on the machine running the test.
    foundation::test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-server"));
    foundation::test::ScopedEnv autospawn("PULSE_NO_AUTOSPAWN", std::string("1"));
    auto sink = AudioSink::desktop("movie test");
    EXPECT_FALSE(sink->open(48000, 2));
    const std::int16_t samples[4] = {1, 2, 3, 4};
    // Two frames of two channels use exactly the four samples.
    sink->write(samples, 2);  // harmless on a sink that is not open
    sink->close();
    // The null sink, by contrast, accepts being opened although there is no sound server.
    EXPECT_TRUE(AudioSink::null()->open(44100, 1));
}

}  // namespace
}  // namespace media
