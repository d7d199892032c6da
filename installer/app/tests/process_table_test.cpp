// The process table over a /proc folder of the test's own, and once over the
// real one.
#include "installer/ProcessTable.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "InstallerFakes.h"

namespace installer {
namespace {

using test::FakeProc;

std::vector<std::string> names(const std::vector<RunningProcess>& processes) {
    std::vector<std::string> found;
    for (const RunningProcess& process : processes) found.push_back(process.name);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ProcessTable, NamesAreTheExecutablesBaseNamesOfThisUsersProcesses) {
    FakeProc proc;
    proc.add(100, "/opt/google/chrome/Google Chrome");
    proc.add(101, "/usr/bin/Skype (deleted)");
    proc.add(102, "/usr/bin/Firefox", ::getuid() + 1);  // another user's
    proc.add(103, "Photo Booth");                       // a bare name
    ::mkdir((proc.path() + "/self").c_str(), 0755);    // not a process
    ProcessTable table = proc.table();
    EXPECT_EQ(names(table.processes()), (std::vector<std::string>{"Google Chrome", "Photo Booth", "Skype"}));
    EXPECT_TRUE(table.isRunningNamed("Google Chrome"));
    EXPECT_FALSE(table.isRunningNamed("google chrome"));  // case counts
    EXPECT_FALSE(table.isRunningNamed("Google"));
    EXPECT_FALSE(table.isRunningNamed("Firefox"));
}

TEST(ProcessTable, AnEntryThatVanishedMidScanIsSkippedAndTheScanGoesOn) {
    FakeProc proc;
    // Lower and higher numbers around entries whose files are gone, so the
    // scan meets a broken entry before and after good ones whatever its order.
    proc.add(200, "/usr/bin/Messages");
    ::mkdir((proc.path() + "/201").c_str(), 0755);  // ended: nothing left inside
    proc.add(202, "/usr/bin/FaceTime");
    ::unlink((proc.path() + "/202/exe").c_str());   // its executable went first
    proc.add(203, "/usr/bin/iChat");
    ::unlink((proc.path() + "/203/status").c_str());
    proc.add(204, "/usr/bin/Safari");
    EXPECT_EQ(names(proc.table().processes()), (std::vector<std::string>{"Messages", "Safari"}));
}

TEST(ProcessTable, TerminateAsksExactlyTheMatchingProcessesOfThisUser) {
    FakeProc proc;
    proc.add(300, "/usr/bin/Skype");
    proc.add(301, "/other/Skype");
    proc.add(302, "/usr/bin/SkypeOr");
    proc.add(303, "/usr/bin/Skype", ::getuid() + 1);
    ProcessTable table = proc.table();
    EXPECT_EQ(table.terminateNamed("Skype"), 2);
    std::sort(proc.sent.begin(), proc.sent.end());
    EXPECT_EQ(proc.sent, (std::vector<std::pair<pid_t, int>>{{300, SIGTERM}, {301, SIGTERM}}));
    proc.sent.clear();
    EXPECT_EQ(table.terminateExecutable("/other/Skype"), 1);
    EXPECT_EQ(proc.sent, (std::vector<std::pair<pid_t, int>>{{301, SIGTERM}}));
    proc.sent.clear();
    EXPECT_EQ(table.terminateNamed("Absent"), 0);
    EXPECT_TRUE(proc.sent.empty());
}

TEST(ProcessTable, TheRealTableFindsThisProcess) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string path(self);
    ProcessTable table;
    const auto processes = table.processes();
    const auto me = std::find_if(processes.begin(), processes.end(),
                                 [](const RunningProcess& process) { return process.pid == ::getpid(); });
    ASSERT_NE(me, processes.end());
    EXPECT_EQ(me->executable, path);
    EXPECT_TRUE(table.isRunningNamed(path.substr(path.find_last_of('/') + 1)));
}

}  // namespace
}  // namespace installer
