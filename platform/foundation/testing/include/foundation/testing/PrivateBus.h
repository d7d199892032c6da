// Test helper: a message bus of the test's own (a dbus-daemon with its
// socket in a folder of the test), so that what one test posts never meets
// another test's observers.
// Thread rules: thread-bound (made and dropped on one thread).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace foundation::test {

// Starts /usr/bin/dbus-daemon (a session-type bus, its errors to /dev/null)
// listening on <folder>/session-bus and waits, at most 10 s, for the socket;
// ends it with SIGTERM and reaps it when dropped. running() is false when the
// daemon is not installed or did not start: tests skip then.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder) : mSocket(folder + "/session-bus") {
        using namespace std::chrono_literals;
        const char* daemon = "/usr/bin/dbus-daemon";
        if (::access(daemon, X_OK) != 0) return;
        std::vector<std::string> args = {daemon, "--session", "--nofork", "--nopidfile",
                                         "--address=unix:path=" + mSocket};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&mPid, daemon, &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 1000 && mPid > 0 && ::access(mSocket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~PrivateBus() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return mPid > 0 && ::access(mSocket.c_str(), F_OK) == 0; }
    // The address to give DBUS_SESSION_BUS_ADDRESS (or DBUS_SYSTEM_BUS_ADDRESS).
    std::string address() const { return "unix:path=" + mSocket; }

private:
    std::string mSocket;
    pid_t mPid = -1;
};

}  // namespace foundation::test
