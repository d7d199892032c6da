// The installer's flow over a recording presenter, a hand-answered runner,
// recorded commands and a /proc folder of the test's own, on a virtual clock.
#include "installer/KestromInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "InstallerFakes.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using test::FakeCommands;
using test::FakePresenter;
using test::FakeProc;
using test::FakeRunner;
using Lines = std::vector<std::vector<std::string>>;

// Drives a KestromInstaller through whole runs and checks what it shows, which commands and
// signals it issues and what it hands to the runner. A test calls install or uninstall, answers
// the licence and sheets through the presenter, and ends the tool's run with complete. Timed steps
// follow mClock, so the amounts passed to advance are part of what is checked. The parametrised
// suites reuse the same fixture with tables of stored keys, result codes and cancel points. The
// command lines here are the expected ones, compared word for word.
const std::vector<std::string> kStopAgent{"/usr/bin/systemctl", "--user", "stop", "com.kestrom.lumivo3agent.service"};
const std::vector<std::string> kReload{"/usr/bin/systemctl", "--user", "daemon-reload"};
const std::vector<std::string> kRestartAgent{"/usr/bin/systemctl", "--user", "restart",
                                             "com.kestrom.lumivo3agent.service"};
const std::vector<std::string> kReboot{"/usr/bin/systemctl", "reboot"};

class InstallerFlow : public ::testing::Test {
protected:
    InstallerFlow()
        : mConfig("XDG_CONFIG_HOME", mHome.path() + "/config"),
          mProcesses(mProc.table()),
          mInstaller(mPresenter, mRunner, mCommands, mProcesses, mLoop, context()) {
        // Puts the flow in its Welcome state with the titles set, so each test begins from there.
        mInstaller.awakeFromNib();
    }

    // Besides returning the context it fills the three path members that tests compare with. It
    // can be called again: the folders already exist, the files are rewritten with the same
    // content and the paths stay the same.
    InstallerContext context() {
        InstallerContext c;
        c.bundleName = "Install Lumivo";
        c.bundleVersion = "3.0.1";
        c.resourcesPath = "/media/disk/Install Lumivo.app/Contents/Resources";
        c.userDir = "/home/ann";
        c.userName = "ann";
        c.agentBundle = test::makeBundle(mHome.path(), "Lumivo.app", "LumivoAgent");
        c.helpAppBundle = test::makeBundle(mHome.path(), "LumivoHelp.app", "lumivo-help");
        c.oldUserLaunchFile = mHome.path() + "/old.service";
        // A real file, so that tests can see whether the flow removed it.
        std::ofstream(c.oldUserLaunchFile) << "[Unit]\n";
        mAgentExecutable = c.agentBundle + "/Contents/MacOS/LumivoAgent";
        mHelpExecutable = c.helpAppBundle + "/Contents/MacOS/lumivo-help";
        mOldLaunchFile = c.oldUserLaunchFile;
        return c;
    }

    // From the welcome state to the tool's run, answering the licence.
    void runUpToTool(int command) {
        if (command == kCommandInstall) {
            mInstaller.install();
            mPresenter.answerLicense(LicenseAnswer::Accept);
        } else {
            mInstaller.uninstall();
        }
        // With no listed application running, the checks take 11 steps of 10 ms, 110 ms in all, so
        // 200 ms is enough. A running one would put up a sheet and stop the flow short of
        // RunningTool.
        mClock.advance(200ms);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(mInstaller.state(), KestromInstaller::State::RunningTool);
    }

    bool exists(const std::string& path) const {
        // lstat does not follow links, so a link with a missing target still counts as existing.
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0;
    }

