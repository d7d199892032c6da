// What several benchmarks set up alike: private folders for the ports,
// surfaces and settings a run makes, and a texture to draw frames into.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"

namespace bench {

// A fresh folder that each named variable (HOME, XDG_RUNTIME_DIR, ...)
// points at while the object lives; removed with its contents at the end.
class PrivateFolders {
public:
    explicit PrivateFolders(std::initializer_list<const char*> variables) {
        for (const char* name : variables)
            mEnv.push_back(std::make_unique<foundation::test::ScopedEnv>(name, mDir.path()));
    }
    const std::string& path() const { return mDir.path(); }

private:
    foundation::test::TempDir mDir;  // declared first: outlives the variables that name it
    std::vector<std::unique_ptr<foundation::test::ScopedEnv>> mEnv;
};

// A width x height RGBA8 rectangle texture attached to a framebuffer, which
// make leaves bound with the viewport set (context current): where a
// benchmark draws the frames it publishes.
struct RenderTarget {
    gl::Texture texture;
    gl::Framebuffer fbo;

    static RenderTarget make(gl::GLContext& context, int width, int height) {
        RenderTarget target;
        target.texture = gl::Texture::generate(context);
        glBindTexture(GL_TEXTURE_RECTANGLE, target.texture.name());
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        target.fbo = gl::Framebuffer::generate(context);
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo.name());
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, target.texture.name(), 0);
        glViewport(0, 0, width, height);
        return target;
    }
};

}  // namespace bench
