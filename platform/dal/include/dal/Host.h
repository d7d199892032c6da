// Host: the host application's side of the device-abstraction layer. It
// loads plug-in bundles, hands each plug-in the host table (object registry,
// notices, posts to the main run loop, the application's identifier) and
// drives the plug-ins through their interface tables as a camera
// application does: enumerate devices and streams, read and set their
// properties, take a stream's buffer queue, start and stop streams, tear
// down and unload.
//
// Loading one bundle: check the executable (a regular file, owned by root or
// by us, writable by nobody else), dlopen it (RTLD_NOW | RTLD_LOCAL), look up
// the factory that Info.plist names, call it with the host table and the
// hardware plug-in type, check the table's size and version, QueryInterface,
// release the factory's reference, make the plug-in's object and call
// InitializeWithObjectID, during which the plug-in creates and publishes its
// devices and streams. Unloading: Teardown, the last Release, forget the
// plug-in's objects, drop its queued posts, dlclose.
//
// Thread rules: construct, load, loadFolder, unload and destroy on the main
// loop's thread ("main thread"). Property, queue and stream calls: any
// thread, but never for a plug-in that is being unloaded at the same time.
// The host table's calls from plug-ins: any thread; their notices and posts
// run on the main loop. Stream handlers run on the plug-in's own thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dal/ObjectRegistry.h"
#include "dal/PlugInBundle.h"
#include "dal/PlugInInterface.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"

namespace dal {

struct HostOptions {
    // What the host table answers for the application's bundle identifier;
    // unset: the running program's own (foundation::Bundle::main()).
    std::optional<std::string> bundleIdentifier;
};

// One call of a stream's queue-altered callback.
struct StreamEvent {
    DalObjectID stream = kDalObjectUnknown;
    void* token = nullptr;            // the buffer just queued (opaque)
    DalBufferQueueRef queue = nullptr;  // the stream's queue
};
using StreamHandler = std::function<void(const StreamEvent&)>;

struct StreamInfo {
    DalObjectID id = kDalObjectUnknown;
    std::vector<DalVideoFormat> formats;        // 'pfta'
    std::optional<DalVideoFormat> current;      // 'pft ', when the stream answers it
    std::optional<double> frameRate;            // 'nfrt', when the stream answers it
};

struct DeviceInfo {
    DalObjectID id = kDalObjectUnknown;
    DalObjectID plugIn = kDalObjectUnknown;  // the plug-in's object
    std::string name;                        // 'lnam'
    std::string maker;                       // 'lmak'
    std::string uid;                         // 'uid '
    std::string modelId;                     // 'muid', "" when the device has none
    std::vector<StreamInfo> inputStreams;    // 'stm#' in the input scope
};

struct LoadReport {
    std::vector<DalObjectID> loaded;  // plug-in objects, in bundle-name order
    std::vector<std::string> errors;  // one per bundle that did not load, naming it
};

class Host {
public:
    explicit Host(foundation::RunLoop& mainLoop = foundation::RunLoop::main(), HostOptions options = {});
    // Unloads every plug-in, the last loaded first. Main thread.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    foundation::RunLoop& mainLoop() const;
    ObjectRegistry& registry();
    // The table handed to factories (tests call it as a plug-in would).
    const DalHostInterface* hostInterface() const;

    // Loads one bundle; answers its plug-in object. Main thread.
    foundation::Result<DalObjectID> load(const PlugInBundle& bundle);
    // Scans folder and loads every bundle in it. Main thread.
    LoadReport loadFolder(const std::string& folder);
    // Tears down and unloads one plug-in. Main thread.
    foundation::Result<void> unload(DalObjectID plugIn);
    // Loaded plug-in objects, in load order.
    std::vector<DalObjectID> plugIns() const;
    // The bundle a plug-in object came from, or null.
    const PlugInBundle* bundleOf(DalObjectID plugIn) const;

    // Published devices of every plug-in, in id order.
    std::vector<DalObjectID> devices() const;
    // Name, maker, unique id, model id and the input streams with their
    // formats, read through the device's plug-in.
    foundation::Result<DeviceInfo> describeDevice(DalObjectID device);

