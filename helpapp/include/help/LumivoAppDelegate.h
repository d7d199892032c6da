// LumivoAppDelegate: the help app's controller, free of any window toolkit.
// At launch it clears the agent's minimised-to-menu-bar key, checks that the
// product is installed (unless Option is held), listens for the agent's
// notifications, and shows the panel with the welcome picture on the first
// run and the help picture afterwards; one second after the panel shows it
// asks the agent to bring its window out of the menu bar. The menu switches
// the panel to a chat application's picture; the buttons open help and the
// installer's copy for a re-install.
//
// Owner: the program's main(); it borrows every service it is given.
// Thread rules: main thread (the thread of services.loop); notification
// callbacks arrive there too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "help/HelpGeometry.h"
#include "help/HelpPresenter.h"
#include "help/KeyModifiers.h"
#include "ipc/DistributedNotificationCenter.h"

namespace help {

inline constexpr const char* kHelpBundleIdentifier = "com.kestrom.LumivoHelp";
inline constexpr const char* kAgentDomain = "com.kestrom.LumivoAgent";
inline constexpr const char* kFirstRunKey = "FIRST_RUN_KEY_30";
inline constexpr const char* kMinimizedKey = "MainWindowMinimizedDemo";
inline constexpr const char* kPopWindowNotification = "LumivoPopWindow";
inline constexpr const char* kCloseIntroWindowNotification = "LumivoCloseIntroWindow";
inline constexpr const char* kVideoStartedNotification = "LumivoActuallyVideoStarted";
inline constexpr foundation::Duration kPopDelay = std::chrono::seconds(1);

inline constexpr const char* kReinstallTitle = "Re-install Lumivo";
inline constexpr const char* kNotInstalledMessage =
    "Lumivo is not installed properly. Please run the installer before proceeding.";
inline constexpr const char* kInstallerMissingMessage =
    "The Lumivo installer could not be found. Please download Lumivo again from lumivo.example.org.";
inline constexpr const char* kAlertButton = "OK";
inline constexpr const char* kSkypeBundleIdentifier = "com.skype.skype";
// Our own help page, among the bundle's resources.
inline constexpr const char* kHelpPageName = "LumivoHelp.html";

struct HelpServices {
    HelpPresenter& presenter;
    const KeyModifiers& modifiers;
    foundation::RunLoop& loop;
    // Null: no notifications are sent or received.
    ipc::DistributedNotificationCenter* notifications = nullptr;
    // Starts a program (its path and arguments) and does not wait for it.
    std::function<foundation::Result<void>(const std::string&, const std::vector<std::string>&)> startProgram;
    // Hands a vetted address or file to the desktop's handler.
    std::function<foundation::Result<void>(const std::string&)> openAddress;
    // Ends the process at once with a status, without the normal termination.
    std::function<void(int)> exitNow;
    // The folder of our own help files (the bundle's resources).
    std::string helpFolder;
    unsigned systemMinorVersion = kFirstMessagesSystemMinorVersion;
};

// What gotowebpage hands to the desktop: an address that begins with
// "http://" or "https://", or a file among our own help files (its real
// path); anything else is refused, with the reason.
foundation::Result<std::string> webPageTarget(const std::string& text, const std::string& helpFolder);

// Starts a program with an argument vector and leaves it running: the help
// app ends right after (without its normal termination), so the task is
// never waited for and the program outlives us.
foundation::Result<void> startProgram(const std::string& path, const std::vector<std::string>& arguments);

class LumivoAppDelegate {
public:
    explicit LumivoAppDelegate(HelpServices services);
    ~LumivoAppDelegate();
    LumivoAppDelegate(const LumivoAppDelegate&) = delete;
    LumivoAppDelegate& operator=(const LumivoAppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void resetMinimizedPref();
    void showHelp(bool firstRun);
    void setupAppMenu();
    // The chosen menu item, by the key it represents.
    void changeAppIntructions(const std::string& key);
    void pop();

    // Actions of the panel's controls.
    void updateRemove();
    void help();
    // Quits when one of the running applications is the chat client that
    // carries its own camera handling.
    void checkForSkype(const std::vector<std::string>& runningBundleIdentifiers);

    // Opens text through the desktop's handler when webPageTarget allows it;
    // whether it was handed on.
    static bool gotowebpage(const std::string& text);
    bool openWebPage(const std::string& text);

    void closeIntroWindow();
    void videoStarted();

    // The panel's size as loaded, taken at launch (zero without a panel).
    Size introWindowOrigSize() const { return mIntroWindowOrigSize; }
    bool popScheduled() const;

private:
    HelpServices mServices;
    Size mIntroWindowOrigSize;
    std::optional<unsigned> mSystemMinorVersion;  // asked once, then kept
    foundation::TimerRef mPopTimer;
    ipc::DistributedObservation mCloseObservation;
    ipc::DistributedObservation mVideoObservation;
};

}  // namespace help
