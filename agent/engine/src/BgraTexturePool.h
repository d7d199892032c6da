// BGRA pictures as rectangle texture images, uploaded into a small pool of
// textures that are reused once nothing else holds them: the camera's and
// the movie's frames, each new every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gl/GL.h"
#include "graph/Image.h"

namespace engine_detail {

// Textures a pool keeps for reuse; beyond that, a frame gets one of its own.
inline constexpr std::size_t kBgraPoolSize = 3;

// Rows of bytesPerRow bytes (a multiple of 4, at least width * 4), top row
// first, into an image of the pool that nothing else holds, else a new one
// (kept in the pool while it has room). The bytes go in as they lie and the
// texture's swizzle puts red and blue back for sampling, a plain copy
// instead of reordering every pixel. Null, with GL's error in *error, when
// GL refuses. Render thread, the context current.
graph::Image uploadBgra(graph::ExecutionContext& context, const std::uint8_t* bytes, int width, int height,
                        std::size_t bytesPerRow, std::vector<graph::Image>& pool, GLenum* error);

}  // namespace engine_detail
