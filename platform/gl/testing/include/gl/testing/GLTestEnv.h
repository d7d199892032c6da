// Shared set-up for tests that make GL contexts (test-only, the gl_testing
// library): few llvmpipe threads, so that many test processes can run side
// by side, and one test of "this machine has no GL at all".
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gl/GLContext.h"

namespace gltest {

inline void limitRasterizerThreads() { ::setenv("LP_NUM_THREADS", "2", /*overwrite=*/0); }

inline bool isMissingPlatform(const std::string& why) {
    return why.rfind("cannot open the EGL surfaceless display", 0) == 0;
}

// A context. The test is skipped, saying why, when the machine has no EGL
// surfaceless platform at all; any other failure fails the test.
#define GLTEST_MAKE_CONTEXT(var, ...)                                                   \
    ::gltest::limitRasterizerThreads();                                                 \
    auto var##Made = ::gl::GLContext::create(__VA_ARGS__);                              \
    if (!var##Made && ::gltest::isMissingPlatform(var##Made.message()))                 \
        GTEST_SKIP() << "no OpenGL here: " << var##Made.message();                      \
    ASSERT_TRUE(var##Made.ok()) << var##Made.message();                                 \
    std::unique_ptr<::gl::GLContext> var = std::move(var##Made.value())

}  // namespace gltest
