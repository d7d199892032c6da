// 'BGRA' -> '2vuy' with AVX2, sixteen pixels a step. The pixels are first
// split into the first and the second pixel of each pair, one register
// each, so that lane k of both belongs to pair k. Then, with the (B, R) and
// (G, 255) 16-bit pairs of the SSE2 converter (see Convert2vuySse2.cpp),
// one multiply-add pair gives each pixel's luma and the pair sums give all
// Cb and all Cr, and 16-bit blends put Y0, Y1 and Cb, Cr side by side in
// each pair's lane. The lanes come out in the order of AVX2's in-lane
// shuffles (64-bit groups: pixels 0-3, 8-11, 4-7, 12-15); one permutation
// puts them back in pixel order. Built for AVX2 through a function
// attribute; called only when the processor has it.
#include "Convert2vuy.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace media::detail {

namespace {

// Per 128-bit half: lanes 0 and 2 of a, then of b (the first pixel of each
// pair), or lanes 1 and 3 (the second pixel).
template <int kSelect>
__attribute__((target("avx2"), always_inline)) inline __m256i pick(__m256i a, __m256i b) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), kSelect));
}

}  // namespace

__attribute__((target("avx2"))) void convertRowsAvx2(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                                                     std::uint8_t* destination, std::size_t destinationBytesPerRow,
                                                     std::uint32_t width, std::uint32_t height) {
    const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    const __m256i yBR = _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(kYB)) | (std::uint32_t(kYR) << 16)));
    const __m256i yGA = _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(kYG)) | (std::uint32_t(kYAlpha) << 16)));
    const __m256i cbBR =
        _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(kCbB)) | (std::uint32_t(std::uint16_t(kCbR)) << 16)));
    const __m256i cbGA =
        _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(kCbG)) | (std::uint32_t(kCAlpha) << 16)));
    const __m256i crBR =
        _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(kCrB)) | (std::uint32_t(std::uint16_t(kCrR)) << 16)));
    const __m256i crGA =
        _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(kCrG)) | (std::uint32_t(kCAlpha) << 16)));
    constexpr int kFirstOfPair = _MM_SHUFFLE(2, 0, 2, 0);
    constexpr int kSecondOfPair = _MM_SHUFFLE(3, 1, 3, 1);

    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * sourceBytesPerRow;
        std::uint8_t* out = destination + y * destinationBytesPerRow;
        const std::uint32_t steps = width / 16;
        const std::uint8_t* p = in;
        std::uint8_t* q = out;
        for (std::uint32_t step = 0; step < steps; ++step, p += 64, q += 32) {
            const __m256i pxA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i pxB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            // Lane k of each: one pixel of pair k (pairs in packing order).
            const __m256i first = pick<kFirstOfPair>(pxA, pxB);
            const __m256i second = pick<kSecondOfPair>(pxA, pxB);
            const __m256i brFirst = _mm256_and_si256(first, lowBytes);
            const __m256i brSecond = _mm256_and_si256(second, lowBytes);
            const __m256i gaFirst = _mm256_srli_epi16(_mm256_or_si256(first, opaque), 8);
            const __m256i gaSecond = _mm256_srli_epi16(_mm256_or_si256(second, opaque), 8);

            // Y << 15 plus the fraction, below 2^23.
            const __m256i lumaFirst =
                _mm256_add_epi32(_mm256_madd_epi16(brFirst, yBR), _mm256_madd_epi16(gaFirst, yGA));
            const __m256i lumaSecond =
                _mm256_add_epi32(_mm256_madd_epi16(brSecond, yBR), _mm256_madd_epi16(gaSecond, yGA));
            // Sums of (B, R) and (G, 255) over each pair; no 16-bit half carries.
            const __m256i brSum = _mm256_add_epi16(brFirst, brSecond);
            const __m256i gaSum = _mm256_add_epi16(gaFirst, gaSecond);
            // Cb or Cr << 16 plus the fraction, below 2^24.
            const __m256i cb = _mm256_add_epi32(_mm256_madd_epi16(brSum, cbBR), _mm256_madd_epi16(gaSum, cbGA));
            const __m256i cr = _mm256_add_epi32(_mm256_madd_epi16(brSum, crBR), _mm256_madd_epi16(gaSum, crGA));

            // 16-bit words per pair: Y0, Y1 and Cb, Cr (an odd word is the
            // high half of its 32-bit lane, so Cr needs no shift there).
            const __m256i luma =
                _mm256_blend_epi16(_mm256_srli_epi32(lumaFirst, 15), _mm256_slli_epi32(lumaSecond, 1), 0xAA);
            const __m256i chroma = _mm256_blend_epi16(_mm256_srli_epi32(cb, 16), cr, 0xAA);
            const __m256i packed = _mm256_or_si256(chroma, _mm256_slli_epi16(luma, 8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                                _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
        }
        convertRowFrom(in, out, steps * 16, width);
    }
}

}  // namespace media::detail
#endif
