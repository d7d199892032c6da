// The platform's system log: lines that must be seen even when no program
// logger exists (start-up, socket set-up, corrupt settings). Each line goes
// to standard error as "<program>[<pid>] <text>" and to syslog at the error
// level.
// Thread rules: any thread.
#pragma once

#include <functional>
#include <string_view>

namespace foundation {

void systemLog(std::string_view text);

// Tests: receive every line instead of stderr/syslog, on the logging thread
// and without any lock held. Empty restores.
void setSystemLogSink(std::function<void(std::string_view)> sink);

}  // namespace foundation