    // Members are built in this order, and the order matters: mConfig takes its path from mHome,
    // and mProcesses comes from mProc.
    foundation::test::TempDir mHome;
    foundation::test::ScopedEnv mConfig;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop{mClock};
    FakePresenter mPresenter;
    FakeRunner mRunner;
    FakeCommands mCommands;
    FakeProc mProc;
    ProcessTable mProcesses;
    // These must stay above mInstaller: context() runs while mInstaller is being initialised and
    // assigns to them, so they have to be constructed by then.
    std::string mAgentExecutable, mHelpExecutable, mOldLaunchFile;
    KestromInstaller mInstaller;
};

TEST_F(InstallerFlow, StartsWithTheBundleNameAndVersionAndTheWelcomeLine) {
    EXPECT_EQ(mPresenter.windowTitle, "Install Lumivo v3.0.1");
    EXPECT_EQ(mPresenter.titleText, "Welcome to the Lumivo installer.");
    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::Welcome);
}

TEST_F(InstallerFlow, InstallShowsTheLicenceThenRunsTheToolAfterElevenShortStepsWithoutASheet) {
    mInstaller.install();
    EXPECT_EQ(mPresenter.licenseTitle, "Lumivo License Agreement");
    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::License);
    EXPECT_TRUE(mRunner.requests.empty());

    mPresenter.answerLicense(LicenseAnswer::Accept);
    // Eleven names, none running: one 10 ms step after each.
    mClock.advance(109ms);
    EXPECT_TRUE(mRunner.requests.empty());
    // After 109 ms ten steps are complete and the eleventh lacks 1 ms. This last millisecond makes
    // it 110 and starts the tool.
    mClock.advance(1ms);
    ASSERT_EQ(mRunner.requests.size(), 1u);
    EXPECT_TRUE(mPresenter.sheets.empty());

    const foundation::Value& request = mRunner.requests[0];
    // The whole dictionary is compared, so an extra key would fail the test as well as a missing
    // one.
    EXPECT_EQ(request, foundation::Value(foundation::Dictionary{
                           {"CommandName", "DoInstall"},
                           {"PathToStuff", "/media/disk/Install Lumivo.app/Contents/Resources"},
                           {"UserDir", "/home/ann"},
                           {"UninstallForInstall", false},
                           {"User", "ann"},
                       }));
    // The tool's run is the long wait: the spinner turns and the line says why.
    EXPECT_TRUE(mPresenter.spinning);
    EXPECT_EQ(mPresenter.status, "Installing Lumivo...");
}

TEST_F(InstallerFlow, DecliningTheLicenceGoesBackToTheWelcomeStateAndAllowsAnotherAttempt) {
    mInstaller.install();
    mPresenter.answerLicense(LicenseAnswer::Decline);
    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::Welcome);
    EXPECT_EQ(mPresenter.status, "");
    EXPECT_FALSE(mPresenter.spinning);
    // Far longer than the 110 ms of checks, so a sequence still running after the refusal would
    // have reached the tool.
    mClock.advance(1s);
    EXPECT_TRUE(mRunner.requests.empty());

    mInstaller.install();
    EXPECT_EQ(mPresenter.licensesShown, 2);
}

TEST_F(InstallerFlow, UninstallShowsNoLicenceAndStopsTheAgentThroughItsUnitAndItsExecutableOnly) {
    // Only 501 has the full path of the agent's executable. Matching by file name alone would also
    // signal the other two.
    mProc.add(501, mAgentExecutable);
    mProc.add(502, "/opt/other/Lumivo");  // a stranger with the agent's name
    mProc.add(503, "/usr/bin/Lumivo");

    mInstaller.uninstall();
    EXPECT_EQ(mPresenter.licensesShown, 0);
    mClock.advance(200ms);
    ASSERT_EQ(mRunner.requests.size(), 1u);
    EXPECT_EQ(*mRunner.requests[0]["CommandName"].getString(), "DoUninstall");

    // The tool has not answered yet, so an uninstall stops the agent beforehand. An install does
    // so only after success, as the next two tests show.
    EXPECT_EQ(mCommands.runs, Lines{kStopAgent});
    EXPECT_EQ(mProc.sent, (std::vector<std::pair<pid_t, int>>{{501, SIGTERM}}));
    EXPECT_FALSE(exists(mOldLaunchFile));
}

