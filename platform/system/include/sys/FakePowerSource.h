// A power source for tests: the test sends the messages by hand and reads
// back which ones were acknowledged, in order.
// Thread rules: thread-bound (the loop's thread that PowerEvents runs on).
#pragma once

#include <vector>

#include "sys/PowerEvents.h"

namespace sys {

class FakePowerSource final : public PowerSource {
public:
    // deliverable false: behaves as a source without a system bus.
    explicit FakePowerSource(bool deliverable = true) : mDeliverable(deliverable) {}

    bool start(foundation::RunLoop& loop, Deliver deliver) override;
    void acknowledge(PowerMessage message) override { mAcknowledged.push_back(message); }

    // Delivers message at once, as the system would. Nothing before start()
    // or when not deliverable.
    void send(PowerMessage message);

    bool started() const { return mStarted; }
    const std::vector<PowerMessage>& acknowledged() const { return mAcknowledged; }

private:
    bool mDeliverable;
    bool mStarted = false;
    Deliver mDeliver;
    std::vector<PowerMessage> mAcknowledged;
};

}  // namespace sys
