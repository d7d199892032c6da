// Test doubles for the installer's flow: a presenter that records what the
// window would show, a runner that the test answers by hand, a command
// runner that records argument vectors, and a /proc folder of the test's own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Plist.h"
#include "foundation/testing/TempDir.h"
#include "installer/CommandRunner.h"
#include "installer/InstallRunner.h"
#include "installer/InstallerPresenter.h"
#include "installer/ProcessTable.h"

namespace installer::test {

// Stands in for everything around the installer's flow, so that a test decides when each step goes
// on. Calls are stored in public members for comparison, and callbacks are kept until the test
// calls answer, answerLicense or complete. The state is reset before a kept callback runs, because
// the flow may show the next sheet or start the next run from inside it. FakeProc writes real
// files for a ProcessTable to read, and the table it hands out reports signals back to it.
class FakePresenter : public InstallerPresenter {
public:
    struct Shown {
        SheetSpec sheet;
        std::function<void(int)> done;
    };

    void setWindowTitle(const std::string& title) override { windowTitle = title; }
    void setTitleText(const std::string& text) override { titleText = text; }
    void setStatusText(const std::string& text) override {
        status = text;
        statusHistory.push_back(text);
    }
    void setSpinning(bool on) override { spinning = on; }
    void showLicense(const std::string& title, std::function<void(LicenseAnswer)> done) override {
        licenseTitle = title;
        ++licensesShown;
        license = std::move(done);
    }
    void showSheet(const SheetSpec& sheet, std::function<void(int)> done) override {
        sheets.push_back({sheet, std::move(done)});
        pending = true;
    }
    void quitApplication() override { ++quits; }

    // Needs at least one sheet shown. It still returns the latest sheet after that one has been
    // answered.
    const SheetSpec& lastSheet() const { return sheets.back().sheet; }
    // Answers the sheet that is up, as the user's click would.
    void answer(int returnCode) {
        ASSERT_TRUE(pending) << "no sheet is up";
        // Cleared before the callback: a sheet shown from inside it sets pending again, and
        // clearing afterwards would lose that.
        pending = false;
        // A copy, because showSheet may grow the vector during the call and move the stored
        // callback while it is running.
        auto done = sheets.back().done;
        done(returnCode);
    }
    void answerLicense(LicenseAnswer answer) {
        ASSERT_TRUE(license) << "no licence is up";
        // Emptied first, so a second answer to the same licence fails the assertion while a
        // licence shown by the callback is kept.
        auto done = std::exchange(license, {});
        done(answer);
    }

    std::string windowTitle, titleText, status, licenseTitle;
    std::vector<std::string> statusHistory;
    bool spinning = false;
    int licensesShown = 0;
    std::function<void(LicenseAnswer)> license;
    std::vector<Shown> sheets;
    bool pending = false;
    int quits = 0;
};

class FakeRunner : public InstallRunner {
public:
    void installl(foundation::Value request, std::function<void(int)> done) override {
        requests.push_back(std::move(request));
        mDone = std::move(done);
    }
    bool running() const { return bool(mDone); }
    void complete(int result) {
        ASSERT_TRUE(mDone) << "the tool is not running";
        // running() is already false inside the callback, and a request made from there is not
        // overwritten afterwards.
        auto done = std::exchange(mDone, {});
        done(result);
    }
    std::vector<foundation::Value> requests;

private:
    std::function<void(int)> mDone;
};

class FakeCommands : public CommandRunner {
public:
    int run(const std::string& program, const std::vector<std::string>& arguments) override {
        // The program comes first, so a test compares the whole command line as one vector. The
        // result is fixed at 0, so no test here sees a command fail.
        std::vector<std::string> line{program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        runs.push_back(line);
        return 0;
    }
    bool start(const std::string& program, const std::vector<std::string>& arguments) override {
        std::vector<std::string> line{program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        starts.push_back(line);
        return true;
    }
    std::vector<std::vector<std::string>> runs;
    std::vector<std::vector<std::string>> starts;
};

// A /proc folder: one "<pid>/status" and "<pid>/exe" per process added.
class FakeProc {
public:
    void add(pid_t pid, const std::string& executable, uid_t uid = ::getuid()) {
        const std::string folder = path() + "/" + std::to_string(pid);
        ::mkdir(folder.c_str(), 0755);
        // The Uid line holds four numbers, as in the kernel's file: real, effective, saved and
        // file system user. All are set to uid, so passing another one makes the process a
        // stranger's.
        std::ofstream(folder + "/status") << "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" << uid << "\t"
                                           << uid << "\t" << uid << "\t" << uid << "\n";
        // The link's target need not exist, as the link itself can be read. Adding the same pid
        // twice without remove fails here.
        EXPECT_EQ(::symlink(executable.c_str(), (folder + "/exe").c_str()), 0) << folder;
    }
    void remove(pid_t pid) {
        // Both entries go before the folder, since rmdir takes only an empty one.
        const std::string folder = path() + "/" + std::to_string(pid);
        ::unlink((folder + "/status").c_str());
        ::unlink((folder + "/exe").c_str());
        ::rmdir(folder.c_str());
    }
    const std::string& path() const { return mDir.path(); }

    // A table over this folder whose signals are recorded (and handed to
    // onSignal, which may end the process) instead of sent.
    ProcessTable table() {
        // The table's signal function points back to this object, which must therefore outlive the
        // table.
        return ProcessTable(path(), ::getuid(), [this](pid_t pid, int signal) {
            // Recorded before onSignal runs, so the signal is listed even when the handler removes
            // the process at once.
            sent.emplace_back(pid, signal);
            if (onSignal) onSignal(pid, signal);
            return 0;
        });
    }

    std::vector<std::pair<pid_t, int>> sent;
    std::function<void(pid_t, int)> onSignal;

private:
    foundation::test::TempDir mDir;
};

// A bundle folder "<name>" under parent whose Info.plist names executable.
inline std::string makeBundle(const std::string& parent, const std::string& name, const std::string& executable) {
    // The executable is only named in Info.plist; no file is made for it under MacOS.
    const std::string bundle = parent + "/" + name;
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    ::mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
    const auto xml = foundation::plist::encode(foundation::Dictionary{{"CFBundleExecutable", executable}},
                                               foundation::plist::Format::Xml);
    EXPECT_TRUE(xml.ok());
    std::ofstream(bundle + "/Contents/Info.plist") << std::string(xml->begin(), xml->end());
    return bundle;
}

}  // namespace installer::test