TEST_F(InstallerFlow, ASuccessfulInstallRestartsTheAgentServiceAfterASecondThenOpensTheHelpAppAndQuits) {
    runUpToTool(kCommandInstall);
    // Added once the tool is already running, so the signal expected below can only come from
    // handling the result.
    mProc.add(600, mAgentExecutable);
    mRunner.complete(0);

    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::Restarting);
    EXPECT_EQ(mCommands.runs, Lines{kStopAgent});
    EXPECT_EQ(mProc.sent, (std::vector<std::pair<pid_t, int>>{{600, SIGTERM}}));
    EXPECT_FALSE(exists(mOldLaunchFile));

    // The two advances pin the delay to exactly one second: nothing new at 999 ms, both commands
    // at 1000 ms.
    mClock.advance(999ms);
    EXPECT_EQ(mCommands.runs, Lines{kStopAgent});
    mClock.advance(1ms);
    // The order counts: systemd has to reread its unit files before the restart can use a changed
    // unit.
    EXPECT_EQ(mCommands.runs, (Lines{kStopAgent, kReload, kRestartAgent}));

    ASSERT_EQ(mPresenter.sheets.size(), 1u);
    EXPECT_EQ(mPresenter.lastSheet().title, "Lumivo Installed");
    EXPECT_TRUE(mCommands.starts.empty());
    // Both the help application's start and the quit hang on this answer; the sheet alone triggers
    // neither.
    mPresenter.answer(kSheetDefaultReturn);
    EXPECT_EQ(mCommands.starts, Lines{{mHelpExecutable}});
    EXPECT_EQ(mPresenter.quits, 1);
}

TEST_F(InstallerFlow, AFailedRunLeavesTheAgentServiceAndItsDefaultsAlone) {
    {
        // The inner block ends this object before the run, so the check at the end reads through a
        // new one.
        foundation::UserDefaults defaults(kAgentDomain);
        defaults.setBool("EnteredLegacy2", true);
        ASSERT_TRUE(defaults.synchronize());
    }
    runUpToTool(kCommandInstall);
    // Stands for any failure: neither 0 nor kInstallNeedsRestart. After a success the key set
    // above would be gone.
    mRunner.complete(7732);
    EXPECT_TRUE(mCommands.runs.empty());
    foundation::UserDefaults defaults(kAgentDomain);
    EXPECT_TRUE(defaults.hasKey("EnteredLegacy2"));
}

struct DefaultsCase {
    int command;
    // The complete set that must remain, so a key removed by mistake fails the test just as one
    // left behind does.
    std::set<std::string> kept;
};

class InstallerDefaults : public InstallerFlow, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P(InstallerDefaults, ASuccessfulRunRemovesTheCommandsKeysFromTheAgentDomain) {
    // The near misses matter: FIRST_RUN_KEY_30 goes together with FIRST_RUN_KEY, while
    // XFIRST_RUN_KEY, which has the same text further in, has to stay.
    const std::vector<std::string> keys = {"EnteredLegacy2",
                                           "MainWindowMinimized",
                                           "MainWindowMinimizedDemo",
                                           "LastWindowPosition2",
                                           "NSWindow Frame LumivoMainWindow2",
                                           "AspectOverride",
                                           "_CurrentSettings_",
                                           "FIRST_RUN_KEY",
                                           "FIRST_RUN_KEY_30",
                                           "UseRemote",
                                           "XFIRST_RUN_KEY"};
    {
        foundation::UserDefaults defaults(kAgentDomain);
        for (const std::string& key : keys) defaults.setInteger(key, 1);
        ASSERT_TRUE(defaults.synchronize());
    }
    runUpToTool(GetParam().command);
    mRunner.complete(0);
    // Long enough for the one-second wait after a successful install, so the whole sequence is
    // over before the keys are read.
    mClock.advance(2s);

