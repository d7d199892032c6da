// The base of the plug-in's objects (plug-in, device, stream) and the
// process-wide maps the interface entries find them by.
//
// Every object enters the object map while it lives (the plug-in object
// once the host has given it its identifier). The mutex map says which
// mutex guards an object: the device's state mutex guards the device and
// its stream, so every device and stream operation takes it; the plug-in
// object has none. The own code fills and empties the mutex map during
// initialization and teardown.
//
// Property operations answer the selectors of their class and pass the rest
// to the base, which answers the listener-added and listener-removed notes
// and throws 'who?' for anything else. Failures are thrown as PlugInStatus:
// '!siz' for a wrong size, 'nope' for setting what cannot be set.
//
// Thread rules: the maps, any thread (one lock each, never held while an
// object runs). Property operations run under the object's mutex (the
// interface entries take it).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "OwnerMutex.h"
#include "PlugInStatus.h"
#include "dal/PlugInInterface.h"

class CameraPlugIn;

using PropertyBytes = std::vector<std::uint8_t>;
using Qualifier = std::span<const std::uint8_t>;

class PlugInObject {
public:
    // An object the host created with ObjectCreate; enters the object map.
    PlugInObject(DalObjectID objectId, DalClassID classId, CameraPlugIn& plugIn);
    // Leaves the object map.
    virtual ~PlugInObject();
    PlugInObject(const PlugInObject&) = delete;
    PlugInObject& operator=(const PlugInObject&) = delete;

    DalObjectID objectId() const { return mObjectId; }
    DalClassID classId() const { return mClassId; }
    CameraPlugIn& plugIn() const { return mPlugIn; }

    virtual void initialize() {}
    virtual void teardown() {}
    // A one-line description for the plug-in's log.
    virtual std::string show() const;

    virtual bool hasProperty(const DalPropertyAddress& address) const;
    virtual bool isPropertySettable(const DalPropertyAddress& address) const;
    virtual std::uint32_t propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const;
    // The answer. The interface entry refuses ('!siz') an answer larger than
    // the caller's dataSize, writing nothing.
    virtual PropertyBytes propertyData(const DalPropertyAddress& address, Qualifier qualifier, std::uint32_t dataSize);
    virtual void setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                 std::span<const std::uint8_t> data);

protected:
    // For the plug-in object, whose identifier comes after construction.
    PlugInObject(DalClassID classId, CameraPlugIn& plugIn);
    void enterObjectMap(DalObjectID objectId);

private:
    DalObjectID mObjectId = kDalObjectUnknown;
    const DalClassID mClassId;
    CameraPlugIn& mPlugIn;
};

namespace ObjectMap {

// The live object of that identifier (of that class when classId is not 0),
// or null.
PlugInObject* find(DalObjectID objectId, DalClassID classId = 0);
// The mutex that guards the object, or null.
OwnerMutex* mutexFor(DalObjectID objectId);
void setMutex(DalObjectID objectId, OwnerMutex* mutex);
void removeMutex(DalObjectID objectId);

}  // namespace ObjectMap

// ---- answers -----------------------------------------------------------------

// A text as the ABI carries it: UTF-8 with its NUL.
inline PropertyBytes textBytes(std::string_view text) {
    PropertyBytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

template <class T>
PropertyBytes valueBytes(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    PropertyBytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

template <class T>
PropertyBytes arrayBytes(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    PropertyBytes bytes(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The value a set carries, which must be exactly sizeof(T) bytes ('!siz').
template <class T>
T valueFrom(std::span<const std::uint8_t> data) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (data.size() != sizeof(T)) throwStatus(kDalStatusBadPropertySize);
    T value;
    std::memcpy(&value, data.data(), sizeof(T));
    return value;
}
