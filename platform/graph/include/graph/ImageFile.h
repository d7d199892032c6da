// ImageFile: a picture file (PNG or JPEG, told apart by its first bytes, not
// its name) read into a Bitmap.
//
// A file is a user's choice and may be anything: its size is checked from
// its header before any pixel is decoded, so a small file that claims a huge
// picture is refused instead of exhausting memory, and a truncated or corrupt
// file is refused with a text that says why.
//
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Result.h"
#include "graph/Image.h"

namespace graph {

struct ImageFileLimits {
    int maxSide = 16384;
    std::int64_t maxPixels = 40'000'000;
};

// The picture as 8-bit BGRA, the top row first, alpha premultiplied (as
// Bitmap holds it).
foundation::Result<Bitmap> readImageFile(const std::string& path, ImageFileLimits limits = {});

}  // namespace graph