    foundation::UserDefaults defaults(kAgentDomain);
    std::set<std::string> kept;
    for (const auto& [key, value] : defaults.dictionaryRepresentation()) kept.insert(key);
    EXPECT_EQ(kept, GetParam().kept);
}

// Of the eleven keys an install removes seven and keeps four. An uninstall removes nine, as
// AspectOverride and _CurrentSettings_ go too.
INSTANTIATE_TEST_SUITE_P(
    Commands, InstallerDefaults,
    ::testing::Values(DefaultsCase{kCommandInstall, {"AspectOverride", "_CurrentSettings_", "UseRemote", "XFIRST_RUN_KEY"}},
                      DefaultsCase{kCommandUninstall, {"UseRemote", "XFIRST_RUN_KEY"}}));

// ---- the result sheets

struct ResultCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    int command;
    int status;
    // When false no sheet may appear, and style, title and message are not looked at.
    bool sheet;
    SheetStyle style;
    const char* title;
    const char* message;
};

class InstallerResults : public InstallerFlow, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(InstallerResults, EachResultShowsItsSheet) {
    const ResultCase& c = GetParam();
    runUpToTool(c.command);
    mRunner.complete(c.status);
    // A successful install shows its sheet after a one-second wait, so two seconds bring up the
    // sheet for each row that has one.
    mClock.advance(2s);
    if (!c.sheet) {
        EXPECT_TRUE(mPresenter.sheets.empty());
        EXPECT_EQ(mInstaller.state(), KestromInstaller::State::Welcome);
        EXPECT_EQ(mPresenter.status, "");
        EXPECT_FALSE(mPresenter.spinning);
        return;
    }
    ASSERT_EQ(mPresenter.sheets.size(), 1u);
    const SheetSpec& sheet = mPresenter.lastSheet();
    EXPECT_EQ(sheet.style, c.style);
    EXPECT_EQ(sheet.title, c.title);
    EXPECT_EQ(sheet.message, c.message);
    EXPECT_EQ(sheet.defaultButton, "OK");
    EXPECT_EQ(sheet.alternateButton, "");
    // The status line is emptied as the sheet goes up.
    EXPECT_EQ(mPresenter.status, "");
    EXPECT_FALSE(mPresenter.spinning);
    const bool success = c.status == 0 || c.status == kInstallNeedsRestart;
    mPresenter.answer(kSheetDefaultReturn);
    if (success) {
        // With kInstallNeedsRestart the answer leads on to the restart question instead of
        // quitting, so the count is still 0 here.
        EXPECT_EQ(mPresenter.quits, c.status == 0 ? 1 : 0);
    } else {
        EXPECT_EQ(mPresenter.quits, 0);
        EXPECT_EQ(mInstaller.state(), KestromInstaller::State::Welcome);
    }
}

