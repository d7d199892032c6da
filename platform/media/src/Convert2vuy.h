// The 'BGRA' -> '2vuy' converters behind PixelTransfer, and the fixed-point
// coefficients they share, so that every implementation gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media::detail {

// BT.709 video range, scaled by 2^15 and rounded (see PixelTransfer.h).
// Luma of one pixel: Y = (kYR R + kYG G + kYB B + kYOffset) >> 15.
inline constexpr int kYR = 5983;
inline constexpr int kYG = 20127;
inline constexpr int kYB = 2032;
// Chroma of a pair from the sums of its two pixels (hence one more bit of
// shift): Cb = (kCbR (R0+R1) + kCbG (G0+G1) + kCbB (B0+B1) + kCOffset) >> 16.
// Each row of coefficients sums to 0, so every grey has Cb = Cr = 128.
inline constexpr int kCbR = -3298;
inline constexpr int kCbG = -11094;
inline constexpr int kCbB = 14392;
inline constexpr int kCrR = 14392;
inline constexpr int kCrG = -13072;
inline constexpr int kCrB = -1320;
// The offsets (16 and 128, plus a rounding bias just under a half) are
// products of 255 (the pair sum 510 for chroma), so the SIMD code gets them
// from the same multiply-add as the colours: it replaces each pixel's alpha
// by 255 and gives alpha these coefficients.
inline constexpr int kYAlpha = 2120;   // 255 * 2120 = 16.4978 * 2^15
inline constexpr int kCAlpha = 16512;  // 510 * 16512 = 128.4961 * 2^16
inline constexpr int kYOffset = 255 * kYAlpha;
inline constexpr int kCOffset = 510 * kCAlpha;
static_assert(kYOffset >> 15 == 16 && kCOffset >> 16 == 128);

// One pair: p0 and p1 point at 'BGRA' pixels (p1 == p0 for the last pixel
// of an odd row); writes Cb Y0 Cr Y1.
inline void convertPair(const std::uint8_t* p0, const std::uint8_t* p1, std::uint8_t* out) {
    const int b0 = p0[0], g0 = p0[1], r0 = p0[2];
    const int b1 = p1[0], g1 = p1[1], r1 = p1[2];
    const int bs = b0 + b1, gs = g0 + g1, rs = r0 + r1;
    out[0] = std::uint8_t((kCbR * rs + kCbG * gs + kCbB * bs + kCOffset) >> 16);
    out[1] = std::uint8_t((kYR * r0 + kYG * g0 + kYB * b0 + kYOffset) >> 15);
    out[2] = std::uint8_t((kCrR * rs + kCrG * gs + kCrB * bs + kCOffset) >> 16);
    out[3] = std::uint8_t((kYR * r1 + kYG * g1 + kYB * b1 + kYOffset) >> 15);
}

// Pixels [start, width) of one row; start is even.
inline void convertRowFrom(const std::uint8_t* sourceRow, std::uint8_t* destinationRow, std::uint32_t start,
                           std::uint32_t width) {
    for (std::uint32_t x = start; x < width; x += 2) {
        const std::uint8_t* p0 = sourceRow + std::size_t(x) * 4;
        const std::uint8_t* p1 = x + 1 < width ? p0 + 4 : p0;
        convertPair(p0, p1, destinationRow + std::size_t(x) * 2);
    }
}

void convertRowsScalar(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                       std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height);
#if defined(__x86_64__) || defined(__i386__)
void convertRowsSse2(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                     std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height);
void convertRowsAvx2(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                     std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height);
#endif

}  // namespace media::detail
