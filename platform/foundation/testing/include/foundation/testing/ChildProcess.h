// Test helpers for peers that run in a forked child process.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace foundation::test {

// In a forked child: becomes the user and group "nobody" (65534), so that
// the child is a peer of another uid. Needs root; false when it failed.
inline bool dropToNobody() {
    const gid_t g = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(g, g, g) == 0 && ::setresuid(65534, 65534, 65534) == 0;
}

// Waits for the child: its exit status, or 100 + the signal that ended it.
inline int waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace foundation::test
