// PixelBuffer: one picture in memory (width, height, bytes per row, pixel
// format) with its attachments. It either owns its bytes or lies over bytes
// of someone else's (a byte block, a read-only shared-surface mapping) that
// a release callback gives back when the buffer goes.
//
// Owner: whoever created it; a frame that goes to a host is shared between
// the producer and the sample buffers in the host's queue, so buffers are
// usually held as std::shared_ptr.
//
// Thread rules: any thread. Geometry and addresses never change. The pixels
// have no lock of their own: fill a buffer before you share it, read it
// after. Attachments take their own lock (see Attachments.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/Result.h"
#include "media/Attachments.h"
#include "media/PixelFormat.h"

namespace media {

// Pictures larger than this on either side are refused.
inline constexpr std::uint32_t kMaxPixelBufferSide = 16384;

// What the bytes of a buffer that owns them hold when it is made.
enum class InitialBytes {
    // Every byte, row padding included, is 0.
    Zeroed,
    // Whatever the memory held before: for a buffer whose pixels the caller
    // writes in full before anyone reads them (a conversion's destination),
    // which spares a pass over the whole picture. Row padding is never
    // written, so it keeps whatever it held.
    Uninitialized,
};

class PixelBuffer {
public:
    // Called exactly once, when a buffer made over outside bytes is destroyed.
    using ReleaseCallback = std::function<void()>;

    // A buffer that owns its bytes, zeroed unless `initial` says otherwise;
    // rows start 64 bytes apart at least and on 64-byte boundaries.
    // Formats: 'BGRA' and '2vuy'.
    static foundation::Result<std::unique_ptr<PixelBuffer>> create(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t pixelFormat,
                                                                   InitialBytes initial = InitialBytes::Zeroed);

    // A buffer over `bytes`: height rows, bytesPerRow apart, each at least
    // minimumBytesPerRow long. The bytes must outlive the buffer; `release`
    // (may be empty) runs when the buffer is destroyed. On failure the
    // callback is not called and the bytes stay the caller's.
    static foundation::Result<std::unique_ptr<PixelBuffer>> createWithBytes(
        std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat, std::uint8_t* bytes,
        std::size_t bytesPerRow, ReleaseCallback release);

    // The same over bytes that nobody may write through this buffer (a
    // reader's mapping of a shared surface): writableBaseAddress() is null.
    static foundation::Result<std::unique_ptr<PixelBuffer>> createWithReadOnlyBytes(
        std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat, const std::uint8_t* bytes,
        std::size_t bytesPerRow, ReleaseCallback release);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    std::uint32_t width() const { return mWidth; }
    std::uint32_t height() const { return mHeight; }
    std::uint32_t pixelFormat() const { return mPixelFormat; }
    std::size_t bytesPerRow() const { return mBytesPerRow; }
    // bytesPerRow * height.
    std::size_t dataSize() const { return mBytesPerRow * mHeight; }

    const std::uint8_t* baseAddress() const { return mBytes; }
    // Null for a buffer over read-only bytes.
    std::uint8_t* writableBaseAddress() { return mWritable ? const_cast<std::uint8_t*>(mBytes) : nullptr; }
    bool isReadOnly() const { return !mWritable; }

    Attachments& attachments() { return mAttachments; }
    const Attachments& attachments() const { return mAttachments; }

private:
    struct AlignedFree {
        void operator()(std::uint8_t* p) const;
    };

    PixelBuffer(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat, const std::uint8_t* bytes,
                std::size_t bytesPerRow, bool writable);
    static foundation::Result<std::unique_ptr<PixelBuffer>> wrap(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t pixelFormat,
                                                                 const std::uint8_t* bytes, std::size_t bytesPerRow,
                                                                 bool writable, ReleaseCallback release);

    std::uint32_t mWidth;
    std::uint32_t mHeight;
    std::uint32_t mPixelFormat;
    std::size_t mBytesPerRow;
    const std::uint8_t* mBytes;
    bool mWritable;
    std::unique_ptr<std::uint8_t, AlignedFree> mOwnedBytes;
    ReleaseCallback mRelease;
    Attachments mAttachments;
};

}  // namespace media
