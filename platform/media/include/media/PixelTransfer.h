// PixelTransfer: copies a picture into a buffer of another pixel format.
// 'BGRA' -> '2vuy' converts with the ITU-R BT.709 matrix into video range:
//
//   Y  = 16  + 219/255 * ( 0.2126 R + 0.7152 G + 0.0722 B)
//   Cb = 128 + 224/255 * (-0.2126 R - 0.7152 G + 0.9278 B) / 1.8556
//   Cr = 128 + 224/255 * ( 0.7874 R - 0.7152 G - 0.0722 B) / 1.5748
//
// so white is Y 235, Cb 128, Cr 128 and black is 16, 128, 128. Each pair of
// pixels shares one Cb and one Cr: the mean of the two pixels' values
// (chroma sited between them, "Center"), written Cb Y0 Cr Y1. In a row of
// odd width the last pixel stands for both of its pair. Alpha is ignored.
//
// The arithmetic is fixed point (coefficients scaled by 2^15) and stays
// within one step of the exact formula above; every implementation (scalar,
// SSE2, AVX2) gives the same bytes. The fastest one the processor
// runs is chosen at run time.
//
// 'BGRA' -> 'BGRA' and '2vuy' -> '2vuy' copy the rows as they are.
//
// Thread rules: any thread; a PixelTransfer holds no state beyond its
// choice of implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/Result.h"

namespace media {

class PixelBuffer;

enum class ConverterKind {
    Scalar,  // the reference, portable
    Sse2,    // x86-64 baseline
    Avx2,
};

std::string_view converterKindName(ConverterKind kind);
// Whether this processor (and build) runs the kind; Scalar always.
bool converterKindSupported(ConverterKind kind);
// The fastest supported kind.
ConverterKind bestConverterKind();
// Every supported kind, slowest first.
std::vector<ConverterKind> supportedConverterKinds();

// Converts width x height 'BGRA' pixels (rows sourceBytesPerRow apart) into
// '2vuy' (rows destinationBytesPerRow apart, each at least
// minimumBytesPerRow('2vuy', width)). Writes nothing past a row's
// (width + 1) / 2 * 4 bytes. The kind must be supported.
void convertBGRATo2vuy(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                       std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height,
                       ConverterKind kind);

class PixelTransfer {
public:
    // With the fastest supported implementation.
    PixelTransfer();
    // With that implementation, or Scalar when the processor lacks it.
    explicit PixelTransfer(ConverterKind kind);

    ConverterKind kind() const { return mKind; }

    // Fills `destination` from `source` of the same size. Refused: sizes
    // that differ, a read-only destination, and format pairs other than
    // those above. Attachments are not copied.
    foundation::Result<void> transferImage(const PixelBuffer& source, PixelBuffer& destination) const;

private:
    ConverterKind mKind;
};

}  // namespace media
