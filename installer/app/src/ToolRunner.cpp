// ToolRunner: one request to the privileged tool and its one reply, on a
// worker thread; PolkitStarter: the tool started as root.
#include "installer/InstallRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Bundle.h"
#include "foundation/Format.h"
#include "foundation/Paths.h"
#include "foundation/SystemLog.h"
#include "installer/InstallMessage.h"

// Carries a request from the caller's thread to a child process and brings one integer back.
// installl queues a run on the worker; attempt checks the tool, picks a TMPDIR value and has the
// starter launch it, and exchange then writes the request and blocks for the reply. The outcome
// goes through finish, which posts the caller's callback to the result loop. mChannel is shared
// between the worker and the destructor, so that a blocked exchange can be ended from outside. A
// start that fails for lack of resources returns to attempt through a timer.
extern char** environ;

namespace installer {

using foundation::format;
using foundation::systemLog;

// Any command other than kCommandInstall becomes DoUninstall, so an unexpected value asks for
// removal and is not refused.
foundation::Value buildInstallRequest(int command, const std::string& resourcesPath, const std::string& userDir,
                                      const std::string& userName) {
    return foundation::Dictionary{
        {"CommandName", command == kCommandInstall ? "DoInstall" : "DoUninstall"},
        {"PathToStuff", resourcesPath},
        {"UserDir", userDir},
        {"UninstallForInstall", false},
        {"User", userName},
    };
}

namespace {

// Whether an anonymous temporary file can be made where TMPDIR points (the
// standard folder when it is unset or empty).
bool temporaryFileWorks(const std::optional<std::string>& tmpdir) {
    const std::string folder = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // EOPNOTSUPP comes from file systems without O_TMPFILE and EISDIR from kernels that do not
    // know it. Neither tells whether the folder is writable, so a named file is tried; an error
    // such as EACCES is already the answer.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        std::string pattern = folder + "/tmpf-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        // The open descriptor keeps the file until close, so the name can go at once and nothing
        // is left behind.
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// The first folder that passes the probe wins. The home folder is returned without a probe, as the
// last resort, and without one the caller's value comes back although it failed. With TMPDIR unset
// and /tmp working the result is nullopt, which environmentWith turns into an environment without
// TMPDIR.
std::optional<std::string> probeTemporaryFolder(const std::optional<std::string>& tmpdir,
                                                const std::string& userTemporaryFolder,
                                                const std::string& homeFolder) {
    if (temporaryFileWorks(tmpdir)) return tmpdir;
    systemLog("tmpfile failed. Trying again with NSTemporaryDirectory()");
    if (!userTemporaryFolder.empty() && temporaryFileWorks(userTemporaryFolder)) return userTemporaryFolder;
    systemLog("tmpfile failed. Trying again with NSHomeDirectory()");
    if (!homeFolder.empty()) return homeFolder;
    return tmpdir;
}

// ---- PolkitStarter

namespace {

class SpawnedTool final : public StartedTool {
public:
    SpawnedTool(foundation::UniqueFd channel, pid_t pid, bool throughPkexec)
        : mChannel(std::move(channel)), mPid(pid), mThroughPkexec(throughPkexec) {}
    // A tool still running is left to end on its own: waiting here could
    // hang the caller on a tool that never ends.
    ~SpawnedTool() override = default;

    int channel() const override { return mChannel.get(); }

    int finish() override {
        // Our end closes before the wait: a tool still reading its input then sees end of file,
        // where an open channel could leave both sides waiting for each other.
        mChannel.reset();
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(mPid, &status, 0)) < 0 && errno == EINTR) {
        }
        // A tool started directly, one ended by a signal and a failed wait all give 0, so exchange
        // reports a missing reply instead of an authorization error.
        if (ended != mPid || !mThroughPkexec || !WIFEXITED(status)) return 0;
        // pkexec's own ends, when the tool never ran.
        if (WEXITSTATUS(status) == 126) return errAuthorizationCanceled;
        if (WEXITSTATUS(status) == 127) return errAuthorizationDenied;
        return 0;
    }

private:
    foundation::UniqueFd mChannel;
    pid_t mPid;
    bool mThroughPkexec;
};

// Our environment with TMPDIR set to tmpdir, or without it.
std::vector<std::string> environmentWith(const std::optional<std::string>& tmpdir) {
    std::vector<std::string> environment;
    // The seven characters compared include the equals sign: TMPDIR=/x is dropped, TMPDIR2=/x is
    // kept.
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
    if (tmpdir) environment.push_back("TMPDIR=" + *tmpdir);
    return environment;
}

}  // namespace

PolkitStarter::PolkitStarter(Mode mode, std::string pkexecPath) : mMode(mode), mPkexecPath(std::move(pkexecPath)) {}

PrivilegedStarter::Start PolkitStarter::start(const std::string& toolPath, const std::optional<std::string>& tmpdir) {
    // Automatic goes through pkexec unless we are already root. The flag travels with the
    // SpawnedTool, because exit codes 126 and 127 have their special meaning only when pkexec ran.
    const bool throughPkexec = mMode == Mode::AlwaysPkexec || (mMode == Mode::Automatic && ::geteuid() != 0);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {errno, nullptr};
    foundation::UniqueFd ours(pair[0]);
    // This end closes when start returns, leaving the child's copies as the only ones. The tool's
    // exit therefore ends our read instead of leaving it blocked.
    foundation::UniqueFd theirs(pair[1]);

    std::vector<std::string> arguments;
    if (throughPkexec) arguments.push_back(mPkexecPath);
    arguments.push_back(toolPath);
    std::vector<char*> argv;
    // The pointers lead into the strings, so the vector must be complete first: a later push_back
    // could move them. The same holds for the environment below.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = environmentWith(tmpdir);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The channel is the tool's standard input and output; its errors go
    // where ours do.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals would otherwise be inherited across exec, so the child starts
    // with an empty mask and default actions.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // A shortage of processes or memory may pass, so it becomes the one status that attempt
    // retries. Other error numbers go back unchanged and end the run.
    if (spawned == EAGAIN || spawned == ENOMEM) return {errAuthorizationInternal, nullptr};
    if (spawned != 0) return {spawned, nullptr};
    return {0, std::make_unique<SpawnedTool>(std::move(ours), pid, throughPkexec)};
}

// ---- ToolRunner

struct ToolRunner::Run {
    foundation::Value request;
    std::function<void(int)> done;
    int retries = 0;
    foundation::TimerRef retry;
};

ToolRunner::ToolRunner(std::string toolFolder, PrivilegedStarter& starter, foundation::RunLoop& resultLoop,
                       foundation::Clock& clock)
    : mToolFolder(std::move(toolFolder)),
      mStarter(starter),
      mResultLoop(resultLoop),
      mAlive(std::make_shared<bool>(true)),
      mWorker("installer-tool", clock) {}

ToolRunner::~ToolRunner() {
    // A tool that never answers must not hold the installer's end: its
    // channel is shut, so the worker's read returns and the thread joins.
    const int channel = mChannel.exchange(-1);
    // Shutdown, not close: the descriptor still belongs to the StartedTool, which closes it later.
    if (channel >= 0) ::shutdown(channel, SHUT_RDWR);
}

std::string ToolRunner::toolFolderOfThisProgram() {
    const std::string& executable = foundation::Bundle::main().executablePath();
    const auto slash = executable.find_last_of('/');
    // "/opt/x/installer" gives "/opt/x". "/installer" gives an empty string, which attempt still
    // turns into a valid "/install".
    return slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
}

void ToolRunner::installl(foundation::Value request, std::function<void(int result)> done) {
    // The queued calls, the retry timer and the final post share the run, and each keeps it alive.
    auto run = std::make_shared<Run>();
    run->request = std::move(request);
    run->done = std::move(done);
    mWorker.loop().post([this, run] { attempt(run); });
}

void ToolRunner::attempt(std::shared_ptr<Run> run) {
    const std::string toolPath = mToolFolder + "/install";
    if (::access(toolPath.c_str(), X_OK) != 0) {
        finish(run, kInstallErrToolMissing);
        return;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> toolTmpdir = probeTemporaryFolder(
        tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt, "/tmp", foundation::paths::homeDirectory());
    PrivilegedStarter::Start start = mStarter.start(toolPath, toolTmpdir);
    if (start.status == errAuthorizationCanceled) {
        finish(run, start.status);
        return;
    }
    if (start.status == errAuthorizationInternal) {
        systemLog(format("KestromInstaller: AuthorizationCopyRights: %d (authorizationRef: %x)", start.status, 0));
        // The first start is not counted, so a lasting shortage leads to kMaxAuthorizationRetries
        // + 1 starts before the error is reported.
        if (run->retries < kMaxAuthorizationRetries) {
            ++run->retries;
            run->retry = mWorker.loop().addTimer(kAuthorizationRetryDelay, foundation::TimerRepeat::Once,
                                                 [this, run](foundation::Timer&) {
                                                     // Out of the timer's call, so whoever fires
                                                     // timers never waits for a whole exchange.
                                                     mWorker.loop().post([this, run] { attempt(run); });
                                                 });
            return;
        }
        finish(run, start.status);
        return;
    }
    if (start.status != 0 || !start.tool) {
        systemLog(format("KestromInstaller: AuthorizationExecuteWithPrivileges: %d", start.status));
        // Status 0 without a tool must not reach the caller, who would take it for success.
        finish(run, start.status != 0 ? start.status : errAuthorizationInternal);
        return;
    }
    exchange(run, std::move(start.tool));
}

void ToolRunner::exchange(std::shared_ptr<Run> run, std::unique_ptr<StartedTool> tool) {
    // Set before the blocking calls so the destructor can interrupt them, and cleared before
    // tool->finish() closes the descriptor, whose number may then be reused.
    mChannel = tool->channel();
    // A failed write shows up as a failed read.
    (void)writeInstallMessage(run->request, tool->channel());
    foundation::Value reply;
    const int read = readInstallMessage(tool->channel(), &reply);
    mChannel = -1;
    if (read != 0) {
        // Without a reply the exit status decides. A dismissed pkexec prompt makes the read fail,
        // 126 becomes errAuthorizationCanceled, and that is passed on without a log line.
        const int authorization = tool->finish();
        if (authorization == errAuthorizationCanceled) {
            finish(run, authorization);
            return;
        }
        if (authorization != 0) {
            systemLog(format("KestromInstaller: AuthorizationCopyRights: %d (authorizationRef: %x)", authorization, 0));
            finish(run, authorization);
            return;
        }
        systemLog(format("KestromInstaller: Could not read return code from tool %d", read));
        finish(run, kInstallErrNoToolReply);
        return;
    }
    const foundation::Value& number = reply[kErrorNumberKey];
    // A reply without a number under kErrorNumberKey stays at -1 and so counts as a failure.
    int result = -1;
    if (number.isInteger() || number.isReal()) result = std::int32_t(number.toInteger());
    if (result != 0 && result != kInstallNeedsRestart) systemLog(format("KestromInstaller: Tool returned %d", result));
    // The result is posted before the wait for the tool's exit, so a slow exit holds up the worker
    // but not the caller's answer.
    finish(run, result);
    tool->finish();
}

void ToolRunner::finish(std::shared_ptr<Run> run, int result) {
    // Only a weak reference goes into the post: if the runner is gone when the result loop gets
    // there, the result is dropped and done is not called.
    std::weak_ptr<bool> alive = mAlive;
    mResultLoop.post([alive, run, result] {
        if (alive.lock()) run->done(result);
    });
}

}  // namespace installer
