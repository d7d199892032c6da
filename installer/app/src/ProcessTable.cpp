// ProcessTable: this user's processes from /proc.
#include "installer/ProcessTable.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

namespace installer {
namespace {

std::optional<pid_t> pidOfEntry(std::string_view name) {
    // Nine digits at most keep the sum below within a 32-bit pid_t: the largest value is
    // 999999999. Thus "1234" gives 1234, while "self", "12a" and "0" give none.
    if (name.empty() || name.size() > 9) return std::nullopt;
    pid_t pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// The real user of a process: the first number after "Uid:".
std::optional<uid_t> realUserOf(const std::string& statusPath) {
    // If the file cannot be opened, the first getline fails and the result is none.
    std::ifstream status(statusPath);
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        char* end = nullptr;
        // The 4 skips "Uid:", and strtoul passes over the tab behind it and stops after the first
        // number: "Uid:\t1000\t1001" gives 1000. An end pointer that has not moved means there was
        // no number.
        const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
        if (end == line.c_str() + 4) return std::nullopt;
        return uid_t(uid);
    }
    return std::nullopt;
}

std::optional<std::string> linkTarget(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    // readlink cuts a long target short without an error, so a completely filled buffer is treated
    // as a failure. It writes no terminating zero either, hence the resize to the returned length.
    if (length <= 0 || size_t(length) >= target.size()) return std::nullopt;
    target.resize(size_t(length));
    // The kernel marks an executable whose file was replaced or removed.
    constexpr std::string_view deleted = " (deleted)";
    // Lets an agent whose file the tool has just replaced still match its installed path:
    // "/opt/app (deleted)" becomes "/opt/app".
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

}  // namespace

ProcessTable::ProcessTable() : ProcessTable("/proc", ::getuid(), [](pid_t pid, int signal) { return ::kill(pid, signal); }) {}

// Takes the folder to read, the user to match and the function that sends signals, so all three
// can be replaced; the default constructor passes the real ones.
ProcessTable::ProcessTable(std::string procRoot, uid_t user, Signaller signaller)
    : mProcRoot(std::move(procRoot)), mUser(user), mSignaller(std::move(signaller)) {}

// Reads the folder anew on each call and keeps nothing, so the result is a snapshot that may be
// out of date by the time it is used. A folder that cannot be opened gives an empty list.
std::vector<RunningProcess> ProcessTable::processes() const {
    std::vector<RunningProcess> found;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(mProcRoot.c_str()), ::closedir);
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::optional<pid_t> pid = pidOfEntry(entry->d_name);
        if (!pid) continue;
        const std::string base = mProcRoot + "/" + entry->d_name;
        // Any of these reads fails for a process that ended meanwhile: the
        // entry is passed over.
        const std::optional<uid_t> uid = realUserOf(base + "/status");
        // Processes of other users are left out, so the methods below neither report nor signal
        // them.
        if (!uid || *uid != mUser) continue;
        std::optional<std::string> executable = linkTarget(base + "/exe");
        if (!executable || executable->empty()) continue;
        RunningProcess process;
        process.pid = *pid;
        // The name comes from the executable's path, so a program run by an interpreter appears
        // under the interpreter's name.
        process.name = executable->substr(executable->find_last_of('/') + 1);
        process.executable = std::move(*executable);
        found.push_back(std::move(process));
    }
    return found;
}

bool ProcessTable::isRunningNamed(const std::string& name) const {
    for (const RunningProcess& process : processes())
        if (process.name == name) return true;
    return false;
}

// Sends SIGTERM to each match and counts the signals that were accepted, not the processes that
// ended; 0 means that none matched or none could be signalled.
int ProcessTable::terminateNamed(const std::string& name) const {
    int asked = 0;
    for (const RunningProcess& process : processes())
        if (process.name == name && mSignaller(process.pid, SIGTERM) == 0) ++asked;
    return asked;
}

// Compares the whole path, so a program of the same name in another folder is left alone. The path
// must be spelled as the kernel's exe link gives it, with symbolic links resolved.
int ProcessTable::terminateExecutable(const std::string& path) const {
    int asked = 0;
    for (const RunningProcess& process : processes())
        if (process.executable == path && mSignaller(process.pid, SIGTERM) == 0) ++asked;
    return asked;
}

}  // namespace installer
