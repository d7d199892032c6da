// Power events: the system's word that it is about to sleep or has woken,
// each of which the receiver must acknowledge before the system goes on.
//
// PowerSource is the narrow surface over the operating system: the real one
// listens to logind's PrepareForSleep signal on the system bus and holds a
// "sleep" delay inhibitor as its acknowledgement mechanism (logind waits for
// the inhibitor to be let go before it suspends); FakePowerSource
// (sys/FakePowerSource.h) stands in for it in tests. PowerEvents ties a
// source to a handler and acknowledges every message once the handler has
// returned, whatever the message was.
//
// Owner: whoever makes the PowerEvents; it owns its source.
// Thread rules: thread-bound to the run loop given at construction (make,
// use and destroy PowerEvents and its source on that loop's thread); the
// handler runs there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/RunLoop.h"

namespace sys {

enum class PowerMessage {
    WillSleep,     // the system is about to sleep
    HasPoweredOn,  // the system has woken
    Other,         // anything else the source reports; acknowledged, no meaning
};

const char* toString(PowerMessage message);

class PowerSource {
public:
    using Deliver = std::function<void(PowerMessage)>;
    virtual ~PowerSource() = default;
    // Starts delivering messages on loop, the calling thread's loop. False,
    // once the reason has gone to the system log, when this source can
    // deliver nothing (for the real source: no system bus).
    virtual bool start(foundation::RunLoop& loop, Deliver deliver) = 0;
    // Lets the system go on after a delivered message. Loop thread.
    virtual void acknowledge(PowerMessage message) = 0;
};

// The logind source. who and why are shown by logind's inhibitor list
// ("systemd-inhibit --list") for the delay lock it takes.
// No system bus: start() logs that once per process and returns false.
std::unique_ptr<PowerSource> makeLogindPowerSource(std::string who, std::string why);

class PowerEvents {
public:
    using Handler = std::function<void(PowerMessage)>;

    // Starts source on loop (which must be the calling thread's loop).
    PowerEvents(std::unique_ptr<PowerSource> source, foundation::RunLoop& loop, Handler handler);
    ~PowerEvents();
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

    // Whether the source delivers messages at all.
    bool isDelivering() const { return mDelivering; }

private:
    void received(PowerMessage message);

    std::unique_ptr<PowerSource> mSource;
    Handler mHandler;
    bool mDelivering = false;
};

}  // namespace sys
