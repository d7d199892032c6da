// Rational time rescaling and the host clock.
#include "media/Time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "media/HostClock.h"

namespace media {
namespace {

// The limits are not symmetric: the magnitude of kMin is one more than kMax, so negating kMin
// would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The expected value is value x newTimescale / timescale, rounded as the case says. Pairs of
// opposite sign separate the modes: -7/3 is -2.33, which gives -3 away from zero or towards
// negative infinity, but -2 towards positive infinity.
TEST(TimeTest, ConvertScaleRoundsAsAsked) {
    struct Case {
        std::int64_t value;
        std::int32_t timescale, newTimescale;
        Rounding rounding;
        std::int64_t expected;
        // True when a remainder was dropped, whatever the direction: 6/3 is exact even when
        // rounding away from zero.
        bool rounded;
    };
    using R = Rounding;
    const Case cases[] = {
        {1000, 30000, 600, R::HalfAwayFromZero, 20, false},
        {1001, 30000, 600, R::HalfAwayFromZero, 20, true},  // 20.02
        {5, 2, 1, R::HalfAwayFromZero, 3, true},            // 2.5
        {-5, 2, 1, R::HalfAwayFromZero, -3, true},
        {7, 3, 1, R::HalfAwayFromZero, 2, true},  // 2.33
        {5, 2, 1, R::TowardZero, 2, true},
        {-5, 2, 1, R::TowardZero, -2, true},
        {7, 3, 1, R::AwayFromZero, 3, true},
        {-7, 3, 1, R::AwayFromZero, -3, true},
        {-7, 3, 1, R::TowardPositiveInfinity, -2, true},
        {7, 3, 1, R::TowardPositiveInfinity, 3, true},
        {7, 3, 1, R::TowardNegativeInfinity, 2, true},
        {-7, 3, 1, R::TowardNegativeInfinity, -3, true},
        {6, 3, 1, R::AwayFromZero, 2, false},
        // value x newTimescale passes 64 bits on the way, the result does not.
        {9'000'000'000'000'000'000, 1'000'000'000, 30000, R::HalfAwayFromZero, 270'000'000'000'000, false},
        {kMax, 1'000'000'000, 1'000'000'000 - 1, R::TowardZero, 9'223'372'027'631'403'770, true},
        {kMin, 2, 1, R::HalfAwayFromZero, kMin / 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.timescale) + " -> " +
                     std::to_string(c.newTimescale));
        const Time converted = Time::make(c.value, c.timescale).convertScale(c.newTimescale, c.rounding);
        ASSERT_TRUE(converted.isNumeric());
        EXPECT_EQ(converted.value, c.expected);
        EXPECT_EQ(converted.timescale, c.newTimescale);
        // The flag is checked apart from the value, since 1000/30000 and 1001/30000 both become
        // 20/600 and only the second lost something.
        EXPECT_EQ(converted.hasBeenRounded(), c.rounded);
    }
}

// Overflow must neither wrap nor stop at the limit; it turns into the infinity with the sign of
// the value.
TEST(TimeTest, ResultsOutsideSixtyFourBitsBecomeInfinite) {
    EXPECT_TRUE(Time::make(kMax, 1).convertScale(2).isPositiveInfinity());
    EXPECT_TRUE(Time::make(kMin, 1).convertScale(2).isNegativeInfinity());
    // These two lines meet at the boundary. kMax / 30000 drops a remainder of 25807, so
    // multiplying back fits, while one more second adds 30000 and passes kMax by 4193.
    EXPECT_TRUE(Time::make(kMax / 30000 + 1, 1).convertScale(30000).isPositiveInfinity());
    EXPECT_TRUE(Time::make(kMax / 30000, 1).convertScale(30000).isNumeric());
}

TEST(TimeTest, NonNumericTimesKeepWhatTheyAre) {
    EXPECT_FALSE(Time::invalid().convertScale(30000).isValid());
    EXPECT_TRUE(Time::positiveInfinity().convertScale(30000).isPositiveInfinity());
    EXPECT_TRUE(Time::negativeInfinity().convertScale(30000).isNegativeInfinity());
    EXPECT_TRUE(Time::indefinite().convertScale(30000).isIndefinite());
    // A timescale of zero or below makes a time invalid, whether it is given at creation or, as
    // zero here, asked for in a conversion.
    EXPECT_FALSE(Time::make(1, 30000).convertScale(0).isValid());
    EXPECT_FALSE(Time::make(1, 0).isValid());
    EXPECT_FALSE(Time::make(1, -1).isValid());
    // A rounded time stays marked rounded after an exact conversion.
    const Time rounded = Time::make(1001, 30000).convertScale(600);
    // 20/600 to 40/1200 is exact, but the original was 40.04/1200, so dropping the mark would hide
    // the earlier loss.
    EXPECT_TRUE(rounded.convertScale(1200).hasBeenRounded());
}

TEST(TimeTest, SecondsAndNanoseconds) {
    EXPECT_DOUBLE_EQ(Time::make(1000, 30000).seconds(), 1.0 / 30);
    EXPECT_EQ(Time::positiveInfinity().seconds(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(Time::negativeInfinity().seconds(), -std::numeric_limits<double>::infinity());
    // NaN is unequal even to itself, so these need isnan rather than a comparison.
    EXPECT_TRUE(std::isnan(Time::invalid().seconds()));
    EXPECT_TRUE(std::isnan(Time::indefinite().seconds()));

    EXPECT_EQ(Time::make(1, 30000).nanoseconds(), 33333);  // 33333.33
    EXPECT_EQ(Time::make(2, 3).nanoseconds(), 666'666'667);
    // kMax seconds times a thousand million leaves 64 bits; the result is then empty rather than a
    // clamped number.
    EXPECT_EQ(Time::make(kMax, 1).nanoseconds(), std::nullopt);
    EXPECT_EQ(Time::invalid().nanoseconds(), std::nullopt);

    const Time t = Time::fromNanoseconds(1'000'000'000, 30000);
    EXPECT_EQ(t, Time::make(30000, 30000));
    // The exact value is 27999.99996: truncation drops a whole tick, while the default rounding
    // gives 28000.
    EXPECT_EQ(Time::fromNanoseconds(933'333'332, 30000, Rounding::TowardZero).value, 27999);
    EXPECT_EQ(Time::fromNanoseconds(933'333'332, 30000).value, 28000);
}

// Two direct readings of CLOCK_MONOTONIC enclose two readings of the clock, so the order of the
// calls matters. A clock with another unit or starting point would fall outside them.
TEST(HostClockTest, SystemClockIsMonotonicNanoseconds) {
    const HostClock& clock = HostClock::system();
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const std::uint64_t first = clock.nowNanoseconds();
    const std::uint64_t second = clock.nowNanoseconds();
    timespec after{};
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const auto ns = [](const timespec& t) {
        // Seconds are widened before the multiplication, so it is done in 64 bits whatever the
        // width of tv_sec.
        return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
    };
    // Equal readings are allowed, because calls this close together can return the same
    // nanosecond.
    EXPECT_LE(ns(before), first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, ns(after));
    EXPECT_EQ(clock.now(30000).timescale, 30000);
}

TEST(HostClockTest, FakeClockReadsWhatWasSet) {
    FakeHostClock clock(1'000'000'000);
    EXPECT_EQ(clock.nowNanoseconds(), 1'000'000'000u);
    EXPECT_EQ(clock.now(30000), Time::make(30000, 30000));
    clock.advance(33'333'333);
    EXPECT_EQ(clock.now(30000).value, 31000);  // 30999.99999 rounds up
    // Setting is absolute and may go backwards, here from 1033333333 to 5, unlike advance(), which
    // adds to the current reading.
    clock.set(5);
    EXPECT_EQ(clock.nowNanoseconds(), 5u);
}

}  // namespace
}  // namespace media
