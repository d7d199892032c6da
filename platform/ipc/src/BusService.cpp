// The object service on the session bus (sd-bus).
//
// One connection, watched as an fd source on the service's run loop: every
// call is read, checked and answered on that loop's thread, so the tree is
// only ever called there. The service registers one fallback handler at its
// root, which sees every call to the root and the paths below it and
// answers each itself (sd-bus's own handling of the parents, "/" and so on,
// lists the root as a child, so tools can walk down to it).
#include "ipc/BusService.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "SdBus.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"

namespace ipc {
namespace {

using detail::BusPtr;
using detail::CredsPtr;
using detail::MessagePtr;
using detail::SlotPtr;

// handle() matches calls against these two names, while introspectionXml() spells the same names
// out in its text, so the two places have to agree.
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";

using detail::errnoText;

// Wording for the refusal in readVariant(), which reads for instance "Level takes a number, not a
// value of type "s"". The last return is reached only by a value outside the enum.
const char* typeName(BusType type) {
    switch (type) {
    case BusType::Real: return "a number";
    case BusType::Integer: return "an integer";
    case BusType::Bool: return "a boolean";
    case BusType::String: return "a string";
    case BusType::ObjectPaths: return "an array of object paths";
    }
    return "?";
}

// The pointer goes into object.properties, so it is good only while that BusObject lives and is
// unchanged. If a name is listed twice, the first entry wins.
const BusProperty* findProperty(const BusObject& object, const std::string& name) {
    for (const BusProperty& p : object.properties)
        if (p.name == name) return &p;
    return nullptr;
}

// Appends value as a variant of the property's type; false when the value
// is not of that type.
bool appendVariant(sd_bus_message* reply, BusType type, const foundation::Value& value) {
    // On false the containers may be left open and the message half built. Callers must then drop
    // the reply and send an error instead, as get() and getAll() do.
    const char* signature = busSignature(type);
    if (sd_bus_message_open_container(reply, 'v', signature) < 0) return false;
    // Stays negative when the type test of a case fails, which turns a mismatched value into false
    // at the end.
    int r = -EINVAL;
    switch (type) {
    case BusType::Real:
        // An integer is widened here, so 3 goes out as the double 3.0. The reverse is not done: a
        // real held for an Integer property is a mismatch.
        if (value.isReal() || value.isInteger()) r = sd_bus_message_append(reply, "d", value.toReal());
        break;
    case BusType::Integer:
        if (value.isInteger()) r = sd_bus_message_append(reply, "x", value.toInteger());
        break;
    case BusType::Bool:
        // sd-bus takes a "b" argument as an int, not as a one-byte bool.
        if (value.isBool()) r = sd_bus_message_append(reply, "b", int(value.toBool()));
        break;
    case BusType::String:
        if (const std::string* s = value.getString()) r = sd_bus_message_append(reply, "s", s->c_str());
        break;
    case BusType::ObjectPaths:
        if (const foundation::Array* paths = value.getArray()) {
            r = sd_bus_message_open_container(reply, 'a', "o");
            for (const foundation::Value& path : *paths) {
                const std::string* text = path.getString();
                // At this point r holds the result of opening the array or of appending the
                // previous path, so one test covers both. An empty array skips the loop and is
                // sent as an empty "ao".
                if (r < 0 || !text) {
                    r = -EINVAL;
                    break;
                }
                r = sd_bus_message_append(reply, "o", text->c_str());
            }
            // The array sits inside the variant and must be closed first; the variant is closed by
            // the return below.
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        break;
    }
    return r >= 0 && sd_bus_message_close_container(reply) >= 0;
}

// Reads the variant of a Set call as the property's type.
std::variant<foundation::Value, BusError> readVariant(sd_bus_message* m, const BusProperty& property) {
    // Expects the read position to be at the variant, which property() leaves there after reading
    // the two strings before it. Peeking does not move that position; it yields the signature of
    // the contents, so the type can be judged before anything is read.
    char kind = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &kind, &contents) < 0 || kind != 'v' || !contents)
        return BusError{kBusErrorInvalidArgs, "the value is not a variant"};
    // sd-bus owns the text behind contents; the copy stays good while the message is read further.
    const std::string signature = contents;
    const BusError wrongType{kBusErrorInvalidArgs,
                             foundation::format("%s takes %s, not a value of type \"%s\"", property.name,
                                                typeName(property.type), signature)};
    // The letters are the D-Bus integer types, from byte to 64-bit. The length test keeps out
    // longer signatures such as "ai", and also the empty one, whose terminator strchr would
    // otherwise find.
    const bool integral = signature.size() == 1 && std::strchr("ynqiuxt", signature[0]);
    const bool real = signature == "d";
    bool accepted = false;
    // Integers are accepted for Real but "d" is not accepted for Integer, so no fraction is ever
    // cut off. ObjectPaths accepts no signature: such a property can be read but not set, even
    // when declared writable.
    switch (property.type) {
    case BusType::Real: accepted = integral || real; break;
    case BusType::Integer: accepted = integral; break;
    case BusType::Bool: accepted = signature == "b"; break;
    case BusType::String: accepted = signature == "s"; break;
    case BusType::ObjectPaths: accepted = false; break;
    }
    if (!accepted) return wrongType;
    if (sd_bus_message_enter_container(m, 'v', contents) < 0)
        return BusError{kBusErrorInvalidArgs, "the value cannot be read"};
    foundation::Value value;
    int r = -EINVAL;
    // sd_bus_message_read_basic writes as many bytes as the type letter calls for, hence a union
    // with one member for each width, read back through the member of the same letter. No result
    // means a failed read or a number that int64 cannot hold.
    const auto readInteger = [&]() -> std::optional<std::int64_t> {
        union {
            std::uint8_t y;
            std::int16_t n;
            std::uint16_t q;
            std::int32_t i;
            std::uint32_t u;
            std::int64_t x;
            std::uint64_t t;
        } u{};
        r = sd_bus_message_read_basic(m, signature[0], &u);
        if (r < 0) return std::nullopt;
        switch (signature[0]) {
        case 'y': return u.y;
        case 'n': return u.n;
        case 'q': return u.q;
        case 'i': return u.i;
        case 'u': return u.u;
        case 'x': return u.x;
        case 't':
            // 9223372036854775807 still passes; 9223372036854775808 is refused here instead of
            // turning negative in the cast.
            if (u.t > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return std::int64_t(u.t);
        }
        return std::nullopt;
    };
    if (real) {
        double d = 0;
        r = sd_bus_message_read_basic(m, 'd', &d);
        value = foundation::Value(d);
    } else if (integral) {
        const std::optional<std::int64_t> i = readInteger();
        if (!i) return BusError{kBusErrorInvalidArgs, foundation::format("%s: the integer is out of range", property.name)};
        // The tree is promised a real for a Real property, so an "i" of 5 arrives there as 5.0.
        // Integers beyond 2^53 may be rounded by this conversion.
        value = property.type == BusType::Real ? foundation::Value(double(*i)) : foundation::Value(*i);
    } else if (signature == "b") {
        // sd-bus stores a boolean as an int, so the target must be that wide.
        int b = 0;
        r = sd_bus_message_read_basic(m, 'b', &b);
        value = foundation::Value(b != 0);
    } else {
        // Only "s" can get here, since the switch above refused everything else. The characters
        // belong to the message and are copied into the Value.
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, 's', &s);
        value = foundation::Value(std::string(s ? s : ""));
    }
    // One test for the real, boolean and string reads above; a value made from a failed read is
    // discarded here. Leaving the variant also fails if part of its contents is still unread.
    if (r < 0 || sd_bus_message_exit_container(m) < 0) return BusError{kBusErrorInvalidArgs, "the value cannot be read"};
    return value;
}

// The Peer interface is listed although handle() has no branch for it: sd-bus answers those calls
// itself before object handlers see them.
std::string introspectionXml(const BusObject& object) {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        " <interface name=\"org.freedesktop.DBus.Peer\">\n"
        "  <method name=\"Ping\"/>\n"
        "  <method name=\"GetMachineId\"><arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/></method>\n"
        " </interface>\n"
        " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "  <method name=\"Introspect\"><arg name=\"data\" type=\"s\" direction=\"out\"/></method>\n"
        " </interface>\n"
        " <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "  <method name=\"Get\"><arg name=\"interface\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"property\" direction=\"in\" type=\"s\"/><arg name=\"value\" direction=\"out\" type=\"v\"/></method>\n"
        "  <method name=\"GetAll\"><arg name=\"interface\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"properties\" direction=\"out\" type=\"a{sv}\"/></method>\n"
        "  <method name=\"Set\"><arg name=\"interface\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"property\" direction=\"in\" type=\"s\"/><arg name=\"value\" direction=\"in\" type=\"v\"/></method>\n"
        " </interface>\n";
    // Without an interface name there is no element to put properties in, so a pure container node
    // shows only its children.
    if (!object.interface.empty()) {
        xml += foundation::format(" <interface name=\"%s\">\n", object.interface);
        for (const BusProperty& p : object.properties)
            xml += foundation::format("  <property name=\"%s\" type=\"%s\" access=\"%s\"/>\n", p.name,
                                      busSignature(p.type), p.writable ? "readwrite" : "read");
        xml += " </interface>\n";
    }
    // Child names are relative: a tool joins them to the path it asked about, so "a" below
    // "/com/example/Service" is introspected next as "/com/example/Service/a".
    for (const std::string& child : object.children) xml += foundation::format(" <node name=\"%s\"/>\n", child);
    xml += "</node>\n";
    return xml;
}

// The sd_bus_error only borrows the two strings, which is enough because it is used within this
// call and needs no freeing. A negative result means that the error reply itself could not be
// sent.
int replyError(sd_bus_message* m, const BusError& error) {
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(error.name.c_str(), error.message.c_str());
    return sd_bus_reply_method_error(m, &e);
}

}  // namespace

