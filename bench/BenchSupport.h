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
#include "gl/testing/ColorTarget.h"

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

// Where a benchmark draws the frames it publishes: a colour target of that
// size, left bound with the viewport set (context current).
inline gltest::ColorTarget makeRenderTarget(gl::GLContext& context, int width, int height) {
    gltest::ColorTarget target = gltest::ColorTarget::make(context, width, height);
    glViewport(0, 0, width, height);
    return target;
}

}  // namespace bench
