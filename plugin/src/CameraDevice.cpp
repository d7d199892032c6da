// The device: its stream, its properties and its host-dependent names.
#include "CameraDevice.h"

#include <algorithm>
#include <atomic>

#include "CameraPlugIn.h"
#include "CameraStream.h"
#include "HostRules.h"
#include "ReceiverBridge.h"

namespace {

// Set once the agent has offered 16:9 to a host whose model identifier
// follows that offer; kept for the rest of the process.
std::atomic<bool> gModelIdentifierIsHD{false};

// Handed out as raw bytes by answer(), so the order and width of these fields are exactly what the
// host reads.
constexpr DalComponentDescription kVideoDigitizer{
    DAL_FOURCC('v', 'd', 'i', 'g'), DAL_FOURCC('u', 's', 'b', 'v'), DAL_FOURCC('K', 's', 'L', 'v'), 0, 0};

// Properties answered as a 32-bit 0: capabilities this device lacks.
bool isZeroProperty(DalPropertySelector selector) {
    // Selectors listed here need no case in answer(), whose default branch turns them into four
    // zero bytes. isDeviceProperty() also falls through to this list, so one entry makes a
    // property exist, read as 0 and refuse writes.
    switch (selector) {
        case kDalDevicePropertyClockDomain:
        case kDalDevicePropertyDiff:
        case kDalDevicePropertyOver:
        case kDalDevicePropertyPmac:
        case kDalDevicePropertyCanProcessRS422Command:
            return true;
        default:
            return false;
    }
}

// Decides whether the device or PlugInObject handles a selector. Each selector named here needs
// its own case in answer(); without one the device would claim the property and then throw
// kDalStatusUnknownProperty when it is read or sized.
bool isDeviceProperty(DalPropertySelector selector) {
    switch (selector) {
        case kDalObjectPropertyName:
        case kDalObjectPropertyManufacturer:
        case kDalDevicePropertyDeviceName:
        case kDalDevicePropertyDeviceManufacturer:
        case kDalDevicePropertyDeviceUID:
        case kDalDevicePropertyModelUID:
        case kDalDevicePropertyTransportType:
        case kDalDevicePropertyIsAlive:
        case kDalDevicePropertyIsHidden:
        case kDalDevicePropertyConfigurationApplication:
        case kDalDevicePropertyHogMode:
        case kDalDevicePropertyDeviceMaster:
        case kDalDevicePropertyStreams:
        case kDalDevicePropertyVideoDigitizerComponents:
            return true;
        default:
            return isZeroProperty(selector);
    }
}

}  // namespace

CameraDevice::CameraDevice(DalObjectID objectId, CameraPlugIn& plugIn) : PlugInObject(objectId, kDalClassDevice, plugIn) {}

CameraDevice::~CameraDevice() {
    // After a regular teardown the list is empty and nothing is left to do. It is not empty when
    // initialize() threw after storing the stream, for example because the host refused the
    // publication.
    if (!mInputStreams.empty()) teardown();
}

void CameraDevice::initialize() {
    const DalObjectID streamId = plugIn().createObject(objectId(), kDalClassStream);
    auto stream = std::make_unique<CameraStream>(streamId, plugIn(), *this);
    stream->initialize();
    // Stored before the publication below, so that a throw there leaves the stream owned by the
    // device and the destructor can still tear it down.
    mInputStreams.push_back(std::move(stream));
    mDeviceMaster = -1;
    // Registered before the stream is published, so a host that reacts to the publication at once
    // already finds the mutex for this identifier.
    ObjectMap::setMutex(streamId, &mStateMutex);
    const DalObjectID published[] = {streamId};
    plugIn().publishedAndDied(objectId(), published, {});
}

void CameraDevice::teardown() {
    // stopThread() joins, and a tick in progress may be waiting for the state mutex, so a caller
    // that held it here would deadlock.
    for (const auto& stream : mInputStreams) stream->stopThread();
    while (!mInputStreams.empty()) {
        // Taken out of the list first, so stream() no longer returns it while it is torn down. The
        // local pointer destroys the stream at the end of each round, after its mutex has left the
        // object map.
        std::unique_ptr<CameraStream> stream = std::move(mInputStreams.back());
        mInputStreams.pop_back();
        ObjectMap::removeMutex(stream->objectId());
        stream->teardown();
    }
}

std::string CameraDevice::name() const {
    // The name also serves as the unique identifier, so it must not change once given out.
    // call_once lets concurrent first callers wait for one decision, and later reads need no lock
    // because mName is not written again.
    std::call_once(mNameDecided, [this] { mName = std::string(HostRules::deviceName(plugIn().mainBundleIdentifier())); });
    return mName;
}

