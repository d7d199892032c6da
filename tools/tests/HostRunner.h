// Test helpers for lumivo-host: running the built program as a child
// process in a home of its own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/testing/TempDir.h"

// Starts the program with posix_spawn, waits for it to end, and hands back its exit status and
// what it wrote. Home and configuration folders point into a temporary directory owned by the
// runner, so successive runs of one runner share that state while separate runners do not.
// Standard output and error go to files there and are read once the child has ended. The JSON
// helper then turns the captured output into an object for the tests to query.
extern char** environ;

namespace hosttest {


// A program that could not be started also leaves -1 here, with both texts empty.
struct HostRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs lumivo-host with arguments and extra environment, in a home of its own.
class HostRunner {
public:
    HostRun run(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {}) {
        // These assignments come after the caller's map is filled, so they win over any home or
        // XDG folder a test passes in.
        environment["HOME"] = mHome.path();
        environment["XDG_CONFIG_HOME"] = mHome / "config";
        environment["XDG_STATE_HOME"] = mHome / "state";
        environment["XDG_DATA_HOME"] = mHome / "data";
        environment["XDG_RUNTIME_DIR"] = mHome.path();
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // An inherited variable that is set again below is left out, so its name appears once
            // in the child's environment. Fake camera settings from the surrounding shell are
            // dropped too, so a test sees just those it passes itself.
            if (!environment.count(name) && !name.starts_with("TOOLS_FAKE_")) envText.push_back(entry);
        }
        for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);

        arguments.insert(arguments.begin(), LUMIVO_HOST_PATH);
        std::vector<char*> argv;
        // The pointers lead into the strings themselves, so neither the arguments nor envText may
        // change between here and the spawn.
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        // Files rather than pipes: the child cannot block on a full pipe while the parent waits
        // for it. Truncating on open keeps an earlier run's output out of this one.
        const std::string outPath = mHome / "stdout", errPath = mHome / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        HostRun result;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return result;
        }
        int status = 0;
        // A signal that interrupts the wait is no reason to give up, so the call is repeated.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit status and keeps the initial -1.
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    std::string file(const std::string& name) const { return mHome / name; }

private:
    foundation::test::TempDir mHome;
};

// The run's standard output as one JSON object (a test failure when it is not).
inline nlohmann::json parseSummary(const HostRun& run) {
    // A parse error is recorded as a test failure that does not end the test, and the caller gets
    // an empty object to go on with.
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << run.out << "\n" << run.err;
        return nlohmann::json::object();
    }
}

}  // namespace hosttest