// Status 5 has its own text for both commands, but 18176 only for an install; an uninstall falls
// back to the general text. That text carries the number, which is how errAuthorizationDenied
// shows up as -60005. Cancelling is the user's own choice and shows nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallerResults,
    ::testing::Values(
        ResultCase{"InstallDone", kCommandInstall, 0, true, SheetStyle::Informational, "Lumivo Installed",
                   "Lumivo has been installed."},
        ResultCase{"InstallDoneNeedsRestart", kCommandInstall, kInstallNeedsRestart, true, SheetStyle::Informational,
                   "Lumivo Installed", "Lumivo has been installed."},
        ResultCase{"UninstallDone", kCommandUninstall, 0, true, SheetStyle::Informational, "Lumivo Uninstalled",
                   "Lumivo has been uninstalled."},
        ResultCase{"InstallCancelled", kCommandInstall, errAuthorizationCanceled, false, {}, "", ""},
        ResultCase{"UninstallCancelled", kCommandUninstall, errAuthorizationCanceled, false, {}, "", ""},
        ResultCase{"InstallNotFromDiskImage", kCommandInstall, 5, true, SheetStyle::Critical, "Lumivo Not Installed.",
                   "Lumivo was NOT installed.  Please make sure you are running the installer from the disk image and "
                   "try again."},
        ResultCase{"UninstallNotFromDiskImage", kCommandUninstall, 5, true, SheetStyle::Critical,
                   "Lumivo Not Uninstalled.",
                   "Lumivo was NOT uninstalled.  Please make sure you are running the installer from the disk image "
                   "and try again."},
        ResultCase{"Install64BitKernel", kCommandInstall, 18176, true, SheetStyle::Critical, "Lumivo Not Installed.",
                   "Lumivo was NOT installed. Lumivo does not support the 64-bit kernel and cannot be installed."},
        ResultCase{"Uninstall64BitKernelIsGeneric", kCommandUninstall, 18176, true, SheetStyle::Critical,
                   "Lumivo Not Uninstalled.", "Lumivo was NOT uninstalled.  Please try again.\n(Error: 18176)"},
        ResultCase{"InstallOther", kCommandInstall, -50, true, SheetStyle::Critical, "Lumivo Not Installed.",
                   "Lumivo was NOT installed.  Please try again.\n(Error: -50)"},
        ResultCase{"InstallDenied", kCommandInstall, errAuthorizationDenied, true, SheetStyle::Critical,
                   "Lumivo Not Installed.", "Lumivo was NOT installed.  Please try again.\n(Error: -60005)"},
        ResultCase{"UninstallOther", kCommandUninstall, -882, true, SheetStyle::Critical, "Lumivo Not Uninstalled.",
                   "Lumivo was NOT uninstalled.  Please try again.\n(Error: -882)"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST_F(InstallerFlow, CancelledAuthorisationLeavesTheWindowReadyForAnotherAttempt) {
    runUpToTool(kCommandUninstall);
    mRunner.complete(errAuthorizationCanceled);
    ASSERT_EQ(mInstaller.state(), KestromInstaller::State::Welcome);
    mInstaller.uninstall();
    // The second attempt goes through all the name checks again before it reaches the tool, so it
    // needs its own 200 ms.
    mClock.advance(200ms);
    EXPECT_EQ(mRunner.requests.size(), 2u);
}

TEST_F(InstallerFlow, ARestartIsAskedAfterTheSuccessSheetAndRebootsOnlyOnRestartNow) {
    runUpToTool(kCommandInstall);
    mRunner.complete(kInstallNeedsRestart);
    EXPECT_TRUE(mInstaller.needsRestart());
    // The need to restart is kept apart from the status, which becomes 0, so the first sheet is
    // that of an ordinary success.
    EXPECT_EQ(mInstaller.status(), 0);
    mClock.advance(1s);
    mPresenter.answer(kSheetDefaultReturn);
    EXPECT_EQ(mCommands.starts, Lines{{mHelpExecutable}});
    ASSERT_EQ(mPresenter.sheets.size(), 2u);
    const SheetSpec& restart = mPresenter.lastSheet();
    EXPECT_EQ(restart.style, SheetStyle::Critical);
    EXPECT_EQ(restart.title, "Restart Required");
    EXPECT_EQ(restart.message, "You must restart your computer before Lumivo will become available.");
    EXPECT_EQ(restart.defaultButton, "Restart Now");
    EXPECT_EQ(restart.alternateButton, "OK");
    EXPECT_EQ(mPresenter.quits, 0);
    // Counted instead of checking for an empty list, because runs already holds the commands that
    // stopped and restarted the agent.
    EXPECT_EQ(std::count(mCommands.runs.begin(), mCommands.runs.end(), kReboot), 0);

    mPresenter.answer(kSheetDefaultReturn);
    EXPECT_EQ(mCommands.runs.back(), kReboot);
    EXPECT_EQ(mPresenter.quits, 0);
    // After the reboot command the flow waits up to a second before it quits; the line above shows
    // that the answer alone does not do it.
    mClock.advance(1s);
    EXPECT_EQ(mPresenter.quits, 1);
}

TEST_F(InstallerFlow, DecliningTheRestartQuitsWithoutRebooting) {
    runUpToTool(kCommandInstall);
    mRunner.complete(kInstallNeedsRestart);
    mClock.advance(1s);
    mPresenter.answer(kSheetDefaultReturn);
    // The alternate button quits at once, without the clock moving.
    mPresenter.answer(kSheetAlternateReturn);
    EXPECT_EQ(std::count(mCommands.runs.begin(), mCommands.runs.end(), kReboot), 0);
    EXPECT_EQ(mPresenter.quits, 1);
}

// ---- guards: (state, call) -> refused, logged

TEST_F(InstallerFlow, CallsThatDoNotFitTheStateAreRefusedAndLogged) {
    foundation::test::SystemLogCapture log;
    mInstaller.install();  // licence up
    mInstaller.uninstall();
    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::License);
    // Exactly one line: the accepted install logs no refusal, and the refused uninstall leaves the
    // licence up.
    EXPECT_EQ(log.linesContaining("in licence, asked for uninstall").size(), 1u);

    mPresenter.answerLicense(LicenseAnswer::Accept);
    mClock.advance(200ms);
    ASSERT_EQ(mInstaller.state(), KestromInstaller::State::RunningTool);
    mInstaller.install();
    mInstaller.uninstall();
    mInstaller.quit();
    // Still the request from the first install, so the refused calls started no second run.
    EXPECT_EQ(mRunner.requests.size(), 1u);
    EXPECT_EQ(mPresenter.quits, 0);
    EXPECT_EQ(log.linesContaining("in running the tool, asked for install").size(), 1u);
    EXPECT_EQ(log.linesContaining("in running the tool, asked for quit").size(), 1u);

    // Once the result is in, quitting works again.
    mRunner.complete(-50);
    // Answering a failure sheet returns to Welcome without quitting, so the one quit counted below
    // comes from quit() itself.
    mPresenter.answer(kSheetDefaultReturn);
    mInstaller.quit();
    EXPECT_EQ(mPresenter.quits, 1);
}

TEST_F(InstallerFlow, TheInstallerGoingAwayDropsALateResult) {
    auto presenter = std::make_unique<FakePresenter>();
    FakeRunner runner;
    // A second flow on the fixture's loop, with a presenter and runner of its own. The presenter
    // outlives it, so its sheets can still be read after the reset.
    auto installer = std::make_unique<KestromInstaller>(*presenter, runner, mCommands, mProcesses, mLoop, context());
    installer->uninstall();
    mClock.advance(200ms);
    // Makes sure the runner really holds a callback, without which the late result would prove
    // nothing.
    ASSERT_TRUE(runner.running());
    installer.reset();
    runner.complete(0);  // must not touch the destroyed flow
    EXPECT_TRUE(presenter->sheets.empty());
}

// ---- quitting running applications

TEST_F(InstallerFlow, RunningApplicationsAreAskedLastNameFirstAndTheNextFollowsOnceOneHasGone) {
    mProc.add(10, "/usr/lib/skype/Skype");
    mProc.add(11, "/opt/qt/QuickTime Player");
    // QuickTime Player takes 3 s to go after the request.
    mProc.onSignal = [this](pid_t pid, int) {
        // Plays the part of the process: the signal only schedules its end, after 3 s for
        // QuickTime Player and 100 ms for Skype.
        mLoop.addTimer(pid == 11 ? 3s : 100ms, foundation::TimerRepeat::Once, [this, pid](foundation::Timer&) { mProc.remove(pid); });
    };
    mInstaller.install();
    mPresenter.answerLicense(LicenseAnswer::Accept);
    // QuickTime Player is last in the table and so checked first, which is why its sheet is up
    // without the clock moving.
    ASSERT_EQ(mPresenter.sheets.size(), 1u);
    const SheetSpec& first = mPresenter.lastSheet();
    EXPECT_EQ(first.style, SheetStyle::Informational);
    EXPECT_EQ(first.title, "Install Lumivo");
    EXPECT_EQ(first.defaultButton, "Quit QuickTime Player");
    EXPECT_EQ(first.alternateButton, "Cancel");
    EXPECT_EQ(first.message, "We have to quit QuickTime Player before proceeding.  Quit QuickTime Player now?");
    EXPECT_EQ(mPresenter.status, "Checking for QuickTime Player...");
    EXPECT_TRUE(mPresenter.spinning);

    mPresenter.answer(kSheetDefaultReturn);
    EXPECT_EQ(mPresenter.status, "Quitting QuickTime Player...");
    EXPECT_EQ(mProc.sent, (std::vector<std::pair<pid_t, int>>{{11, SIGTERM}}));
    // Waiting does not block: the call came back and the flow polls.
    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::WaitingForApp);
    // It is gone at 3000 ms. The other 100 ms cover the eight steps down the table from QuickTime
    // Player to Skype, about 80 ms at 10 ms each.
    mClock.advance(3100ms);
    ASSERT_EQ(mPresenter.sheets.size(), 2u) << "no still-running sheet for an application that took 3 s";
    EXPECT_EQ(mPresenter.lastSheet().defaultButton, "Quit Skype");

    mPresenter.answer(kSheetDefaultReturn);
    mClock.advance(1s);
    EXPECT_EQ(mRunner.requests.size(), 1u);
    // Skype went after 100 ms, well within the wait, so no third sheet came up.
    EXPECT_EQ(mPresenter.sheets.size(), 2u);
}

