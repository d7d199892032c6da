// The plug-in's object base and its process-wide maps.
#include "PlugInObject.h"

#include <map>
#include <mutex>

#include "dal/FourCC.h"

namespace {

// Keeps two maps keyed by object identifier, one to the live object and its class, one to the
// mutex that guards it, each behind its own lock. An object registers itself at construction or
// through enterObjectMap and its destructor takes it out, while mutex entries change only through
// setMutex and removeMutex. The property methods are the last stop for selectors passed down to
// the base: the two listener notes are answered and the rest throw.
struct Entry {
    PlugInObject* object;
    DalClassID classId;
};

std::mutex gObjectsLock;
// Never freed, so an object destroyed while the process exits does not find a map that a static
// destructor has already taken down.
std::map<DalObjectID, Entry>& objects() {
    static auto* table = new std::map<DalObjectID, Entry>();
    return *table;
}

std::mutex gMutexesLock;
std::map<DalObjectID, OwnerMutex*>& mutexes() {
    static auto* table = new std::map<DalObjectID, OwnerMutex*>();
    return *table;
}

}  // namespace

namespace ObjectMap {

PlugInObject* find(DalObjectID objectId, DalClassID classId) {
    std::lock_guard lock(gObjectsLock);
    auto found = objects().find(objectId);
    if (found == objects().end()) return nullptr;
    if (classId != 0 && found->second.classId != classId) return nullptr;
    // The lock ends with this return, so the map does not keep the object alive for the caller.
    return found->second.object;
}

OwnerMutex* mutexFor(DalObjectID objectId) {
    std::lock_guard lock(gMutexesLock);
    auto found = mutexes().find(objectId);
    return found == mutexes().end() ? nullptr : found->second;
}

void setMutex(DalObjectID objectId, OwnerMutex* mutex) {
    std::lock_guard lock(gMutexesLock);
    // Replaces an earlier entry for the same identifier; the map never owns the mutex.
    mutexes()[objectId] = mutex;
}

void removeMutex(DalObjectID objectId) {
    std::lock_guard lock(gMutexesLock);
    mutexes().erase(objectId);
}

}  // namespace ObjectMap

PlugInObject::PlugInObject(DalObjectID objectId, DalClassID classId, CameraPlugIn& plugIn)
    : mClassId(classId), mPlugIn(plugIn) {
    enterObjectMap(objectId);
}

// Leaves the object out of the map, with an unknown identifier, until enterObjectMap is called.
PlugInObject::PlugInObject(DalClassID classId, CameraPlugIn& plugIn) : mClassId(classId), mPlugIn(plugIn) {}

void PlugInObject::enterObjectMap(DalObjectID objectId) {
    std::lock_guard lock(gObjectsLock);
    // An object that gets a new identifier must stop being found under its old one.
    if (mObjectId != kDalObjectUnknown) objects().erase(mObjectId);
    mObjectId = objectId;
    objects()[objectId] = Entry{this, mClassId};
}

PlugInObject::~PlugInObject() {
    std::lock_guard lock(gObjectsLock);
    auto found = objects().find(mObjectId);
    // If another object has since taken this identifier, its entry stays.
    if (found != objects().end() && found->second.object == this) objects().erase(found);
}

std::string PlugInObject::show() const {
    return "object " + std::to_string(mObjectId) + " of class '" + dal::fourCCText(mClassId) + "'";
}

namespace {

bool isListenerNote(DalPropertySelector selector) {
    return selector == kDalObjectPropertyListenerAdded || selector == kDalObjectPropertyListenerRemoved;
}

}  // namespace

bool PlugInObject::hasProperty(const DalPropertyAddress& address) const { return isListenerNote(address.selector); }

bool PlugInObject::isPropertySettable(const DalPropertyAddress& address) const {
    if (isListenerNote(address.selector)) return true;
    throwStatus(kDalStatusUnknownProperty);
}

std::uint32_t PlugInObject::propertyDataSize(const DalPropertyAddress& address, Qualifier) const {
    if (isListenerNote(address.selector)) return sizeof(DalPropertyAddress);
    throwStatus(kDalStatusUnknownProperty);
}

PropertyBytes PlugInObject::propertyData(const DalPropertyAddress& address, Qualifier, std::uint32_t) {
    if (!isListenerNote(address.selector)) throwStatus(kDalStatusUnknownProperty);
    return valueBytes(DalPropertyAddress{});
}

// A listener note has its size checked and is then discarded, so nothing is stored.
void PlugInObject::setPropertyData(const DalPropertyAddress& address, Qualifier, std::span<const std::uint8_t> data) {
    if (!isListenerNote(address.selector)) throwStatus(kDalStatusUnknownProperty);
    (void)valueFrom<DalPropertyAddress>(data);
}
