// The plug-in interface table: every entry refuses a null reference with
// 'nope', runs under the mutex that guards the object it names, and turns
// what is thrown into its status ('what' for anything that is not one).
#include <cstring>
#include <exception>
#include <span>

#include "CameraDevice.h"
#include "CameraPlugIn.h"
#include "CameraStream.h"
#include "foundation/SystemLog.h"

namespace {

// Runs body with the plug-in behind self and turns the outcome into a status, so that no exception
// leaves through an entry built on it. It takes no mutex itself: a body that touches an object has
// to lock for itself, as withObject does.
template <class F>
DalStatus guarded(DalPlugInRef self, F&& body) {
    CameraPlugIn* plugIn = CameraPlugIn::fromRef(self);
    if (!plugIn) return kDalStatusIllegalOperation;
    try {
        body(*plugIn);
        return kDalStatusNoError;
    } catch (const PlugInStatus& status) {
        // A status thrown deep inside body reaches the caller unchanged. Other exceptions, a
        // std::bad_alloc for instance, fall to the handler below.
        return status.status();
    } catch (...) {
        return kDalStatusUnspecified;
    }
}

// The mutex is picked by id and taken before the lookup, so finding the object and working on it
// happen under one hold. The guard lives inside the lambda: when body throws, unwinding lets the
// mutex go before guarded makes the status.
template <class F>
DalStatus withObject(DalPlugInRef self, DalObjectID objectId, F&& body) {
    return guarded(self, [&](CameraPlugIn&) {
        OwnerMutexGuard guard(ObjectMap::mutexFor(objectId));
        PlugInObject* object = ObjectMap::find(objectId);
        if (!object) throwStatus(kDalStatusBadObject);
        body(*object);
    });
}

// A null pointer or a zero size both count as no qualifier, so a size that comes with null data is
// never used to read.
Qualifier qualifierOf(std::uint32_t size, const void* data) {
    if (!data || size == 0) return {};
    return Qualifier(static_cast<const std::uint8_t*>(data), size);
}

// Takes no lock. The downcast relies on the lookup being asked for the stream class.
CameraStream& streamOf(DalObjectID streamId) {
    auto* stream = static_cast<CameraStream*>(ObjectMap::find(streamId, kDalClassStream));
    if (!stream) throwStatus(kDalStatusBadStream);
    return *stream;
}

// The interface name is not looked at: the answer is this plug-in's own reference.
DalStatus queryInterface(DalPlugInRef self, const char*, DalPlugInRef* outInterface) {
    return guarded(self, [&](CameraPlugIn& plugIn) {
        // Checked before addRef, so a refused call leaves the reference count as it was.
        if (!outInterface) throwStatus(kDalStatusIllegalOperation);
        plugIn.addRef();
        *outInterface = plugIn.ref();
    });
}

// Answers a count, not a status, so a null reference gives 0 here and in release.
std::uint32_t addRef(DalPlugInRef self) {
    CameraPlugIn* plugIn = CameraPlugIn::fromRef(self);
    return plugIn ? plugIn->addRef() : 0;
}

std::uint32_t release(DalPlugInRef self) {
    CameraPlugIn* plugIn = CameraPlugIn::fromRef(self);
    return plugIn ? plugIn->release() : 0;
}

// Checks the reference and does nothing more; the object id arrives through
// initializeWithObjectID.
DalStatus initialize(DalPlugInRef self) {
    return guarded(self, [](CameraPlugIn&) {});
}

DalStatus initializeWithObjectID(DalPlugInRef self, DalObjectID objectId) {
    return guarded(self, [&](CameraPlugIn& plugIn) { plugIn.initializeWithObjectId(objectId); });
}

DalStatus teardown(DalPlugInRef self) {
    return guarded(self, [](CameraPlugIn& plugIn) { plugIn.teardown(); });
}

DalStatus objectShow(DalPlugInRef self, DalObjectID objectId) {
    return withObject(self, objectId, [](PlugInObject& object) { foundation::systemLog("Lumivo: " + object.show()); });
}

DalStatus objectHasProperty(DalPlugInRef self, DalObjectID objectId, const DalPropertyAddress* address,
                            DalBoolean* outHas) {
    return withObject(self, objectId, [&](PlugInObject& object) {
        // The pointers are checked after the lookup, so an unknown id answers kDalStatusBadObject
        // even when they are null too.
        if (!address || !outHas) throwStatus(kDalStatusIllegalOperation);
        *outHas = object.hasProperty(*address) ? 1 : 0;
    });
}

DalStatus objectIsPropertySettable(DalPlugInRef self, DalObjectID objectId, const DalPropertyAddress* address,
                                   DalBoolean* outSettable) {
    return withObject(self, objectId, [&](PlugInObject& object) {
        if (!address || !outSettable) throwStatus(kDalStatusIllegalOperation);
        *outSettable = object.isPropertySettable(*address) ? 1 : 0;
    });
}

// The mutex is let go between this call and the one that fetches the data, so the size is no
// promise; objectGetPropertyData checks again.
DalStatus objectGetPropertyDataSize(DalPlugInRef self, DalObjectID objectId, const DalPropertyAddress* address,
                                    std::uint32_t qualifierDataSize, const void* qualifierData,
                                    std::uint32_t* outDataSize) {
    return withObject(self, objectId, [&](PlugInObject& object) {
        if (!address || !outDataSize) throwStatus(kDalStatusIllegalOperation);
        *outDataSize = object.propertyDataSize(*address, qualifierOf(qualifierDataSize, qualifierData));
    });
}

DalStatus objectGetPropertyData(DalPlugInRef self, DalObjectID objectId, const DalPropertyAddress* address,
                                std::uint32_t qualifierDataSize, const void* qualifierData, std::uint32_t dataSize,
                                std::uint32_t* outDataUsed, void* outData) {
    return withObject(self, objectId, [&](PlugInObject& object) {
        // A null outData is accepted with a dataSize of 0; only an empty answer can then succeed.
        if (!address || !outDataUsed || (dataSize && !outData)) throwStatus(kDalStatusIllegalOperation);
        const PropertyBytes answer =
            object.propertyData(*address, qualifierOf(qualifierDataSize, qualifierData), dataSize);
        // An answer is never cut short: 8 bytes for a dataSize of 4 are refused with both outputs
        // untouched, while a dataSize of 16 gets the 8 bytes and outDataUsed 8.
        if (answer.size() > dataSize) throwStatus(kDalStatusBadPropertySize);
        // outData may be null here when the answer is empty, and memcpy must not be given a null
        // pointer even for 0 bytes.
        if (!answer.empty()) std::memcpy(outData, answer.data(), answer.size());
        *outDataUsed = std::uint32_t(answer.size());
    });
}

DalStatus objectSetPropertyData(DalPlugInRef self, DalObjectID objectId, const DalPropertyAddress* address,
                                std::uint32_t qualifierDataSize, const void* qualifierData, std::uint32_t dataSize,
                                const void* data) {
    return withObject(self, objectId, [&](PlugInObject& object) {
        if (!address || (dataSize && !data)) throwStatus(kDalStatusIllegalOperation);
        // A view of the caller's memory, good for the length of this call; null data with size 0
        // becomes an empty span.
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), data ? dataSize : 0);
        object.setPropertyData(*address, qualifierOf(qualifierDataSize, qualifierData), bytes);
    });
}

