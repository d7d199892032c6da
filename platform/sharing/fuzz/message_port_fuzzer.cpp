// libFuzzer target for the message-port receiver: each input is sent as one
// raw packet to a live receiver, followed by a well-formed marker message.
// Before the marker, the handler hears exactly what the packet holds: one
// message (its type, and its payload read as a binary property list) when
// the packet is ours and well formed, nothing otherwise.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/Wait.h"
#include "sharing/MessagePort.h"

namespace {

constexpr std::uint32_t kMarkerType = 0xfffffff0u;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Delivery {
    std::uint32_t type;
    foundation::Value payload;
};

struct Harness {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::RunLoop loop;
    std::vector<Delivery> got;
    std::unique_ptr<sharing::MessageReceiver> receiver;
    std::unique_ptr<sharing::MessageSender> sender;
    std::int64_t marker = 0;

    Harness() {
        foundation::setSystemLogSink([](std::string_view) {});
        auto made = sharing::MessageReceiver::create(
            "fuzz.receiver", loop,
            [this](const foundation::Value& payload, std::uint32_t type) { got.push_back({type, payload}); });
        check(bool(made));
        receiver = std::move(made.value());
        connect();
    }

    void connect() {
        auto made = sharing::MessageSender::connect("fuzz.receiver");
        check(bool(made));
        sender = std::move(made.value());
        // The receiver accepts on its loop.
        check(foundation::test::runUntil(loop, [&] {
            auto sent = sender->send(kMarkerType, ++marker);
            if (!sent) return false;
            return waitMarker();
        }));
    }

    // Runs the loop until the marker just sent arrives; what came before it
    // stays in got.
    bool waitMarker() {
        return foundation::test::runUntil(loop, [&] {
            return !got.empty() && got.back().type == kMarkerType && got.back().payload == foundation::Value(marker);
        });
    }
};

// Equal values; reals that are NaN compare unequal to themselves, so such
// values are compared by their encoding.
bool same(const foundation::Value& a, const foundation::Value& b) {
    if (a == b) return true;
    auto ea = foundation::plist::encode(a, foundation::plist::Format::Binary);
    auto eb = foundation::plist::encode(b, foundation::plist::Format::Binary);
    return ea && eb && *ea == *eb;
}

// What the receiver must make of a packet.
std::vector<Delivery> expected(std::span<const std::uint8_t> packet) {
    if (packet.size() > sharing::kMaxMessageBytes || packet.size() < sizeof(sharing::MessageHeader)) return {};
    sharing::MessageHeader header{};
    std::memcpy(&header, packet.data(), sizeof header);
    if (header.magic != sharing::kMessageMagic) return {};
    if (packet.size() == sizeof header) return {{header.type, {}}};
    auto payload = foundation::plist::decode(packet.subspan(sizeof header));
    if (!payload) return {};
    return {{header.type, std::move(payload.value())}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty packet reads as the sender's end; nothing to decode.
    if (size == 0) return 0;
    static Harness* harness = new Harness();
    Harness& h = *harness;
    h.got.clear();

    const ssize_t sent = ::send(h.sender->fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    check(sent == ssize_t(size));
    check(bool(h.sender->send(kMarkerType, ++h.marker)));
    check(h.waitMarker());
    h.got.pop_back();

    const auto want = expected(std::span<const std::uint8_t>(data, size));
    check(h.got.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        check(h.got[i].type == want[i].type && same(h.got[i].payload, want[i].payload));
    return 0;
}