    // Property access, routed to the object's plug-in. Answers of more than
    // kMaxPropertySize bytes are refused.
    static constexpr std::uint32_t kMaxPropertySize = 1u << 20;
    foundation::Result<bool> hasProperty(DalObjectID object, const DalPropertyAddress& address);
    foundation::Result<bool> isPropertySettable(DalObjectID object, const DalPropertyAddress& address);
    foundation::Result<std::vector<std::uint8_t>> propertyData(DalObjectID object, const DalPropertyAddress& address,
                                                               std::span<const std::uint8_t> qualifier = {});
    foundation::Result<void> setPropertyData(DalObjectID object, const DalPropertyAddress& address,
                                             std::span<const std::uint8_t> data,
                                             std::span<const std::uint8_t> qualifier = {});
    // A text property (UTF-8 with its NUL).
    foundation::Result<std::string> stringProperty(DalObjectID object, DalPropertySelector selector,
                                                   DalPropertyScope scope = kDalScopeGlobal);
    // A property of exactly sizeof(T) bytes, or an array of whole Ts.
    template <class T>
    foundation::Result<T> propertyValue(DalObjectID object, DalPropertySelector selector,
                                        DalPropertyScope scope = kDalScopeGlobal);
    template <class T>
    foundation::Result<std::vector<T>> propertyArray(DalObjectID object, DalPropertySelector selector,
                                                     DalPropertyScope scope = kDalScopeGlobal);
    template <class T>
    foundation::Result<void> setPropertyValue(DalObjectID object, DalPropertySelector selector, const T& value,
                                              DalPropertyScope scope = kDalScopeGlobal);

    // Stores handler as the stream's queue-altered callback (replacing the
    // previous one; one still running finishes with its own captures) and
    // answers the stream's queue. The handler runs on the plug-in's thread
    // and may be called until the plug-in is unloaded.
    foundation::Result<DalBufferQueueRef> copyBufferQueue(DalObjectID stream, StreamHandler handler);
    foundation::Result<void> startStream(DalObjectID device, DalObjectID stream);
    foundation::Result<void> stopStream(DalObjectID device, DalObjectID stream);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
    std::string describeAddress(DalObjectID object, const DalPropertyAddress& address) const;
};

// ---- templates ---------------------------------------------------------------

template <class T>
foundation::Result<T> Host::propertyValue(DalObjectID object, DalPropertySelector selector, DalPropertyScope scope) {
    static_assert(std::is_trivially_copyable_v<T>);
    const DalPropertyAddress address{selector, scope, kDalElementMain};
    auto data = propertyData(object, address);
    if (!data) return data.error();
    if (data->size() != sizeof(T))
        return foundation::Error{describeAddress(object, address) + " has " + std::to_string(data->size()) +
                                 " bytes, not " + std::to_string(sizeof(T))};
    T value;
    std::memcpy(&value, data->data(), sizeof(T));
    return value;
}

template <class T>
foundation::Result<std::vector<T>> Host::propertyArray(DalObjectID object, DalPropertySelector selector,
                                                       DalPropertyScope scope) {
    static_assert(std::is_trivially_copyable_v<T>);
    const DalPropertyAddress address{selector, scope, kDalElementMain};
    auto data = propertyData(object, address);
    if (!data) return data.error();
    if (data->size() % sizeof(T) != 0)
        return foundation::Error{describeAddress(object, address) + " has " + std::to_string(data->size()) +
                                 " bytes, not a whole number of " + std::to_string(sizeof(T)) + "-byte items"};
    std::vector<T> values(data->size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), data->data(), data->size());
    return values;
}

template <class T>
foundation::Result<void> Host::setPropertyValue(DalObjectID object, DalPropertySelector selector, const T& value,
                                                DalPropertyScope scope) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    return setPropertyData(object, DalPropertyAddress{selector, scope, kDalElementMain},
                           std::span<const std::uint8_t>(bytes, sizeof(T)));
}

}  // namespace dal
