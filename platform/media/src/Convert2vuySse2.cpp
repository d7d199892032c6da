// 'BGRA' -> '2vuy' with SSE2 (the x86-64 baseline), eight pixels a step.
//
// A pixel is one 32-bit lane B | G << 8 | R << 16 | A << 24. Masking gives
// the 16-bit pairs (B, R) per lane, and shifting each 16-bit half right by 8
// gives (G, A), with alpha first set to 255 so that the multiply-add brings
// the offsets along (see Convert2vuy.h). pmaddwd then yields luma from one
// pixel's pairs and chroma from the sums of a pair of pixels, with Cb
// coefficients in even lanes and Cr in odd ones so that one pmaddwd gives
// both. Packing interleaves Cb Y0 Cr Y1.
#include "Convert2vuy.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

namespace media::detail {

void convertRowsSse2(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                     std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height) {
    const __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    const __m128i yBR = _mm_setr_epi16(kYB, kYR, kYB, kYR, kYB, kYR, kYB, kYR);
    const __m128i yGA = _mm_setr_epi16(kYG, kYAlpha, kYG, kYAlpha, kYG, kYAlpha, kYG, kYAlpha);
    const __m128i cBR = _mm_setr_epi16(kCbB, kCbR, kCrB, kCrR, kCbB, kCbR, kCrB, kCrR);
    const __m128i cGA = _mm_setr_epi16(kCbG, kCAlpha, kCrG, kCAlpha, kCbG, kCAlpha, kCrG, kCAlpha);

    // Four pixels: luma in 32-bit lanes, and Cb0 Cr0 Cb1 Cr1 in 32-bit lanes.
    auto four = [&](__m128i px, __m128i& luma, __m128i& chroma) {
        const __m128i br = _mm_and_si128(px, lowBytes);
        const __m128i ga = _mm_srli_epi16(_mm_or_si128(px, opaque), 8);
        luma = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(br, yBR), _mm_madd_epi16(ga, yGA)), 15);
        // Each lane gets its pair's sum (lanes 0 and 1: pixels 0 + 1, lanes 2 and 3: 2 + 3).
        const __m128i brPair = _mm_add_epi16(br, _mm_shuffle_epi32(br, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m128i gaPair = _mm_add_epi16(ga, _mm_shuffle_epi32(ga, _MM_SHUFFLE(2, 3, 0, 1)));
        chroma = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(brPair, cBR), _mm_madd_epi16(gaPair, cGA)), 16);
    };

    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * sourceBytesPerRow;
        std::uint8_t* out = destination + y * destinationBytesPerRow;
        std::uint32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            __m128i lumaA, chromaA, lumaB, chromaB;
            four(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + std::size_t(x) * 4)), lumaA, chromaA);
            four(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + std::size_t(x) * 4 + 16)), lumaB, chromaB);
            const __m128i luma = _mm_packs_epi32(lumaA, lumaB);
            const __m128i chroma = _mm_packs_epi32(chromaA, chromaB);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(x) * 2),
                             _mm_or_si128(chroma, _mm_slli_epi16(luma, 8)));
        }
        convertRowFrom(in, out, x, width);
    }
}

}  // namespace media::detail
#endif
