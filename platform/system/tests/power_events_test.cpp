// Tests for power events: every message reaches the handler and is
// acknowledged after it; the logind source against a private bus with a
// stand-in logind (delay lock taken, let go on sleep, taken again on wake,
// signals from anyone but logind ignored); no system bus logged once.
#include "sys/PowerEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"
#include "foundation/testing/PrivateBus.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "sys/FakePowerSource.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using sys::PowerMessage;

// ---- Through the fake source ----

struct Delivery {
    PowerMessage message;
    std::size_t acknowledgedBefore;  // acknowledgements already given when the handler ran
};

TEST(PowerEvents, EveryMessageIsHandledThenAcknowledged) {
    foundation::RunLoop loop;
    auto owned = std::make_unique<sys::FakePowerSource>();
    // Ownership moves into events below; the reference stays usable for as long as events lives.
    sys::FakePowerSource& source = *owned;
    std::vector<Delivery> handled;
    sys::PowerEvents events(std::move(owned), loop, [&](PowerMessage message) {
        // Records how many acknowledgements exist at this moment, which lets the test check the
        // order of handling and acknowledging afterwards.
        handled.push_back({message, source.acknowledged().size()});
    });
    ASSERT_TRUE(events.isDelivering());
    ASSERT_TRUE(source.started());

    // WillSleep comes twice, so a repeated message must be handled and acknowledged again.
    const std::vector<PowerMessage> sent = {PowerMessage::WillSleep, PowerMessage::HasPoweredOn,
                                            PowerMessage::Other, PowerMessage::WillSleep};
    for (PowerMessage message : sent) source.send(message);

    // The loop is never run here: the fake source must have delivered everything by the time
    // send() returns.
    ASSERT_EQ(handled.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sys::toString(sent[i]));
        EXPECT_EQ(handled[i].message, sent[i]);
        // The handler ran before its own message was acknowledged.
        EXPECT_EQ(handled[i].acknowledgedBefore, i);
    }
    EXPECT_EQ(source.acknowledged(), sent);
}

TEST(PowerEvents, AcknowledgesEvenWhenTheHandlerThrows) {
    foundation::RunLoop loop;
    auto owned = std::make_unique<sys::FakePowerSource>();
    sys::FakePowerSource& source = *owned;
    sys::PowerEvents events(std::move(owned), loop, [](PowerMessage) { throw std::runtime_error("handler fault"); });
    // The exception has to reach the sender, and the acknowledgement must have been given all the
    // same.
    EXPECT_THROW(source.send(PowerMessage::WillSleep), std::runtime_error);
    EXPECT_EQ(source.acknowledged(), std::vector<PowerMessage>{PowerMessage::WillSleep});
}

TEST(PowerEvents, SourceThatCannotDeliverLeavesNoEvents) {
    foundation::RunLoop loop;
    auto owned = std::make_unique<sys::FakePowerSource>(/*deliverable=*/false);
    sys::FakePowerSource& source = *owned;
    int calls = 0;
    sys::PowerEvents events(std::move(owned), loop, [&](PowerMessage) { ++calls; });
    EXPECT_FALSE(events.isDelivering());
    // Sent although delivery never began: it must reach neither the handler nor the list of
    // acknowledgements.
    source.send(PowerMessage::WillSleep);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(source.acknowledged().empty());
}

// ---- The logind source ----

using foundation::test::PrivateBus;
using foundation::test::ScopedEnv;
using foundation::test::SystemLogCapture;
using foundation::test::TempDir;

