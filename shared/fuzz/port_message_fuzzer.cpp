// libFuzzer target for the port transport's payloads (LumivoSluiceDOPortMessageReceiver): the input is an
// 8-byte big-endian message type (as the call carries it, signed) and the
// payload data. The data is decoded on its own (whatever decodes encodes
// and decodes again to the same bytes) and sent as a messageReceived:msgID:
// call to a live receiver, whose handler must hear exactly one message of
// that type and payload when both are valid, and nothing otherwise.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/SystemLog.h"
#include "ipc/Remote.h"
#include "shared/LumivoSluiceDOPortMessageReceiver.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Delivery {
    std::uint32_t type;
    foundation::Value payload;
};

// Equal values; a NaN real is unequal to itself, so such values are
// compared by their encoding.
bool same(const foundation::Value& a, const foundation::Value& b) {
    if (a == b) return true;
    auto ea = foundation::plist::encode(a, foundation::plist::Format::Binary);
    auto eb = foundation::plist::encode(b, foundation::plist::Format::Binary);
    return ea && eb && *ea == *eb;
}

struct Harness {
    std::mutex lock;
    std::vector<Delivery> got;  // guarded by lock
    std::unique_ptr<LumivoSluiceDOPortMessageReceiver> receiver;
    std::shared_ptr<ipc::Connection> connection;

    Harness() {
        foundation::setSystemLogSink([](std::string_view) {});
        receiver = LumivoSluiceDOPortMessageReceiver::initForName(
            "fuzz", kSluiceMessagingProtocolPortMessage, [this](const foundation::Value& payload, std::uint32_t type) {
                std::lock_guard guard(lock);
                got.push_back({type, payload});
            });
        check(receiver != nullptr);
        auto connected = ipc::Connection::connectToLoopbackPort(std::uint16_t(receiver->connPort()));
        check(bool(connected));
        connection = std::move(connected.value());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = raw << 8 | data[i];
    const std::int64_t type = std::int64_t(raw);
    const foundation::Data bytes(data + 8, data + size);

    auto payload = LumivoSluiceDOPortMessageReceiver::decodePayload(foundation::Value(bytes));
    if (payload) {
        const foundation::Data again = LumivoSluiceDOPortMessageReceiver::encodePayload(*payload);
        auto back = LumivoSluiceDOPortMessageReceiver::decodePayload(foundation::Value(again));
        check(back && LumivoSluiceDOPortMessageReceiver::encodePayload(*back) == again);
    } else {
        check(!payload.message().empty());
    }

    static Harness* harness = new Harness();
    Harness& h = *harness;
    {
        std::lock_guard guard(h.lock);
        h.got.clear();
    }
    // The call waits until the receiver has handled it.
    h.connection->rootProxy()->call(LumivoSluiceDOPortMessageReceiver::kMessageReceivedSelector, {foundation::Value(bytes), foundation::Value(type)});

    std::lock_guard guard(h.lock);
    if (payload && type >= 0 && type <= 0xffffffff) {
        check(h.got.size() == 1 && h.got[0].type == std::uint32_t(type) && same(h.got[0].payload, *payload));
    } else {
        check(h.got.empty());
    }
    return 0;
}
