// Test helpers for the privileged tool: a private root folder laid out as
// the tool expects one, a copy of the built installer bundle in it, one run
// of the tool with a request, and listings of what is on disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "foundation/testing/TempDir.h"
#include "installer/InstallMessage.h"

extern char** environ;

namespace installer::test {

namespace fs = std::filesystem;

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one run of the tool gave back.
struct ToolResult {
    std::optional<int> reply;  // the reply's result; none when no reply was read
    int replyRead = -1;        // the reader's status
    int exitStatus = -1;       // -1: it did not exit normally
    int signal = 0;
    std::string err;
};

// Every entry below folder, as "path type mode [-> target]" lines (owner
// too), folders under skip left out.
inline std::set<std::string> listing(const std::string& folder, const std::set<std::string>& skip = {}) {
    std::set<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (skip.count(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        std::ostringstream line;
        line << rel << " " << (S_ISDIR(info.st_mode) ? "d" : S_ISLNK(info.st_mode) ? "l" : "f") << " " << std::oct
             << (info.st_mode & 07777) << std::dec << " " << info.st_uid;
        if (S_ISLNK(info.st_mode)) line << " -> " << fs::read_symlink(it->path(), error).string();
        lines.insert(line.str());
    }
    return lines;
}

inline std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A root folder for one test: traversable by everyone (the user's child
// works in it), a shared "/tmp" and the invoking user's home, both the
// user's own as on a real system.
class ToolRoot {
public:
    // uid: the invoking user the runs name (PKEXEC_UID); 0 runs as root
    // without the variable.
    explicit ToolRoot(uid_t uid = 65534, gid_t gid = 65534, std::string homeOnDisk = "/nonexistent")
        : mUid(uid), mGid(gid), mHomeOnDisk(std::move(homeOnDisk)) {
        ::chmod(mDir.path().c_str(), 0755);
        fs::create_directories(path() + "/tmp");
        ::chmod((path() + "/tmp").c_str(), 01777);
        fs::create_directories(home());
        ::chown(home().c_str(), mUid, mGid);
        // The folders every system has; the install must leave them as it found them.
        for (const char* folder : {"/usr/local/share/applications", "/usr/local/lib"})
            fs::create_directories(path() + folder);
    }

    const std::string& path() const { return mDir.path(); }
    std::string home() const { return path() + mHomeOnDisk; }
    std::string operator/(const std::string& rel) const { return path() + "/" + rel; }
    uid_t uid() const { return mUid; }

    // A copy of the built installer bundle where a user would open it.
    std::string copyBundle(const std::string& rel = "media/Install Lumivo.app") const {
        const std::string to = path() + "/" + rel;
        fs::create_directories(fs::path(to).parent_path());
        fs::copy(INSTALLER_BUNDLE, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return to;
    }

    foundation::Dictionary request(const std::string& command, const std::string& bundle) const {
        return foundation::Dictionary{{"CommandName", command},
                                      {"PathToStuff", bundle + "/Contents/Resources"},
                                      {"UserDir", home() + "/"},
                                      {"UninstallForInstall", false},
                                      {"User", "nobody"}};
    }

    // Runs the tool as the installer does: the request on its standard
    // input, the reply read from its standard output.
    ToolResult run(const foundation::Value& request, const std::map<std::string, std::string>& env = {},
                   const std::string& tool = INSTALLER_TOOL_PATH) const {
        const std::string in = path() + "/../" + fs::path(path()).filename().string() + ".request";
        int fd = ::open(in.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        writeInstallMessage(request, fd);
        ::close(fd);
        return runWithInput(in, env, tool);
    }

    // Runs the tool with raw bytes as its standard input.
    ToolResult runRaw(const std::string& bytes, const std::map<std::string, std::string>& env = {}) const {
        const std::string in = path() + "/../" + fs::path(path()).filename().string() + ".request";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
        return runWithInput(in, env, INSTALLER_TOOL_PATH);
    }

    // The environment of a run: a bogus TMPDIR (the tool ignores it), the
    // root prefix, and the invoking user as pkexec would give it.
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const {
        std::map<std::string, std::string> vars = {
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", "/nonexistent/tmp"},
            {"LUMIVO_INSTALL_ROOT", path()},
        };
        if (mUid != 0) vars["PKEXEC_UID"] = std::to_string(mUid);
        for (const auto& [name, value] : extra) vars[name] = value;
        std::vector<std::string> env;
        for (const auto& [name, value] : vars)
            if (value != "<unset>") env.push_back(name + "=" + value);
        return env;
    }

private:
    ToolResult runWithInput(const std::string& in, const std::map<std::string, std::string>& extra,
                            const std::string& tool) const {
        ToolResult result;
        const std::string out = in + ".out", err = in + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env = environment(extra);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(tool.c_str()), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return result;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        result.err = fileText(err);
        const int replyFd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        foundation::Value reply;
        result.replyRead = readInstallMessage(replyFd, &reply);
        ::close(replyFd);
        if (result.replyRead == 0) {
            if (auto number = reply[kErrorNumberKey].getInteger()) result.reply = int(*number);
            EXPECT_EQ(reply.size(), 1u) << "the reply holds the result alone";
        }
        fs::remove(in);
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    foundation::test::TempDir mDir;
    uid_t mUid;
    gid_t mGid;
    std::string mHomeOnDisk;
};

}  // namespace installer::test
