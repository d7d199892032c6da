// KestromInstaller: the steps of an install or an uninstall, from the
// welcome state to the result sheet.
#include "installer/KestromInstaller.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "foundation/Bundle.h"
#include "foundation/Format.h"
#include "foundation/Paths.h"
#include "foundation/SystemLog.h"
#include "foundation/UserDefaults.h"
#include "installer/Lumivo32BitInfoPanel.h"

namespace installer {

using foundation::format;

namespace {

// A user id without a password entry gives an empty name. The entry lives in storage owned by the
// C library, so the name is returned as a string of its own.
std::string shortUserName() {
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return {};
}

// Defaults keys the installer clears; those of the first list on both
// commands, those of the second on uninstall only.
constexpr const char* kKeysRemovedAlways[] = {"EnteredLegacy2", "MainWindowMinimized", "MainWindowMinimizedDemo",
                                              "LastWindowPosition2", "NSWindow Frame LumivoMainWindow2"};
constexpr const char* kKeysRemovedOnUninstall[] = {"AspectOverride", "_CurrentSettings_"};
constexpr std::string_view kFirstRunKeyPrefix = "FIRST_RUN_KEY";

// A four-character event code, most significant character first.
constexpr unsigned eventCode(const char (&code)[5]) {
    // Each character goes through uint8_t first, since a negative char would otherwise spread its
    // sign bits over the higher bytes. For "rest" the bytes are 72, 65, 73 and 74 in hex, giving
    // 0x72657374.
    return unsigned(std::uint8_t(code[0])) << 24 | unsigned(std::uint8_t(code[1])) << 16 |
           unsigned(std::uint8_t(code[2])) << 8 | unsigned(std::uint8_t(code[3]));
}
constexpr unsigned kAERestart = eventCode("rest");

}  // namespace

InstallerContext InstallerContext::current() {
    const foundation::Bundle& bundle = foundation::Bundle::main();
    InstallerContext context;
    std::string name = bundle.isBundle() ? bundle.bundlePath() : bundle.executablePath();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    name = name.substr(name.find_last_of('/') + 1);
    // Drops only the last extension: "Install Lumivo.app" becomes "Install Lumivo". A name whose
    // only dot comes first is kept whole, as cutting there would leave nothing.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    context.bundleName = name;
    // A missing version, or one that is not a string, leaves bundleVersion empty, and awakeFromNib
    // then leaves it out of the window title.
    if (const std::string* version = bundle.objectForInfoKey("CFBundleVersion").getString())
        context.bundleVersion = *version;
    context.resourcesPath = bundle.resourcePath();
    context.userDir = foundation::paths::homeDirectory();
    context.userName = shortUserName();
    context.agentBundle = foundation::paths::resolve("/Library/Application Support/Lumivo3/Lumivo.app");
    context.helpAppBundle = foundation::paths::resolve("/Applications/Lumivo.app");
    context.oldUserLaunchFile = foundation::paths::resolve(std::string("~/Library/LaunchAgents/") + kAgentUnit);
    return context;
}

// These names serve the log lines written by expect and quit. The switch has no default, so a
// compiler that warns about unhandled enumerators will point here when a State is added.
std::string_view KestromInstaller::stateName(State state) {
    switch (state) {
    case State::Welcome: return "welcome";
    case State::License: return "licence";
    case State::CheckingApps: return "checking applications";
    case State::AskingToQuit: return "asking to quit an application";
    case State::WaitingForApp: return "waiting for an application";
    case State::StillRunning: return "application still running";
    case State::RunningTool: return "running the tool";
    case State::Restarting: return "restarting the agent";
    case State::ResultSheet: return "result sheet";
    case State::RestartQuestion: return "restart question";
    case State::Quitting: return "quitting";
    }
    return "?";
}

KestromInstaller::KestromInstaller(InstallerPresenter& presenter, InstallRunner& runner, CommandRunner& commands,
                                   const ProcessTable& processes, foundation::RunLoop& loop, InstallerContext context)
    : mPresenter(presenter),
      mRunner(runner),
      mCommands(commands),
      mProcesses(processes),
      mLoop(loop),
      mContext(std::move(context)) {}

// Callbacks given to the loop, the runner and the licence panel hold only a weak reference to
// mAlive. The flag is also set to false because a callback in progress may be holding it locked,
// which would keep the pointer valid after this object has gone.
KestromInstaller::~KestromInstaller() {
    *mAlive = false;
    for (const foundation::TimerRef& timer : mTimers) timer->invalidate();
}

// The guard for calls and callbacks that belong to one particular step. A click or an answer that
// comes in any other state is logged and dropped, and the state is left as it was.
bool KestromInstaller::expect(State state, std::string_view call) const {
    if (mState == state) return true;
    foundation::systemLog(format("KestromInstaller: in %s, asked for %s", stateName(mState), call));
    return false;
}

// Runs fn once from the run loop after the delay, unless this object is destroyed first. The timer
// is kept in mTimers so that the destructor can invalidate it.
void KestromInstaller::after(foundation::Duration delay, std::function<void()> fn) {
    // Timers that have finished are dropped on each call; otherwise the list would grow with every
    // poll of a slow application.
    std::erase_if(mTimers, [](const foundation::TimerRef& timer) { return !timer->isValid(); });
    std::weak_ptr<bool> alive = mAlive;
    mTimers.push_back(mLoop.addTimer(delay, foundation::TimerRepeat::Once, [alive, fn = std::move(fn)](foundation::Timer&) {
        if (auto live = alive.lock(); live && *live) fn();
    }));
}

void KestromInstaller::awakeFromNib() {
    // With a version of "3.0" the title reads "Install Lumivo v3.0"; without one it is the bundle
    // name alone.
    mPresenter.setWindowTitle(mContext.bundleVersion.empty()
                                  ? mContext.bundleName
                                  : format("%@ v%@", mContext.bundleName, mContext.bundleVersion));
    // Writing the request to a tool that has already ended must fail with
    // EPIPE, not end the installer.
    ::signal(SIGPIPE, SIG_IGN);
    mPresenter.setTitleText(format("Welcome to the %s installer.", kProductName));
}

// Accepted only in the welcome state, so a second click during a run is logged and has no other
// effect.
void KestromInstaller::install() {
    if (!expect(State::Welcome, "install")) return;
    startInstall(kCommandInstall);
}

void KestromInstaller::uninstall() {
    if (!expect(State::Welcome, "uninstall")) return;
    startInstall(kCommandUninstall);
}

void KestromInstaller::quit() {
    // The tool's run cannot be abandoned half-way: the window stays until
    // its result is in.
    if (mState == State::RunningTool) {
        foundation::systemLog(format("KestromInstaller: in %s, asked for quit", stateName(mState)));
        return;
    }
    // Leaving the current state also makes pending steps that check it through expect drop out,
    // such as the next look at an application.
    setState(State::Quitting);
    mPresenter.quitApplication();
}

void KestromInstaller::startInstall(int command) {
    if (command == kCommandInstall && !has106()) {
        // The state is still Welcome here and nothing has been started, so once the sheet is
        // dismissed the user is back where they began.
        mPresenter.showSheet({SheetStyle::Critical, "Unsupported System",
                              format("%s was NOT installed.  Mac OS X %s or higher is required to run %s.",
                                     kProductName, "10.6", kProductName),
                              "OK", ""},
                             [this](int returnCode) { nuthin(returnCode); });
        return;
    }
    // Kept as a member because the licence's answer, the tool's result and the result sheet come
    // later and need to know which command is under way.
    mCommand = command;
    mPresenter.setSpinning(true);
    showEULA(mCommand);
}

void KestromInstaller::showEULA(int command) {
    // Only an install needs the agreement; an uninstall goes straight on to the applications that
    // must quit.
    if (command != kCommandInstall) {
        accepted(command);
        return;
    }
    setState(State::License);
    // The panel belongs to the presenter, which can outlive this object, so the answer checks the
    // flag before touching any member.
    std::weak_ptr<bool> alive = mAlive;
    mPresenter.showLicense(format("%@ License Agreement", kProductName), [this, alive](LicenseAnswer answer) {
        if (auto live = alive.lock(); !live || !*live) return;
        // Once an answer has been taken the state has moved on, so a second one for the same panel
        // is ignored.
        if (!expect(State::License, "the licence's answer")) return;
        if (answer == LicenseAnswer::Accept) {
            accepted(mCommand);
        } else {
            // Stops the spinner that startInstall set going before the panel went up.
            cleanup();
            setState(State::Welcome);
        }
    });
}

// Reached once no application is left to quit. On uninstall the agent is stopped before the tool
// runs; on install that waits until the tool has succeeded, in toolFinished, so a failed install
// leaves the running agent alone.
void KestromInstaller::authenticate(int command) {
    if (command == 0) return;
    mPresenter.setStatusText(command == kCommandInstall ? format("Installing %s...", kProductName)
                                                        : format("Uninstalling %s...", kProductName));
    // A restart asked for by an earlier run in this session must not carry over into this one.
    mNeedsRestart = false;
    killAnApp("avconferenced");
    if (command != kCommandInstall) {
        // The service is stopped first, which leaves killTheAgent to deal with an agent that is
        // still running or was started outside the service.
        stopServer();
        removeOldLaunchFile();
        killTheAgent();
    }
    dostuff(command);
}

void KestromInstaller::dostuff(int command) {
    // The steps before cleared the status line and stopped the spinner; the
    // tool's run is the long wait, so both show again while it lasts.
    mPresenter.setStatusText(command == kCommandInstall ? format("Installing %s...", kProductName)
                                                        : format("Uninstalling %s...", kProductName));
    mPresenter.setSpinning(true);
    // Set before the runner is called, so that a result delivered at once still finds the state
    // toolFinished expects. From here until the result arrives quit is refused.
    setState(State::RunningTool);
    foundation::Value request = buildInstallRequest(command, mContext.resourcesPath, mContext.userDir, mContext.userName);
    std::weak_ptr<bool> alive = mAlive;
    mRunner.installl(std::move(request), [this, alive](int result) {
        if (auto live = alive.lock(); live && *live) toolFinished(result);
    });
}

// Sorts the tool's result: a failure goes straight to its sheet without touching the agent's
// defaults, an uninstall ends after the defaults are cleared, and an install goes on to restart
// the agent.
void KestromInstaller::toolFinished(int result) {
    if (!expect(State::RunningTool, "the tool's result")) return;
    if (result != 0 && result != kInstallNeedsRestart)
        foundation::systemLog(format("KestromInstaller: install error code: %d", result));
    mStatus = result;
    // This code means success with a restart still needed. It is turned into status 0, so
    // finishInstall reports success, and mNeedsRestart carries the rest to defaultButton.
    if (mStatus == kInstallNeedsRestart) {
        mNeedsRestart = true;
        mStatus = 0;
    } else if (mStatus != 0) {
        finishInstall();
        return;
    }
    mPresenter.setSpinning(false);
    mPresenter.setStatusText("Complete...");
    killAnApp("avconferenced");
    editAgentDefaults(mCommand);
    // An uninstall already stopped the agent and removed the old unit in authenticate, so nothing
    // is left but to report.
    if (mCommand != kCommandInstall) {
        finishInstall();
        return;
    }
    // The media editor's "allowUnsupportedWebcams" has no reader here and no
    // defaults program to write it with, so it is left out.
    removeOldLaunchFile();
    stopServer();
    killTheAgent();
    setState(State::Restarting);
    // The agent has only been asked to end, and nothing waits for it to do so; the second's pause
    // gives it time to go before afterRun starts the new one.
    after(std::chrono::seconds(1), [this] { afterRun(); });
}

// Completes an install once the pause is over. A true answer from setInputManagerKeyForApp would
// mean that a question is open and the flow must not finish yet; it returns false, so control
// reaches finishInstall.
void KestromInstaller::afterRun() {
    startServer();
    if (setInputManagerKeyForApp("-g")) return;
    if (has106()) Lumivo32BitInfoPanel::unset32Bit();
    finishInstall();
}

bool KestromInstaller::setInputManagerKeyForApp(const char* app) {
    // The older system's input-manager switch has no counterpart here:
    // nothing reads it and there is no defaults program to write it, so
    // there is never a question to ask.
    (void)app;
    return false;
}

// Clears the agent's stored settings in its own domain, not the installer's. An install removes
// the window and first-run keys; an uninstall also removes those of the second list.
void KestromInstaller::editAgentDefaults(int command) {
    foundation::UserDefaults defaults(kAgentDomain);
    for (const char* key : kKeysRemovedAlways) defaults.removeObject(key);
    if (command != kCommandInstall)
        for (const char* key : kKeysRemovedOnUninstall) defaults.removeObject(key);
    // First-run keys are matched by prefix, so "FIRST_RUN_KEY" itself and a longer key such as
    // "FIRST_RUN_KEY_2" both go.
    for (const auto& [key, value] : defaults.dictionaryRepresentation())
        if (std::string_view(key).starts_with(kFirstRunKeyPrefix)) defaults.removeObject(key);
    defaults.synchronize();
}

// Chooses the closing sheet from mStatus and mCommand; the first matching branch wins, so the
// special codes must stay ahead of the general failures.
void KestromInstaller::finishInstall() {
    const bool installing = mCommand == kCommandInstall;
    const std::string product = kProductName;
    // The state changes before the sheet goes up, so an answer that comes at once is not
    // overwritten by it. The lambda captures by reference and is used only within this call; what
    // the presenter receives is moved into it.
    auto show = [&](SheetStyle style, std::string title, std::string message, std::function<void(int)> done) {
        setState(State::ResultSheet);
        mPresenter.showSheet({style, std::move(title), std::move(message), "OK", ""}, std::move(done));
    };
    // Failure sheets lead back to the welcome state, so the user can try again without restarting
    // the installer.
    auto nothing = [this](int returnCode) { nuthin(returnCode); };
    if (mStatus == 0 && installing) {
        show(SheetStyle::Informational, format("%s Installed", kProductName),
             format("%s has been installed.", kProductName), [this](int returnCode) {
                 // The help app is started before defaultButton, which either quits or puts up the
                 // restart question.
                 finishedinstall();
                 defaultButton(returnCode);
             });
    } else if (mStatus == 0) {
        show(SheetStyle::Informational, format("%s Uninstalled", kProductName),
             format("%s has been uninstalled.", kProductName), [this](int returnCode) { quitout(returnCode); });
    } else if (mStatus == errAuthorizationCanceled) {
        // The user cancelled the authorization themselves, so no sheet tells them about it.
        setState(State::Welcome);
    } else if (mStatus == kInstallErrNotFromDiskImage) {
        if (installing)
            show(SheetStyle::Critical, format("%s Not Installed.", kProductName),
                 format("%s was NOT installed.  Please make sure you are running the installer from the disk image "
                        "and try again.",
                        kProductName),
                 nothing);
        else
            show(SheetStyle::Critical, format("%s Not Uninstalled.", kProductName),
                 format("%s was NOT uninstalled.  Please make sure you are running the installer from the disk "
                        "image and try again.",
                        kProductName),
                 nothing);
    } else if (mStatus == kInstallErr64BitKernel && installing) {
        // Only an install has a message for this code; on uninstall it falls through to the
        // general failure with its number.
        show(SheetStyle::Critical, format("%s Not Installed.", kProductName),
             format("%s was NOT installed. %s does not support the 64-bit kernel and cannot be installed.",
                    kProductName, kProductName),
             nothing);
    } else if (installing) {
        // For a status of -50 the message ends in a line of its own reading "(Error: -50)".
        show(SheetStyle::Critical, format("%s Not Installed.", kProductName),
             format("%s was NOT installed.  Please try again.", kProductName) + format("\n(Error: %d)", mStatus),
             nothing);
    } else {
        show(SheetStyle::Critical, format("%s Not Uninstalled.", kProductName),
             format("%s was NOT uninstalled.  Please try again.", kProductName) + format("\n(Error: %d)", mStatus),
             nothing);
    }
    // Runs as soon as the sheet has been requested, without waiting for its answer.
    cleanup();
}

void KestromInstaller::finishedinstall() {
    // The help app: the installed bundle's own executable, started as the user.
    const std::string helpApp = foundation::Bundle::forPath(mContext.helpAppBundle).executablePath();
    // An empty path means that no executable was found in the bundle. The result of start is not
    // used: the install has already succeeded, whether or not the help app comes up.
    if (!helpApp.empty()) mCommands.start(helpApp, {});
}

// The success sheet has a single button, so its code is ignored; mNeedsRestart alone decides
// between quitting and asking about a restart.
void KestromInstaller::defaultButton(int) {
    cleanup();
    if (!mNeedsRestart) {
        quit();
        return;
    }
    setState(State::RestartQuestion);
    mPresenter.showSheet({SheetStyle::Critical, "Restart Required",
                          format("You must restart your computer before %s will become available.", kProductName),
                          "Restart Now", "OK"},
                         [this](int returnCode) { dismissedRestart(returnCode); });
}

void KestromInstaller::dismissedRestart(int returnCode) {
    // Only "Restart Now", the first button, gives the default code; anything else quits and leaves
    // the restart to the user.
    if (returnCode != kSheetDefaultReturn) {
        quit();
        return;
    }
    SendAppleEventToSystemProcess(kAERestart);
    // Entering Quitting now makes install and uninstall refuse clicks during the second before the
    // window closes.
    setState(State::Quitting);
    after(std::chrono::seconds(1), [this] { quit(); });
}

void KestromInstaller::quitout(int) { quit(); }

void KestromInstaller::nuthin(int) { setState(State::Welcome); }

// Gives -1708 for any event but the restart; otherwise the result of the systemctl command, which
// SystemCommandRunner reports as its exit status, or -1 if it could not start or did not exit
// normally.
int KestromInstaller::SendAppleEventToSystemProcess(unsigned eventIdentifier) {
    // The one event sent is the restart request; the session's service
    // manager carries it out.
    constexpr int errAEEventNotHandled = -1708;
    if (eventIdentifier != kAERestart) return errAEEventNotHandled;
    return mCommands.run(kSystemctlPath, {"reboot"});
}

// Sends SIGTERM to every process of that name and returns without waiting for them to end. The
// closing cleanup also wipes the status line, so a caller that wants text shown must set it again
// afterwards.
void KestromInstaller::killAnApp(const std::string& name) {
    foundation::systemLog(format("killAnApp:%@", name));
    mPresenter.setSpinning(true);
    mProcesses.terminateNamed(name);
    cleanup();
}

void KestromInstaller::killTheAgent() {
    // Never by name: only a process whose executable is the installed agent.
    foundation::systemLog(format("killAnApp:%@", kProductName));
    mPresenter.setSpinning(true);
    const std::string agent = foundation::Bundle::forPath(mContext.agentBundle).executablePath();
    // An agent that is not installed gives an empty path, and then no process is signalled.
    if (!agent.empty()) mProcesses.terminateExecutable(agent);
    cleanup();
}

// Resets only what the window shows; the flow's state is left to the caller.
void KestromInstaller::cleanup() {
    mPresenter.setSpinning(false);
    mPresenter.setStatusText("");
}

}  // namespace installer
