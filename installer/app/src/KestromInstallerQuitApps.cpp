// KestromInstaller: the camera applications that must quit before the
// camera changes, asked one by one, last name first.
#include "foundation/Format.h"
#include "installer/KestromInstaller.h"

namespace installer {

using foundation::format;

namespace {

// With no application running, the 11 names take 11 of these delays, about 110 ms, before the tool
// can start.
constexpr auto kNextNameDelay = std::chrono::milliseconds(10);
constexpr auto kQuitPollInterval = std::chrono::milliseconds(100);
// 100 waits of 100 ms make about 10 seconds before the user is told that the application is still
// running.
constexpr int kQuitPolls = 100;

}  // namespace

// Each name is compared with the whole file name of a process's executable, so spelling, case and
// spaces must match exactly. The list is worked through from its end: "QuickTime Player" first,
// "iChat" last.
const std::vector<std::string>& KestromInstaller::appsToQuit() {
    static const std::vector<std::string> names = {"iChat",           "FaceTime", "Skype",       "Safari",
                                                   "Chrome",          "Google Chrome", "Firefox", "Yahoo! Messenger",
                                                   "Photo Booth",     "Messages", "QuickTime Player"};
    return names;
}

// The list is copied afresh for each run, so a run cancelled half-way does not shorten the next
// one.
void KestromInstaller::accepted(int command) {
    killAnApp("LumivoIntro");
    mAppsToQuit = appsToQuit();
    quitNextApp(command);
}

// Takes one name per call and moves on to authenticate when none is left. The name is removed
// before the user is asked, so coming back here after the application has gone continues with the
// next one.
void KestromInstaller::quitNextApp(int command) {
    setState(State::CheckingApps);
    if (mAppsToQuit.empty()) {
        authenticate(command);
        return;
    }
    const std::string name = std::move(mAppsToQuit.back());
    mAppsToQuit.pop_back();
    // quitAnApp returns true once its sheet is up, and the flow then resumes from shouldQuitApp.
    // In the other cases there is nothing to wait for and the next name is scheduled.
    if (!isAppToQuitRunning(name) || !quitAnApp(name, command)) quitNextAppLater(command);
}

void KestromInstaller::quitNextAppLater(int command) {
    // Through the loop, so the window draws between names.
    after(kNextNameDelay, [this, command] {
        // If the flow left this state during the delay, for instance because the user quit, the
        // check stops the chain here.
        if (expect(State::CheckingApps, "the next application")) quitNextApp(command);
    });
}

bool KestromInstaller::quitAnApp(const std::string& name, int theCommand) {
    mPresenter.setStatusText(format("Checking for %@...", name));
    // Looks again, as the application may have ended since the caller's test; false tells the
    // caller to go on to the next name.
    if (!isAppToQuitRunning(name)) return false;
    mPresenter.setSpinning(true);
    setState(State::AskingToQuit);
    // Copied into the callback because the answer comes after this method has returned; true means
    // that a quit request may still be sent.
    const QuitContext context{theCommand, true, name};
    mPresenter.showSheet({SheetStyle::Informational,
                          theCommand == kCommandInstall ? format("Install %s", kProductName)
                                                        : format("Uninstall %s", kProductName),
                          format("We have to quit %@ before proceeding.  Quit %@ now?", name, name),
                          format("Quit %@", name), "Cancel"},
                         [this, context](int returnCode) { shouldQuitApp(returnCode, context); });
    return true;
}

void KestromInstaller::shouldQuitApp(int returnCode, QuitContext context) {
    // Only Cancel ends the run. Applications that have already quit stay closed.
    if (returnCode == kSheetAlternateReturn) {
        cleanup();
        setState(State::Welcome);
        return;
    }
    if (context.sendQuit) {
        mPresenter.setStatusText(format("Quitting %@...", context.name));
        // The application may have gone while the sheet was up, in which case nothing is sent.
        if (isAppToQuitRunning(context.name)) SendQuitToProcess(context.name);
    }
    // Counting starts again at 0, so each Continue allows another 10 seconds or so.
    pollApp(std::move(context), 0);
}

// Waits for the application to go, testing every 100 ms, up to 100 times;
// the window stays live meanwhile.
void KestromInstaller::pollApp(QuitContext context, int polls) {
    setState(State::WaitingForApp);
    if (!isAppToQuitRunning(context.name)) {
        quitNextApp(context.command);
        return;
    }
    // Looks are numbered from 0, so an application that stays open is tested 101 times, with 100
    // waits between, before the sheet appears.
    if (polls < kQuitPolls) {
        after(kQuitPollInterval, [this, context, polls] {
            if (expect(State::WaitingForApp, "another look at the application")) pollApp(context, polls + 1);
        });
        return;
    }
    // Continue only waits again: the quit request went out once.
    context.sendQuit = false;
    setState(State::StillRunning);
    mPresenter.showSheet({SheetStyle::Informational, kProductName,
                          format("%@ is still running.  Please quit %@ and then click Continue.", context.name,
                                 context.name),
                          "Continue", "Cancel"},
                         [this, context](int returnCode) { shouldQuitApp(returnCode, context); });
}

// "Skype" counts as running if a process is called either "Skype" or "SkypeOr".
bool KestromInstaller::isAppToQuitRunning(const std::string& name) const {
    return _isAppToQuitRunning(name) || _isAppToQuitRunning(name + "Or");
}

bool KestromInstaller::_isAppToQuitRunning(const std::string& name) const { return mProcesses.isRunningNamed(name); }

// SIGTERM only asks: the application may take its time or ignore it, which is why pollApp watches
// for it to go.
void KestromInstaller::SendQuitToProcess(const std::string& name) { mProcesses.terminateNamed(name); }

}  // namespace installer
