// CameraDevice: the virtual camera "Lumivo" from "Kestrom", with one input
// stream (CameraStream). It answers the device properties; its state mutex
// ("DeviceStateMutex") guards the device and its stream, and the interface
// entries take it around every device and stream operation.
//
// Owner: the plug-in object; the device owns its stream.
// Thread rules: property operations, initialize and teardown under the
// state mutex or while no stream runs; stopStreamThreads without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OwnerMutex.h"
#include "PlugInObject.h"

class CameraStream;

class CameraDevice final : public PlugInObject {
public:
    static constexpr const char* kManufacturer = "Kestrom";
    static constexpr const char* kConfigurationApplication = "com.apple.audio.AudioMIDISetup";

    CameraDevice(DalObjectID objectId, CameraPlugIn& plugIn);
    ~CameraDevice() override;

    // Creates, initializes and publishes the stream; the device master
    // becomes -1.
    void initialize() override;
    // Stops every stream's thread (without the state mutex, which their
    // ticks take), then tears the streams down and destroys them.
    void teardown() override;

    OwnerMutex& stateMutex() { return mStateMutex; }
    CameraStream* stream() const { return mInputStreams.empty() ? nullptr : mInputStreams.front().get(); }

    // "Lumivo", or "Lumivo Camera" in the host that needs it; decided at the
    // first query.
    std::string name() const;
    std::string manufacturer() const { return kManufacturer; }
    std::string uniqueIdentifier() const { return name(); }
    // "Lumivo"; in the host whose model identifier follows the agent's 16:9
    // offer, asks the agent (waiting) until its answer holds 17 and from
    // then on, for the rest of the process, the HD model identifier.
    std::string modelIdentifier() const;

    bool hasProperty(const DalPropertyAddress& address) const override;
    bool isPropertySettable(const DalPropertyAddress& address) const override;
    std::uint32_t propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const override;
    PropertyBytes propertyData(const DalPropertyAddress& address, Qualifier qualifier, std::uint32_t dataSize) override;
    void setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                         std::span<const std::uint8_t> data) override;

private:
    // The answer to every readable device property.
    PropertyBytes answer(const DalPropertyAddress& address) const;
    std::vector<DalObjectID> streamIds(DalPropertyScope scope) const;

    OwnerMutex mStateMutex{"DeviceStateMutex"};
    std::vector<std::unique_ptr<CameraStream>> mInputStreams;
    std::int32_t mDeviceMaster = -1;  // 'pmnh'
    mutable std::once_flag mNameDecided;
    mutable std::string mName;
};
