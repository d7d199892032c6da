#include "sys/OpenURL.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace sys {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool hasBlankOrControl(const std::string& text) {
    // Unsigned, because where char is signed the bytes of UTF-8 text would be negative and count
    // as blanks.
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A file:// URL for an absolute path: every byte but the unreserved ones and
// "/" is percent-encoded.
std::string fileURL(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            // High four bits first, then the low four: a space (0x20) becomes %20, the byte 0xC3
            // becomes %C3.
            url += kHex[c >> 4];
            url += kHex[c & 0xf];
        }
    }
    return url;
}

// The address quoted for an error text, control characters shown as \xNN.
std::string shown(const std::string& address) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = "\"";
    for (const unsigned char c : address.substr(0, 200)) {
        if (c < 0x20 || c == 0x7f) {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xf];
        } else {
            text += char(c);
        }
    }
    return text + (address.size() > 200 ? "...\"" : "\"");
}

foundation::Result<std::string> handlerArgument(const std::string& address) {
    const std::string what = "cannot open " + shown(address) + ": ";
    if (startsWith(address, "http://") || startsWith(address, "https://")) {
        if (hasBlankOrControl(address)) return foundation::Error{what + "an address has no blanks or control characters"};
        const std::size_t host = address.find("://") + 3;
        if (host >= address.size() || address[host] == '/') return foundation::Error{what + "the address names no host"};
        return address;
    }
    if (startsWith(address, "/")) {
        // Blanks may stay in a path, since fileURL encodes them.
        for (const unsigned char c : address) {
            if (c < 0x20 || c == 0x7f) return foundation::Error{what + "a path has no control characters"};
        }
        struct stat info{};
        // stat follows symbolic links, so a link to a regular file passes.
        if (::stat(address.c_str(), &info) != 0) return foundation::Error{what + std::strerror(errno)};
        if (!S_ISREG(info.st_mode)) return foundation::Error{what + "not a regular file"};
        return fileURL(address);
    }
    return foundation::Error{what + "only http and https addresses and absolute paths of files are opened"};
}

}  // namespace

foundation::Result<void> openURL(const std::string& address) {
    auto argument = handlerArgument(address);
    if (!argument) return argument.error();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = "xdg-open";
    // These pointers refer to program and argument, which must stay alive and unchanged until the
    // spawn returns.
    std::vector<char*> argv = {program.data(), argument->data(), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return foundation::Error{"cannot start xdg-open for " + shown(*argument) + ": " + std::strerror(failed)};
    }
    // Not waited for here: the handler may stay as long as what it opened.
    std::thread([pid] {
        // Reaping keeps the ended child from staying a zombie; a wait interrupted by a signal is
        // retried.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Success means that xdg-open was started, not that it opened anything: its exit status is
    // dropped.
    return {};
}

}  // namespace sys
