// The frame account: presentation times, drops, lateness, brightness and
// sizes.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "FrameTally.h"

namespace hosttool {
namespace {

// One frame at 30 a second is 33,333,333.33 ns, cut here to whole nanoseconds. The lateness cases
// stay 1000 ns clear of the limit, so the lost third of a nanosecond cannot decide them.
constexpr std::int64_t kPeriodNs = 33'333'333;

// A frame at 30 frames a second, stamped at `index` periods, taken on time.
FrameRecord frameAt(std::int64_t ptsValue, std::int64_t hostTimeNs, std::int64_t arrivalNs) {
    FrameRecord frame;
    // ptsValue counts ticks of 1/30000 s: neighbouring frames are 1000 apart and 30000 is one
    // second.
    frame.presentationTime = media::Time::make(ptsValue, 30000);
    frame.duration = media::Time::make(1000, 30000);
    frame.hostTimeNs = hostTimeNs;
    frame.arrivalNs = arrivalNs;
    frame.meanLuma = 100.0;
    return frame;
}

TEST(FrameTallyTest, CountsGapsInPresentationTimesAsDroppedFrames) {
    // A gap is taken to the nearest whole number of periods, and one less than that is missing. In
    // the fourth case the 4000 tick gap loses three frames and the 2000 tick gap one, 4 in all.
    // Jitter gives gaps of 1.4 and 0.6 periods, both counted as one. A step of zero or backwards
    // must add nothing to the unsigned count.
    struct Case {
        const char* what;
        std::vector<std::int64_t> pts;
        std::uint64_t dropped;
    } cases[] = {
        {"steady", {0, 1000, 2000, 3000}, 0},
        {"jitter under half a period", {0, 1400, 2000, 3000}, 0},
        {"one missing", {0, 1000, 3000}, 1},
        {"three missing, then one", {0, 4000, 5000, 7000}, 4},
        {"a repeat is no drop", {0, 1000, 1000, 2000}, 0},
        {"going back is no drop", {5000, 1000, 2000}, 0},
    };
    for (const auto& c : cases) {
        FrameTally tally;
        for (std::int64_t pts : c.pts) tally.add(frameAt(pts, 0, 0));
        EXPECT_EQ(tally.droppedFrames(), c.dropped) << c.what;
        EXPECT_EQ(tally.frames(), c.pts.size()) << c.what;
    }
}

// Measured by each frame's 2000 tick duration, only the last gap of 4000 hides a frame. Periods of
// 1000 ticks would give 1 + 1 + 3 = 5 drops.
TEST(FrameTallyTest, FramesOfHalfTheRateUseTheirOwnDuration) {
    FrameTally tally;
    for (std::int64_t pts : {0, 2000, 4000, 8000}) {
        FrameRecord frame = frameAt(pts, 0, 0);
        frame.duration = media::Time::make(2000, 30000);
        tally.add(frame);
    }
    EXPECT_EQ(tally.droppedFrames(), 1u);
}

TEST(FrameTallyTest, LateMeansArrivingMoreThanOnePeriodAfterTheHostTime) {
    struct Case {
        const char* what;
        std::int64_t delayNs;
        bool late;
    } cases[] = {
        {"at once", 0, false},
        {"just within one period", kPeriodNs - 1000, false},
        {"just past one period", kPeriodNs + 1000, true},
        {"half a second", 500'000'000, true},
        {"before its stamp (clock skew) is not late", -kPeriodNs * 3, false},
    };
    for (const auto& c : cases) {
        FrameTally tally;
        // The presentation time is 0 but the host time is one second, so lateness measured from
        // the presentation time would make even the "at once" case late.
        tally.add(frameAt(0, 1'000'000'000, 1'000'000'000 + c.delayNs));
        EXPECT_EQ(tally.lateFrames(), c.late ? 1u : 0u) << c.what;
    }
}

TEST(FrameTallyTest, WithoutAHostTimeThePresentationTimeIsTheStamp) {
    FrameTally tally;
    FrameRecord onTime = frameAt(30000, 0, 1'010'000'000);  // 1 s, arrived 10 ms later
    // frameAt stored a host time of 0, which is a real stamp; left in place, it would make this
    // frame 1.01 s late.
    onTime.hostTimeNs.reset();
    FrameRecord late = frameAt(31000, 0, 1'200'000'000);  // 1.0333 s, arrived 167 ms later
    late.hostTimeNs.reset();
    tally.add(onTime);
    tally.add(late);
    EXPECT_EQ(tally.lateFrames(), 1u);
}

TEST(FrameTallyTest, ReportsFirstAndLastTimesInTheFirstFramesTimescale) {
    FrameTally tally;
    // Before the first frame these are empty rather than zero, since 0 is a valid presentation
    // value.
    EXPECT_FALSE(tally.timescale());
    EXPECT_FALSE(tally.firstPresentationValue());
    EXPECT_FALSE(tally.meanLuma());

    tally.add(frameAt(90000, 0, 0));
    FrameRecord other = frameAt(0, 0, 0);
    // In the first frame's timescale this is 90999.99 ticks, which must round to 91000; cutting it
    // off would report 90999. The gap is then one period, so nothing is dropped.
    other.presentationTime = media::Time::make(3'033'333, 1'000'000);  // 3.033333 s
    tally.add(other);
    EXPECT_EQ(tally.timescale(), 30000);
    EXPECT_EQ(tally.firstPresentationValue(), 90000);
    EXPECT_EQ(tally.lastPresentationValue(), 91000);
    EXPECT_EQ(tally.droppedFrames(), 0u);
}

TEST(FrameTallyTest, AveragesBrightnessOverMeasuredFramesOnlyAndCountsBlack) {
    FrameTally tally;
    FrameRecord bright = frameAt(0, 0, 0);
    bright.meanLuma = 200.0;
    FrameRecord black = frameAt(1000, 0, 0);
    black.meanLuma = 0.0;
    black.black = true;
    FrameRecord unreadable = frameAt(2000, 0, 0);
    // An unmeasured frame still counts in frames() but not in the mean: (200 + 0) / 2 = 100, where
    // dividing by three would give 66.7.
    unreadable.meanLuma.reset();
    tally.add(bright);
    tally.add(black);
    tally.add(unreadable);
    EXPECT_EQ(tally.frames(), 3u);
    EXPECT_EQ(tally.blackFrames(), 1u);
    ASSERT_TRUE(tally.meanLuma());
    EXPECT_DOUBLE_EQ(*tally.meanLuma(), 100.0);
}

TEST(FrameTallyTest, CountsFramesWhosePictureIsNotOfTheChosenSize) {
    const FrameSize hd{1280, 720}, vga{640, 480};
    struct Case {
        const char* what;
        std::optional<FrameSize> chosen;
        std::vector<std::optional<FrameSize>> frames;
        std::optional<std::uint64_t> mismatches;
    } cases[] = {
        {"all of the chosen size", hd, {hd, hd, hd}, 0},
        {"a stream of another size than chosen", hd, {vga, vga, vga}, 3},
        {"a change of size midway", vga, {vga, hd, hd, vga}, 2},
        {"only the width differs", vga, {FrameSize{640, 360}}, 1},
        {"a frame without a picture has no size to differ", vga, {std::nullopt, vga}, 0},
        {"no chosen format: nothing to differ from", std::nullopt, {vga, hd}, std::nullopt},
    };
    for (const auto& c : cases) {
        FrameTally tally(30.0, c.chosen);
        std::int64_t pts = 0;
        for (const auto& size : c.frames) {
            FrameRecord frame = frameAt(pts, 0, 0);
            frame.size = size;
            tally.add(frame);
            pts += 1000;
        }
        // Both sides are optionals, so an empty result, meaning there was no size to compare with,
        // is told apart from a count of 0.
        EXPECT_EQ(tally.sizeMismatchFrames(), c.mismatches) << c.what;
        EXPECT_EQ(tally.frames(), c.frames.size()) << c.what;
    }
}

}  // namespace
}  // namespace hosttool