std::string CameraDevice::modelIdentifier() const {
    if (!HostRules::modelIdentifierFollowsHD(plugIn().mainBundleIdentifier()))
        return std::string(HostRules::kModelIdentifier);
    if (!gModelIdentifierIsHD.load()) {
        // The flag only goes from false to true, so the agent is asked again on each call until 17
        // turns up. No answer, or one such as {3, 5}, leaves the plain identifier in place for
        // this call; {3, 17} switches it for good.
        const auto codes = ReceiverGetAvailableFormats(true);
        if (codes && std::find(codes->begin(), codes->end(), 17) != codes->end()) gModelIdentifierIsHD.store(true);
    }
    return std::string(gModelIdentifierIsHD.load() ? HostRules::kSkypeHDModelIdentifier : HostRules::kModelIdentifier);
}

std::vector<DalObjectID> CameraDevice::streamIds(DalPropertyScope scope) const {
    std::vector<DalObjectID> ids;
    // The one stream is an input, so the output scope gets an empty list. Any other scope value,
    // not just the input one, gets the stream.
    if (scope == kDalScopeOutput) return ids;
    for (const auto& stream : mInputStreams) ids.push_back(stream->objectId());
    return ids;
}

bool CameraDevice::hasProperty(const DalPropertyAddress& address) const {
    return isDeviceProperty(address.selector) || PlugInObject::hasProperty(address);
}

bool CameraDevice::isPropertySettable(const DalPropertyAddress& address) const {
    // Tested before the general refusal below, because both selectors are device properties too
    // and would otherwise be reported as read-only. setPropertyData() accepts the same two.
    if (address.selector == kDalDevicePropertyHogMode || address.selector == kDalDevicePropertyDeviceMaster) return true;
    if (isDeviceProperty(address.selector)) return false;
    return PlugInObject::isPropertySettable(address);
}

PropertyBytes CameraDevice::answer(const DalPropertyAddress& address) const {
    // propertyDataSize() measures this same result for all but the model identifier, so changing a
    // value's type here changes the reported size with it.
    switch (address.selector) {
        case kDalObjectPropertyName:
        case kDalDevicePropertyDeviceName:
            return textBytes(name());
        case kDalObjectPropertyManufacturer:
        case kDalDevicePropertyDeviceManufacturer:
            return textBytes(manufacturer());
        case kDalDevicePropertyDeviceUID:
            return textBytes(uniqueIdentifier());
        case kDalDevicePropertyModelUID:
            return textBytes(modelIdentifier());
        case kDalDevicePropertyTransportType:
            return valueBytes(std::uint32_t(kDalTransportTypeBuiltIn));
        case kDalDevicePropertyIsAlive:
            return valueBytes(std::uint32_t(1));
        case kDalDevicePropertyIsHidden:
            return valueBytes(std::uint32_t(0));
        case kDalDevicePropertyConfigurationApplication:
            return textBytes(kConfigurationApplication);
        case kDalDevicePropertyHogMode:
            // -1 stands for no owning process. It stays -1 after a host sets the property, since
            // setPropertyData() keeps nothing.
            return valueBytes(std::int32_t(-1));
        case kDalDevicePropertyDeviceMaster:
            return valueBytes(mDeviceMaster);
        case kDalDevicePropertyStreams:
            return arrayBytes(streamIds(address.scope));
        case kDalDevicePropertyVideoDigitizerComponents:
            return valueBytes(kVideoDigitizer);
        default:
            if (isZeroProperty(address.selector)) return valueBytes(std::uint32_t(0));
            throwStatus(kDalStatusUnknownProperty);
    }
}

std::uint32_t CameraDevice::propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const {
    if (!isDeviceProperty(address.selector)) return PlugInObject::propertyDataSize(address, qualifier);
    // The model identifier's size must not ask the agent: a text is sized
    // by what it holds now, and a host that finds it grew asks again.
    if (address.selector == kDalDevicePropertyModelUID)
        return std::uint32_t(textBytes(gModelIdentifierIsHD.load() &&
                                               HostRules::modelIdentifierFollowsHD(plugIn().mainBundleIdentifier())
                                           ? HostRules::kSkypeHDModelIdentifier
                                           : HostRules::kModelIdentifier)
                                 .size());
    // Builds the whole answer just to measure it, so size and data cannot drift apart. The stream
    // list, for example, is one identifier long for the input scope and 0 bytes for the output
    // scope.
    return std::uint32_t(answer(address).size());
}

PropertyBytes CameraDevice::propertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                         std::uint32_t dataSize) {
    if (!isDeviceProperty(address.selector)) return PlugInObject::propertyData(address, qualifier, dataSize);
    // dataSize plays no part for device properties: the complete answer is returned and its own
    // length counts.
    return answer(address);
}

void CameraDevice::setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                                   std::span<const std::uint8_t> data) {
    switch (address.selector) {
        case kDalDevicePropertyDeviceMaster:
            mDeviceMaster = valueFrom<std::int32_t>(data);
            return;
        case kDalDevicePropertyHogMode:
            // Taken and forgotten: no process holds this device alone.
            (void)valueFrom<std::int32_t>(data);
            return;
        default:
            // Reached by known but read-only properties, matching what isPropertySettable()
            // reports. Selectors unknown to the device go on to the base class.
            if (isDeviceProperty(address.selector)) throwStatus(kDalStatusIllegalOperation);
            PlugInObject::setPropertyData(address, qualifier, data);
    }
}
