// Test harness for the agent program: a private home (defaults, logs,
// runtime folder) with a copy of the built bundle in it, and agent
// processes started from that copy with their standard output and error
// kept in files. Processes still running at the end are ended (SIGTERM,
// then SIGKILL) and reaped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/UserDefaults.h"
#include "foundation/testing/PrivateBus.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/FreePort.h"
#include "foundation/testing/Wait.h"
#include "shared/TestVariables.h"

extern char** environ;

namespace agentproc {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until done() holds; false when it never does within the bound,
// which only keeps a broken test from hanging (not a speed target).
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
    return foundation::test::waitUntil(done, bound, 10ms);
}

// A loopback port that nothing listens on right now.
using foundation::test::freeLoopbackPort;

// A private session bus in the home folder, so that the notifications of
// one test's agents never meet another test's.
using foundation::test::PrivateBus;

// One started agent.
class AgentProcess {
public:
    AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath,
                 const std::string& errPath)
        : mOutPath(outPath), mErrPath(errPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AgentProcess() { stop(); }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return mPid; }
    bool started() const { return mPid > 0; }
    std::string err() const { return readFile(mErrPath); }
    std::string out() const { return readFile(mOutPath); }

    // The exit status once it has exited on its own (-1 for a signal), or
    // nullopt while it runs.
    std::optional<int> exitStatus() {
        if (mStatus) return mStatus;
        if (mPid <= 0) return std::nullopt;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return mStatus;
    }
    bool running() { return started() && !exitStatus(); }

    // Ends it if it still runs.
    void stop() {
        if (!running()) return;
        ::kill(mPid, SIGTERM);
        if (!waitFor([this] { return exitStatus().has_value(); }, 5s)) {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
            mStatus = -1;
        }
    }

    // /proc facts about the running process.
    std::string exe() const {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(mPid) + "/exe", error).string();
    }
    std::vector<std::string> cmdline() const {
        const std::string raw = readFile("/proc/" + std::to_string(mPid) + "/cmdline");
        std::vector<std::string> args;
        std::string current;
        for (char c : raw) {
            if (c == '\0') {
                args.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return args;
    }

private:
    pid_t mPid = -1;
    std::optional<int> mStatus;
    std::string mOutPath;
    std::string mErrPath;
};

// A private home with a copy of the built bundle (LUMIVO_AGENT_BUNDLE) and
// the agent's defaults domain in it.
class AgentHome {
public:
    enum class Variant { Shipped, Missing };

    // agentExecutable, when given, stands in the bundle copy as its
    // LumivoAgent (a test build of the agent, say) in place of the built one.
    explicit AgentHome(Variant variant = Variant::Shipped, const std::string& agentExecutable = {}) {
        ::mkdir(runtimeDir().c_str(), 0700);
        namespace fs = std::filesystem;
        const fs::path from = fs::path(LUMIVO_AGENT_BUNDLE) / "Contents";
        const fs::path to = fs::path(bundle()) / "Contents";
        fs::create_directories(to / "MacOS");
        fs::copy(from / "Resources", to / "Resources", fs::copy_options::recursive);
        fs::copy_file(from / "Info.plist", to / "Info.plist");
        copyExecutable(agentExecutable.empty() ? from / "MacOS" / "LumivoAgent" : fs::path(agentExecutable),
                       to / "MacOS" / "LumivoAgent");
        if (variant == Variant::Shipped)
            copyExecutable(from / "MacOS" / "LumivoAgent32", to / "MacOS" / "LumivoAgent32");
        mPort = freeLoopbackPort();
    }
    AgentHome(const AgentHome&) = delete;
    AgentHome& operator=(const AgentHome&) = delete;

    const std::string& path() const { return mHome.path(); }
    std::string bundle() const { return mHome.path() + "/Lumivo.app"; }
    std::string agent() const { return bundle() + "/Contents/MacOS/LumivoAgent"; }
    std::string agent32() const { return bundle() + "/Contents/MacOS/LumivoAgent32"; }
    std::string runtimeDir() const { return mHome.path() + "/run"; }
    std::string configDir() const { return mHome.path() + "/config"; }
    std::string stateDir() const { return mHome.path() + "/state"; }
    std::string logFolder() const { return stateDir() + "/Lumivo3/Logs/LumivoAgent"; }
    std::uint16_t port() const { return mPort; }

    // Writes keys of the agent's defaults domain (null values remove).
    void setDefaults(const std::map<std::string, foundation::Value>& values) const {
        foundation::test::ScopedEnv config("XDG_CONFIG_HOME", configDir());
        foundation::UserDefaults defaults("com.kestrom.LumivoAgent");
        for (const auto& [key, value] : values) defaults.setObject(key, value);
        defaults.synchronize();
    }

    // The test's environment with this home in place, no display, the
    // frame server's loopback endpoint on a test port, and extra on top.
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars.erase("DISPLAY");
        vars.erase("WAYLAND_DISPLAY");
        vars["HOME"] = mHome.path();
        vars["XDG_CONFIG_HOME"] = configDir();
        vars["XDG_STATE_HOME"] = stateDir();
        vars["XDG_DATA_HOME"] = mHome.path() + "/data";
        vars["XDG_RUNTIME_DIR"] = runtimeDir();
        vars[kTestFrameServerPortVariable] = std::to_string(mPort);
        vars["LP_NUM_THREADS"] = "2";
        for (const auto& [name, value] : extra) vars[name] = value;
        std::vector<std::string> env;
        for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
        return env;
    }

    std::unique_ptr<AgentProcess> start(const std::string& executable, const std::vector<std::string>& moreArgs = {},
                                        const std::map<std::string, std::string>& extraEnv = {}) {
        std::vector<std::string> args{executable};
        args.insert(args.end(), moreArgs.begin(), moreArgs.end());
        const std::string tag = mHome.path() + "/agent-" + std::to_string(mStarted++);
        return std::make_unique<AgentProcess>(args, environment(extraEnv), tag + ".out", tag + ".err");
    }

    // The log files in the agent's log folder.
    std::vector<std::string> logFiles() const {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logFolder(), error))
            files.push_back(entry.path().string());
        return files;
    }
    std::string allLogs() const {
        std::string text;
        for (const std::string& file : logFiles()) text += readFile(file);
        return text;
    }

private:
    static void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::copy_file(from, to);
        ::chmod(to.c_str(), 0755);
    }

    foundation::test::TempDir mHome;
    std::uint16_t mPort = 0;
    int mStarted = 0;
};

}  // namespace agentproc