TEST_F(InstallerFlow, AnApplicationThatStaysGetsTheStillRunningSheetAndContinueOnlyWaitsAgain) {
    mProc.add(20, "/usr/bin/Firefox");
    mInstaller.uninstall();
    // Firefox is four places before the end of the table, so its sheet comes after about 40 ms and
    // the flow then stays there.
    mClock.advance(200ms);  // up to its name
    ASSERT_EQ(mPresenter.sheets.size(), 1u);
    EXPECT_EQ(mPresenter.lastSheet().title, "Uninstall Lumivo");
    mPresenter.answer(kSheetDefaultReturn);

    // The wait counts from the answer and lasts 10 s: nothing at 9900 ms, the second sheet at
    // 10000 ms.
    mClock.advance(9900ms);
    EXPECT_EQ(mPresenter.sheets.size(), 1u);
    mClock.advance(100ms);
    ASSERT_EQ(mPresenter.sheets.size(), 2u);
    const SheetSpec& still = mPresenter.lastSheet();
    EXPECT_EQ(still.title, "Lumivo");
    EXPECT_EQ(still.message, "Firefox is still running.  Please quit Firefox and then click Continue.");
    EXPECT_EQ(still.defaultButton, "Continue");
    EXPECT_EQ(still.alternateButton, "Cancel");

    mPresenter.answer(kSheetDefaultReturn);  // Continue: no second request
    // Continue begins another full 10 s wait. The signal count stays at 1 while a third sheet
    // appears.
    mClock.advance(10s);
    EXPECT_EQ(mProc.sent.size(), 1u);
    ASSERT_EQ(mPresenter.sheets.size(), 3u);

    mProc.remove(20);  // quit by hand
    // With the process gone, the same button now lets the remaining checks run through to the
    // tool.
    mPresenter.answer(kSheetDefaultReturn);
    mClock.advance(1s);
    EXPECT_EQ(mRunner.requests.size(), 1u);
}

