// Test helpers: waiting for something another thread or process brings
// about. The bound only keeps a broken test from hanging the run; it is no
// speed target, and only a failing test ever waits that long.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "foundation/RunLoop.h"

namespace foundation::test {

inline constexpr std::chrono::seconds kPatience{20};

// Polls done() every poll until it holds or patience passes; whether it
// held. For a thread with no loop to run.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Runs loop (the calling thread's, on the real clock) in slices until done()
// holds or patience passes; whether it held.
inline bool runUntil(RunLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience,
                     std::chrono::milliseconds slice = std::chrono::milliseconds(5)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        loop.runFor(slice);
    }
    return true;
}

}  // namespace foundation::test
