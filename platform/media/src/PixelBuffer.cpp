// Pixel buffers over owned, outside or read-only bytes.
#include "media/PixelBuffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace media {

namespace {

// Used three ways that must agree: the alignment of the memory create allocates, the multiple its
// rows are padded to, and the alignment AlignedFree passes back when freeing.
constexpr std::size_t kRowAlignment = 64;

std::string sizeText(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat) {
    return "'" + fourCharCodeText(pixelFormat) + "' " + std::to_string(width) + "x" + std::to_string(height);
}

// Checks what every buffer needs; returns the shortest row.
foundation::Result<std::size_t> checkGeometry(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t pixelFormat) {
    // The format is looked up before the sides are checked, so a bad format is the error reported
    // even when the size is bad too.
    const auto rowBytes = minimumBytesPerRow(pixelFormat, width);
    if (!rowBytes)
        return foundation::Error{"cannot make a pixel buffer " + sizeText(width, height, pixelFormat) +
                                 ": unsupported pixel format"};
    // Later steps lean on these limits: wrap divides by height, create multiplies the row length
    // by height without an overflow check, and FormatDescription casts the sides to signed 32-bit.
    if (width == 0 || height == 0 || width > kMaxPixelBufferSide || height > kMaxPixelBufferSide)
        return foundation::Error{"cannot make a pixel buffer " + sizeText(width, height, pixelFormat) +
                                 ": each side must be 1 to " + std::to_string(kMaxPixelBufferSide) + " pixels"};
    return *rowBytes;
}

}  // namespace

// Memory from the aligned operator new[] has to go back through the aligned operator delete[] with
// the same alignment; a plain delete[] would be undefined behaviour.
void PixelBuffer::AlignedFree::operator()(std::uint8_t* p) const {
    ::operator delete[](p, std::align_val_t(kRowAlignment));
}

// Only records the pointer and takes no ownership. create then hands over mOwnedBytes, or wrap
// sets mRelease, so a buffer has at most one of the two.
PixelBuffer::PixelBuffer(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat,
                         const std::uint8_t* bytes, std::size_t bytesPerRow, bool writable)
    : mWidth(width),
      mHeight(height),
      mPixelFormat(pixelFormat),
      mBytesPerRow(bytesPerRow),
      mBytes(bytes),
      mWritable(writable) {}

PixelBuffer::~PixelBuffer() {
    // mRelease is empty for buffers from create and for wrapped bytes given without a callback.
    // Owned bytes are freed after this body, when mOwnedBytes is destroyed.
    if (mRelease) mRelease();
}

foundation::Result<std::unique_ptr<PixelBuffer>> PixelBuffer::create(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t pixelFormat,
                                                                     InitialBytes initial) {
    auto rowBytes = checkGeometry(width, height, pixelFormat);
    if (!rowBytes) return rowBytes.error();
    // Rounds the row up to a multiple of 64. A '2vuy' row 33 pixels wide needs 68 bytes: (68 + 63)
    // / 64 = 2, so 128 bytes per row. A 'BGRA' row of 16 pixels needs exactly 64 and stays 64.
    const std::size_t bytesPerRow = (*rowBytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const std::size_t size = bytesPerRow * height;  // at most 64 KiB * 16384: no overflow
    // The nothrow form returns null instead of throwing, which lets the next check report a failed
    // allocation as an Error like the other failures.
    std::unique_ptr<std::uint8_t, AlignedFree> bytes(
        static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(kRowAlignment), std::nothrow)));
    if (!bytes)
        return foundation::Error{"cannot make a pixel buffer " + sizeText(width, height, pixelFormat) +
                                 ": out of memory for " + std::to_string(size) + " bytes"};
    // Covers the row padding as well as the pixels. With another choice the contents are
    // indeterminate until the caller writes them.
    if (initial == InitialBytes::Zeroed) std::memset(bytes.get(), 0, size);
    // bytes still owns the memory here, so it is freed if making the PixelBuffer throws. The move
    // below does not change the address, so the pointer stored in mBytes stays valid.
    std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, pixelFormat, bytes.get(), bytesPerRow, true));
    buffer->mOwnedBytes = std::move(bytes);
    return buffer;
}

// Shared by both outside-bytes factories. On an error the release callback is not called, so the
// caller keeps the duty of freeing the bytes; after success the buffer's destructor calls it.
foundation::Result<std::unique_ptr<PixelBuffer>> PixelBuffer::wrap(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t pixelFormat,
                                                                   const std::uint8_t* bytes,
                                                                   std::size_t bytesPerRow, bool writable,
                                                                   ReleaseCallback release) {
    auto rowBytes = checkGeometry(width, height, pixelFormat);
    if (!rowBytes) return rowBytes.error();
    if (!bytes)
        return foundation::Error{"cannot make a pixel buffer " + sizeText(width, height, pixelFormat) +
                                 " over bytes: no bytes given"};
    // Longer rows are accepted and the extra bytes count as padding. Unlike create, nothing here
    // asks for any alignment of the base address or the row length.
    if (bytesPerRow < *rowBytes)
        return foundation::Error{"cannot make a pixel buffer " + sizeText(width, height, pixelFormat) +
                                 " over bytes: " + std::to_string(bytesPerRow) + " bytes per row, at least " +
                                 std::to_string(*rowBytes) + " needed"};
    // Keeps bytesPerRow * height within size_t, so that row offsets such as y * bytesPerRow cannot
    // wrap around. The division avoids doing the overflowing multiplication itself.
    if (bytesPerRow > std::numeric_limits<std::size_t>::max() / height)
        return foundation::Error{"cannot make a pixel buffer " + sizeText(width, height, pixelFormat) +
                                 " over bytes: " + std::to_string(bytesPerRow) + " bytes per row is too large"};
    std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, pixelFormat, bytes, bytesPerRow, writable));
    // Attached last, once every check has passed, so there is no path on which a failed wrap
    // releases the caller's bytes.
    buffer->mRelease = std::move(release);
    return buffer;
}

foundation::Result<std::unique_ptr<PixelBuffer>> PixelBuffer::createWithBytes(std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              std::uint32_t pixelFormat,
                                                                              std::uint8_t* bytes,
                                                                              std::size_t bytesPerRow,
                                                                              ReleaseCallback release) {
    // wrap takes the bytes as const, so this flag is what records that they may be written. The
    // read-only factory passes false and accepts a const pointer from its caller.
    return wrap(width, height, pixelFormat, bytes, bytesPerRow, true, std::move(release));
}

foundation::Result<std::unique_ptr<PixelBuffer>> PixelBuffer::createWithReadOnlyBytes(
    std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat, const std::uint8_t* bytes,
    std::size_t bytesPerRow, ReleaseCallback release) {
    return wrap(width, height, pixelFormat, bytes, bytesPerRow, false, std::move(release));
}

}  // namespace media
