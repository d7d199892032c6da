// Test harness for the frame server: a private runtime folder, a virtual
// clock, a main loop on the test thread, a private notification centre that
// records every post, and a frame server built on them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/Globals.h"
#include "engine/LumivoFrameSender.h"
#include "engine/RenderSize.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "shared/KestromLogger.h"

namespace frametest {

using namespace std::chrono_literals;

using foundation::test::ScopedEnv;
using foundation::test::TempDir;

// One notification as the frame server posted it.
struct Posted {
    std::string name;
    foundation::Value userInfo;
    foundation::TimePoint at;
    std::thread::id thread;
};

// Records every post of a centre, from any thread.
class PostRecorder {
public:
    PostRecorder(foundation::NotificationCenter& center, const foundation::Clock& clock)
        : mClock(clock),
          mObservation(center.addObserver("", [this](const foundation::Notification& n) {
              std::lock_guard lock(mMutex);
              mPosts.push_back({n.name, n.userInfo, mClock.now(), std::this_thread::get_id()});
          })) {}

    std::vector<Posted> all() const {
        std::lock_guard lock(mMutex);
        return mPosts;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Posted& p : all()) out.push_back(p.name);
        return out;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const Posted& p : all()) n += p.name == name;
        return n;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mPosts.clear();
    }

private:
    const foundation::Clock& mClock;
    mutable std::mutex mMutex;
    std::vector<Posted> mPosts;
    foundation::Observation mObservation;
};

// Every line of the process logger and of the system log, from any thread,
// without the line end. The logger writes to the system log only, so both
// arrive here in order.
class LogCapture {
public:
    explicit LogCapture(foundation::Clock& clock) : mLogger(false, false, clock) {
        mLogger.setLogToConsole(true);
        mPrevious = gMainLogger.exchange(&mLogger);
    }
    ~LogCapture() { gMainLogger.store(mPrevious); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> lines = mSystemLog.lines();
        for (std::string& text : lines)
            if (!text.empty() && text.back() == '\n') text.pop_back();
        return lines;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const std::string& line : lines()) n += line == text;
        return n;
    }
    // Lines that start with prefix.
    std::size_t countPrefix(std::string_view prefix) const {
        std::size_t n = 0;
        for (const std::string& line : lines()) n += line.starts_with(prefix);
        return n;
    }
    void clear() { mSystemLog.clear(); }

private:
    LumivoAgentKestromLogger mLogger;
    LumivoAgentKestromLogger* mPrevious = nullptr;
    // After the logger: listening once it exists, until just before it goes.
    foundation::test::SystemLogCapture mSystemLog;
};

inline std::string uniqueServerName() {
    static std::atomic<int> counter{0};
    return "FrameServerTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The frame server on a virtual clock, its bookkeeping on the test thread's
// loop, its timers on the loop of whichever thread calls it (the test
// thread for direct calls, a serving thread for remote ones).
class FrameServerTest : public ::testing::Test {
protected:
    FrameServerTest()
        : mRuntimeEnv("XDG_RUNTIME_DIR", mRuntime.path()),
          mHomeEnv("HOME", mRuntime.path()),
          mMainLoop(mClock),
          mRecorder(mCenter, mClock),
          mLog(mClock) {
        foundation::RunLoop::setMain(&mMainLoop);
        gCurrentAspect = 0;
        gForcedAspect = 0;
    }
    ~FrameServerTest() override {
        mSender.reset();
        foundation::RunLoop::setMain(nullptr);
    }

    LumivoFrameSender::Options options() {
        LumivoFrameSender::Options o;
        o.clock = &mClock;
        o.mainLoop = &mMainLoop;
        o.notificationCenter = &mCenter;
        o.serverName = mServerName;
        o.port = 0;
        o.postServerStarted = [this] { ++mServerStartedPosts; };
        o.availableFormats = [this] { return mCameraFormats; };
        o.giveUp = [this] { ++mGiveUps; };
        return o;
    }

    LumivoFrameSender& start() {
        mSender = std::make_unique<LumivoFrameSender>(options());
        return *mSender;
    }
    LumivoFrameSender& sender() { return *mSender; }

    // Runs the bookkeeping that pings handed to the main thread.
    void drainMain() {
        while (mMainLoop.runOnce()) {
        }
    }
    // A ping and its main-thread bookkeeping.
    std::optional<std::string> ping(const std::string& id, std::int32_t aspect = 13, std::int32_t pid = 100) {
        auto answer = mSender->pingFrame(pid, id, aspect);
        drainMain();
        return answer;
    }
    void advance(foundation::Duration dt) {
        mClock.advance(dt);
        drainMain();
    }
    void stop(const std::string& id, bool vdig = false, std::int32_t pid = 100) {
        mSender->clientStoppedNotification(makeRecord(id, vdig, pid));
        drainMain();
    }
    static foundation::Value makeRecord(const std::string& id, bool vdig = false, std::int32_t pid = 100) {
        return foundation::Value(foundation::Dictionary{
            {"PID", foundation::Value(pid)}, {"BundleID", foundation::Value(id)}, {"VDIG", foundation::Value(vdig)}});
    }

    TempDir mRuntime;
    ScopedEnv mRuntimeEnv;
    ScopedEnv mHomeEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mMainLoop;
    foundation::NotificationCenter mCenter;
    PostRecorder mRecorder;
    LogCapture mLog;
    std::string mServerName = uniqueServerName();
    std::vector<std::int32_t> mCameraFormats{13, 17};
    int mServerStartedPosts = 0;
    int mGiveUps = 0;
    std::unique_ptr<LumivoFrameSender> mSender;
};

}  // namespace frametest
