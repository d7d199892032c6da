// Image: textures (upload and read-back).
#include "ImageData.h"

namespace graph {

namespace detail {
struct GpuTexture {};
ImageData::ImageData(int w, int h, bool isFlipped) : width(w), height(h), flipped(isFlipped) {}
ImageData::~ImageData() = default;
}  // namespace detail

std::optional<TextureRef> Image::texture(gl::GLContext&) const {
    return std::nullopt;
}

foundation::Result<Bitmap> Image::readPixels() const {
    if (!mData) return foundation::Error{"cannot read the pixels of no image"};
    if (mData->pixels) return *mData->pixels;
    return foundation::Error{"cannot read back a texture image"};
}

}  // namespace graph
