// Test fixtures for the help app's delegate: a presenter without windows
// that keeps the panel's frame and writes down every call in order, and a
// private home and root folder in which the product is installed or not.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Paths.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "help/HelpPaths.h"
#include "help/HelpPresenter.h"
#include "help/LumivoAppDelegate.h"

namespace help::test {

struct Alert {
    std::string title;
    std::string message;
    std::string button;
};

class HeadlessPresenter final : public HelpPresenter {
public:
    // The panel as loaded; none: a window description without a panel.
    std::optional<Rect> frame = Rect{300, 200, layout::kPanelWidth, layout::kPanelHeight};
    std::map<std::string, Size> pictures;
    std::vector<std::string> calls;
    std::vector<MenuEntry> menu;
    std::vector<Alert> alerts;
    int quits = 0;

    std::optional<Rect> panelFrame() const override { return frame; }
    std::optional<Size> pictureSize(const std::string& name) const override {
        auto found = pictures.find(name);
        if (found == pictures.end()) return std::nullopt;
        return found->second;
    }
    void setMenuEntries(const std::vector<MenuEntry>& entries) override {
        menu = entries;
        calls.push_back("menu");
    }
    void setBackgroundPicture(const std::string& name) override { calls.push_back("background " + name); }
    void setInstructionsPicture(const std::string& name) override { calls.push_back("picture " + name); }
    void animatePanelFrame(const Rect& target, std::function<void()> done) override {
        calls.push_back("animate");
        frame = target;
        if (done) done();
    }
    void hideOkButton() override { calls.push_back("hide ok"); }
    void setupCaptureSession() override { calls.push_back("capture"); }
    void showPanel() override { calls.push_back("show"); }
    void showCriticalAlert(const std::string& title, const std::string& message, const std::string& button) override {
        alerts.push_back({title, message, button});
        calls.push_back("alert");
    }
    void quit() override {
        ++quits;
        calls.push_back("quit");
    }

    bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

// A private home (the defaults live there) and a root folder for the
// system-wide locations, both removed afterwards.
class HelpHome {
public:
    HelpHome()
        : mHomeEnv("HOME", mHome.path()),
          mConfigEnv("XDG_CONFIG_HOME", mHome.path() + "/config"),
          mRootBefore(foundation::paths::rootPrefix()) {
        foundation::paths::setRootPrefix(mRoot.path());
    }
    ~HelpHome() { foundation::paths::setRootPrefix(mRootBefore); }

    const std::string& root() const { return mRoot.path(); }
    const std::string& home() const { return mHome.path(); }

    static void makeFolders(const std::string& path) { std::filesystem::create_directories(path); }
    static void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
        makeFolders(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    // The installed agent, which is what "installed" means to the help app.
    void installAgent() const { makeFolders(foundation::paths::resolve(kInstalledAgentPath)); }
    std::string installerCopy() const { return foundation::paths::resolve(kInstallerCopyPath); }

    // A tiny installer bundle: its program writes its arguments and its
    // own path into marker when it runs.
    void installFakeInstaller(const std::string& marker) const {
        const std::string bundle = installerCopy();
        writeFile(bundle + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.FakeInstaller</string>"
                  "<key>CFBundleExecutable</key><string>fake-installer</string></dict></plist>\n");
        writeFile(bundle + "/Contents/MacOS/fake-installer",
                  "#!/bin/sh\necho \"$0 $#\" > '" + marker + ".part'\nmv '" + marker + ".part' '" + marker + "'\n",
                  0755);
    }

private:
    foundation::test::TempDir mHome;
    foundation::test::TempDir mRoot;
    foundation::test::ScopedEnv mHomeEnv;
    foundation::test::ScopedEnv mConfigEnv;
    std::string mRootBefore;
};

// What the delegate did with the services that end or open things.
struct ServiceLog {
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    std::vector<std::string> opened;
    std::vector<int> exits;
    bool startFails = false;
    bool openFails = false;
};

inline HelpServices servicesFor(HeadlessPresenter& presenter, const KeyModifiers& modifiers, foundation::RunLoop& loop,
                                ServiceLog& log, const std::string& helpFolder = {},
                                ipc::DistributedNotificationCenter* notifications = nullptr) {
    return HelpServices{
        .presenter = presenter,
        .modifiers = modifiers,
        .loop = loop,
        .notifications = notifications,
        .startProgram =
            [&log](const std::string& path, const std::vector<std::string>& args) -> foundation::Result<void> {
            if (log.startFails) return foundation::Error{"cannot start " + path};
            log.started.emplace_back(path, args);
            return {};
        },
        .openAddress = [&log](const std::string& address) -> foundation::Result<void> {
            if (log.openFails) return foundation::Error{"no handler for " + address};
            log.opened.push_back(address);
            return {};
        },
        .exitNow = [&log](int status) { log.exits.push_back(status); },
        .helpFolder = helpFolder,
    };
}

}  // namespace help::test
