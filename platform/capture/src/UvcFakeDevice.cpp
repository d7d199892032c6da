/*
 * Stands in for a camera by answering control requests from a table of values, after logging each
 * one. Queued statuses are used up first, one per request, and a successful set stores its value
 * where the next current-value get will find it.
 */
#include "capture/UvcFakeDevice.h"

namespace capture {

void UvcFakeDevice::setAnswer(std::uint8_t request, std::uint8_t selector, std::uint8_t unitId, std::uint32_t value) {
    mAnswers[{request, selector, unitId}] = value;
}

void UvcFakeDevice::queueStatuses(std::vector<UvcStatus> statuses) {
    mQueued.insert(mQueued.end(), statuses.begin(), statuses.end());
}

UvcStatus UvcFakeDevice::controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
    bool isSet = setup.bmRequestType == kUvcSetRequestType;
    mLog.push_back({setup, isSet ? std::vector<std::uint8_t>(data.begin(), data.end()) : std::vector<std::uint8_t>{}});
    if (!mQueued.empty()) {
        UvcStatus status = mQueued.front();
        mQueued.pop_front();
        // A queued Ok only takes its turn: the request then goes on to the table and can still
        // fail there.
        if (status != UvcStatus::Ok) return status;
    }
    std::uint8_t selector = setup.wValue >> 8;
    std::uint8_t unitId = setup.wIndex >> 8;
    // Little-endian, up to four bytes: 0x2C 0x01 reads as 300.
    auto valueOf = [&](std::span<const std::uint8_t> bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
        return value;
    };
    if (isSet) {
        if (setup.bRequest != kUvcSetCur) return UvcStatus::Failed;
        mAnswers[{kUvcGetCur, selector, unitId}] = valueOf(data);
        return UvcStatus::Ok;
    }
    auto it = mAnswers.find({setup.bRequest, selector, unitId});
    if (it == mAnswers.end()) return UvcStatus::Failed;
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = i < 4 ? static_cast<std::uint8_t>(it->second >> (8 * i)) : 0;
    // The log entry was made before the answer was known, so a get's bytes are filled in here.
    mLog.back().data.assign(data.begin(), data.end());
    return UvcStatus::Ok;
}

}  // namespace capture
