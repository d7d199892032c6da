// camscout N: probes the video digitizer at position N in a process of its
// own and prints at most one line about it. Always exits 0.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Scout.h"

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    const long long position = camscout::readPosition(argv[1]);
    const components::ComponentManager manager;
    const std::string line = camscout::scoutLine(manager, position);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return 0;
}