// Used both for the variants sent and for the introspection text, which keeps the advertised type
// and the sent type the same.
const char* busSignature(BusType type) {
    switch (type) {
    case BusType::Real: return "d";
    case BusType::Integer: return "x";
    case BusType::Bool: return "b";
    case BusType::String: return "s";
    case BusType::ObjectPaths: return "ao";
    }
    return "v";
}

// sd-bus and the loop callbacks hold the plain address of this object, so it must stay in one
// place on the heap. Members are destroyed in reverse order: the fd source and the handler slot go
// before the bus they depend on.
struct BusService::Impl {
    Options options;
    // Filled by open() before the connection is made; the 0 here is never compared with a caller.
    uid_t ownUid = 0;
    BusPtr bus;
    SlotPtr fallback;
    std::unique_ptr<foundation::FdSource> source;
    // Set once, when processing or flushing the bus fails, and never cleared. From then on
    // service() does nothing and the destructor does not try to release the name.
    bool gone = false;
    // Checked by work posted to the loop, which may run after the service went.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // Returning 0 tells sd-bus that the message was not handled; 1 ends its handling. A failure to
    // answer is logged and still returns 1, so sd-bus adds no reply of its own. The error
    // parameter is unused because handle() sends its error replies itself.
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        std::uint8_t type = 0;
        if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
        const int r = self->handle(m);
        if (r < 0) foundation::systemLog(foundation::format("bus service %s: cannot answer a call: %s",
                                                            self->options.busName, errnoText(r)));
        return 1;
    }

    // No result covers a missing sender, a failed query and credentials without a uid; handle()
    // refuses the call in all these cases.
    std::optional<uid_t> callerUid(sd_bus_message* m) const {
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender) return std::nullopt;
        if (options.callerUid) return options.callerUid(sender);
        sd_bus_creds* raw = nullptr;
        // This may wait for a round trip to the bus, during which the loop thread does nothing
        // else. The effective uid is preferred below, with the real uid as the second choice.
        if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID | SD_BUS_CREDS_AUGMENT, &raw) < 0)
            return std::nullopt;
        CredsPtr creds(raw);
        uid_t uid = 0;
        if (sd_bus_creds_get_euid(raw, &uid) >= 0) return uid;
        if (sd_bus_creds_get_uid(raw, &uid) >= 0) return uid;
        return std::nullopt;
    }

    // The uid test comes before the tree is asked anything, so a refused caller cannot learn which
    // paths exist. A negative result means that no reply could be built or sent; onMessage() logs
    // it.
    int handle(sd_bus_message* m) {
        const std::optional<uid_t> uid = callerUid(m);
        if (!uid || *uid != ownUid) {
            const char* sender = sd_bus_message_get_sender(m);
            const std::string who = uid ? foundation::format("uid %u", unsigned(*uid)) : std::string("an unknown uid");
            foundation::systemLog(foundation::format("bus service %s: refused a call from %s (%s)", options.busName,
                                                     sender ? sender : "no sender", who));
            return replyError(m, {kBusErrorAccessDenied,
                                  foundation::format("%s serves only its own user (uid %u); the caller has %s",
                                                     options.busName, unsigned(ownUid), who)});
        }
        const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
        // Described afresh for each call and kept until this method returns. The property pointers
        // used by get() and set() point into this copy.
        const std::optional<BusObject> object = options.tree->object(path);
        // Tested before the method name, so even Introspect on a missing path answers
        // UnknownObject.
        if (!object) return replyError(m, {kBusErrorUnknownObject, foundation::format("no object at %s", path)});

        if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect"))
            return sd_bus_reply_method_return(m, "s", introspectionXml(*object).c_str());
        if (sd_bus_message_is_method_call(m, kProperties, "Get")) return get(m, path, *object);
        if (sd_bus_message_is_method_call(m, kProperties, "GetAll")) return getAll(m, path, *object);
        if (sd_bus_message_is_method_call(m, kProperties, "Set")) return set(m, path, *object);
        // Both are null when the message lacks the field, hence the empty texts in the reply. A
        // call that names no interface matches none of the tests above and ends here.
        const char* interface = sd_bus_message_get_interface(m);
        const char* member = sd_bus_message_get_member(m);
        return replyError(m, {kBusErrorUnknownMethod,
                              foundation::format("%s has no method %s.%s", path, interface ? interface : "",
                                                 member ? member : "")});
    }

    // The interface argument of a properties call: empty, or the object's.
    static std::optional<BusError> checkInterface(const char* interface, const std::string& path,
                                                  const BusObject& object) {
        // An empty interface argument means whichever interface the object has. Any other text
        // must equal it exactly, so asking for the properties of
        // org.freedesktop.DBus.Introspectable gives UnknownInterface although introspection lists
        // it.
        if (!interface || !*interface || object.interface == interface) return std::nullopt;
        return BusError{kBusErrorUnknownInterface, foundation::format("%s has no interface %s", path, interface)};
    }

    // Reads the interface and property arguments and finds the property.
    std::variant<const BusProperty*, BusError> property(sd_bus_message* m, const std::string& path,
                                                       const BusObject& object) {
        // Reading moves the message past both strings, which leaves set() positioned at the
        // variant. The pointer returned goes into object, not into the message.
        const char* interface = nullptr;
        const char* name = nullptr;
        if (sd_bus_message_read(m, "ss", &interface, &name) < 0)
            return BusError{kBusErrorInvalidArgs, "the call's arguments are not (interface, property)"};
        if (std::optional<BusError> e = checkInterface(interface, path, object)) return *e;
        if (const BusProperty* p = findProperty(object, name)) return p;
        return BusError{kBusErrorUnknownProperty, foundation::format("%s has no property \"%s\"", path, name)};
    }

    int get(sd_bus_message* m, const std::string& path, const BusObject& object) {
        // Zero means another signature and a negative number an error. The whole signature is
        // compared because reading "ss" alone would also succeed on a call with further arguments.
        if (sd_bus_message_has_signature(m, "ss") <= 0)
            return replyError(m, {kBusErrorInvalidArgs, "Get takes (interface, property)"});
        const auto found = property(m, path, object);
        if (const BusError* e = std::get_if<BusError>(&found)) return replyError(m, *e);
        const BusProperty& p = *std::get<const BusProperty*>(found);
        const BusGetResult value = options.tree->get(path, p.name);
        if (const BusError* e = std::get_if<BusError>(&value)) return replyError(m, *e);
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        MessagePtr reply(raw);
        // The reply is already partly written when this fails, so it is abandoned and a separate
        // error message is sent in its place.
        if (!appendVariant(raw, p.type, std::get<foundation::Value>(value)))
            return replyError(m, {kBusErrorFailed, foundation::format("%s: %s has no value of its type", path, p.name)});
        // With a null bus, sd-bus uses the connection the message was made for. The null cookie
        // says that no answer is awaited.
        return sd_bus_send(nullptr, raw, nullptr);
    }

    int getAll(sd_bus_message* m, const std::string& path, const BusObject& object) {
        const char* interface = nullptr;
        if (sd_bus_message_has_signature(m, "s") <= 0 || sd_bus_message_read(m, "s", &interface) < 0)
            return replyError(m, {kBusErrorInvalidArgs, "GetAll takes (interface)"});
        if (std::optional<BusError> e = checkInterface(interface, path, object)) return replyError(m, *e);
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_return(m, &raw);
        if (r < 0) return r;
        MessagePtr reply(raw);
        // Opened even when there are no properties, so a container node answers an empty
        // dictionary and not an error.
        if ((r = sd_bus_message_open_container(raw, 'a', "{sv}")) < 0) return r;
        for (const BusProperty& p : object.properties) {
            const BusGetResult value = options.tree->get(path, p.name);
            // A property without a value now is left out of the list.
            if (std::holds_alternative<BusError>(value)) continue;
            if ((r = sd_bus_message_open_container(raw, 'e', "sv")) < 0) return r;
            if ((r = sd_bus_message_append(raw, "s", p.name.c_str())) < 0) return r;
            // A BusError from the tree only drops that one entry, but a value of the wrong type
            // fails the whole call, because the reply cannot be continued after a broken variant.
            if (!appendVariant(raw, p.type, std::get<foundation::Value>(value)))
                return replyError(m, {kBusErrorFailed, foundation::format("%s: %s has no value of its type", path, p.name)});
            if ((r = sd_bus_message_close_container(raw)) < 0) return r;
        }
        if ((r = sd_bus_message_close_container(raw)) < 0) return r;
        return sd_bus_send(nullptr, raw, nullptr);
    }

    // The checks run from the call's form to its contents: signature, interface and name,
    // writability, value type. The tree's set() is reached only when all of them pass, and an
    // error it returns is sent on unchanged.
    int set(sd_bus_message* m, const std::string& path, const BusObject& object) {
        if (sd_bus_message_has_signature(m, "ssv") <= 0)
            return replyError(m, {kBusErrorInvalidArgs, "Set takes (interface, property, value)"});
        const auto found = property(m, path, object);
        if (const BusError* e = std::get_if<BusError>(&found)) return replyError(m, *e);
        const BusProperty& p = *std::get<const BusProperty*>(found);
        // Tested before the value is read, so a wrongly typed value for a read-only property
        // answers PropertyReadOnly, not InvalidArgs.
        if (!p.writable)
            return replyError(m, {kBusErrorPropertyReadOnly, foundation::format("%s: %s is read-only", path, p.name)});
        const auto value = readVariant(m, p);
        if (const BusError* e = std::get_if<BusError>(&value)) return replyError(m, *e);
        if (std::optional<BusError> e = options.tree->set(path, p.name, std::get<foundation::Value>(value)))
            return replyError(m, *e);
        return sd_bus_reply_method_return(m, "");
    }

    // The connection's fd is readable (or work was queued without it).
    void service() {
        // An fd event or posted call can still arrive between the failure below and the removal of
        // the source.
        if (gone || !bus) return;
        int r = 0;
        // Each call handles at most one step and returns a positive number while there was work.
        // It must be repeated down to 0: messages already read into sd-bus's queue would not make
        // the fd readable again.
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        // Pushes out replies that are still queued. The source watches for input only, so nothing
        // would wake the loop when the socket could take more output.
        if (r >= 0) r = sd_bus_flush(bus.get());
        if (r < 0) {
            gone = true;
            foundation::systemLog(foundation::format("bus service %s: the session bus connection ended: %s",
                                                     options.busName, errnoText(r)));
            // Dropped after this callback returns, never from inside it.
            options.loop->post([this, alive = std::weak_ptr<int>(alive)] {
                // A failed lock means that the service is destroyed and the captured pointer must
                // not be touched. Only the watch is dropped, so the dead fd stops waking the loop;
                // the bus object stays until the destructor.
                if (alive.lock()) source.reset();
            });
        }
    }
};

