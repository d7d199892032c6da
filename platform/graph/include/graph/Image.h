// Image: the value of image ports. An image is immutable once made and is
// shared by every port that holds it; it is either pixels in memory (uploaded
// to a texture at its first use on the render thread) or a GL texture, with
// its size and orientation.
// Thread rules: copying, comparing, size and orientation: any thread. Making
// an image from pixels: any thread. texture() and fromTexture(): render
// thread, inside a patch's execution. readPixels() of a texture image: a
// thread on which the image's context is current or can be made current.
// The last copy of a texture image may go on any thread: its texture is then
// deleted at the next frame of the renderer that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/Result.h"
#include "gl/Objects.h"

namespace graph {

class ExecutionContext;

namespace detail {
struct ImageData;
}

// Pixels in memory: 8-bit BGRA, alpha premultiplied, the top row first.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
};

enum class TextureTarget { Rectangle, Texture2D };

// A texture as a patch binds it. In a rectangle texture coordinates are in
// pixels, in a 2D texture from 0 to 1. `flipped` means that the texture's
// first row (t = 0) holds the picture's top row, the opposite of GL's
// bottom-up convention. `swizzled` means that the texture stores the
// pixels' bytes as they lie in memory (blue first) and its swizzle swaps red
// and blue back when it is sampled; a copy or a read of its storage (a blit,
// a framebuffer read) sees them swapped.
struct TextureRef {
    unsigned name = 0;
    TextureTarget target = TextureTarget::Rectangle;
    int width = 0;
    int height = 0;
    bool flipped = false;
    bool swizzled = false;
};

class Image {
public:
    // The null image ("no picture").
    Image() = default;

    // Copies `bytes` (height rows of bytesPerRow bytes, top row first). A size
    // of zero or too few bytes gives the null image.
    static Image fromPixels(int width, int height, std::size_t bytesPerRow,
                            std::span<const std::uint8_t> bytes);
    static Image fromBitmap(Bitmap bitmap);
    // Takes a texture of the context's GL context (a rectangle or 2D texture
    // of width x height, level 0 defined).
    // swizzled: the texture holds BGRA bytes as they lie, read red-first,
    // with a swizzle that swaps red and blue back (see TextureRef), the
    // cheap way to upload a BGRA picture.
    static Image fromTexture(gl::Texture texture, TextureTarget target, int width, int height, bool flipped,
                             const ExecutionContext& context, bool swizzled = false);
    // Sets the swizzle that a swizzled texture needs on the texture bound to
    // target (GL_TEXTURE_RECTANGLE or GL_TEXTURE_2D).
    static void setBgraSwizzle(unsigned glTarget);

    bool isNull() const { return !mData; }
    explicit operator bool() const { return !isNull(); }
    int width() const;
    int height() const;
    bool flipped() const;

    // The texture of this image in the executing renderer's context. Pixels
    // are uploaded at first use, into a texture of the preferred target; a
    // texture image answers its own texture, whatever its target (a texture
    // image is only usable in its own context or one sharing with it). Null
    // for the null image or when the upload failed.
    std::optional<TextureRef> texture(const ExecutionContext& context,
                                      TextureTarget preferred = TextureTarget::Rectangle) const;

    // The pixels, top row first. From memory when the image has them; a
    // texture image is read back (render thread, its context current).
    foundation::Result<Bitmap> readPixels() const;

    // Identity: two images are equal when they are the same image.
    friend bool operator==(const Image& a, const Image& b) { return a.mData == b.mData; }

    // For patches that recycle their textures: whether any copy of this image
    // exists besides this one.
    bool isShared() const { return mData && mData.use_count() > 1; }

    explicit Image(std::shared_ptr<detail::ImageData> data) : mData(std::move(data)) {}
    const std::shared_ptr<detail::ImageData>& data() const { return mData; }

private:
    std::shared_ptr<detail::ImageData> mData;
};

}  // namespace graph
