// Owning handles of sd-bus objects, shared by the session-bus users of this
// module.
#pragma once

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace ipc::detail {

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct SlotCloser {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotCloser>;

struct MessageCloser {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageCloser>;

struct CredsCloser {
    void operator()(sd_bus_creds* c) const { sd_bus_creds_unref(c); }
};
using CredsPtr = std::unique_ptr<sd_bus_creds, CredsCloser>;

// sd-bus answers errors as negative errno values.
inline std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

}  // namespace ipc::detail
