// TextureTrash: textures whose images died on a thread where their context
// could not be used. The renderer that owns the trash empties it at the
// start of each frame, with its context current.
// Thread rules: discard: any thread; empty: the render thread, context current.
#pragma once

#include <mutex>
#include <vector>

#include "gl/Objects.h"

namespace graph::detail {

class TextureTrash {
public:
    explicit TextureTrash(gl::GLContext& context) : mContext(context) {}
    // Deletes what is left: the context must still exist (it outlives its objects).
    ~TextureTrash() = default;

    gl::GLContext& context() const { return mContext; }

    // Deletes the texture now when its context is current on this thread,
    // otherwise keeps it for the next empty().
    void discard(gl::Texture texture);
    // Keeps the texture until the next empty(), even on the render thread
    // (a texture that must live to the end of the frame).
    void defer(gl::Texture texture);
    void empty();

private:
    gl::GLContext& mContext;
    std::mutex mMutex;
    std::vector<gl::Texture> mTextures;  // guarded by mMutex
};

}  // namespace graph::detail