// The object id is not looked up, so an unknown one also answers kDalStatusNoError.
DalStatus doNothing(DalPlugInRef self, DalObjectID) {
    return guarded(self, [](CameraPlugIn&) {});
}

DalStatus doNothingWithCommand(DalPlugInRef self, DalObjectID, DalDeviceCommand*) {
    return guarded(self, [](CameraPlugIn&) {});
}

// The device id is ignored; the stream is found by its own id. An unknown stream is refused with
// kDalStatusBadStream before any mutex is taken.
DalStatus deviceStartStream(DalPlugInRef self, DalObjectID, DalObjectID streamId) {
    return guarded(self, [&](CameraPlugIn&) {
        (void)streamOf(streamId);
        OwnerMutexGuard guard(ObjectMap::mutexFor(streamId));
        // Looked up again because the stream may have gone while this thread waited for the mutex;
        // that case answers kDalStatusBadObject.
        auto* stream = static_cast<CameraStream*>(ObjectMap::find(streamId, kDalClassStream));
        if (!stream) throwStatus(kDalStatusBadObject);
        stream->start();
    });
}

DalStatus deviceStopStream(DalPlugInRef self, DalObjectID, DalObjectID streamId) {
    return guarded(self, [&](CameraPlugIn&) {
        // The thread first, without the device's mutex, which its ticks take.
        streamOf(streamId).stopThread();
        OwnerMutexGuard guard(ObjectMap::mutexFor(streamId));
        // The stream found before stopThread was looked up without the mutex, so it is not reused
        // here.
        auto* stream = static_cast<CameraStream*>(ObjectMap::find(streamId, kDalClassStream));
        if (!stream) throwStatus(kDalStatusBadObject);
        stream->stop();
    });
}

DalStatus streamCopyBufferQueue(DalPlugInRef self, DalObjectID streamId, DalQueueAlteredProc queueAlteredProc,
                                void* queueAlteredRefCon, DalBufferQueueRef* outQueue) {
    return guarded(self, [&](CameraPlugIn&) {
        if (!outQueue) throwStatus(kDalStatusIllegalOperation);
        // streamOf runs under this mutex, and outQueue is written only once the copy has
        // succeeded.
        OwnerMutexGuard guard(ObjectMap::mutexFor(streamId));
        *outQueue = streamOf(streamId).copyBufferQueue(queueAlteredProc, queueAlteredRefCon);
    });
}

DalStatus streamDeck(DalPlugInRef self, DalObjectID) {
    return guarded(self, [](CameraPlugIn&) {});
}

DalStatus streamDeckJog(DalPlugInRef self, DalObjectID, std::int32_t) {
    return guarded(self, [](CameraPlugIn&) {});
}

DalStatus streamDeckCueTo(DalPlugInRef self, DalObjectID, double, DalBoolean) {
    return guarded(self, [](CameraPlugIn&) {});
}

// The initializers are matched by position, so their order must follow DalPlugInInterface.
// Swapping two entries of the same signature, such as deviceStartStream and deviceStopStream,
// would still compile and send calls to the wrong one.
DalPlugInInterface gInterface = {
    sizeof(DalPlugInInterface),
    DAL_PLUGIN_INTERFACE_VERSION,
    queryInterface,
    addRef,
    release,
    initialize,
    initializeWithObjectID,
    teardown,
    objectShow,
    objectHasProperty,
    objectIsPropertySettable,
    objectGetPropertyDataSize,
    objectGetPropertyData,
    objectSetPropertyData,
    doNothing,  // DeviceSuspend
    doNothing,  // DeviceResume
    deviceStartStream,
    deviceStopStream,
    doNothingWithCommand,  // DeviceProcessAVCCommand
    doNothingWithCommand,  // DeviceProcessRS422Command
    streamCopyBufferQueue,
    streamDeck,  // StreamDeckPlay
    streamDeck,  // StreamDeckStop
    streamDeckJog,
    streamDeckCueTo,
};

}  // namespace

// Each call gives the same static table, which the caller must not free.
DalPlugInInterface* cameraPlugInInterface() { return &gInterface; }
