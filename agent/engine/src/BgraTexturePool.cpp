// The pooled BGRA uploads of the camera's and the movie's frames.
#include "BgraTexturePool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "gl/Objects.h"
#include "graph/Patch.h"

namespace engine_detail {

graph::Image uploadBgra(graph::ExecutionContext& context, const std::uint8_t* bytes, int width, int height,
                        std::size_t bytesPerRow, std::vector<graph::Image>& images, GLenum* error) {
    // Textures of a former size go as soon as nobody else holds them. Those still in use stay in
    // the pool and are dropped by a later call.
    std::erase_if(images, [&](const graph::Image& i) {
        return !i.isShared() && (i.width() != width || i.height() != height);
    });
    graph::Image target;
    for (const graph::Image& i : images) {
        if (!i.isShared() && i.width() == width && i.height() == height) {
            // The copy in target makes the image count as shared, so it is not picked again while
            // the caller holds on to it.
            target = i;
            break;
        }
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // GL counts this in pixels. Rows of 2560 bytes give 640, so a picture 638 wide skips two
    // padding pixels per row.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow / 4));
    // Clears errors left by earlier GL calls, so that the check at the end reports this upload
    // alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    if (!target.isNull()) {
        const std::optional<graph::TextureRef> texture = target.texture(context);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture ? texture->name : 0);
        glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    } else {
        gl::Texture texture = gl::Texture::generate(*context.glContext());
        glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        graph::Image::setBgraSwizzle(GL_TEXTURE_RECTANGLE);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
        // The rows go in top first.
        target = graph::Image::fromTexture(std::move(texture), graph::TextureTarget::Rectangle, width, height, true,
                                           context, /*swizzled=*/true);
        // With the pool full, the image belongs to the caller alone and its texture goes with the
        // last holder.
        if (images.size() < kBgraPoolSize) images.push_back(target);
    }
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    // The row length is context state and would skew later uploads elsewhere if it stayed set.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (const GLenum failed = glGetError(); failed != GL_NO_ERROR) {
        if (error) *error = failed;
        // A texture whose upload failed must not be offered for reuse.
        std::erase(images, target);
        return {};
    }
    return target;
}

}  // namespace engine_detail