TEST_F(InstallerFlow, ANameWithOrCountsAsRunningButTheRequestGoesToTheExactName) {
    mProc.add(30, "/opt/SkypeOr");
    mInstaller.uninstall();
    mClock.advance(200ms);
    ASSERT_EQ(mPresenter.sheets.size(), 1u);
    EXPECT_EQ(mPresenter.lastSheet().defaultButton, "Quit Skype");
    mPresenter.answer(kSheetDefaultReturn);
    // The check for a running application accepts "SkypeOr" for Skype, but the signal needs the
    // exact name. Nothing is sent, so the process stays and the wait runs its full 10 s.
    EXPECT_TRUE(mProc.sent.empty());
    mClock.advance(10s);
    EXPECT_EQ(mPresenter.lastSheet().title, "Lumivo");
}

TEST_F(InstallerFlow, AnotherUsersApplicationIsNotAskedAbout) {
    // The name is in the table, so it is the owner in the status file that makes the flow pass
    // over this process.
    mProc.add(40, "/usr/bin/Safari", ::getuid() + 1);
    mInstaller.uninstall();
    mClock.advance(200ms);
    EXPECT_TRUE(mPresenter.sheets.empty());
    EXPECT_EQ(mRunner.requests.size(), 1u);
}

struct CancelCase {
    const char* name;
    int sheetsBeforeCancel;  // 1: the question, 2: the still-running sheet
};

