// CameraPlugIn: the plug-in object the host drives through the plug-in
// interface table. It owns the one device "Lumivo" (CameraDevice), which
// owns the one input stream; it creates and publishes them when the host
// initializes it and announces the device's death at teardown.
//
// Owner: reference counted by the host (AddRef / Release); the last
// Release deletes it. The factory makes it with one reference.
// Thread rules: any thread; the host serialises initialization and
// teardown, and calls nothing but Release after teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "PlugInObject.h"
#include "PlugInVariant.h"
#include "dal/PlugInInterface.h"
#include "foundation/Clock.h"
#include "media/HostClock.h"

class CameraDevice;

// What the plug-in is made with; tests replace the clocks.
struct PlugInOptions {
    PlugInVariant variant = PlugInVariant::thisBuild();
    // The stream's frame timer runs on this clock (null: the system's).
    foundation::Clock* clock = nullptr;
    // Frames are stamped from this clock (null: the system's).
    media::HostClock* hostClock = nullptr;
};

class CameraPlugIn final : public PlugInObject {
public:
    // The plug-in's name ('lnam').
    static constexpr const char* kPlugInName = "com.kestrom.Lumivo3";

    CameraPlugIn(const DalHostInterface* host, std::string factoryTypeId, std::string mainBundleIdentifier,
                 PlugInOptions options);
    ~CameraPlugIn() override;

    // The reference the host holds, and back.
    DalPlugInRef ref() { return &mInterface.table; }
    static CameraPlugIn* fromRef(DalPlugInRef ref);

    std::uint32_t addRef();
    // Deletes the plug-in when the count reaches 0.
    std::uint32_t release();

    // Records the identifier, then creates, initializes and publishes the
    // device (which has created and published its stream).
    void initializeWithObjectId(DalObjectID objectId);
    // Announces the device's death and tears it down.
    void teardown() override;

    bool hasProperty(const DalPropertyAddress& address) const override;
    bool isPropertySettable(const DalPropertyAddress& address) const override;
    std::uint32_t propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const override;
    PropertyBytes propertyData(const DalPropertyAddress& address, Qualifier qualifier, std::uint32_t dataSize) override;
    void setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                         std::span<const std::uint8_t> data) override;

    // The host table's calls, throwing the host's status.
    DalObjectID createObject(DalObjectID owner, DalClassID classId);
    void publishedAndDied(DalObjectID owner, std::span<const DalObjectID> published, std::span<const DalObjectID> died);

    // CFBundleIdentifier of the host application ("" when it has none).
    const std::string& mainBundleIdentifier() const { return mMainBundleIdentifier; }
    const PlugInOptions& options() const { return mOptions; }
    foundation::Clock& clock() const { return mOptions.clock ? *mOptions.clock : foundation::Clock::system(); }
    media::HostClock& hostClock() const { return mOptions.hostClock ? *mOptions.hostClock : media::HostClock::system(); }
    CameraDevice* device() const { return mDevice.get(); }

private:
    // The host's reference points at `table`; `self` leads back here.
    struct Interface {
        DalPlugInInterface* table;
        CameraPlugIn* self;
    };

    Interface mInterface;
    std::atomic<std::uint32_t> mRefCount{0};
    const std::string mFactoryTypeId;
    const DalHostInterface* const mHost;
    const std::string mMainBundleIdentifier;
    const PlugInOptions mOptions;
    std::unique_ptr<CameraDevice> mDevice;
};

// The plug-in interface table every CameraPlugIn hands out.
DalPlugInInterface* cameraPlugInInterface();
