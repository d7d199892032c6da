// The stream timer's phase lock, driven by a small simulation: a stream
// timer firing every tick interval (moved by what the lock answers at each
// tick, as the stream does) and the agent's frame announcements at their own
// interval and phase, with optional per-frame delays.
#include "FramePhaseLock.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using foundation::Duration;
using foundation::TimePoint;

constexpr Duration k30fps = Duration(33'333'333);
constexpr Duration k15fps = Duration(66'666'667);
constexpr Duration k25fps = 40ms;

struct Tick {
    TimePoint at;
    std::optional<Duration> lag;  // how old the newest frame was, when a new one had come
};

struct Scenario {
    Duration tickInterval;
    Duration frameInterval;
    Duration framePhase;  // the first frame's time after the first tick
    // Extra delay of frame n (jitter, a drifting agent), none by default.
    std::function<Duration(int)> frameDelay = [](int) { return Duration::zero(); };
};

std::vector<Tick> simulate(const Scenario& s, int ticks) {
    FramePhaseLock lock;
    const TimePoint start{std::chrono::seconds(100)};
    auto frameTime = [&](int n) { return start + s.framePhase + n * s.frameInterval + s.frameDelay(n); };
    std::vector<Tick> out;
    TimePoint tick = start;
    int next = 0;
    for (int i = 0; i < ticks; ++i) {
        std::optional<TimePoint> newest;
        while (frameTime(next) <= tick) {
            lock.frameAnnounced(frameTime(next));
            newest = frameTime(next++);
        }
        out.push_back({tick, newest ? std::optional<Duration>(tick - *newest) : std::nullopt});
        tick += s.tickInterval + lock.adjustmentAtTick(tick, s.tickInterval);
    }
    return out;
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every tick from `from` on took a new frame that had waited about the
// target lag.
void expectLocked(const std::vector<Tick>& ticks, std::size_t from, const char* what) {
    const Duration low = FramePhaseLock::kTargetLag - FramePhaseLock::kDeadband;
    const Duration high = FramePhaseLock::kTargetLag + FramePhaseLock::kDeadband;
    for (std::size_t i = from; i < ticks.size(); ++i) {
        ASSERT_TRUE(ticks[i].lag) << what << ": tick " << i << " had no new frame";
        EXPECT_GE(*ticks[i].lag, low) << what << ": tick " << i;
        EXPECT_LE(*ticks[i].lag, high) << what << ": tick " << i << " took a frame " << ms(*ticks[i].lag) << " ms old";
    }
}

// No interval is more than a tenth off the stream's, and the stream's rate
// over the run is its own.
void expectRateKept(const std::vector<Tick>& ticks, Duration interval, std::size_t from, const char* what) {
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const Duration gap = ticks[i].at - ticks[i - 1].at;
        EXPECT_GE(gap, interval - interval / 10) << what << ": tick " << i;
        EXPECT_LE(gap, interval + interval / 10) << what << ": tick " << i;
    }
    const auto span = ticks.back().at - ticks[from].at;
    const double mean = ms(span) / double(ticks.size() - 1 - from);
    EXPECT_NEAR(mean, ms(interval), ms(interval) * 0.001) << what;
}

TEST(FramePhaseLock, LocksJustBehindTheAgentsFramesFromAnyPhaseAtTheStreamsRate) {
    struct Row {
        const char* what;
        Duration tick, frame;
    } rates[] = {{"30 fps host, 30 fps agent", k30fps, k30fps}, {"15 fps host, 30 fps agent", k15fps, k30fps}};
    for (const Row& r : rates) {
        for (Duration phase : {Duration(500us), Duration(5ms), Duration(9ms), Duration(17ms), Duration(25ms), Duration(33ms)}) {
            SCOPED_TRACE(testing::Message() << r.what << ", frames " << ms(phase) << " ms after the ticks");
            auto ticks = simulate({r.tick, r.frame, phase}, 300);
            expectLocked(ticks, 12, r.what);
            expectRateKept(ticks, r.tick, 12, r.what);
        }
    }
}

