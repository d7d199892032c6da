// FramePhaseLock: keeps the stream's frame timer just behind the agent's
// frames. The agent renders at its own pace and the stream ticks at the
// host's rate; left alone the two run in any phase, and a frame can wait up
// to a whole period in the shared surface before a tick takes it. The
// frame-sharing client announces each frame the agent completes; at every
// tick the lock measures how long ago the newest announcement came (the
// lag) and moves the timer's next firing so that the lag settles at
// kTargetLag, late enough that a frame finishing a little late still makes
// its tick.
//
// The stream keeps its rate: the lock only acts while announcements come at
// the stream's rate or a whole multiple of it (a 15 fps host of a 30 fps
// agent takes every other frame), moves a firing by at most a tenth of the
// interval either way (the timer's own tolerance), towards the nearer
// alignment, and leaves lags within kDeadband of the target alone, so
// ordinary jitter does not move the ticks and moves them as often earlier
// as later. With no announcements (no agent, or a client without them) the
// timer runs as set.
//
// Thread rules: frameAnnounced on any thread; adjustmentAtTick and reset on
// the stream thread. One lock guards the state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <mutex>

#include "foundation/Clock.h"

class FramePhaseLock {
public:
    static constexpr foundation::Duration kTargetLag = std::chrono::milliseconds(8);
    static constexpr foundation::Duration kDeadband = std::chrono::milliseconds(2);
    // Announcement intervals the rate is judged from (their median), and how
    // many must have been seen first.
    static constexpr std::size_t kIntervalWindow = 8;
    static constexpr std::size_t kIntervalsNeeded = 4;

    // A frame was announced at when.
    void frameAnnounced(foundation::TimePoint when);
    // At a tick at now of a timer firing every interval: how far to move
    // its next firing (negative: earlier), zero to leave it.
    foundation::Duration adjustmentAtTick(foundation::TimePoint now, foundation::Duration interval);
    // Forgets what was heard (a new stream thread).
    void reset();
    // Announcements heard in all (for tests).
    std::uint64_t announcementsHeard() const { return mHeard.load(); }

private:
    // The median announcement interval, or zero while too few were seen.
    foundation::Duration announcementIntervalLocked() const;

    std::mutex mLock;
    foundation::TimePoint mLastAnnouncement{};  // guarded by mLock
    bool mHeardAny = false;                     // guarded by mLock
    bool mHeardSinceTick = false;               // guarded by mLock
    std::array<foundation::Duration, kIntervalWindow> mIntervals{};  // guarded by mLock
    std::size_t mIntervalCount = 0;             // guarded by mLock
    std::size_t mNextInterval = 0;              // guarded by mLock
    std::atomic<std::uint64_t> mHeard{0};
};
