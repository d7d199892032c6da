// Test helper: every system-log line, kept instead of going to standard
// error and syslog, for the life of an object.
// Thread rules: any thread (lines arrive on whichever thread logs).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SystemLog.h"

namespace foundation::test {

// Installs itself as the system-log sink; the default sink comes back when
// it goes. One at a time: a second one replaces the first.
class SystemLogCapture {
public:
    SystemLogCapture() {
        setSystemLogSink([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line);
        });
    }
    ~SystemLogCapture() { setSystemLogSink({}); }
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    // The lines as logged, oldest first.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mMutex);
        return mLines;
    }
    std::vector<std::string> linesContaining(std::string_view part) const {
        std::vector<std::string> found;
        for (std::string& line : lines())
            if (line.find(part) != std::string::npos) found.push_back(std::move(line));
        return found;
    }
    bool contains(std::string_view part) const { return !linesContaining(part).empty(); }
    void clear() {
        std::lock_guard lock(mMutex);
        mLines.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

}  // namespace foundation::test