TEST(LogindPowerSource, NoSystemBusIsLoggedOnceAndDeliversNothing) {
    TempDir dir;
    // The / binds tighter than the +, so the file name is joined to the folder first. Nothing
    // listens at that path, so connecting fails.
    ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "no-bus-here");
    SystemLogCapture log;
    foundation::RunLoop loop;
    sys::PowerEvents first(sys::makeLogindPowerSource("test", "testing"), loop, [](PowerMessage) {});
    sys::PowerEvents second(sys::makeLogindPowerSource("test", "testing"), loop, [](PowerMessage) {});
    EXPECT_FALSE(first.isDelivering());
    EXPECT_FALSE(second.isDelivering());
    // Two sources failed but one line was logged, so the memory of having logged is shared between
    // sources and not kept in each.
    EXPECT_EQ(log.linesContaining("no system bus").size(), 1u);
}

// Opens a client connection to the bus at address; the caller owns the result, which is null on
// failure. The settings must be made before sd_bus_start(), and passing descriptors has to be
// negotiated because Inhibit answers with one.
sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// logind as far as the power source sees it: the Inhibit method, which
// hands out one end of a pipe as the lock, and the PrepareForSleep signal.
// Serves on a thread of its own.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        mBus = connect(address);
        if (!mBus) throw std::runtime_error("cannot connect the stand-in logind");
        if (sd_bus_add_object_vtable(mBus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     vtable(), this) < 0 ||
            sd_bus_request_name(mBus, "org.freedesktop.login1", 0) < 0) {
            // A destructor does not run for an object whose constructor throws, so the connection
            // is released here.
            sd_bus_flush_close_unref(mBus);
            throw std::runtime_error("cannot serve as org.freedesktop.login1");
        }
        // Started last, once the object and the name are in place. From here until the join in the
        // destructor only this thread uses mBus, as an sd-bus connection must not be used by two
        // threads at once.
        mThread = std::thread([this] { serve(); });
    }
    ~FakeLogind() {
        // serve() notices the flag after its current wait, and the bus may be closed only once the
        // thread has stopped using it.
        mStop = true;
        mThread.join();
        sd_bus_flush_close_unref(mBus);
    }

    // Only queues the signal; serve() sends it from the bus thread, so it may go out a little
    // after this returns.
    void emitPrepareForSleep(bool sleeping) {
        std::lock_guard lock(mMutex);
        mPending.push_back(sleeping);
    }
    int inhibitCalls() {
        std::lock_guard lock(mMutex);
        return int(mCalls.size());
    }
    std::vector<std::string> lastCall() {
        std::lock_guard lock(mMutex);
        return mCalls.empty() ? std::vector<std::string>{} : mCalls.back();
    }
    // Whether anybody still holds the lock handed out last.
    bool lockHeld() {
        std::lock_guard lock(mMutex);
        if (!mLock) return false;
        // Nothing is ever written to the pipe, so poll() returns 0 while a write end is open
        // somewhere. When the last one closes, it reports the hang-up and returns 1.
        pollfd fd{mLock.get(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

private:
    static const sd_bus_vtable* vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    static int onInhibit(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int fds[2];
        // A negative return makes sd-bus answer the call with an error.
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lock(self->mMutex);
            // The four strings belong to the message, so they are copied. Call and lock are stored
            // before the reply goes out, so a client that has its answer is already counted.
            self->mCalls.push_back({what, who, why, mode});
            self->mLock.reset(fds[0]);
        }
        // sd-bus puts its own duplicate of the descriptor into the reply. This side's copy is
        // closed next; left open, it would make lockHeld() true for good.
        const int r = sd_bus_reply_method_return(call, "h", fds[1]);
        ::close(fds[1]);
        return r;
    }

    void serve() {
        while (!mStop) {
            // Handles everything that is waiting before looking at the signals to send;
            // onInhibit() is called from in here.
            while (sd_bus_process(mBus, nullptr) > 0) {
            }
            std::vector<bool> pending;
            {
                std::lock_guard lock(mMutex);
                // Taken out in one swap, so the mutex is not held while signals are sent.
                pending.swap(mPending);
            }
            for (bool sleeping : pending) {
                sd_bus_emit_signal(mBus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", "b", int(sleeping));
                sd_bus_flush(mBus);
            }
            // The limit is in microseconds, so 10 ms. Neither a queued signal nor mStop wakes the
            // bus, so this bounds how late they are noticed.
            sd_bus_wait(mBus, 10'000);
        }
    }

    sd_bus* mBus = nullptr;
    // Atomic because the destructor sets it while the serving thread reads it without the mutex.
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<bool> mPending;                  // guarded by mMutex
    std::vector<std::vector<std::string>> mCalls;  // guarded by mMutex
    foundation::UniqueFd mLock;                  // guarded by mMutex
    std::thread mThread;
};

using foundation::test::runUntil;

TEST(LogindPowerSource, DelayLockIsLetGoOnSleepAndTakenAgainOnWake) {
    TempDir busDir;
    PrivateBus bus{busDir.path()};  // standing in for the system bus
    if (!bus.running()) GTEST_SKIP() << "no dbus-daemon to stand in for the system bus";
    FakeLogind logind(bus.address());
    // Must be set before the power source is made, which then finds the private bus in place of
    // the real one.
    ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

    foundation::RunLoop loop;
    std::vector<PowerMessage> received;
    std::vector<bool> lockHeldInHandler;
    sys::PowerEvents events(sys::makeLogindPowerSource("power-test", "testing sleep"), loop,
                            [&](PowerMessage message) {
                                received.push_back(message);
                                lockHeldInHandler.push_back(logind.lockHeld());
                            });
    ASSERT_TRUE(events.isDelivering());
    ASSERT_TRUE(runUntil(loop, [&] { return logind.inhibitCalls() == 1 && logind.lockHeld(); }));
    EXPECT_EQ(logind.lastCall(), (std::vector<std::string>{"sleep", "power-test", "testing sleep", "delay"}));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(runUntil(loop, [&] { return received.size() == 1 && !logind.lockHeld(); }));
    EXPECT_EQ(received[0], PowerMessage::WillSleep);
    // The system waited for the handler: the lock was still held while it ran.
    EXPECT_TRUE(lockHeldInHandler[0]);

    logind.emitPrepareForSleep(false);
    // The second call is what shows that a new lock was taken; lockHeld() alone could not tell it
    // from the first.
    ASSERT_TRUE(runUntil(loop, [&] { return received.size() == 2 && logind.inhibitCalls() == 2 && logind.lockHeld(); }));
    EXPECT_EQ(received[1], PowerMessage::HasPoweredOn);
}

TEST(LogindPowerSource, IgnoresPrepareForSleepFromAnyoneButLogind) {
    TempDir busDir;
    PrivateBus bus{busDir.path()};  // standing in for the system bus
    if (!bus.running()) GTEST_SKIP() << "no dbus-daemon to stand in for the system bus";
    FakeLogind logind(bus.address());
    ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

    foundation::RunLoop loop;
    std::vector<PowerMessage> received;
    sys::PowerEvents events(sys::makeLogindPowerSource("power-test", "testing sleep"), loop,
                            [&](PowerMessage message) { received.push_back(message); });
    // With the lock in hand the source has reached logind, so the signals below go to a source
    // that is already at work.
    ASSERT_TRUE(runUntil(loop, [&] { return logind.lockHeld(); }));

    sd_bus* impostor = connect(bus.address());
    ASSERT_NE(impostor, nullptr);
    // Path, interface, member and value match the real signal; only the sender differs, as this
    // connection does not own logind's name.
    ASSERT_GE(sd_bus_emit_signal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", 1),
              0);
    // Pushes the false signal out before the real one is queued.
    sd_bus_flush(impostor);
    // Then the real one, which must be the only one that arrives.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(runUntil(loop, [&] { return !received.empty(); }));
    // Both signals carry true, so only their number tells them apart. The extra time lets a late
    // second message show itself before the comparison.
    loop.runFor(200ms);
    EXPECT_EQ(received, std::vector<PowerMessage>{PowerMessage::WillSleep});
    sd_bus_flush_close_unref(impostor);
}

}  // namespace
