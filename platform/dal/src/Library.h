// Library: a dlopen()ed shared object, closed when the handle goes.
// Thread rules: thread-bound (the host's main thread opens and closes).
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

#include "foundation/Result.h"

namespace dal {

class Library {
public:
    Library() = default;
    ~Library() { close(); }
    Library(Library&& other) noexcept : mHandle(std::exchange(other.mHandle, nullptr)) {}
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            close();
            mHandle = std::exchange(other.mHandle, nullptr);
        }
        return *this;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // RTLD_NOW: a missing symbol fails here, not in the middle of a call;
    // RTLD_LOCAL: one plug-in's symbols never bind another's.
    static foundation::Result<Library> open(const std::string& path) {
        ::dlerror();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return foundation::Error{lastError()};
        Library library;
        library.mHandle = handle;
        return foundation::Result<Library>(std::move(library));
    }

    // The address of an exported symbol; null with the reason in error.
    void* symbol(const std::string& name, std::string& error) const {
        ::dlerror();
        void* address = ::dlsym(mHandle, name.c_str());
        if (!address) error = lastError();
        return address;
    }

    // Keeps the object mapped for the rest of the process (its code may
    // still run: a plug-in that did not let go of itself).
    void keepLoaded() { mHandle = nullptr; }

private:
    static std::string lastError() {
        const char* text = ::dlerror();
        return text ? text : "unknown dynamic-loader error";
    }
    void close() {
        if (mHandle) ::dlclose(std::exchange(mHandle, nullptr));
    }

    void* mHandle = nullptr;
};

}  // namespace dal
