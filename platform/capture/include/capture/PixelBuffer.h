// capture::PixelBuffer: one captured frame, as the camera delivered it (its
// pixel format, layout and bytes), lying over the backend's own buffer
// without a copy. Shared: whoever keeps the frame holds a reference; when
// the last one goes, the backing goes, which for a V4L2 camera gives the
// buffer back to the driver.
//
// Thread rules: any thread; immutable. Read the bytes, never write them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "capture/Convert.h"
#include "foundation/Result.h"

namespace capture {

class PixelBuffer {
public:
    // bytes (the frame's bytesused) lie in memory that backing keeps alive.
    PixelBuffer(FrameLayout layout, std::span<const std::uint8_t> bytes, std::shared_ptr<const void> backing,
                std::uint64_t sequence = 0);

    std::uint32_t width() const { return mLayout.width; }
    std::uint32_t height() const { return mLayout.height; }
    // The V4L2 fourcc of the bytes.
    std::uint32_t pixelFormat() const { return mLayout.fourcc; }
    const FrameLayout& layout() const { return mLayout; }
    std::span<const std::uint8_t> bytes() const { return mBytes; }
    // The camera's frame counter.
    std::uint64_t sequence() const { return mSequence; }

    // The picture as 'BGRA' rows (see Converter::convertToBgra); a short or
    // corrupt frame is refused with a text that says why.
    foundation::Result<void> convertToBgra(Converter& converter, std::uint8_t* dst, std::size_t dstStride) const;

private:
    FrameLayout mLayout;
    std::span<const std::uint8_t> mBytes;
    std::shared_ptr<const void> mBacking;
    std::uint64_t mSequence;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace capture
