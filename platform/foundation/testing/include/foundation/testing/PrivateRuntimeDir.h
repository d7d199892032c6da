// Test helper: a private runtime folder, so that every socket and port a
// test makes lives there and nowhere else.
// Thread rules: thread-bound; it sets XDG_RUNTIME_DIR, which is process
// state.
#pragma once

#include <string>
#include <string_view>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace foundation::test {

// A fresh folder that XDG_RUNTIME_DIR points at for the object's life; the
// variable is put back before the folder and its contents go.
class PrivateRuntimeDir {
public:
    PrivateRuntimeDir() : mEnv("XDG_RUNTIME_DIR", mDir.path()) {}
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

    const std::string& path() const { return mDir.path(); }
    std::string operator/(std::string_view name) const { return mDir / name; }

private:
    TempDir mDir;     // declared first: outlives the variable that names it
    ScopedEnv mEnv;
};

}  // namespace foundation::test
