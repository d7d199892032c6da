// Test helper: a virtual X server (Xvfb) of the test's own, and programs
// started on it.
//
//   sys::testing::XvfbServer xvfb;
//   ASSERT_TRUE(xvfb.ok()) << xvfb.error();
//   auto tray = xvfb.startProgram({"trayer"});
//
// The server gets a free display number of its own (-displayfd), one
// 1280x800 screen, no TCP; it ends when the object is destroyed. When it
// cannot start (Xvfb missing, no display number in time) the test fails with
// the reason.
//
// Thread rules: thread-bound (the thread that made it).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/TempDir.h"

namespace sys::testing {

// A program started by a test; destroying the handle ends it (SIGTERM, then
// SIGKILL when it lingers) and reaps it.
class ChildProgram {
public:
    explicit ChildProgram(pid_t pid) : mPid(pid) {}
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    pid_t pid() const { return mPid; }
    // Whether it still runs (reaps it when it has ended).
    bool running();

private:
    pid_t mPid;
    bool mReaped = false;
};

class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return mServer != nullptr; }
    const std::string& error() const { return mError; }
    // ":N"
    const std::string& displayName() const { return mDisplayName; }

    // Starts argv[0] (found on PATH) with the test's environment and DISPLAY
    // set to this server, output to /dev/null; null (and a test failure)
    // when it cannot start.
    std::unique_ptr<ChildProgram> startProgram(const std::vector<std::string>& argv) const;

private:
    foundation::test::TempDir mFolder;  // the server's error output
    std::unique_ptr<ChildProgram> mServer;
    std::string mDisplayName;
    std::string mError;
};

}  // namespace sys::testing
