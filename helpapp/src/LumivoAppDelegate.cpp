// The help app's controller.
#include "help/LumivoAppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/Bundle.h"
#include "foundation/NoDestructor.h"
#include "foundation/Paths.h"
#include "foundation/SystemLog.h"
#include "foundation/Task.h"
#include "foundation/UserDefaults.h"
#include "help/HelpMenu.h"
#include "help/HelpPaths.h"
#include "sys/OpenURL.h"

namespace help {
namespace {

// Runs the help app from launch to exit. A launch clears the agent's minimised key, checks for the
// installed agent, subscribes to notifications and shows the panel, whose timer later posts the
// pop. Choosing a menu key resizes the panel around its picture, measured from the size recorded
// at launch before the first resize. The re-install and help actions end the app once the
// installer has started or the page has been opened, and otherwise leave it running. Alerts,
// timers and exits go through mServices, so they can be replaced from outside.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // A folder can also grant execute permission, so the regular-file test is what rejects one.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    // Resolves links and ".." and fails for a path that does not exist. The caller reads errno for
    // its message.
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

foundation::Result<std::string> webPageTarget(const std::string& text, const std::string& helpFolder) {
    // Text that begins with "http" is judged as an address and does not fall through to the file
    // branch, even if a file of that name exists.
    if (startsWith(text, "http")) {
        // Only the web's own schemes reach the handler: "httpx:" or the like
        // could name any handler the desktop has.
        if (startsWith(text, "http://") || startsWith(text, "https://")) return text;
        return foundation::Error{"not an http or https address: " + text.substr(0, 200)};
    }
    // A file: only our own help files, wherever links inside the path lead.
    const std::optional<std::string> folder = helpFolder.empty() ? std::nullopt : realPath(helpFolder);
    if (!folder) return foundation::Error{"no help folder to open files from"};
    const std::optional<std::string> file = realPath(text);
    if (!file) return foundation::Error{"cannot open " + text.substr(0, 200) + ": " + std::strerror(errno)};
    struct stat info {};
    // The added slash keeps a neighbour out: with the folder /a/Resources, the file
    // /a/ResourcesOld/x.html does not match. The folder itself fails for the same reason, and a
    // subfolder fails the regular-file test.
    if (!startsWith(*file, *folder + "/") || ::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return foundation::Error{"not one of the help files: " + text.substr(0, 200)};
    return *file;
}

foundation::Result<void> startProgram(const std::string& path, const std::vector<std::string>& arguments) {
    // Started programs are kept, never destroyed: destroying a task would
    // end its program, and the help app ends right after starting one.
    static foundation::NoDestructor<std::mutex> lock;
    static foundation::NoDestructor<std::vector<std::unique_ptr<foundation::Task>>> started;
    auto task = std::make_unique<foundation::Task>(path, arguments);
    // A task that did not launch is returned as an error before it reaches the list, so it is
    // destroyed here.
    if (auto launched = task->launch(); !launched) return launched;
    std::lock_guard guard(lock.get());
    started.get().push_back(std::move(task));
    return {};
}

LumivoAppDelegate::LumivoAppDelegate(HelpServices services) : mServices(std::move(services)) {}

LumivoAppDelegate::~LumivoAppDelegate() {
    // The timer's callback holds this and must not fire once the delegate is gone.
    if (mPopTimer) mPopTimer->invalidate();
}

void LumivoAppDelegate::applicationDidFinishLaunching() {
    // Comes before the installation check, so the key is cleared even when the launch ends at the
    // alert.
    resetMinimizedPref();
    const bool optionHeld = (mServices.modifiers.currentKeyModifiers() & kOptionKeyMask) != 0;
    if (!optionHeld && !exists(foundation::paths::resolve(kInstalledAgentPath))) {
        mServices.presenter.showCriticalAlert(kReinstallTitle, kNotInstalledMessage, kAlertButton);
        // quit() may return, so the return below is what keeps the panel and the timer from being
        // set up.
        mServices.presenter.quit();
        return;
    }
    if (mServices.notifications) {
        // The callbacks hold this and are delivered through mServices.loop. The observations are
        // kept as members for as long as the delegate needs them.
        mCloseObservation = mServices.notifications->addObserver(
            kCloseIntroWindowNotification, [this](const ipc::DistributedNotification&) { closeIntroWindow(); },
            mServices.loop);
        mVideoObservation = mServices.notifications->addObserver(
            kVideoStartedNotification, [this](const ipc::DistributedNotification&) { videoStarted(); },
            mServices.loop);
    }
    // Must be read before showHelp(), which already resizes the panel. Later heights are this
    // height plus the picture's; a value read after a resize would make them add up.
    if (const std::optional<Rect> frame = mServices.presenter.panelFrame()) mIntroWindowOrigSize = frame->size();

    foundation::UserDefaults defaults(kHelpBundleIdentifier);
    // The key's presence decides, not its value: a stored false also counts as a later run.
    if (!defaults.hasKey(kFirstRunKey)) {
        defaults.setBool(kFirstRunKey, true);
        defaults.synchronize();
        showHelp(true);
    } else {
        showHelp(false);
    }
}

void LumivoAppDelegate::resetMinimizedPref() {
    foundation::UserDefaults agent(kAgentDomain);
    // Without a file there is nothing to clear, and leaving here avoids creating the agent's
    // domain.
    if (!exists(agent.filePath())) return;
    agent.removeObject(kMinimizedKey);
    agent.synchronize();
}

void LumivoAppDelegate::showHelp(bool firstRun) {
    setupAppMenu();
    mServices.presenter.setBackgroundPicture(firstRun ? "newwelcome" : "newhelp");
    mServices.presenter.hideOkButton();
    mServices.presenter.setupCaptureSession();
    mServices.presenter.showPanel();
    // Showing the panel again restarts the delay instead of leaving two timers that would both
    // post.
    if (mPopTimer) mPopTimer->invalidate();
    mPopTimer = mServices.loop.addTimer(kPopDelay, foundation::TimerRepeat::Once, [this](foundation::Timer&) { pop(); });
}

void LumivoAppDelegate::setupAppMenu() {
    // The version is kept from the first call, so later menus stay the same.
    if (!mSystemMinorVersion) mSystemMinorVersion = mServices.systemMinorVersion;
    const std::vector<MenuEntry> entries = appMenuEntries(*mSystemMinorVersion);
    mServices.presenter.setMenuEntries(entries);
    // The first entry is "nothing", which has no picture and brings the panel to its loaded
    // height.
    changeAppIntructions(entries.front().key);
}

void LumivoAppDelegate::changeAppIntructions(const std::string& key) {
    const std::optional<Rect> frame = mServices.presenter.panelFrame();
    if (!frame) return;
    const std::optional<std::string> picture = pictureForKey(key);
    const std::optional<Size> size = picture ? mServices.presenter.pictureSize(*picture) : std::nullopt;
    // A key without a picture and a picture whose size is unknown both count as height 0.
    const double height = size ? size->height : 0;
    const InstructionsChange change = planInstructionsChange(*frame, mIntroWindowOrigSize, height);
    HelpPresenter& presenter = mServices.presenter;
    // When the panel grows, the new picture must be there before it is uncovered. When it shrinks,
    // the old one stays until the resize is done. Going from a picture 180 high to one of 260 sets
    // the picture first; going from 260 to 240 sets it last.
    if (change.pictureFirst && size) {
        presenter.setInstructionsPicture(*picture);
        presenter.animatePanelFrame(change.target, {});
    } else {
        // Without a picture the view keeps what it showed: the panel's
        // loaded height hides it.
        std::function<void()> then;
        // The name is copied into the callback, which may run after this method has returned and
        // its local picture is gone.
        if (size) then = [&presenter, name = *picture] { presenter.setInstructionsPicture(name); };
        presenter.animatePanelFrame(change.target, std::move(then));
    }
}

void LumivoAppDelegate::pop() {
    // Releasing the fired timer makes popScheduled() answer false, also when there is no
    // notification service to post to.
    mPopTimer.reset();
    if (mServices.notifications) mServices.notifications->post(kPopWindowNotification);
}

bool LumivoAppDelegate::popScheduled() const { return mPopTimer && mPopTimer->isValid(); }

void LumivoAppDelegate::updateRemove() {
    const std::string installer = foundation::paths::resolve(kInstallerCopyPath);
    const foundation::Bundle bundle = foundation::Bundle::forPath(installer);
    const std::string executable = bundle.isBundle() ? bundle.executablePath() : std::string();
    if (!executable.empty() && isExecutableFile(executable)) {
        // The program gets no arguments. If the start fails, control falls through to the alert
        // below, and the app stays.
        if (auto started = mServices.startProgram(executable, {}); started) {
            mServices.exitNow(0);
            return;
        } else {
            foundation::systemLog("cannot open the installer: " + started.message());
        }
    } else if (exists(installer)) {
        foundation::systemLog("cannot open the installer: " + installer + " holds no program to start");
    }
    // Without a working installer the user must fetch it: the app stays.
    mServices.presenter.showCriticalAlert(kReinstallTitle, kInstallerMissingMessage, kAlertButton);
}

void LumivoAppDelegate::help() {
    // The app ends only once the page is on its way; otherwise it stays, so
    // that a click is never answered by nothing at all.
    if (openWebPage(mServices.helpFolder + "/" + kHelpPageName)) mServices.exitNow(0);
}

void LumivoAppDelegate::checkForSkype(const std::vector<std::string>& runningBundleIdentifiers) {
    // Whole identifiers are compared, so a longer one that merely begins the same way does not
    // quit the app.
    if (std::find(runningBundleIdentifiers.begin(), runningBundleIdentifiers.end(), kSkypeBundleIdentifier) !=
        runningBundleIdentifiers.end())
        mServices.presenter.quit();
}

bool LumivoAppDelegate::gotowebpage(const std::string& text) {
    // Takes the help folder from the main bundle and the opener from the system, where
    // openWebPage() uses the ones in mServices.
    auto target = webPageTarget(text, foundation::Bundle::main().resourcePath());
    if (!target) {
        foundation::systemLog(target.message());
        return false;
    }
    auto opened = sys::openURL(*target);
    if (!opened) foundation::systemLog(opened.message());
    return opened.ok();
}

bool LumivoAppDelegate::openWebPage(const std::string& text) {
    auto target = webPageTarget(text, mServices.helpFolder);
    if (!target) {
        foundation::systemLog(target.message());
        return false;
    }
    auto opened = mServices.openAddress(*target);
    if (!opened) foundation::systemLog(opened.message());
    return opened.ok();
}

// Ends through exitNow, not through the presenter's quit().
void LumivoAppDelegate::closeIntroWindow() { mServices.exitNow(0); }

void LumivoAppDelegate::videoStarted() {}

}  // namespace help
