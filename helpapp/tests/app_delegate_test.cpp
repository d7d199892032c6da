// The help app's controller on a headless presenter: the launch steps (the
// installation check and its alert, the Option bypass, the agent's
// minimised-to-menu-bar key, the first-run picture), the panel's set-up
// order, the menu's grow and shrink order, the pop after one second, the
// re-install and help actions and the addresses that may be opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HeadlessPresenter.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/Wait.h"
#include "help/HelpMenu.h"
#include "help/LumivoAppDelegate.h"

namespace help::test {
namespace {

using namespace std::chrono_literals;

// Drives the controller with a recording presenter, a virtual clock and services that write down
// what they were asked to do. The fixture creates the delegate on first use, so a test can lay out
// files, defaults and pictures before it launches. A second launch in one test needs a fresh
// presenter and a reset mDelegate, while the private home keeps what the first launch stored. Two
// plain tests need no delegate: one runs a real script, the other checks addresses against real
// files and links.
class Delegate : public ::testing::Test {
protected:
    // The loop runs on the virtual clock, so the pop delay passes when a test calls
    // mClock.advance() and no test has to wait a real second.
    Delegate() : mLoop(mClock) {}

    LumivoAppDelegate& delegate() {
        // A delegate that a test has already built itself is kept, which lets a test pass in
        // services of its own before it calls launch().
        if (!mDelegate)
            mDelegate = std::make_unique<LumivoAppDelegate>(servicesFor(mPresenter, mModifiers, mLoop, mLog, mHelpFolder));
        return *mDelegate;
    }
    void launch() { delegate().applicationDidFinishLaunching(); }

    // Index of a call in the presenter's log, or -1.
    long indexOf(const std::string& call) const {
        auto found = std::find(mPresenter.calls.begin(), mPresenter.calls.end(), call);
        // The -1 for a missing call is smaller than a real index, so a test that compares
        // positions must first make sure that both calls were made.
        return found == mPresenter.calls.end() ? -1 : long(found - mPresenter.calls.begin());
    }

