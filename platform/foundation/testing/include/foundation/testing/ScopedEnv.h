// Test helper: an environment variable set (or unset) for the life of an
// object, put back as it was when the object goes.
// Thread rules: thread-bound; the environment is process state, so tests
// that use it run in their own process.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace foundation::test {

// Sets (or, with nullopt, unsets) one variable; restores it when destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : mName(std::move(name)) {
        if (const char* old = std::getenv(mName.c_str())) mOld = old;
        if (value)
            ::setenv(mName.c_str(), value->c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }
    ~ScopedEnv() {
        if (mOld)
            ::setenv(mName.c_str(), mOld->c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

}  // namespace foundation::test
