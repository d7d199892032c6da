// The frame account behind lumivo-host's summary.
#include "FrameTally.h"

#include <cmath>

namespace hosttool {

// A rate of zero, below zero or NaN becomes 30, which keeps the division in periodNs() valid.
FrameTally::FrameTally(double rateHint, std::optional<FrameSize> chosenSize)
    : mRateHint(rateHint > 0 ? rateHint : 30.0), mChosenSize(chosenSize) {}

// The frame's own duration wins when it is numeric and positive; otherwise the rate hint decides,
// for example 33333333 ns at 30 frames a second.
std::int64_t FrameTally::periodNs(const FrameRecord& frame) const {
    if (frame.duration.isNumeric() && frame.duration.value > 0)
        if (const auto ns = frame.duration.nanoseconds(); ns && *ns > 0) return *ns;
    return std::int64_t(std::llround(1e9 / mRateHint));
}

void FrameTally::add(const FrameRecord& frame) {
    ++mFrames;
    if (frame.black) ++mBlackFrames;
    if (mChosenSize && frame.size && *frame.size != *mChosenSize) ++mSizeMismatchFrames;
    if (frame.meanLuma) {
        ++mMeasuredFrames;
        mLumaSum += *frame.meanLuma;
    }

    const std::int64_t period = periodNs(frame);
    if (frame.presentationTime.isNumeric()) {
        if (mLastTime) {
            // Both in the first frame's units, so a stream that changes its
            // timescale is still measured in one.
            const media::Time current = frame.presentationTime.convertScale(mLastTime->timescale);
            if (current.isNumeric()) {
                // With timescale 600 and a 33333333 ns period, a step from 0 to 60 is 100000000
                // ns, which rounds to 3 periods and counts 2 dropped frames. Equal or backward
                // times give 0 or less and count none.
                const double gapNs = double(current.value - mLastTime->value) * 1e9 / mLastTime->timescale;
                const long long periods = std::llround(gapNs / double(period));
                if (periods > 1) mDroppedFrames += std::uint64_t(periods - 1);
                // Stored in the converted form, so the first frame's timescale carries through to
                // lastPresentationValue().
                mLastTime = current;
            }
        } else {
            mFirstTime = frame.presentationTime;
            mLastTime = frame.presentationTime;
        }
    }

    std::optional<std::int64_t> takenNs = frame.hostTimeNs;
    if (!takenNs) takenNs = frame.presentationTime.nanoseconds();
    // A frame with neither a host time nor a usable presentation time cannot be judged and is not
    // counted as late.
    if (takenNs && frame.arrivalNs - *takenNs > period) ++mLateFrames;
}

std::optional<std::int32_t> FrameTally::timescale() const {
    if (!mFirstTime) return std::nullopt;
    return mFirstTime->timescale;
}

std::optional<std::int64_t> FrameTally::firstPresentationValue() const {
    if (!mFirstTime) return std::nullopt;
    return mFirstTime->value;
}

std::optional<std::int64_t> FrameTally::lastPresentationValue() const {
    if (!mLastTime) return std::nullopt;
    return mLastTime->value;
}

std::optional<std::uint64_t> FrameTally::sizeMismatchFrames() const {
    if (!mChosenSize) return std::nullopt;
    return mSizeMismatchFrames;
}

std::optional<double> FrameTally::meanLuma() const {
    // Without a measured frame there is no mean, and the division would be by zero.
    if (mMeasuredFrames == 0) return std::nullopt;
    return mLumaSum / double(mMeasuredFrames);
}

}  // namespace hosttool