// Every early return destroys impl, which undoes the steps made so far. The steps are ordered so
// that the handler is in place before the name can attract calls.
foundation::Result<std::unique_ptr<BusService>> BusService::open(Options options) {
    if (!options.tree || !options.loop) return foundation::Error{"a bus service needs a tree and a run loop"};
    if (sd_bus_object_path_is_valid(options.rootPath.c_str()) <= 0)
        return foundation::Error{foundation::format("\"%s\" is not an object path", options.rootPath)};
    auto impl = std::make_unique<Impl>();
    // Taken before the next line moves options away.
    impl->ownUid = options.ownUid.value_or(geteuid());
    impl->options = std::move(options);
    // This reference and the name below it stay good after the return, since only the owning
    // pointer moves and not the Impl.
    Impl& s = *impl;
    const std::string& name = s.options.busName;

    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_user_with_description(&rawBus, name.c_str());
    if (r < 0)
        return foundation::Error{foundation::format("cannot serve %s: no session bus: %s", name, errnoText(r))};
    s.bus = BusPtr(rawBus);
    sd_bus_slot* rawSlot = nullptr;
    // The fallback form covers the root and every path below it, which fits a tree whose objects
    // may change between calls. &s comes back as userdata in onMessage().
    r = sd_bus_add_fallback(rawBus, &rawSlot, s.options.rootPath.c_str(), &Impl::onMessage, &s);
    if (r < 0)
        return foundation::Error{foundation::format("cannot serve %s at %s: %s", name, s.options.rootPath, errnoText(r))};
    s.fallback = SlotPtr(rawSlot);
    // Flags of 0 ask neither to queue for the name nor to replace its owner, so a taken name fails
    // at once with -EEXIST. The request waits for the bus's answer, and calls that arrive
    // meanwhile stay in sd-bus's queue.
    r = sd_bus_request_name(rawBus, name.c_str(), 0);
    if (r == -EEXIST)
        return foundation::Error{foundation::format("cannot serve %s: another connection owns that name", name)};
    if (r < 0) return foundation::Error{foundation::format("cannot take the name %s: %s", name, errnoText(r))};
    s.source = s.options.loop->addFdSource(sd_bus_get_fd(rawBus), EPOLLIN, [&s](std::uint32_t) { s.service(); });
    if (!s.source) return foundation::Error{foundation::format("cannot watch the bus connection of %s", name)};
    // Calls read while the name was being taken are queued already.
    s.options.loop->post([&s, alive = std::weak_ptr<int>(s.alive)] {
        if (alive.lock()) s.service();
    });
    return std::unique_ptr<BusService>(new BusService(std::move(impl)));
}

