/*
 * Ties a view of one frame's bytes to the backing object that keeps them alive and to the layout a
 * Converter needs to read them.
 */
#include "capture/PixelBuffer.h"

#include <utility>

namespace capture {

PixelBuffer::PixelBuffer(FrameLayout layout, std::span<const std::uint8_t> bytes, std::shared_ptr<const void> backing,
                         std::uint64_t sequence)
    : mLayout(layout), mBytes(bytes), mBacking(std::move(backing)), mSequence(sequence) {}

foundation::Result<void> PixelBuffer::convertToBgra(Converter& converter, std::uint8_t* dst,
                                                    std::size_t dstStride) const {
    return converter.convertToBgra(mLayout, mBytes, dst, dstStride);
}

}  // namespace capture
