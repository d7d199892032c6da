// The portable 'BGRA' -> '2vuy' converter, the reference for the others.
#include "Convert2vuy.h"

namespace media::detail {

void convertRowsScalar(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                       std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y)
        convertRowFrom(source + y * sourceBytesPerRow, destination + y * destinationBytesPerRow, 0, width);
}

}  // namespace media::detail
