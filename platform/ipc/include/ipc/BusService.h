// BusService: a tree of objects with typed properties, served under a
// well-known name on the D-Bus session bus.
//
// The service answers org.freedesktop.DBus.Properties (Get, GetAll, Set)
// and org.freedesktop.DBus.Introspectable for every path at or below its
// root; what the objects are, which properties they have and what those
// hold is asked of a BusObjectTree at each call. Before it does anything
// with a call, the service checks that the caller's uid (as the bus
// reports it for the sender) is the service's own; any other caller gets
// AccessDenied. A value given to Set must have the property's declared
// type (any integer or floating type for Real, an integer type for
// Integer); anything else answers InvalidArgs and never reaches the tree.
//
// Owner: whoever opens it. Thread rules: open, the destructor and every
// call into the tree run on the run loop given to open (its thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"

namespace ipc {

// The bus's own error names that the service answers with.
inline constexpr char kBusErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kBusErrorAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kBusErrorUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr char kBusErrorUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr char kBusErrorUnknownProperty[] = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr char kBusErrorPropertyReadOnly[] = "org.freedesktop.DBus.Error.PropertyReadOnly";
inline constexpr char kBusErrorUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char kBusErrorFailed[] = "org.freedesktop.DBus.Error.Failed";

// An error answered to a call: a bus error name and a message for people.
struct BusError {
    std::string name;
    std::string message;
};

// A property's type on the bus, and the Value it is held in: Real "d"
// (a real), Integer "x" (an integer), Bool "b", String "s", ObjectPaths
// "ao" (an array of path strings).
enum class BusType { Real, Integer, Bool, String, ObjectPaths };
const char* busSignature(BusType type);

struct BusProperty {
    std::string name;
    BusType type = BusType::Real;
    bool writable = false;
};

// What one path holds: its interface and properties (none: a node that
// only contains others) and the names of its child nodes, in order.
struct BusObject {
    std::string interface;
    std::vector<BusProperty> properties;
    std::vector<std::string> children;
};

using BusGetResult = std::variant<foundation::Value, BusError>;

// The objects a service serves. Called on the service's loop thread.
class BusObjectTree {
public:
    virtual ~BusObjectTree() = default;
    // The object at a path at or below the root; none: no such object.
    virtual std::optional<BusObject> object(const std::string& path) = 0;
    // A property of the object at path, which object() has just described
    // (the name is one of its properties). The value must be of the
    // property's type.
    virtual BusGetResult get(const std::string& path, const std::string& property) = 0;
    // Sets a writable property; the value already has the property's type
    // (a Real arrives as a real). None: done.
    virtual std::optional<BusError> set(const std::string& path, const std::string& property,
                                        const foundation::Value& value) = 0;
};

class BusService {
public:
    struct Options {
        std::string busName;   // the well-known name, e.g. "com.example.Service"
        std::string rootPath;  // e.g. "/com/example/Service"
        BusObjectTree* tree = nullptr;          // required; outlives the service
        foundation::RunLoop* loop = nullptr;    // required: the thread of every call
        // The uid of a sender (its unique bus name); none when unknown.
        // Empty: asked of the bus. Tests give another.
        std::function<std::optional<uid_t>(const std::string& sender)> callerUid;
        // The only uid whose calls are served. Unset: this process's
        // effective uid.
        std::optional<uid_t> ownUid;
    };

    // Connects to the session bus, serves the tree under the root and takes
    // the name. Fails (with why) when there is no bus or the name is taken.
    static foundation::Result<std::unique_ptr<BusService>> open(Options options);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    struct Impl;

private:
    explicit BusService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

// One path component for any text: letters and digits stay, every other
// byte becomes "_" and two lower-case hex digits; the empty text is "_".
std::string busPathComponent(std::string_view text);
// The text of such a component; none when it is not one.
std::optional<std::string> busPathComponentText(std::string_view component);

}  // namespace ipc
