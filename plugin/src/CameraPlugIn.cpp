// The plug-in object: creation, publication and teardown of its device.
#include "CameraPlugIn.h"

#include "CameraDevice.h"
#include "ReceiverBridge.h"
#include "dal/FourCC.h"
#include "foundation/SystemLog.h"

namespace {

// Runs a posted function on the host's main thread, then frees it.
void runPosted(void* context) {
    // Takes over the function allocated by the poster in the constructor. The unique_ptr frees it
    // even when the work throws.
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    (*work)();
}

}  // namespace

// The reference count starts at 0, so whoever constructs the object has to call addRef() before
// handing it out.
CameraPlugIn::CameraPlugIn(const DalHostInterface* host, std::string factoryTypeId, std::string mainBundleIdentifier,
                           PlugInOptions options)
    : PlugInObject(kDalClassPlugIn, *this),
      mInterface{cameraPlugInInterface(), this},
      mFactoryTypeId(std::move(factoryTypeId)),
      mHost(host),
      mMainBundleIdentifier(std::move(mainBundleIdentifier)),
      mOptions(options) {
    DalPlugInRef self = ref();
    // The lambda holds the host table and a reference that points into this object, so it must not
    // outlive the object; the destructor replaces it.
    ReceiverSetMainThreadPoster([host, self](const std::function<void()>& work) {
        auto* posted = new std::function<void()>(work);
        // On success ownership passes to runPosted. On refusal runPosted will not run, so the copy
        // is deleted here and false reports that the work was not posted.
        if (host->PostToMainRunLoop(host, self, &runPosted, posted) == kDalStatusNoError) return true;
        delete posted;
        return false;
    });
}

CameraPlugIn::~CameraPlugIn() {
    // Done first, so that no work is posted with a reference into an object that is going away.
    ReceiverSetMainThreadPoster({});
    // A host that released without tearing down: the device still goes.
    if (mDevice) {
        // An exception leaving a destructor would end the host process, so a failed teardown is
        // swallowed.
        try {
            teardown();
        } catch (...) {
        }
    }
}

CameraPlugIn* CameraPlugIn::fromRef(DalPlugInRef ref) {
    if (!ref) return nullptr;
    // The reference is the address of mInterface.table. As table is the first member of Interface,
    // that is also the address of the Interface, and self leads to the object. Moving table from
    // first place would break this cast.
    return reinterpret_cast<Interface*>(ref)->self;
}

std::uint32_t CameraPlugIn::addRef() { return ++mRefCount; }

std::uint32_t CameraPlugIn::release() {
    // The count is kept in a local because the object may no longer exist at the return. Releasing
    // at 0 would wrap to 4294967295 and delete nothing, so calls must balance addRef().
    const std::uint32_t left = --mRefCount;
    if (left == 0) delete this;
    return left;
}

DalObjectID CameraPlugIn::createObject(DalObjectID owner, DalClassID classId) {
    DalObjectID id = kDalObjectUnknown;
    if (const DalStatus status = mHost->ObjectCreate(mHost, ref(), owner, classId, &id)) throwStatus(status);
    // The identifier was preset to unknown, so a host that reports success without filling it in
    // is caught here.
    if (id == kDalObjectUnknown) throwStatus(kDalStatusUnspecified);
    return id;
}

void CameraPlugIn::publishedAndDied(DalObjectID owner, std::span<const DalObjectID> published,
                                    std::span<const DalObjectID> died) {
    if (const DalStatus status =
            mHost->ObjectsPublishedAndDied(mHost, ref(), owner, std::uint32_t(published.size()), published.data(),
                                           std::uint32_t(died.size()), died.data()))
        throwStatus(status);
}

void CameraPlugIn::initializeWithObjectId(DalObjectID objectId) {
    enterObjectMap(objectId);
    const DalObjectID deviceId = createObject(kDalObjectSystem, kDalClassDevice);
    // Stored before it is initialized: if a later step throws, the destructor still finds the
    // device and tears it down.
    mDevice = std::make_unique<CameraDevice>(deviceId, *this);
    mDevice->initialize();
    // The mutex must be in the map before the device is published below, as the host may use the
    // device from then on.
    ObjectMap::setMutex(deviceId, &mDevice->stateMutex());
    const DalObjectID published[] = {deviceId};
    publishedAndDied(kDalObjectSystem, published, {});
}

void CameraPlugIn::teardown() {
    // Makes a second call harmless, including the one from the destructor after a regular
    // teardown.
    if (!mDevice) return;
    const DalObjectID deviceId = mDevice->objectId();
    const DalObjectID died[] = {deviceId};
    try {
        // Announced while the device still exists. A refusal is only logged, since the device goes
        // either way.
        publishedAndDied(kDalObjectSystem, {}, died);
    } catch (const PlugInStatus& status) {
        foundation::systemLog("Lumivo: the host refused the death of device " + std::to_string(deviceId) + ": " +
                              dal::statusText(status.status()));
    }
    // The mutex is a member of the device, so the map must drop its pointer before the device is
    // destroyed.
    ObjectMap::removeMutex(deviceId);
    mDevice->teardown();
    mDevice.reset();
}

bool CameraPlugIn::hasProperty(const DalPropertyAddress& address) const {
    return address.selector == kDalObjectPropertyName || PlugInObject::hasProperty(address);
}

bool CameraPlugIn::isPropertySettable(const DalPropertyAddress& address) const {
    if (address.selector == kDalObjectPropertyName) return false;
    return PlugInObject::isPropertySettable(address);
}

std::uint32_t CameraPlugIn::propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const {
    if (address.selector == kDalObjectPropertyName) return std::uint32_t(textBytes(kPlugInName).size());
    return PlugInObject::propertyDataSize(address, qualifier);
}

PropertyBytes CameraPlugIn::propertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                         std::uint32_t dataSize) {
    if (address.selector == kDalObjectPropertyName) {
        PropertyBytes name = textBytes(kPlugInName);
        // Exactly the size this plug-in reported, no other.
        if (dataSize != name.size()) throwStatus(kDalStatusBadPropertySize);
        return name;
    }
    return PlugInObject::propertyData(address, qualifier, dataSize);
}

void CameraPlugIn::setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                   std::span<const std::uint8_t> data) {
    // Agrees with isPropertySettable(): the name can be read but not written.
    if (address.selector == kDalObjectPropertyName) throwStatus(kDalStatusIllegalOperation);
    PlugInObject::setPropertyData(address, qualifier, data);
}