TEST(FramePhaseLock, FollowsAnAgentWhosePhaseStepsLater) {
    // A third of a millisecond later every frame, and a step of 3.3 ms every
    // ninth: each tick still takes a frame that waited about the target lag.
    for (auto delay : std::vector<std::function<Duration(int)>>{
             [](int n) { return n * 333us; },
             [](int n) { return (n / 9) * (k30fps / 10); },
         }) {
        auto ticks = simulate({k30fps, k30fps, 20ms, delay}, 200);
        for (std::size_t i = 12; i < ticks.size(); ++i) {
            ASSERT_TRUE(ticks[i].lag) << "tick " << i;
            EXPECT_LE(*ticks[i].lag, FramePhaseLock::kTargetLag + FramePhaseLock::kDeadband) << "tick " << i;
        }
    }
}

TEST(FramePhaseLock, AJitteryAgentLeavesTheStreamsRateAsItIs) {
    // Frames up to 7 ms late, at random, around a steady 30 fps.
    std::uint32_t seed = 12345;
    std::vector<Duration> jitter(2000);
    for (auto& j : jitter) {
        seed = seed * 1664525u + 1013904223u;
        j = Duration(std::int64_t(seed >> 8) % 7'000'000);
    }
    auto ticks = simulate({k30fps, k30fps, 12ms, [&](int n) { return jitter[std::size_t(n)]; }}, 900);
    expectRateKept(ticks, k30fps, 12, "jittery agent");
    int slow = 0;
    for (std::size_t i = 12; i < ticks.size(); ++i) slow += !ticks[i].lag || *ticks[i].lag > k30fps / 2;
    EXPECT_LT(slow, 45) << "of " << ticks.size() - 12 << " ticks, these took no frame or one older than half a period";
}

TEST(FramePhaseLock, OneLateFrameDoesNotMoveTheTicks) {
    // Frame 40 comes 9 ms late, after the tick that would have taken it.
    const Scenario late{k30fps, k30fps, 20ms, [](int n) { return n == 40 ? 9ms : Duration::zero(); }};
    auto steady = simulate({k30fps, k30fps, 20ms}, 80);
    auto ticks = simulate(late, 80);
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].at, steady[i].at) << "tick " << i;
}

TEST(FramePhaseLock, LeavesTheTimerAloneWhenFramesComeAtAnotherRateOrNotAtAll) {
    for (Duration frames : {k25fps, Duration(20ms)}) {
        auto ticks = simulate({k30fps, frames, 5ms}, 120);
        for (std::size_t i = 1; i < ticks.size(); ++i)
            EXPECT_EQ(ticks[i].at - ticks[i - 1].at, k30fps) << ms(frames) << " ms frames, tick " << i;
    }
    FramePhaseLock silent;
    EXPECT_EQ(silent.adjustmentAtTick(TimePoint(10s), k30fps), Duration::zero());
    // Too few announcements to judge their rate.
    FramePhaseLock early;
    for (int i = 0; i < 3; ++i) early.frameAnnounced(TimePoint(10s) + i * k30fps);
    EXPECT_EQ(early.adjustmentAtTick(TimePoint(10s) + 2 * k30fps + 25ms, k30fps), Duration::zero());
}

TEST(FramePhaseLock, ResetForgetsTheAgentsRate) {
    FramePhaseLock lock;
    for (int i = 0; i < 8; ++i) lock.frameAnnounced(TimePoint(10s) + i * k30fps);
    const TimePoint tick = TimePoint(10s) + 7 * k30fps + 20ms;
    EXPECT_LT(lock.adjustmentAtTick(tick, k30fps), Duration::zero()) << "a frame 20 ms old pulls the next tick in";
    lock.frameAnnounced(TimePoint(10s) + 8 * k30fps);
    lock.reset();
    lock.frameAnnounced(TimePoint(10s) + 9 * k30fps);
    EXPECT_EQ(lock.adjustmentAtTick(TimePoint(10s) + 9 * k30fps + 20ms, k30fps), Duration::zero());
}

}  // namespace
