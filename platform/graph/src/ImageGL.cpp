// Image textures: upload of pixel images, texture images, read-back, and the
// trash that keeps textures until their context can delete them.
#include <algorithm>
#include <cstring>
#include <optional>

#include "ImageData.h"
#include "foundation/Format.h"
#include "graph/Patch.h"

namespace graph {

namespace detail {

// Takes ownership from any thread. GL can delete a texture only in its context, so without that
// context current the texture waits in mTextures until empty().
void TextureTrash::discard(gl::Texture texture) {
    // Also met when ~GpuTexture passes on a texture that Image::texture has already moved to
    // defer().
    if (!texture) return;
    if (mContext.isCurrent()) {
        texture.reset();
        return;
    }
    std::lock_guard lock(mMutex);
    mTextures.push_back(std::move(texture));
}

// Unlike discard(), parks the texture even when the context is current, because its name is still
// in use by the caller of Image::texture.
void TextureTrash::defer(gl::Texture texture) {
    if (!texture) return;
    std::lock_guard lock(mMutex);
    mTextures.push_back(std::move(texture));
}

void TextureTrash::empty() {
    std::vector<gl::Texture> doomed;
    {
        // The lock covers only the swap, so threads that discard textures don't wait for the GL
        // deletions.
        std::lock_guard lock(mMutex);
        doomed.swap(mTextures);
    }
    // Deleted here, outside the lock, with the context current.
}

GpuTexture::GpuTexture(gl::Texture t, TextureTarget tgt, std::shared_ptr<TextureTrash> tr)
    : texture(std::move(t)), target(tgt), trash(std::move(tr)) {}

// Without a trash, the texture is destroyed as an ordinary member, right after this body.
GpuTexture::~GpuTexture() {
    if (trash) trash->discard(std::move(texture));
}

ImageData::ImageData(int w, int h, bool isFlipped) : width(w), height(h), flipped(isFlipped) {}
ImageData::~ImageData() = default;

GLenum glTarget(TextureTarget target) {
    return target == TextureTarget::Rectangle ? GL_TEXTURE_RECTANGLE : GL_TEXTURE_2D;
}

// Takes over the texture. `pixels` stays empty, which is how ownTexture, Image::texture and
// readPixels tell a texture image from a pixel image.
Image makeTextureImage(gl::Texture texture, TextureTarget target, int width, int height, bool flipped,
                       std::shared_ptr<TextureTrash> trash, bool swizzled) {
    if (!texture || width <= 0 || height <= 0) return {};
    auto data = std::make_shared<ImageData>(width, height, flipped);
    data->texture = std::make_unique<GpuTexture>(std::move(texture), target, std::move(trash));
    data->texture->swizzled = swizzled;
    return Image(std::move(data));
}

std::optional<TextureRef> ownTexture(const Image& image) {
    const auto& data = image.data();
    // A pixel image gives nothing even after an upload, since that upload is only a cache.
    // `pixels` is read without the lock because it doesn't change once the image is made.
    if (!data || data->pixels) return std::nullopt;
    std::lock_guard lock(data->mutex);
    if (!data->texture) return std::nullopt;
    return TextureRef{data->texture->texture.name(), data->texture->target, data->width, data->height,
                      data->flipped, data->texture->swizzled};
}

}  // namespace detail

Image Image::fromTexture(gl::Texture texture, TextureTarget target, int width, int height, bool flipped,
                         const ExecutionContext& context, bool swizzled) {
    return detail::makeTextureImage(std::move(texture), target, width, height, flipped, context.textureTrash(),
                                    swizzled);
}

// Works on the texture now bound to glTarget. Bytes 10, 20, 30, 255 (blue first) are stored as red
// 10, green 20, blue 30; a shader then samples red 30, green 20, blue 10.
void Image::setBgraSwizzle(unsigned glTarget) {
    glTexParameteri(GLenum(glTarget), GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    glTexParameteri(GLenum(glTarget), GL_TEXTURE_SWIZZLE_B, GL_RED);
}

std::optional<TextureRef> Image::texture(const ExecutionContext& context, TextureTarget preferred) const {
    if (!mData) return std::nullopt;
    detail::ImageData& d = *mData;
    // Held through the upload, so two threads that want the same image don't both fill d.texture.
    std::lock_guard lock(d.mutex);
    auto refOf = [&](const detail::GpuTexture& t) {
        return TextureRef{t.texture.name(), t.target, d.width, d.height, d.flipped, t.swizzled};
    };
    // A texture image is handed out as it is: `preferred` and the context play no part, so callers
    // must look at the target in the returned TextureRef.
    if (!d.pixels) {
        if (!d.texture) return std::nullopt;
        return refOf(*d.texture);
    }
    gl::GLContext* gl = context.glContext();
    if (!gl) return std::nullopt;
    // The cached upload serves only the context and target it was made for; anything else needs a
    // new upload.
    if (d.texture && d.texture->texture.context() == gl && d.texture->target == preferred)
        return refOf(*d.texture);

    const Bitmap& b = *d.pixels;
    GLenum target = detail::glTarget(preferred);
    gl::Texture t = gl::Texture::generate(*gl);
    glBindTexture(target, t.name());
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The bytes go in as they lie, read as red-first, and the swizzle swaps
    // red and blue back for sampling: a software renderer then copies the
    // pixels instead of reordering each one (a camera picture every frame).
    setBgraSwizzle(target);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL counts the row length in pixels, not bytes: rows of 4160 bytes give 1040, which lets GL
    // step over padding at the row ends.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(b.bytesPerRow / 4));
    glTexImage2D(target, 0, GL_RGBA8, b.width, b.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, b.bytes.data());
    // Unpack settings belong to the context, not the texture, so they go back to GL's defaults for
    // later uploads.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(target, 0);
    // d.texture hasn't been touched yet, so after a failure the next call tries the upload again.
    if (glGetError() != GL_NO_ERROR) return std::nullopt;

    auto made = std::make_unique<detail::GpuTexture>(std::move(t), preferred, context.textureTrash());
    made->swizzled = true;
    // Taken before `made` is moved from below, which would leave no name to read.
    TextureRef ref = refOf(*made);
    // The first upload is kept for the image's life. With a trash, later ones for another context
    // or target go to defer(), so the returned name lasts until the trash is emptied; discard()
    // would delete it at once if the context is current. Such uploads are repeated on each call.
    if (!d.texture) {
        d.texture = std::move(made);
    } else if (made->trash) {
        // Wanted in a second context or target: this frame's copy only.
        made->trash->defer(std::move(made->texture));
    } else {
        // Without a trash (no renderer), keep the newest upload.
        d.texture = std::move(made);
    }
    return ref;
}

// Pixel images return a copy with the row stride they were made with; texture images are read back
// from GL into rows of width * 4 bytes, top row first.
foundation::Result<Bitmap> Image::readPixels() const {
    if (!mData) return foundation::Error{"cannot read the pixels of the null image"};
    if (mData->pixels) return *mData->pixels;
    std::lock_guard lock(mData->mutex);
    if (!mData->texture) return foundation::Error{"the image has no texture"};
    const detail::GpuTexture& t = *mData->texture;
    gl::GLContext* gl = t.texture.context();
    std::optional<gl::ContextScope> scope;
    // The scope is an optional declared outside this block so that it lasts until the function
    // returns and covers the GL calls below. It stays empty when the context is already current.
    if (!gl->isCurrent()) {
        scope.emplace(*gl);
        if (!scope->ok())
            return foundation::Error{foundation::format("cannot read back texture %u: %s", t.texture.name(),
                                                        scope->error())};
    }
    Bitmap b;
    b.width = mData->width;
    b.height = mData->height;
    b.bytesPerRow = std::size_t(b.width) * 4;
    b.bytes.resize(b.bytesPerRow * std::size_t(b.height));
    GLenum target = detail::glTarget(t.target);
    GLint previous = 0;
    // The caller's binding is saved and put back, so a read-back in the middle of drawing doesn't
    // change which texture is bound.
    glGetIntegerv(t.target == TextureTarget::Rectangle ? GL_TEXTURE_BINDING_RECTANGLE : GL_TEXTURE_BINDING_2D,
                  &previous);
    glBindTexture(target, t.texture.name());
    // Rows of width * 4 bytes are multiples of 4, so this alignment adds no padding and the buffer
    // size fits exactly.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // A swizzled texture stores the bytes in memory order already (a read
    // of the storage sees no swizzle).
    glGetTexImage(target, 0, t.swizzled ? GL_RGBA : GL_BGRA, GL_UNSIGNED_BYTE, b.bytes.data());
    glBindTexture(target, GLuint(previous));
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return foundation::Error{foundation::format("cannot read back texture %u: GL error 0x%04X",
                                                    t.texture.name(), unsigned(e))};
    // A flipped texture already has its top row first in storage; only the others need their rows
    // swapped.
    if (!mData->flipped) {
        // GL rows run bottom-up; a bitmap's top-down.
        std::vector<std::uint8_t> row(b.bytesPerRow);
        // Swaps pairs from the outside in. With 5 rows, 0 and 4 then 1 and 3 change places, and
        // the middle row stays.
        for (int y = 0; y < b.height / 2; ++y) {
            std::uint8_t* top = b.bytes.data() + b.bytesPerRow * std::size_t(y);
            std::uint8_t* bottom = b.bytes.data() + b.bytesPerRow * std::size_t(b.height - 1 - y);
            std::memcpy(row.data(), top, b.bytesPerRow);
            std::memcpy(top, bottom, b.bytesPerRow);
            std::memcpy(bottom, row.data(), b.bytesPerRow);
        }
    }
    return b;
}

}  // namespace graph
