// ProcessTable: the running processes of one user, read from a /proc folder
// (tests give a folder of their own), and the polite quit request (SIGTERM)
// sent to them.
//
// A process is named by its executable's base name (the target of
// <pid>/exe; a " (deleted)" mark of a replaced file is dropped). Only
// processes whose real user (the first number of "Uid:" in <pid>/status) is
// the table's user count. An entry that vanishes while it is read, or whose
// executable cannot be read, is skipped and the scan goes on.
//
// Thread rules: any thread (holds nothing that changes).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace installer {

struct RunningProcess {
    pid_t pid = 0;
    std::string executable;  // the executable's path
    std::string name;        // its base name
};

class ProcessTable {
public:
    // Sends a signal to a process; 0 or -1 as kill(2).
    using Signaller = std::function<int(pid_t, int)>;

    ProcessTable();  // /proc, the calling process's real user, kill(2)
    ProcessTable(std::string procRoot, uid_t user, Signaller signaller);

    std::vector<RunningProcess> processes() const;
    // A process whose executable's base name equals name byte for byte.
    bool isRunningNamed(const std::string& name) const;
    // SIGTERM to every process so named; how many were asked.
    int terminateNamed(const std::string& name) const;
    // SIGTERM to every process whose executable is path; how many were asked.
    int terminateExecutable(const std::string& path) const;

private:
    std::string mProcRoot;
    uid_t mUser;
    Signaller mSignaller;
};

}  // namespace installer
