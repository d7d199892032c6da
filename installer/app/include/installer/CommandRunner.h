// CommandRunner: the programs the installer runs as the logged-in user
// (the service manager, the reboot request, the help app). Each is started
// by absolute path with an argument vector, never through a shell; its
// standard input and output go to the null device, its errors to ours.
// Thread rules: main thread.
#pragma once

#include <string>
#include <vector>

namespace installer {

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs the program and waits for it: its exit status, or -1 when it
    // could not start or ended by a signal.
    virtual int run(const std::string& program, const std::vector<std::string>& arguments) = 0;
    // Starts the program and leaves it running (reaped in the background).
    virtual bool start(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// The real one: each program a foundation::Task.
class SystemCommandRunner final : public CommandRunner {
public:
    int run(const std::string& program, const std::vector<std::string>& arguments) override;
    bool start(const std::string& program, const std::vector<std::string>& arguments) override;
};

}  // namespace installer
