// KestromInstaller: the installer's flow, without widgets. It greets the
// user, shows the licence, has the running camera applications quit, runs
// the privileged tool, then as the logged-in user reloads the agent's user
// service, edits the agent's defaults, reports the result and opens the
// help app, asks for a restart, or goes back to its welcome state.
//
// A state machine on the main run loop: every step is a sheet callback, a
// short timer or the runner's result. A call that does not fit the current
// state is logged ("in X, asked for Y") and refused.
//
// Thread rules: main thread (the loop given), which owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RunLoop.h"
#include "installer/CommandRunner.h"
#include "installer/InstallRunner.h"
#include "installer/InstallerPresenter.h"
#include "installer/ProcessTable.h"

namespace installer {

inline constexpr char kProductName[] = "Lumivo";
inline constexpr char kAgentDomain[] = "com.kestrom.LumivoAgent";
inline constexpr char kAgentLabel[] = "com.kestrom.lumivo3agent";
inline constexpr char kAgentUnit[] = "com.kestrom.lumivo3agent.service";
inline constexpr char kSystemctlPath[] = "/usr/bin/systemctl";

inline constexpr int kInstallErrNotFromDiskImage = 5;
inline constexpr int kInstallErr64BitKernel = 18176;

// Who runs the installer and where it lives.
struct InstallerContext {
    std::string bundleName;     // the installer bundle's file name without extension
    std::string bundleVersion;  // CFBundleVersion, maybe ""
    std::string resourcesPath;  // the bundle's resources folder
    std::string userDir;        // the user's home folder
    std::string userName;       // the user's short name
    // The installed agent's bundle, the installed help app's bundle and the
    // per-user service file of older versions (current() resolves them
    // through the paths table).
    std::string agentBundle;
    std::string helpAppBundle;
    std::string oldUserLaunchFile;

    // The running installer's own context.
    static InstallerContext current();
};

class KestromInstaller {
public:
    enum class State {
        Welcome,
        License,
        CheckingApps,   // stepping through the names (short timers)
        AskingToQuit,   // a question sheet for one application
        WaitingForApp,  // polling until it has gone
        StillRunning,   // the still-running sheet
        RunningTool,    // the runner is at work
        Restarting,     // the 1-second pause before the agent's service starts
        ResultSheet,    // a result sheet is up
        RestartQuestion,
        Quitting,
    };
    static std::string_view stateName(State state);

    // The eleven applications that must not run while the camera changes.
    static const std::vector<std::string>& appsToQuit();

    KestromInstaller(InstallerPresenter& presenter, InstallRunner& runner, CommandRunner& commands,
                     const ProcessTable& processes, foundation::RunLoop& loop, InstallerContext context);
    ~KestromInstaller();
    KestromInstaller(const KestromInstaller&) = delete;
    KestromInstaller& operator=(const KestromInstaller&) = delete;

    // Start: titles, the broken-pipe signal ignored for the process's life.
    void awakeFromNib();
    // The window's actions.
    void install();
    void uninstall();
    void quit();

    State state() const { return mState; }
    int command() const { return mCommand; }
    int status() const { return mStatus; }
    bool needsRestart() const { return mNeedsRestart; }

    // Always true here: the system-version check guards an older system's
    // interfaces, which have no counterpart on Linux.
    static bool has106() { return true; }

private:
    // The flow's steps (main thread).
    void startInstall(int command);
    void showEULA(int command);
    void accepted(int command);
    void authenticate(int command);
    void dostuff(int command);
    void toolFinished(int result);
    void afterRun();
    void finishInstall();
    void killAnApp(const std::string& name);
    void killTheAgent();
    void cleanup();
    void editAgentDefaults(int command);
    bool setInputManagerKeyForApp(const char* app);
    void finishedinstall();
    void defaultButton(int returnCode);
    void dismissedRestart(int returnCode);
    void quitout(int returnCode);
    void nuthin(int returnCode);

    // Quitting running applications.
    struct QuitContext {
        int command;
        bool sendQuit;
        std::string name;
    };
    void quitNextApp(int command);
    void quitNextAppLater(int command);
    bool quitAnApp(const std::string& name, int command);
    void shouldQuitApp(int returnCode, QuitContext context);
    void pollApp(QuitContext context, int polls);
    bool isAppToQuitRunning(const std::string& name) const;
    bool _isAppToQuitRunning(const std::string& name) const;
    void SendQuitToProcess(const std::string& name);

    // Category LaunchCtl: the agent's user service.
    void startServer();
    void stopServer();
    void removeOldLaunchFile();

    // Asks the system for a reboot; 0 or the failing status.
    int SendAppleEventToSystemProcess(unsigned eventIdentifier);

    bool expect(State state, std::string_view call) const;
    void setState(State state) { mState = state; }
    void after(foundation::Duration delay, std::function<void()> fn);

    InstallerPresenter& mPresenter;
    InstallRunner& mRunner;
    CommandRunner& mCommands;
    const ProcessTable& mProcesses;
    foundation::RunLoop& mLoop;
    const InstallerContext mContext;

    State mState = State::Welcome;
    std::int32_t mCommand = 0;
    std::int32_t mStatus = 0;
    bool mNeedsRestart = false;
    std::vector<std::string> mAppsToQuit;
    std::vector<foundation::TimerRef> mTimers;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

}  // namespace installer
