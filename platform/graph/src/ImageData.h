// What an Image holds: its size and orientation, pixels in memory and/or a
// GL texture.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "TextureTrash.h"
#include "graph/Image.h"

namespace graph::detail {

// A texture with the trash it goes to when its image dies.
struct GpuTexture {
    GpuTexture(gl::Texture t, TextureTarget target, std::shared_ptr<TextureTrash> trash);
    ~GpuTexture();
    GpuTexture(const GpuTexture&) = delete;
    GpuTexture& operator=(const GpuTexture&) = delete;

    gl::Texture texture;
    TextureTarget target;
    std::shared_ptr<TextureTrash> trash;  // null: deleted where the image dies
    bool swizzled = false;                // an upload of pixels (see TextureRef)
};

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
    std::unique_ptr<GpuTexture> texture;  // guarded by mutex; set once for a texture image
};

// A texture image whose texture the engine renders into (render targets,
// pools); it must not be shared while that happens.
Image makeTextureImage(gl::Texture texture, TextureTarget target, int width, int height, bool flipped,
                       std::shared_ptr<TextureTrash> trash, bool swizzled = false);
// The texture of a texture image (null for a pixel image).
std::optional<TextureRef> ownTexture(const Image& image);

GLenum glTarget(TextureTarget target);

}  // namespace graph::detail