BusService::BusService(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

// Must run on the loop thread, because callbacks there use the same Impl. Once mImpl is gone, work
// still posted to the loop finds its weak pointer expired and does nothing.
BusService::~BusService() {
    // The fd source goes before the connection it watches.
    mImpl->source.reset();
    // Gives the name up while the connection still works; on an ended connection there is nothing
    // left to ask.
    if (mImpl->bus && !mImpl->gone) sd_bus_release_name(mImpl->bus.get(), mImpl->options.busName.c_str());
}


// "Disk 1" becomes "Disk_201": the space is byte 0x20. The underscore is escaped too, as "_5f",
// which keeps it free to mark escapes and lets a lone "_" stand for the empty text.
std::string busPathComponent(std::string_view text) {
    if (text.empty()) return "_";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Plain ASCII ranges, independent of the locale. Text beyond ASCII is escaped byte by
        // byte, so a UTF-8 "é" becomes "_c3_a9".
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            out += c;
        } else {
            out += '_';
            // The high half of the byte comes first: 0x2d gives "2", then "d". u is unsigned, so
            // both indexes stay within 0 to 15.
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// Reverses busPathComponent() and accepts only what that can produce: "Disk_201" gives "Disk 1",
// while "Disk 1" itself has no result.
std::optional<std::string> busPathComponentText(std::string_view component) {
    // The one case of an underscore without two digits after it, so it is taken out before the
    // loop.
    if (component == "_") return std::string();
    if (component.empty()) return std::nullopt;
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Upper-case digits are refused: "_2D" would otherwise be a second spelling of "_2d".
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < component.size(); ++i) {
        const auto u = static_cast<unsigned char>(component[i]);
        // The bound of 128 keeps out high bytes that isalnum may accept in some locales.
        if (std::isalnum(u) && u < 128) {
            out += component[i];
            continue;
        }
        // Both digits must exist. In "a_2" the underscore is at 1 and 1 + 2 reaches the size 3, so
        // it is refused; "a_20" has size 4 and passes.
        if (component[i] != '_' || i + 2 >= component.size()) return std::nullopt;
        const int hi = hexValue(component[i + 1]);
        const int lo = hexValue(component[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char decoded = char((hi << 4) | lo);
        // Only the escaped form of each byte is accepted, so that every text
        // has one component.
        const auto d = static_cast<unsigned char>(decoded);
        // "_41" would decode to "A", which is written unescaped, so it is refused.
        if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9')) return std::nullopt;
        out += decoded;
        // Skips the two digits; the loop's own step then passes the underscore.
        i += 2;
    }
    return out;
}

}  // namespace ipc
