// libFuzzer target for the user info of distributed notifications as they
// come off the session bus: each input is the byte argument of one raw
// notification signal, sent on the bus to an observer in this process and
// followed by a well-formed marker notification. Before the marker, the
// observer hears the notification exactly when its user info is empty (no
// user info) or a property list of a dictionary, with that dictionary.
// Without a session bus (scripts/test provides one) every input passes.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "foundation/testing/Wait.h"
#include "ipc/DistributedNotificationCenter.h"

namespace {

using ipc::DistributedNotificationCenter;

void check(bool ok) {
    if (!ok) std::abort();
}

// Names of this process only, so that parallel runs never hear each other.
const std::string& noteName() {
    static const std::string name = "fuzz.userinfo." + std::to_string(::getpid());
    return name;
}
const std::string& markerName() {
    static const std::string name = "fuzz.marker." + std::to_string(::getpid());
    return name;
}

struct Harness {
    foundation::RunLoop loop;
    DistributedNotificationCenter center;
    std::vector<foundation::Value> heard;
    std::int64_t markers = 0;
    sd_bus* bus = nullptr;
    ipc::DistributedObservation noteWatch, markerWatch;

    Harness() {
        foundation::setSystemLogSink([](std::string_view) {});
        if (!center.postsAreDelivered() || sd_bus_open_user(&bus) < 0) {
            bus = nullptr;
            return;
        }
        noteWatch = center.addObserver(
            noteName(), [this](const ipc::DistributedNotification& note) { heard.push_back(note.userInfo); }, loop);
        markerWatch = center.addObserver(markerName(), [this](const ipc::DistributedNotification&) { ++markers; }, loop);
    }

    void sendRaw(const std::uint8_t* data, std::size_t size) {
        sd_bus_message* m = nullptr;
        check(sd_bus_message_new_signal(bus, &m, std::string(DistributedNotificationCenter::kObjectPath).c_str(),
                                        std::string(DistributedNotificationCenter::kInterface).c_str(),
                                        std::string(DistributedNotificationCenter::kSignalMember).c_str()) >= 0);
        check(sd_bus_message_append(m, "s", noteName().c_str()) >= 0);
        check(sd_bus_message_append_array(m, 'y', data, size) >= 0);
        check(sd_bus_send(bus, m, nullptr) >= 0);
        sd_bus_message_unref(m);
        check(sd_bus_flush(bus) >= 0);
    }
};

bool same(const foundation::Value& a, const foundation::Value& b) {
    if (a == b) return true;
    auto ea = foundation::plist::encode(a, foundation::plist::Format::Binary);
    auto eb = foundation::plist::encode(b, foundation::plist::Format::Binary);
    return ea && eb && *ea == *eb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > DistributedNotificationCenter::kMaxUserInfoBytes) return 0;
    static Harness* harness = new Harness();
    Harness& h = *harness;
    if (!h.bus) return 0;
    h.heard.clear();

    h.sendRaw(data, size);
    const std::int64_t before = h.markers;
    h.center.post(markerName());
    check(foundation::test::runUntil(h.loop, [&] { return h.markers > before; }));

    foundation::Value expected;
    bool delivered = true;
    if (size > 0) {
        auto decoded = foundation::plist::decode(std::span<const std::uint8_t>(data, size));
        delivered = decoded && decoded->isDictionary();
        if (delivered) expected = std::move(decoded).value();
    }
    check(h.heard.size() == (delivered ? 1u : 0u));
    if (delivered) check(same(h.heard[0], expected));
    return 0;
}