class InstallerCancel : public InstallerFlow, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(InstallerCancel, CancelEndsTheSequenceWithoutAToolRun) {
    mProc.add(50, "/usr/bin/Messages");
    mInstaller.install();
    mPresenter.answerLicense(LicenseAnswer::Accept);
    mClock.advance(200ms);
    // For the second case the question is answered first, which sends the signal, and 10 s later
    // the still-running sheet is up.
    if (GetParam().sheetsBeforeCancel == 2) {
        mPresenter.answer(kSheetDefaultReturn);
        mClock.advance(10s);
    }
    ASSERT_EQ(mPresenter.sheets.size(), size_t(GetParam().sheetsBeforeCancel));
    mPresenter.answer(kSheetAlternateReturn);
    EXPECT_EQ(mInstaller.state(), KestromInstaller::State::Welcome);
    EXPECT_EQ(mPresenter.status, "");
    EXPECT_FALSE(mPresenter.spinning);
    // Longer than the checks and the 10 s wait together, so a timer left over from the cancelled
    // sequence would have shown itself.
    mClock.advance(30s);
    EXPECT_TRUE(mRunner.requests.empty());
    // Cancelling on the question gives 1 - 1 = 0 signals; cancelling on the second sheet gives 2 -
    // 1 = 1, the one sent before it.
    EXPECT_EQ(mProc.sent.size(), size_t(GetParam().sheetsBeforeCancel - 1));

    // A new attempt checks every name again.
    mInstaller.install();
    mPresenter.answerLicense(LicenseAnswer::Accept);
    mClock.advance(200ms);
    // The signal was only recorded, so the process is still listed and the new attempt stops at it
    // again.
    EXPECT_EQ(mPresenter.lastSheet().defaultButton, "Quit Messages");
}

INSTANTIATE_TEST_SUITE_P(Sheets, InstallerCancel,
                         ::testing::Values(CancelCase{"OnTheQuestion", 1}, CancelCase{"OnStillRunning", 2}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// The order is part of the behaviour, not just the contents: the flow asks from the end of this
// list, so moving a name changes which sheet comes first.
TEST(InstallerApps, TheElevenNamesInTableOrder) {
    EXPECT_EQ(KestromInstaller::appsToQuit(),
              (std::vector<std::string>{"iChat", "FaceTime", "Skype", "Safari", "Chrome", "Google Chrome", "Firefox",
                                        "Yahoo! Messenger", "Photo Booth", "Messages", "QuickTime Player"}));
}

}  // namespace
}  // namespace installer
