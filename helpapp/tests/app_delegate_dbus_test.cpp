// The help app's notifications on a private session bus: "LumivoPopWindow"
// goes out one second after the panel shows (not before), and
// "LumivoCloseIntroWindow" from another process ends the app at once with
// status 0, also before the pop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "HeadlessPresenter.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/PrivateBus.h"
#include "foundation/testing/Wait.h"
#include "ipc/DistributedNotificationCenter.h"

namespace help::test {
namespace {

using namespace std::chrono_literals;

// The names seen on the bus by another process's observer, in order.
class BusListener {
public:
    explicit BusListener(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            mObservations.push_back(mCenter.addObserver(
                name,
                [this](const ipc::DistributedNotification& note) {
                    std::lock_guard lock(mMutex);
                    mSeen.push_back(note.name);
                },
                mThread.loop()));
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    bool waitFor(const std::string& name) const {
        return foundation::test::waitUntil([&] {
            const std::vector<std::string> now = seen();
            return std::find(now.begin(), now.end(), name) != now.end();
        });
    }
    ipc::DistributedNotificationCenter& center() { return mCenter; }

private:
    foundation::LoopThread mThread{"listener"};
    ipc::DistributedNotificationCenter mCenter;
    mutable std::mutex mMutex;
    std::vector<std::string> mSeen;  // guarded by mMutex
    // Last, so that they end (and no callback runs) before the rest goes.
    std::vector<ipc::DistributedObservation> mObservations;
};

class DelegateDbus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mBus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        mBusEnv.emplace("DBUS_SESSION_BUS_ADDRESS", mBus.address());
        mCenter = std::make_unique<ipc::DistributedNotificationCenter>();
        ASSERT_TRUE(mCenter->postsAreDelivered());
        mListener = std::make_unique<BusListener>(std::vector<std::string>{kPopWindowNotification, "Sentinel"});
        mHome.installAgent();
        mDelegate =
            std::make_unique<LumivoAppDelegate>(servicesFor(mPresenter, mModifiers, mLoop, mLog, {}, mCenter.get()));
    }
    void TearDown() override { mDelegate.reset(); }

    // A notification posted after everything the delegate posted so far, on
    // the same connection: once the listener has it, it has the earlier ones.
    void drainBus() {
        mCenter->post("Sentinel");
        ASSERT_TRUE(mListener->waitFor("Sentinel"));
    }
    std::size_t pops() const {
        const std::vector<std::string> seen = mListener->seen();
        return std::size_t(std::count(seen.begin(), seen.end(), std::string(kPopWindowNotification)));
    }

    HelpHome mHome;
    foundation::test::PrivateBus mBus{mHome.home()};
    std::optional<foundation::test::ScopedEnv> mBusEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop{mClock};
    HeadlessPresenter mPresenter;
    FixedKeyModifiers mModifiers;
    ServiceLog mLog;
    std::unique_ptr<ipc::DistributedNotificationCenter> mCenter;
    std::unique_ptr<BusListener> mListener;
    std::unique_ptr<LumivoAppDelegate> mDelegate;
};

TEST_F(DelegateDbus, PopWindowIsPostedOneSecondAfterThePanelShows) {
    mDelegate->applicationDidFinishLaunching();
    ASSERT_TRUE(mPresenter.called("show"));
    mClock.advance(999ms);
    drainBus();
    EXPECT_EQ(pops(), 0u) << "posted before a second had passed";
    mClock.advance(1ms);
    ASSERT_TRUE(mListener->waitFor(kPopWindowNotification));
    // Once only.
    mClock.advance(5s);
    drainBus();
    EXPECT_EQ(pops(), 1u);
}

TEST_F(DelegateDbus, CloseIntroWindowFromAnotherProcessEndsWithStatusZero) {
    mDelegate->applicationDidFinishLaunching();
    mListener->center().post(kCloseIntroWindowNotification);
    EXPECT_TRUE(foundation::test::waitUntil([&] {
        mLoop.runOnce();
        return !mLog.exits.empty();
    }));
    EXPECT_EQ(mLog.exits, std::vector<int>{0});
    EXPECT_EQ(mPresenter.quits, 0);
}

TEST_F(DelegateDbus, VideoStartedChangesNothing) {
    mDelegate->applicationDidFinishLaunching();
    const std::vector<std::string> before = mPresenter.calls;
    mListener->center().post(kVideoStartedNotification);
    mListener->center().post(kCloseIntroWindowNotification);
    // The close comes after the video notice on the same connection.
    ASSERT_TRUE(foundation::test::waitUntil([&] {
        mLoop.runOnce();
        return !mLog.exits.empty();
    }));
    EXPECT_EQ(mPresenter.calls, before);
}

}  // namespace
}  // namespace help::test
