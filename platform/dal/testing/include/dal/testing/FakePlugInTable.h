// Test-only plumbing for the fake camera plug-ins of the dal and tools tests:
// entries that catch everything and answer a status, and the table's
// reference counting, the same for every fake.
#pragma once

#include <cstdint>

#include "dal/PlugInInterface.h"

namespace daltest {

// What a fake throws to make its entry answer `code`.
struct Status {
    DalStatus code;
};

inline void check(DalStatus status) {
    if (status) throw Status{status};
}

// Runs fn; its Status becomes the answer, anything else 'what'.
template <class Fn>
DalStatus guarded(Fn&& fn) {
    try {
        fn();
        return kDalStatusNoError;
    } catch (const Status& status) {
        return status.code;
    } catch (...) {
        return kDalStatusUnspecified;
    }
}

// A table of this interface version with QueryInterface, AddRef and Release
// for a Fake that has a `refs` count and `static Fake& from(DalPlugInRef)`;
// the last Release deletes it.
template <class Fake>
DalPlugInInterface referenceCountedTable() {
    DalPlugInInterface t{};
    t.size = sizeof t;
    t.version = DAL_PLUGIN_INTERFACE_VERSION;
    t.QueryInterface = [](DalPlugInRef self, const char*, DalPlugInRef* out) {
        return guarded([&] {
            Fake::from(self).refs++;
            *out = self;
        });
    };
    t.AddRef = [](DalPlugInRef self) -> std::uint32_t { return self ? ++Fake::from(self).refs : 0; };
    t.Release = [](DalPlugInRef self) -> std::uint32_t {
        if (!self) return 0;
        Fake& plugIn = Fake::from(self);
        const std::uint32_t count = --plugIn.refs;
        if (count == 0) delete &plugIn;
        return count;
    };
    return t;
}

}  // namespace daltest
