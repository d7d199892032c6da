// Image: construction from pixels and the parts that need no GL.
#include "graph/Image.h"

#include <algorithm>
#include <cstring>

#include "ImageData.h"

namespace graph {

// Copies the caller's rows into a tightly packed Bitmap, so the source bytes need not outlive the
// call. Bad sizes or too few bytes give the null image.
Image Image::fromPixels(int width, int height, std::size_t bytesPerRow, std::span<const std::uint8_t> bytes) {
    if (width <= 0 || height <= 0 || bytesPerRow < std::size_t(width) * 4) return {};
    // The last row needs no padding: with width 2, height 3 and bytesPerRow 12, 12 * 2 + 8 = 32
    // bytes are enough, not 36.
    if (bytes.size() < bytesPerRow * std::size_t(height - 1) + std::size_t(width) * 4) return {};
    Bitmap b;
    b.width = width;
    b.height = height;
    b.bytesPerRow = std::size_t(width) * 4;
    b.bytes.resize(b.bytesPerRow * std::size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(b.bytes.data() + b.bytesPerRow * std::size_t(y), bytes.data() + bytesPerRow * std::size_t(y),
                    b.bytesPerRow);
    return fromBitmap(std::move(b));
}

Image Image::fromBitmap(Bitmap bitmap) {
    // Stricter than fromPixels: the last row must be there in full, padding included.
    if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.bytesPerRow < std::size_t(bitmap.width) * 4 ||
        bitmap.bytes.size() < bitmap.bytesPerRow * std::size_t(bitmap.height))
        return {};
    // Rows in memory run top-down, so the uploaded texture is flipped.
    auto data = std::make_shared<detail::ImageData>(bitmap.width, bitmap.height, true);
    data->pixels = std::move(bitmap);
    return Image(std::move(data));
}

// The null image has no data and reports 0 by 0.
int Image::width() const {
    return mData ? mData->width : 0;
}

int Image::height() const {
    return mData ? mData->height : 0;
}

bool Image::flipped() const {
    return mData && mData->flipped;
}

}  // namespace graph
