// What an Image holds: its size and orientation, pixels in memory and/or a
// GL texture (GL parts in ImageGL.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "graph/Image.h"

namespace graph::detail {

struct GpuTexture;  // ImageGL.cpp

struct ImageData {
    ImageData(int w, int h, bool isFlipped);
    ~ImageData();

    const int width;
    const int height;
    const bool flipped;
    // Pixels in memory, when the image was made from them (immutable).
    std::optional<Bitmap> pixels;

    // The texture: the image's own, or the upload of `pixels` made at first use.
    std::mutex mutex;
    std::unique_ptr<GpuTexture> texture;  // guarded by mutex
};

}  // namespace graph::detail
