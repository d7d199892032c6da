// UvcStatus by name in test failure messages (found by the test framework
// through argument-dependent lookup, hence in namespace capture).
#pragma once

#include <cstdint>
#include <ostream>

#include "capture/UvcTransport.h"

namespace capture {

inline void PrintTo(UvcStatus status, std::ostream* os) {
    switch (status) {
        case UvcStatus::Ok: *os << "Ok"; return;
        case UvcStatus::NotResponding: *os << "NotResponding"; return;
        case UvcStatus::Failed: *os << "Failed"; return;
    }
    *os << "UvcStatus " << std::hex << static_cast<std::uint32_t>(status) << std::dec;
}

}  // namespace capture
