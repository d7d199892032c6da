// The system log: standard error plus syslog, or a test's sink.
#include "foundation/SystemLog.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace foundation {

namespace {

// Never destroyed: code that runs at exit (settings written by an exit
// handler) may still log after static destructors have begun.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Guarded by sinkMutex().
std::function<void(std::string_view)>& sink() {
    static auto* function = new std::function<void(std::string_view)>;
    return *function;
}

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report it
        p += n;
        left -= std::size_t(n);
    }
}

}  // namespace

void systemLog(std::string_view text) {
    std::function<void(std::string_view)> testSink;
    {
        std::lock_guard lock(sinkMutex());
        testSink = sink();
    }
    if (testSink) {
        testSink(text);
        return;
    }
    // One write per line, so lines of several threads do not interleave.
    std::string line = program_invocation_short_name;
    line += '[' + std::to_string(::getpid()) + "] ";
    line += text;
    if (line.back() != '\n') line += '\n';
    writeAll(STDERR_FILENO, line);
    std::string message(text);
    ::syslog(LOG_ERR, "%s", message.c_str());
}

void setSystemLogSink(std::function<void(std::string_view)> function) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(function);
}

}  // namespace foundation
