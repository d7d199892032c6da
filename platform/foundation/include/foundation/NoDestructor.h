// NoDestructor: a process-wide object that lives in static storage and is
// never destroyed.
//
// For objects that threads may still use while the process exits (clocks
// read by a host's plug-in threads or by timers of loops torn down late).
// Unlike `*new T`, nothing is on the heap: code in a shared object that is
// unloaded leaves no allocation behind that nothing points to any more.
#pragma once

#include <new>
#include <utility>

namespace foundation {

template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(mStorage)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    // Deliberately leaves the object alone.
    ~NoDestructor() = default;

    T& get() { return *std::launder(reinterpret_cast<T*>(mStorage)); }

private:
    alignas(T) unsigned char mStorage[sizeof(T)];
};

}  // namespace foundation
