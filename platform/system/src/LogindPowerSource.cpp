// The logind power source: PrepareForSleep on the system bus, with a
// "sleep" delay inhibitor held while awake. Letting the inhibitor go is the
// acknowledgement that the system may now sleep; it is taken again on wake.
#include <fcntl.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/SystemLog.h"
#include "foundation/UniqueFd.h"
#include "sys/PowerEvents.h"

namespace sys {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// One line per process, however many sources are made.
std::atomic<bool> gNoBusLogged{false};

std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

class LogindPowerSource final : public PowerSource {
public:
    LogindPowerSource(std::string who, std::string why) : mWho(std::move(who)), mWhy(std::move(why)) {}

    bool start(foundation::RunLoop& loop, Deliver deliver) override {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            if (!gNoBusLogged.exchange(true)) {
                foundation::systemLog("no system bus (" + errnoText(r) +
                                      "): power events are not available, sleep and wake go unnoticed");
            }
            return false;
        }
        mBus.reset(bus);
        mDeliver = std::move(deliver);

        // Only logind's own connection can send as its name, so no other
        // process of the system can fake a sleep.
        sd_bus_slot* slot = nullptr;
        r = sd_bus_match_signal_async(mBus.get(), &slot, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                      &LogindPowerSource::onPrepareForSleep, nullptr, this);
        if (r < 0) {
            foundation::systemLog("cannot listen for logind's PrepareForSleep on the system bus: " + errnoText(r));
            mBus.reset();
            return false;
        }
        mMatch.reset(slot);

        const int fd = sd_bus_get_fd(mBus.get());
        mBusSource = loop.addFdSource(fd, EPOLLIN, [this](std::uint32_t) { process(); });
        if (!mBusSource) {
            mMatch.reset();
            mBus.reset();
            return false;
        }
        takeInhibitor();
        process();
        return true;
    }

    void acknowledge(PowerMessage message) override {
        switch (message) {
            case PowerMessage::WillSleep:
                // logind suspends once every delay lock is gone.
                mInhibitor.reset();
                break;
            case PowerMessage::HasPoweredOn:
                if (!mInhibitor && !mInhibitCall) takeInhibitor();
                break;
            case PowerMessage::Other:
                break;
        }
    }

private:
    void takeInhibitor() {
        if (!mBus) return;
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_call_method_async(mBus.get(), &slot, kLogind, kLogindPath, kManager, "Inhibit",
                                               &LogindPowerSource::onInhibitReply, this, "ssss", "sleep",
                                               mWho.c_str(), mWhy.c_str(), "delay");
        if (r < 0) {
            logInhibitFailure(errnoText(r));
            return;
        }
        mInhibitCall.reset(slot);
        // The call is small; hand it to the bus now rather than wait for the
        // socket to turn writable.
        sd_bus_flush(mBus.get());
    }

    void logInhibitFailure(const std::string& why) {
        if (mInhibitFailureLogged) return;
        mInhibitFailureLogged = true;
        foundation::systemLog("cannot take a sleep delay lock from logind (" + why +
                              "): the system may sleep before its sleep is handled");
    }

    static int onInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LogindPowerSource*>(userdata);
        self->mInhibitCall.reset();
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            self->logInhibitFailure(std::string(error->name ? error->name : "error") + ": " +
                                    (error->message ? error->message : ""));
            return 0;
        }
        int fd = -1;
        const int r = sd_bus_message_read(reply, "h", &fd);
        if (r < 0) {
            self->logInhibitFailure("malformed reply: " + errnoText(r));
            return 0;
        }
        // The reply owns its fd; keep a copy of our own.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            self->logInhibitFailure(std::string("cannot keep the lock: ") + std::strerror(errno));
            return 0;
        }
        self->mInhibitor.reset(copy);
        return 0;
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LogindPowerSource*>(userdata);
        int sleeping = 0;
        const int r = sd_bus_message_read(message, "b", &sleeping);
        if (r < 0) {
            foundation::systemLog("ignoring a malformed PrepareForSleep signal: " + errnoText(r));
            return 0;
        }
        self->mDeliver(sleeping ? PowerMessage::WillSleep : PowerMessage::HasPoweredOn);
        return 0;
    }

    void process() {
        for (;;) {
            const int r = sd_bus_process(mBus.get(), nullptr);
            if (r == 0) return;
            if (r < 0) {
                foundation::systemLog("lost the system bus (" + errnoText(r) + "): sleep and wake go unnoticed");
                // Removing the source from inside its own callback is allowed.
                mBusSource.reset();
                return;
            }
        }
    }

    const std::string mWho;
    const std::string mWhy;
    Deliver mDeliver;
    bool mInhibitFailureLogged = false;
    // Declared so that they go in this order: the loop's source first (no
    // more callbacks), then the calls, the lock and the bus itself.
    BusPtr mBus;
    SlotPtr mMatch;
    SlotPtr mInhibitCall;
    foundation::UniqueFd mInhibitor;
    std::unique_ptr<foundation::FdSource> mBusSource;
};

}  // namespace

std::unique_ptr<PowerSource> makeLogindPowerSource(std::string who, std::string why) {
    return std::make_unique<LogindPowerSource>(std::move(who), std::move(why));
}

}  // namespace sys
