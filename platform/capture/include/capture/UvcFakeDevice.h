// UvcFakeDevice: a UvcTransport that stands in for a camera in tests. It
// logs every request (setup packet and, for a set, the data sent), answers
// get requests from a table of (request, selector, unit) -> value, stores
// set-current values so a later get-current reads them back, and can be
// told to answer the next requests with given statuses.
//
// Thread rules: thread-bound.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "capture/UvcTransport.h"

namespace capture {

class UvcFakeDevice final : public UvcTransport {
public:
    struct LoggedRequest {
        UsbSetupPacket setup;
        std::vector<std::uint8_t> data;  // sent (set) or answered (get); empty on failure of a get

        friend bool operator==(const LoggedRequest&, const LoggedRequest&) = default;
    };

    // What a get of this request code, selector and unit answers: the low
    // wLength bytes of value, little-endian. Unset entries fail the request.
    void setAnswer(std::uint8_t request, std::uint8_t selector, std::uint8_t unitId, std::uint32_t value);
    // The next requests answer these statuses, one each, before the table
    // is consulted (Ok there means: answer as usual).
    void queueStatuses(std::vector<UvcStatus> statuses);

    UvcStatus controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) override;

    const std::vector<LoggedRequest>& log() const { return mLog; }
    void clearLog() { mLog.clear(); }

private:
    std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>, std::uint32_t> mAnswers;
    std::deque<UvcStatus> mQueued;
    std::vector<LoggedRequest> mLog;
};

}  // namespace capture
