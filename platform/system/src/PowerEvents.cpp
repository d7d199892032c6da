// Power events: a source tied to a handler, every message acknowledged.
#include "sys/PowerEvents.h"

#include "sys/FakePowerSource.h"

namespace sys {

const char* toString(PowerMessage message) {
    switch (message) {
        case PowerMessage::WillSleep: return "will sleep";
        case PowerMessage::HasPoweredOn: return "has powered on";
        case PowerMessage::Other: return "other";
    }
    return "?";
}

PowerEvents::PowerEvents(std::unique_ptr<PowerSource> source, foundation::RunLoop& loop, Handler handler)
    : mSource(std::move(source)), mHandler(std::move(handler)) {
    mDelivering = mSource && mSource->start(loop, [this](PowerMessage message) { received(message); });
}

PowerEvents::~PowerEvents() = default;

void PowerEvents::received(PowerMessage message) {
    // The system waits for the acknowledgement: it is given even when the
    // handler throws, so a fault of ours never holds up the machine's sleep.
    struct Acknowledge {
        PowerSource& source;
        PowerMessage message;
        ~Acknowledge() { source.acknowledge(message); }
    } acknowledge{*mSource, message};
    if (mHandler) mHandler(message);
}

bool FakePowerSource::start(foundation::RunLoop&, Deliver deliver) {
    if (!mDeliverable) return false;
    mDeliver = std::move(deliver);
    mStarted = true;
    return true;
}

void FakePowerSource::send(PowerMessage message) {
    if (mStarted && mDeliver) mDeliver(message);
}

}  // namespace sys
