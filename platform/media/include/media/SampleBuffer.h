// SampleBuffer: one video sample for a host: a pixel buffer, the format
// description it is announced with, its timing, the producer's sequence
// number and discontinuity flags, and attachments of its own (the host time).
//
// Owner: the producer until it enqueues the sample; then the queue and the
// host that dequeues it. It holds its pixel buffer and description shared.
// Thread rules: any thread; everything but the attachments is fixed at
// creation, and attachments take their own lock.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Result.h"
#include "media/Attachments.h"
#include "media/FormatDescription.h"
#include "media/PixelBuffer.h"
#include "media/Time.h"

namespace media {

// Discontinuity flags of a sample: none.
inline constexpr std::uint32_t kNoDiscontinuities = 0;

class SampleBuffer {
public:
    // Refused without a buffer or a description, and when the description
    // does not match the buffer (pixel format or dimensions differ): a host
    // must never read a buffer by a description that lies about it.
    static foundation::Result<std::unique_ptr<SampleBuffer>> createForImageBuffer(
        std::shared_ptr<PixelBuffer> imageBuffer, std::shared_ptr<const FormatDescription> formatDescription,
        const SampleTiming& timing, std::uint64_t sequenceNumber = 0,
        std::uint32_t discontinuityFlags = kNoDiscontinuities);

    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    const std::shared_ptr<PixelBuffer>& imageBuffer() const { return mImageBuffer; }
    const std::shared_ptr<const FormatDescription>& formatDescription() const { return mFormatDescription; }
    const SampleTiming& timing() const { return mTiming; }
    Time duration() const { return mTiming.duration; }
    Time presentationTimeStamp() const { return mTiming.presentationTimeStamp; }
    Time decodeTimeStamp() const { return mTiming.decodeTimeStamp; }
    std::uint64_t sequenceNumber() const { return mSequenceNumber; }
    std::uint32_t discontinuityFlags() const { return mDiscontinuityFlags; }

    Attachments& attachments() { return mAttachments; }
    const Attachments& attachments() const { return mAttachments; }

private:
    SampleBuffer(std::shared_ptr<PixelBuffer> imageBuffer, std::shared_ptr<const FormatDescription> formatDescription,
                 const SampleTiming& timing, std::uint64_t sequenceNumber, std::uint32_t discontinuityFlags);

    std::shared_ptr<PixelBuffer> mImageBuffer;
    std::shared_ptr<const FormatDescription> mFormatDescription;
    SampleTiming mTiming;
    std::uint64_t mSequenceNumber;
    std::uint32_t mDiscontinuityFlags;
    Attachments mAttachments;
};

}  // namespace media
