// FrameTally: the running account of the frames a host took from a stream:
// how many, their first and last presentation times, how many were black,
// their mean brightness, how many the stream skipped, how many came late and
// how many were not of the chosen size.
//
// Frames are dropped where the presentation times of two neighbours lie
// apart by n frame durations (rounded to the nearest whole number) with
// n > 1: such a gap counts n - 1 dropped frames, so timer jitter of less
// than half a period never counts. A frame is late when it arrived more than one frame period after
// the host time it was taken at (the host-time attachment, or the
// presentation time where the attachment is missing). A frame's size
// mismatches when its picture differs from the format the host chose; a
// frame without a picture, or a stream whose format was never chosen,
// counts none.
//
// Owner: the host's main loop. Thread rules: thread-bound.
#pragma once

#include <cstdint>
#include <optional>

#include "Arguments.h"
#include "media/Time.h"

namespace hosttool {

struct FrameRecord {
    media::Time presentationTime;
    media::Time duration;
    // Nanoseconds of the host clock when the frame was taken, if attached.
    std::optional<std::int64_t> hostTimeNs;
    // Nanoseconds of the host clock when the host took it from the queue.
    std::int64_t arrivalNs = 0;
    // The picture's width and height, when the frame carried one.
    std::optional<FrameSize> size;
    // Brightness, when the pixel format could be read.
    std::optional<double> meanLuma;
    bool black = false;
};

class FrameTally {
public:
    // rateHint: the stream's frame rate, for frames without a duration.
    // chosenSize: the format the host chose, unset when it chose none.
    explicit FrameTally(double rateHint = 30.0, std::optional<FrameSize> chosenSize = std::nullopt);

    void add(const FrameRecord& frame);

    std::uint64_t frames() const { return mFrames; }
    // The first frame's presentation time and its timescale; the last one
    // converted to that timescale. Unset before the first numeric time.
    std::optional<std::int32_t> timescale() const;
    std::optional<std::int64_t> firstPresentationValue() const;
    std::optional<std::int64_t> lastPresentationValue() const;
    std::uint64_t blackFrames() const { return mBlackFrames; }
    // Mean over the frames whose brightness was measured.
    std::optional<double> meanLuma() const;
    std::uint64_t droppedFrames() const { return mDroppedFrames; }
    std::uint64_t lateFrames() const { return mLateFrames; }
    // Frames whose picture is not of the chosen size; unset without one.
    std::optional<std::uint64_t> sizeMismatchFrames() const;

private:
    std::int64_t periodNs(const FrameRecord& frame) const;

    double mRateHint;
    std::optional<FrameSize> mChosenSize;
    std::uint64_t mFrames = 0;
    std::optional<media::Time> mFirstTime;
    std::optional<media::Time> mLastTime;
    std::uint64_t mBlackFrames = 0;
    std::uint64_t mMeasuredFrames = 0;
    double mLumaSum = 0;
    std::uint64_t mDroppedFrames = 0;
    std::uint64_t mLateFrames = 0;
    std::uint64_t mSizeMismatchFrames = 0;
};

}  // namespace hosttool
