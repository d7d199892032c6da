// The stream timer's phase lock to the agent's frame announcements.
#include "FramePhaseLock.h"

#include <algorithm>
#include <cmath>
#include <utility>

void FramePhaseLock::frameAnnounced(foundation::TimePoint when) {
    std::lock_guard guard(mLock);
    if (mHeardAny && when > mLastAnnouncement) {
        mIntervals[mNextInterval] = when - mLastAnnouncement;
        mNextInterval = (mNextInterval + 1) % kIntervalWindow;
        mIntervalCount = std::min(mIntervalCount + 1, kIntervalWindow);
    }
    if (!mHeardAny || when > mLastAnnouncement) mLastAnnouncement = when;
    mHeardAny = true;
    mHeardSinceTick = true;
    ++mHeard;
}

foundation::Duration FramePhaseLock::announcementIntervalLocked() const {
    if (mIntervalCount < kIntervalsNeeded) return foundation::Duration::zero();
    std::array<foundation::Duration, kIntervalWindow> sorted = mIntervals;
    auto end = sorted.begin() + std::ptrdiff_t(mIntervalCount);
    auto middle = sorted.begin() + std::ptrdiff_t(mIntervalCount / 2);
    std::nth_element(sorted.begin(), middle, end);
    return *middle;
}

foundation::Duration FramePhaseLock::adjustmentAtTick(foundation::TimePoint now, foundation::Duration interval) {
    using foundation::Duration;
    std::lock_guard guard(mLock);
    // Only a tick that had a new frame to take tells where the frames fall;
    // one that had none (the frame came just after the previous tick, or
    // the agent skipped one) leaves the timer as it is.
    const bool heard = std::exchange(mHeardSinceTick, false);
    if (!heard || interval <= Duration::zero()) return Duration::zero();

    const Duration announced = announcementIntervalLocked();
    if (announced <= Duration::zero()) return Duration::zero();
    const double ratio = double(interval.count()) / double(announced.count());
    const double multiple = std::round(ratio);
    if (multiple < 1.0 || std::abs(ratio - multiple) > 0.1 * multiple) return Duration::zero();

    const Duration lag = now - mLastAnnouncement;
    Duration error = lag - kTargetLag;
    // A frame that came only just after the previous tick is best caught by
    // moving the ticks a little later, not most of a period earlier.
    const Duration period = interval / std::int64_t(multiple);
    if (error > period / 2) error -= period;
    if (error > -kDeadband && error < kDeadband) return Duration::zero();
    // At most the timer's tolerance either way: the intervals stay within
    // a tenth of the stream's, and jitter moves the ticks as much earlier
    // as later, so the rate holds.
    return std::clamp(-error, -interval / 10, interval / 10);
}

void FramePhaseLock::reset() {
    std::lock_guard guard(mLock);
    mHeardAny = false;
    mHeardSinceTick = false;
    mIntervalCount = 0;
    mNextInterval = 0;
}
