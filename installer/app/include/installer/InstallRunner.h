// The installer's side of the exchange with its privileged tool: building
// the request, authorising, starting the tool, sending the request,
// receiving the reply, and turning all of it into one integer result.
//
// The exchange blocks (the administrator's dialog, the tool's whole run),
// so ToolRunner does it on a worker thread of its own and hands the result
// back to the caller's run loop: the window keeps drawing, and a tool that
// hangs leaves the window alive with its spinner running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"
#include "foundation/Value.h"

namespace installer {

// Commands of the flow.
inline constexpr int kCommandInstall = 1;
inline constexpr int kCommandUninstall = 2;

// Results the runner adds to the tool's own.
inline constexpr int kInstallErrToolMissing = -1004;
inline constexpr int kInstallErrNoToolReply = -882;
inline constexpr int kInstallNeedsRestart = -333000;
inline constexpr int errAuthorizationDenied = -60005;
inline constexpr int errAuthorizationCanceled = -60006;
inline constexpr int errAuthorizationInternal = -60008;

// The request dictionary for a command (1 install, anything else uninstall).
foundation::Value buildInstallRequest(int command, const std::string& resourcesPath, const std::string& userDir,
                                      const std::string& userName);

// Runs the tool for one request. Main thread.
class InstallRunner {
public:
    virtual ~InstallRunner() = default;
    // Starts the exchange and returns at once; done runs later, once, on the
    // caller's run loop, with the result.
    virtual void installl(foundation::Value request, std::function<void(int result)> done) = 0;
};

// A started tool: the installer's end of the channel (the tool's standard
// input and output) and the child process.
class StartedTool {
public:
    virtual ~StartedTool() = default;
    virtual int channel() const = 0;
    // Closes the channel, waits for the child and answers the authorisation
    // status its end tells of: 0, or the cancel or refusal of the
    // administrator's dialog when the tool never ran.
    virtual int finish() = 0;
};

// Starts the tool with administrator rights.
class PrivilegedStarter {
public:
    virtual ~PrivilegedStarter() = default;
    struct Start {
        int status = 0;  // 0, or an authorisation status (errAuthorizationInternal may be retried)
        std::unique_ptr<StartedTool> tool;
    };
    // tmpdir: the TMPDIR the tool starts with (nullopt: none). Worker thread.
    virtual Start start(const std::string& toolPath, const std::optional<std::string>& tmpdir) = 0;
};

// The real starter. When the installer already runs as root it starts the
// tool directly; otherwise through pkexec, which asks for an administrator
// and then runs the tool. pkexec's own ends map to the results of the
// dialog: 126 (dismissed) -> errAuthorizationCanceled, 127 (not authorised,
// or no authorisation could be had) -> errAuthorizationDenied. A start that
// fails for want of resources for the moment (EAGAIN, ENOMEM) answers
// errAuthorizationInternal, which the runner retries.
class PolkitStarter final : public PrivilegedStarter {
public:
    enum class Mode { Automatic, AlwaysPkexec, Direct };
    explicit PolkitStarter(Mode mode = Mode::Automatic, std::string pkexecPath = "/usr/bin/pkexec");
    Start start(const std::string& toolPath, const std::optional<std::string>& tmpdir) override;

private:
    Mode mMode;
    std::string mPkexecPath;
};

// The runner. The tool is the auxiliary executable "install" in toolFolder
// (the folder of the installer's own executable).
class ToolRunner final : public InstallRunner {
public:
    static constexpr std::chrono::seconds kAuthorizationRetryDelay{2};
    static constexpr int kMaxAuthorizationRetries = 2;

    // resultLoop: where done runs (the main loop). clock: the worker's timers.
    ToolRunner(std::string toolFolder, PrivilegedStarter& starter, foundation::RunLoop& resultLoop,
               foundation::Clock& clock = foundation::Clock::system());
    ~ToolRunner() override;

    void installl(foundation::Value request, std::function<void(int result)> done) override;

    // The folder of the running executable, where its "install" lives.
    static std::string toolFolderOfThisProgram();

    // The worker's loop, where the exchange and its retries run. Any thread.
    foundation::RunLoop& workerLoop() { return mWorker.loop(); }

private:
    struct Run;
    void attempt(std::shared_ptr<Run> run);
    void exchange(std::shared_ptr<Run> run, std::unique_ptr<StartedTool> tool);
    void finish(std::shared_ptr<Run> run, int result);

    const std::string mToolFolder;
    PrivilegedStarter& mStarter;
    foundation::RunLoop& mResultLoop;
    std::shared_ptr<bool> mAlive;  // the result is dropped once the runner is gone
    std::atomic<int> mChannel{-1};  // the channel of the exchange under way
    foundation::LoopThread mWorker;
};

// The temporary-file probe before the tool starts: the TMPDIR the tool
// should get. Tries an anonymous temporary file where TMPDIR points; when
// that fails, the user's temporary-files folder, then the home folder (not
// checked). The installer's own environment is never changed.
std::optional<std::string> probeTemporaryFolder(const std::optional<std::string>& tmpdir,
                                                const std::string& userTemporaryFolder,
                                                const std::string& homeFolder);

}  // namespace installer