    // Declared first because mHelpFolder is built from its path, and because the private home and
    // root must be in place before a delegate reads defaults or paths.
    HelpHome mHome;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    HeadlessPresenter mPresenter;
    FixedKeyModifiers mModifiers;
    ServiceLog mLog;
    std::string mHelpFolder = mHome.home() + "/Resources";
    // Declared last, so it is destroyed before the loop, presenter and log that it refers to.
    std::unique_ptr<LumivoAppDelegate> mDelegate;
};

// ---- the installation check ----

TEST_F(Delegate, AMissingInstallationShowsTheReinstallAlertAndQuits) {
    // The private root starts out empty, so there is no agent to find.
    launch();
    ASSERT_EQ(mPresenter.alerts.size(), 1u);
    EXPECT_EQ(mPresenter.alerts[0].title, "Re-install Lumivo");
    EXPECT_EQ(mPresenter.alerts[0].message,
              "Lumivo is not installed properly. Please run the installer before proceeding.");
    EXPECT_EQ(mPresenter.alerts[0].button, "OK");
    EXPECT_EQ(mPresenter.quits, 1);
    // The checks above have established that both calls were made, so neither index is -1.
    EXPECT_LT(indexOf("alert"), indexOf("quit")) << "quit before the user saw the alert";
    // The headless quit() returns to its caller, so this shows that the launch itself stops after
    // the alert.
    EXPECT_FALSE(mPresenter.called("show"));
    EXPECT_FALSE(delegate().popScheduled());
    // The first-run key is left for the launch that shows the panel.
    EXPECT_FALSE(foundation::UserDefaults(kHelpBundleIdentifier).hasKey(kFirstRunKey));
}

TEST_F(Delegate, TheInstalledAgentIsWhatCountsAsInstalled) {
    // The plug-in folder alone is no installation.
    HelpHome::makeFolders(foundation::paths::resolve(kInstalledPlugInFolder));
    launch();
    EXPECT_EQ(mPresenter.alerts.size(), 1u);

    // The presenter is assigned in place, which keeps references to it valid. Resetting the
    // delegate makes the next launch build a new one with the same home and root.
    mPresenter = HeadlessPresenter{};
    mDelegate.reset();
    mHome.installAgent();
    launch();
    EXPECT_TRUE(mPresenter.alerts.empty());
    EXPECT_EQ(mPresenter.quits, 0);
    EXPECT_TRUE(mPresenter.called("show"));
}

TEST_F(Delegate, HoldingOptionOpensThePanelWithoutAnInstallation) {
    struct Case {
        std::uint32_t modifiers;
        bool opens;
    };
    // Option alone or with others opens; other modifiers do not bypass.
    const Case cases[] = {{kOptionKeyMask, true}, {kOptionKeyMask | 0x0100 | 0x1000, true}, {0x0100, false},
                          {0x1000 | 0x0200, false}, {0, false}};
    for (const Case& c : cases) {
        // Each case starts with an empty call log and a new delegate, and no agent is installed
        // for any of them. The modifiers alone decide the outcome.
        mPresenter = HeadlessPresenter{};
        mDelegate.reset();
        mModifiers.set(c.modifiers);
        launch();
        EXPECT_EQ(mPresenter.called("show"), c.opens) << std::hex << c.modifiers;
        // The alert and the panel exclude each other: an empty alert list is expected exactly
        // where the panel opens.
        EXPECT_EQ(mPresenter.alerts.empty(), c.opens) << std::hex << c.modifiers;
    }
}

// ---- launch steps ----

TEST_F(Delegate, TheFirstRunShowsTheWelcomePictureAndLaterRunsTheHelpPicture) {
    mHome.installAgent();
    launch();
    EXPECT_TRUE(mPresenter.called("background newwelcome"));
    EXPECT_FALSE(mPresenter.called("background newhelp"));
    // Stored in the help app's own domain, for the next launch.
    foundation::UserDefaults stored(kHelpBundleIdentifier);
    EXPECT_TRUE(stored.boolForKey(kFirstRunKey));
    // The key has to reach the file, since the next start of the app has nothing else to read it
    // from.
    EXPECT_TRUE(std::filesystem::exists(stored.filePath()));

    // The home is kept, so this launch finds the key stored by the first one.
    mPresenter = HeadlessPresenter{};
    mDelegate.reset();
    launch();
    EXPECT_TRUE(mPresenter.called("background newhelp"));
    EXPECT_FALSE(mPresenter.called("background newwelcome"));
}

TEST_F(Delegate, EveryLaunchClearsTheAgentsMinimisedKeyAndNothingElse) {
    {
        foundation::UserDefaults agent(kAgentDomain);
        agent.setBool(kMinimizedKey, true);
        // A second key beside the minimised one, to show that the launch removes a single key and
        // does not clear the whole domain.
        agent.setString("SelectedPreset", "Mine");
        ASSERT_TRUE(agent.synchronize());
    }
    mHome.installAgent();
    launch();
    // Opened after the launch, so it reads what the launch left behind and not the values set
    // above.
    foundation::UserDefaults agent(kAgentDomain);
    EXPECT_FALSE(agent.hasKey(kMinimizedKey));
    EXPECT_EQ(agent.stringForKey("SelectedPreset"), "Mine");
}

TEST_F(Delegate, AnAgentDomainThatDoesNotExistIsNotMade) {
    // Also when the launch ends at the alert: the key is cleared first.
    launch();
    // Depends on the file check in resetMinimizedPref(), which returns before synchronize() when
    // the domain has no file.
    EXPECT_FALSE(std::filesystem::exists(foundation::UserDefaults(kAgentDomain).filePath()));
}

TEST_F(Delegate, TheMinimisedKeyIsClearedEvenWhenTheLaunchEndsAtTheAlert) {
    {
        foundation::UserDefaults agent(kAgentDomain);
        agent.setBool(kMinimizedKey, true);
        ASSERT_TRUE(agent.synchronize());
    }
    launch();
    // Makes sure the launch really took the alert path; otherwise the key check below would prove
    // nothing about it.
    ASSERT_EQ(mPresenter.alerts.size(), 1u);
    EXPECT_FALSE(foundation::UserDefaults(kAgentDomain).hasKey(kMinimizedKey));
}

TEST_F(Delegate, ThePanelIsSetUpInOrderWithTheFirstItemChosen) {
    mHome.installAgent();
    // A picture is available but must not appear in the calls below, because the launch chooses
    // "nothing".
    mPresenter.pictures["skype"] = {520, 240};
    launch();
    // "animate" follows "menu" because filling the menu also chooses its first entry. It is called
    // even though the height stays the same, and the panel is shown last, when its contents are
    // ready.
    const std::vector<std::string> expected = {"menu", "animate", "background newwelcome", "hide ok", "capture",
                                               "show"};
    EXPECT_EQ(mPresenter.calls, expected);
    // The fixture sets no system version, so this also pins the menu that the default in
    // HelpServices leads to.
    EXPECT_EQ(mPresenter.menu, appMenuEntries(kFirstMessagesSystemMinorVersion));
    // "Choose an App" brings the panel to its loaded height.
    EXPECT_EQ(mPresenter.frame->height, layout::kPanelHeight);
    EXPECT_EQ(delegate().introWindowOrigSize(), (Size{layout::kPanelWidth, layout::kPanelHeight}));
}

TEST_F(Delegate, TheMenuFollowsTheSystemVersionAskedOnce) {
    mHome.installAgent();
    // Built by hand because the version must be set before the services are handed to the
    // delegate. launch() then uses this delegate.
    mDelegate = std::make_unique<LumivoAppDelegate>([&] {
        HelpServices services = servicesFor(mPresenter, mModifiers, mLoop, mLog, mHelpFolder);
        services.systemMinorVersion = 7;
        return services;
    }());
    launch();
    // Index 3 comes after "nothing", the separator and "facetime", and is the place that depends
    // on the version.
    EXPECT_EQ(mPresenter.menu.at(3).key, "ichat");
    EXPECT_EQ(mPresenter.menu.at(3).title, "iChat");
}

TEST_F(Delegate, WithoutAPanelThereIsNoLoadedSizeAndNoResize) {
    mHome.installAgent();
    // Without a frame the launch records no size and a menu choice returns early, but the
    // remaining steps still run.
    mPresenter.frame.reset();
    launch();
    EXPECT_EQ(delegate().introWindowOrigSize(), Size{});
    EXPECT_FALSE(mPresenter.called("animate"));
    EXPECT_TRUE(mPresenter.called("show"));
}

// ---- the chat-application pictures ----

TEST_F(Delegate, ATallerPictureGoesInFirstAShorterOneAfterTheResize) {
    mHome.installAgent();
    mPresenter.pictures = {{"skype", {520, 240}}, {"photobooth", {520, 180}}, {"flash", {520, 260}}};
    launch();
    // Taken after the launch, whose own resize keeps the top edge too.
    const double top = mPresenter.frame->y;

    struct Step {
        const char* key;
        std::vector<std::string> calls;
        double height;
    };
    // The order of the steps matters, as each starts from the height the one before left. After
    // "photobooth" the panel has room for 180, so "flash" with 260 goes in first. "skype" with 240
    // is then less than 260 and waits for the resize. The repeated "skype" compares 240 with 240,
    // which is no growth, so it waits as well.
    const Step steps[] = {
        {"photobooth", {"picture photobooth", "animate"}, layout::kPanelHeight + 180},  // grows
        {"flash", {"picture flash", "animate"}, layout::kPanelHeight + 260},            // grows more
        {"skype", {"animate", "picture skype"}, layout::kPanelHeight + 240},            // shrinks
        {"skype", {"animate", "picture skype"}, layout::kPanelHeight + 240},            // stays
        {"nothing", {"animate"}, layout::kPanelHeight},                                 // no picture
        // A key whose picture is missing: the loaded height, the view untouched.
        {"youtube", {"animate"}, layout::kPanelHeight},
    };
    for (const Step& step : steps) {
        mPresenter.calls.clear();
        delegate().changeAppIntructions(step.key);
        // The headless presenter calls the completion at once, so a picture that waits for the
        // resize is logged directly after "animate".
        EXPECT_EQ(mPresenter.calls, step.calls) << step.key;
        EXPECT_EQ(mPresenter.frame->height, step.height) << step.key;
        EXPECT_EQ(mPresenter.frame->y, top) << step.key << ": the top edge moved";
    }
}

// ---- the pop after the panel shows ----

TEST_F(Delegate, ThePopComesOneSecondAfterThePanelShows) {
    mHome.installAgent();
    launch();
    ASSERT_TRUE(delegate().popScheduled());
    // Stops one millisecond short of the delay, so a timer set too early would show here.
    mClock.advance(999ms);
    EXPECT_TRUE(delegate().popScheduled());
    mClock.advance(1ms);
    // This fixture has no notification centre, so the pop posts nothing. The released timer is the
    // sign that it ran.
    EXPECT_FALSE(delegate().popScheduled());
}

// ---- re-install ----

TEST_F(Delegate, ReinstallStartsTheInstallersProgramAndEnds) {
    // The agent is installed so that the launch passes its check; the installer is a separate
    // bundle at its own path.
    mHome.installAgent();
    mHome.installFakeInstaller(mHome.home() + "/ran");
    launch();
    delegate().updateRemove();
    ASSERT_EQ(mLog.started.size(), 1u);
    // The program's name comes from the bundle's property list. The service merely records the
    // start here, so the script does not run.
    EXPECT_EQ(mLog.started[0].first, mHome.installerCopy() + "/Contents/MacOS/fake-installer");
    EXPECT_TRUE(mLog.started[0].second.empty());
    EXPECT_EQ(mLog.exits, std::vector<int>{0});
    EXPECT_TRUE(mPresenter.alerts.empty());
}

TEST_F(Delegate, WithoutAWorkingInstallerReinstallAlertsAndStays) {
    mHome.installAgent();
    launch();
    enum class Installer { Missing, NoProgram, NotExecutable, WontStart };
    // One delegate goes through the four cases, which also shows that a failed attempt does not
    // block the next.
    for (Installer kind : {Installer::Missing, Installer::NoProgram, Installer::NotExecutable, Installer::WontStart}) {
        // Removes what the case before has installed, so the cases do not depend on their order.
        std::filesystem::remove_all(mHome.installerCopy());
        // Assigned in place, since the services hold a reference to this log. It also clears
        // startFails.
        mLog = ServiceLog{};
        mPresenter.alerts.clear();
        switch (kind) {
        case Installer::Missing: break;
        case Installer::NoProgram: HelpHome::makeFolders(mHome.installerCopy() + "/Contents/MacOS"); break;
        case Installer::NotExecutable:
            // A complete bundle whose program then loses its execute permission, so
            // isExecutableFile() is what turns it down.
            mHome.installFakeInstaller(mHome.home() + "/ran");
            ::chmod((mHome.installerCopy() + "/Contents/MacOS/fake-installer").c_str(), 0644);
            break;
        case Installer::WontStart:
            mHome.installFakeInstaller(mHome.home() + "/ran");
            // The bundle and its program pass the checks, and the start itself reports the error.
            mLog.startFails = true;
            break;
        }
        delegate().updateRemove();
        ASSERT_EQ(mPresenter.alerts.size(), 1u) << int(kind);
        EXPECT_EQ(mPresenter.alerts[0].title, "Re-install Lumivo");
        EXPECT_EQ(mPresenter.alerts[0].button, "OK");
        EXPECT_NE(mPresenter.alerts[0].message.find("installer"), std::string::npos);
        EXPECT_NE(mPresenter.alerts[0].message.find("lumivo.example.org"), std::string::npos);
        // An exit here would take the alert away from a user who still has to fetch the installer.
        EXPECT_TRUE(mLog.exits.empty()) << int(kind) << ": the app ended";
        EXPECT_EQ(mPresenter.quits, 0);
    }
}

TEST(StartProgram, TheFakeInstallerRunsWithAnArgumentVectorAndOutlivesItsTask) {
    HelpHome home;
    const std::string marker = home.home() + "/ran";
    home.installFakeInstaller(marker);
    // A path with blanks and a shell's special characters stays one argument.
    const std::string program = home.installerCopy() + "/Contents/MacOS/fake-installer";
    // A shell would run the second argument as a command and create the file "injected". Passed as
    // a vector, both arguments reach the program as plain text.
    ASSERT_TRUE(startProgram(program, {"a b", "$(touch " + home.home() + "/injected)"}));
    // The script writes to a ".part" file and renames it, so the marker is complete as soon as it
    // exists.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return std::filesystem::exists(marker); }));
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    // The script prints its own path and the number of its arguments. The 2 shows that "a b" was
    // not split.
    EXPECT_EQ(line, program + " 2");
    EXPECT_FALSE(std::filesystem::exists(home.home() + "/injected"));
    EXPECT_FALSE(startProgram(home.home() + "/no-such-program", {}));
}

// ---- help and the addresses it may open ----

TEST_F(Delegate, HelpOpensOurHelpPageThenEnds) {
    HelpHome::writeFile(mHelpFolder + "/LumivoHelp.html", "<html></html>");
    delegate().help();
    ASSERT_EQ(mLog.opened.size(), 1u);
    // What gets opened is the resolved path, so the expectation is resolved as well; the temporary
    // folder may itself lie behind a link.
    EXPECT_EQ(mLog.opened[0], std::filesystem::canonical(mHelpFolder + "/LumivoHelp.html").string());
    EXPECT_EQ(mLog.exits, std::vector<int>{0});
}

TEST_F(Delegate, HelpStaysWhenThePageCannotBeOpened) {
    // The help folder has not been created yet, so the target is refused before the opener is
    // asked.
    delegate().help();  // no help page
    EXPECT_TRUE(mLog.opened.empty());
    EXPECT_TRUE(mLog.exits.empty());

    HelpHome::writeFile(mHelpFolder + "/LumivoHelp.html", "<html></html>");
    // The page exists now, so the opener's refusal is the one thing left that keeps the app
    // running.
    mLog.openFails = true;
    delegate().help();
    EXPECT_TRUE(mLog.exits.empty());
}

TEST(WebPageTarget, OnlyWebAddressesAndOurOwnHelpFilesAreOpened) {
    foundation::test::TempDir dir;
    const std::string help = dir.path() + "/Resources";
    HelpHome::writeFile(help + "/LumivoHelp.html", "<html></html>");
    HelpHome::writeFile(help + "/pages/more.html", "<html></html>");
    HelpHome::writeFile(dir.path() + "/outside.html", "<html></html>");
    HelpHome::makeFolders(help + "/folder");
    // The link's own name lies inside the help folder but its target does not, so a check on the
    // unresolved path would let it through.
    std::filesystem::create_symlink(dir.path() + "/outside.html", help + "/link.html");
    const std::string real = std::filesystem::canonical(help).string();

    struct Case {
        std::string text;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {"https://lumivo.example.org/support/", "https://lumivo.example.org/support/"},
        {"http://lumivo.example.org/", "http://lumivo.example.org/"},
        {"httpfoo://x", std::nullopt},      // begins with "http", but no web scheme
        {"http:/etc/passwd", std::nullopt},
        {help + "/LumivoHelp.html", real + "/LumivoHelp.html"},
        {help + "/pages/../LumivoHelp.html", real + "/LumivoHelp.html"},
        {help + "/pages/more.html", real + "/pages/more.html"},
        {help + "/../outside.html", std::nullopt},  // climbs out
        {help + "/link.html", std::nullopt},        // leads out
        {dir.path() + "/outside.html", std::nullopt},
        {help + "/folder", std::nullopt},           // not a file
        {help + "/missing.html", std::nullopt},
        {help, std::nullopt},
        {"file://" + help + "/LumivoHelp.html", std::nullopt},
        {"/bin/sh", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto target = webPageTarget(c.text, help);
        if (c.target) {
            // Fatal, because the next line reads the target and an error has none.
            ASSERT_TRUE(target) << c.text << ": " << target.message();
            EXPECT_EQ(*target, *c.target) << c.text;
        } else {
            // The message reads the target only if there is one, as it is in the failing case.
            EXPECT_FALSE(target) << c.text << " -> " << (target ? *target : "");
        }
    }
    // Without a help folder no file is ours.
    EXPECT_FALSE(webPageTarget(help + "/LumivoHelp.html", ""));
}

// ---- the agent's word and the skype check ----

TEST_F(Delegate, CloseIntroWindowEndsAtOnceWithStatusZero) {
    // Called directly and without a launch, so neither the panel nor a notification is needed for
    // the exit.
    delegate().closeIntroWindow();
    EXPECT_EQ(mLog.exits, std::vector<int>{0});
    delegate().videoStarted();
    // The count is still 1, so the video notice has added no exit of its own.
    EXPECT_EQ(mLog.exits.size(), 1u);
    EXPECT_EQ(mPresenter.quits, 0) << "ended through the normal termination";
}

TEST_F(Delegate, CheckForSkypeQuitsOnlyBesideThatClient) {
    // The second identifier begins with the whole of the wanted one, so a prefix comparison would
    // quit here.
    delegate().checkForSkype({"com.example.Other", "com.skype.skypeish"});
    EXPECT_EQ(mPresenter.quits, 0);
    delegate().checkForSkype({"com.example.Other", "com.skype.skype"});
    EXPECT_EQ(mPresenter.quits, 1);
}

}  // namespace
}  // namespace help::test
