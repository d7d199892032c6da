// Test harness for the camera hardware features and their device-property
// access: a scripted device layer behind the property-function slots
// (objects, properties, reported and delivered sizes, statuses, a log of
// every call and every set, and a count of calls that overlapped), USB
// Video Class cameras in a sysfs fixture answered by fake devices, and a
// main loop on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FrameServerFixture.h"
#include "capture/UsbLocator.h"
#include "capture/UvcFakeDevice.h"
#include "engine/QTKit3CaptureFeature.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/TempDir.h"

namespace featuretest {

namespace props = capture::properties;
using Bytes = std::vector<std::uint8_t>;
using ObjectID = std::uint32_t;
using capture::fourCharCode;

template <class T>
Bytes bytesOf(const T& value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

template <class T>
Bytes bytesOf(const std::vector<T>& values) {
    Bytes bytes(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

template <class T>
T valueOf(const Bytes& bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

// A device layer of objects and properties, scripted by the test. Any
// thread; the test installs one at a time.
class ScriptedDeviceLayer {
public:
    struct Set {
        ObjectID object;
        std::uint32_t selector;
        Bytes data;
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct Call {
        std::string function;
        ObjectID object;
        std::uint32_t selector;
    };

    // The newest layer answers; the one before it again once it goes.
    ScriptedDeviceLayer() : mPrevious(active()) { active() = this; }
    ~ScriptedDeviceLayer() { active() = mPrevious; }
    ScriptedDeviceLayer(const ScriptedDeviceLayer&) = delete;
    ScriptedDeviceLayer& operator=(const ScriptedDeviceLayer&) = delete;

    // ---- Scripting ----
    void addObject(ObjectID object) {
        std::lock_guard lock(mMutex);
        mObjects.insert(object);
    }
    void setProperty(ObjectID object, std::uint32_t selector, Bytes value, std::uint32_t qualifier = 0) {
        std::lock_guard lock(mMutex);
        mObjects.insert(object);
        mProperties[{object, selector, qualifier}] = std::move(value);
    }
    template <class T>
    void setValue(ObjectID object, std::uint32_t selector, const T& value) {
        setProperty(object, selector, bytesOf(value));
    }
    // A property with no value, only presence ('fcav').
    void setPresent(ObjectID object, std::uint32_t selector) { setProperty(object, selector, {}); }
    void setSettable(ObjectID object, std::uint32_t selector, bool settable) {
        std::lock_guard lock(mMutex);
        if (settable)
            mSettable.insert({object, selector});
        else
            mSettable.erase({object, selector});
    }
    // The size answered for the property instead of its value's.
    void reportSize(ObjectID object, std::uint32_t selector, std::uint32_t size, std::uint32_t qualifier = 0) {
        std::lock_guard lock(mMutex);
        mReportedSizes[{object, selector, qualifier}] = size;
    }
    // Gets of the property report at most this many bytes delivered (the
    // whole value is written all the same).
    void deliverAtMost(ObjectID object, std::uint32_t selector, std::uint32_t bytes, std::uint32_t qualifier = 0) {
        std::lock_guard lock(mMutex);
        mDeliverCaps[{object, selector, qualifier}] = bytes;
    }
    // Gets of the property fail with status (and deliver nothing).
    void failGet(ObjectID object, std::uint32_t selector, std::int32_t status) {
        std::lock_guard lock(mMutex);
        mFailures[{object, selector}] = status;
    }

    // A camera object with its transport.
    void addCamera(ObjectID device, std::uint32_t transport) { setValue(device, props::kPropertyTransport, transport); }
    // A control object of the class on device: listed by 'ownd' after the
    // device's other controls of that class.
    void addControl(ObjectID device, std::uint32_t classCode, ObjectID control) {
        std::lock_guard lock(mMutex);
        mObjects.insert(control);
        Bytes& list = mProperties[{device, props::kPropertyOwnedObjects, classCode}];
        const Bytes id = bytesOf(control);
        list.insert(list.end(), id.begin(), id.end());
    }
    // A control the features drive: value, automatic/manual (settable), on/off.
    void addFeatureControl(ObjectID device, std::uint32_t classCode, ObjectID control) {
        addControl(device, classCode, control);
        setValue(control, props::kPropertyNativeValue, 0.0f);
        setPresent(control, props::kPropertyAbsoluteValue);
        setValue(control, props::kPropertyAutoManual, std::uint32_t{1});
        setSettable(control, props::kPropertyAutoManual, true);
        setValue(control, props::kPropertyOnOff, std::uint32_t{0});
        setValue(control, props::kPropertyTune, std::uint32_t{0});
    }
    // A camera's input stream with formats, the current one and frame rates.
    void addStream(ObjectID device, ObjectID stream, const std::vector<props::FormatDescription>& formats,
                   const props::FormatDescription& current) {
        const props::PropertyAddress streams{props::kPropertyStreams, props::kScopeInput, props::kElementWildcard};
        std::lock_guard lock(mMutex);
        mObjects.insert(stream);
        mProperties[{device, streams.selector, 0}] = bytesOf(stream);
        mProperties[{stream, props::kPropertyFormats, 0}] = bytesOf(formats);
        mProperties[{stream, props::kPropertyFormat, 0}] = bytesOf(current);
    }

    // ---- Reading back ----
    std::vector<Set> sets() const {
        std::lock_guard lock(mMutex);
        return mSets;
    }
    std::vector<Set> setsOf(std::uint32_t selector) const {
        std::vector<Set> found;
        for (const Set& s : sets())
            if (s.selector == selector) found.push_back(s);
        return found;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    void clearLog() {
        std::lock_guard lock(mMutex);
        mSets.clear();
        mCalls.clear();
    }
    Bytes property(ObjectID object, std::uint32_t selector) const {
        std::lock_guard lock(mMutex);
        auto found = mProperties.find({object, selector, 0});
        return found == mProperties.end() ? Bytes{} : found->second;
    }
    // Calls that began while another was still under way.
    int overlaps() const { return mOverlaps.load(); }

    // The layer's functions in the current or the older calling form.
    static QTKit3CaptureFeature::PropertySlots slots(bool currentForm = true) {
        QTKit3CaptureFeature::PropertySlots s;
        s.TundraObjectSetPropertyData = &setData;
        if (currentForm)
            s.NewObjectGetPropertyData = &getData;
        else
            s.OldObjectGetPropertyData = &getDataInOut;
        s.TundraObjectGetPropertyDataSize = &getDataSize;
        s.TundraObjectHasProperty = &hasProperty;
        s.TundraObjectIsPropertySettable = &isSettable;
        s.FigVideoFormatDescriptionGetDimensions = &dimensions;
        s.FigFormatDescriptionGetMediaSubType = &subType;
        s.onCMIO = currentForm;
        return s;
    }

private:
    using Key = std::tuple<ObjectID, std::uint32_t, std::uint32_t>;  // object, selector, qualifier

    static ScriptedDeviceLayer*& active() {
        static ScriptedDeviceLayer* layer = nullptr;
        return layer;
    }

    // Counts a call that starts while another runs, and leaves the other
    // threads a chance to run into this one.
    class InCall {
    public:
        InCall(ScriptedDeviceLayer& layer, const char* function, ObjectID object, std::uint32_t selector)
            : mLayer(layer) {
            if (mLayer.mActiveCalls.fetch_add(1) != 0) mLayer.mOverlaps.fetch_add(1);
            std::lock_guard lock(mLayer.mMutex);
            mLayer.mCalls.push_back({function, object, selector});
        }
        ~InCall() {
            std::this_thread::yield();
            mLayer.mActiveCalls.fetch_sub(1);
        }

    private:
        ScriptedDeviceLayer& mLayer;
    };

    static std::uint32_t qualifierOf(std::uint32_t qualifierSize, const void* qualifier) {
        std::uint32_t q = 0;
        if (qualifier && qualifierSize >= sizeof q) std::memcpy(&q, qualifier, sizeof q);
        return q;
    }

    std::int32_t get(ObjectID object, const props::PropertyAddress* address, std::uint32_t qualifierSize,
                     const void* qualifier, std::uint32_t room, std::uint32_t* used, void* data) {
        InCall call(*this, "get", object, address->selector);
        *used = 0;
        std::lock_guard lock(mMutex);
        if (!mObjects.count(object)) return props::kBadObjectError;
        if (auto failure = mFailures.find({object, address->selector}); failure != mFailures.end())
            return failure->second;
        const Key key{object, address->selector, qualifierOf(qualifierSize, qualifier)};
        auto found = mProperties.find(key);
        if (found == mProperties.end()) return props::kUnknownPropertyError;
        const std::uint32_t n = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(found->second.size()));
        if (n) std::memcpy(data, found->second.data(), n);
        // A capped answer still fills the buffer, so only a reader that
        // trusts more than the size reported sees the rest.
        auto cap = mDeliverCaps.find(key);
        *used = cap == mDeliverCaps.end() ? n : std::min(n, cap->second);
        return props::kNoError;
    }

    static std::int32_t getData(ObjectID object, const props::PropertyAddress* address, std::uint32_t qualifierSize,
                                const void* qualifier, std::uint32_t dataSize, std::uint32_t* used, void* data) {
        return active()->get(object, address, qualifierSize, qualifier, dataSize, used, data);
    }
    static std::int32_t getDataInOut(ObjectID object, const props::PropertyAddress* address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioSize,
                                     void* data) {
        std::uint32_t used = 0;
        const std::int32_t status = active()->get(object, address, qualifierSize, qualifier, *ioSize, &used, data);
        *ioSize = used;
        return status;
    }
    static std::int32_t getDataSize(ObjectID object, const props::PropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* size) {
        ScriptedDeviceLayer& self = *active();
        InCall call(self, "size", object, address->selector);
        std::lock_guard lock(self.mMutex);
        if (!self.mObjects.count(object)) return props::kBadObjectError;
        const Key key{object, address->selector, qualifierOf(qualifierSize, qualifier)};
        if (auto reported = self.mReportedSizes.find(key); reported != self.mReportedSizes.end()) {
            *size = reported->second;
            return props::kNoError;
        }
        auto found = self.mProperties.find(key);
        if (found == self.mProperties.end()) return props::kUnknownPropertyError;
        *size = static_cast<std::uint32_t>(found->second.size());
        return props::kNoError;
    }
    static std::int32_t setData(ObjectID object, const props::PropertyAddress* address, std::uint32_t, const void*,
                                std::uint32_t dataSize, const void* data) {
        ScriptedDeviceLayer& self = *active();
        InCall call(self, "set", object, address->selector);
        std::lock_guard lock(self.mMutex);
        if (!self.mObjects.count(object)) return props::kBadObjectError;
        Bytes bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + dataSize);
        self.mSets.push_back({object, address->selector, bytes});
        self.mProperties[{object, address->selector, 0}] = std::move(bytes);
        return props::kNoError;
    }
    static bool hasProperty(ObjectID object, const props::PropertyAddress* address) {
        ScriptedDeviceLayer& self = *active();
        InCall call(self, "has", object, address->selector);
        std::lock_guard lock(self.mMutex);
        return self.mProperties.count({object, address->selector, 0}) != 0;
    }
    static std::int32_t isSettable(ObjectID object, const props::PropertyAddress* address, bool* settable) {
        ScriptedDeviceLayer& self = *active();
        InCall call(self, "settable", object, address->selector);
        std::lock_guard lock(self.mMutex);
        if (!self.mObjects.count(object)) return props::kBadObjectError;
        *settable = self.mSettable.count({object, address->selector}) != 0;
        return props::kNoError;
    }
    static props::VideoDimensions dimensions(const props::FormatDescription* format) {
        return {format->width, format->height};
    }
    static std::uint32_t subType(const props::FormatDescription* format) { return format->mediaSubType; }

    ScriptedDeviceLayer* const mPrevious;
    mutable std::mutex mMutex;  // the fields below
    std::set<ObjectID> mObjects;
    std::map<Key, Bytes> mProperties;
    std::set<std::pair<ObjectID, std::uint32_t>> mSettable;
    std::map<Key, std::uint32_t> mReportedSizes;
    std::map<Key, std::uint32_t> mDeliverCaps;
    std::map<std::pair<ObjectID, std::uint32_t>, std::int32_t> mFailures;
    std::vector<Set> mSets;
    std::vector<Call> mCalls;
    std::atomic<int> mActiveCalls{0};
    std::atomic<int> mOverlaps{0};
};

// A USB Video Class request as the camera saw it, and when.
struct TimedRequest {
    capture::UvcFakeDevice::LoggedRequest request;
    foundation::TimePoint at;
};

// A fake camera that also notes the clock's time of each request.
class TimedUvcDevice final : public capture::UvcTransport {
public:
    TimedUvcDevice(capture::UvcFakeDevice& device, const foundation::Clock& clock, std::vector<TimedRequest>& log,
                   std::mutex& logLock)
        : mDevice(device), mClock(clock), mLog(log), mLogLock(logLock) {}
    capture::UvcStatus controlRequest(const capture::UsbSetupPacket& setup, std::span<std::uint8_t> data) override {
        const capture::UvcStatus status = mDevice.controlRequest(setup, data);
        std::lock_guard lock(mLogLock);
        mLog.push_back({mDevice.log().back(), mClock.now()});
        return status;
    }

private:
    capture::UvcFakeDevice& mDevice;
    const foundation::Clock& mClock;
    std::vector<TimedRequest>& mLog;
    std::mutex& mLogLock;
};

// The camera terminal, processing unit and interface of the fake cameras.
inline constexpr std::uint8_t kUvcInterface = 3;
inline constexpr std::uint8_t kUvcTerminal = 5;
inline constexpr std::uint8_t kUvcUnit = 9;
// A USB camera at bus 2, ports 1 then 4, and its unique identifier.
inline constexpr std::uint32_t kUsbLocation = 0x02140000;
inline constexpr const char* kUsbUniqueID = "0x02140000046d0825";

// Scripted device layer, USB cameras and a main loop on a virtual clock;
// every test starts with no camera and leaves none.
class CaptureFeatureTest : public ::testing::Test {
protected:
    CaptureFeatureTest() : mMainLoop(mClock), mLog(mClock) {
        foundation::RunLoop::setMain(&mMainLoop);
        QTKit3CaptureFeature::setSlots(ScriptedDeviceLayer::slots());
        QTKit3CaptureFeature::setCameraControlMaker([this](std::uint32_t location) { return makeControl(location); });
    }
    ~CaptureFeatureTest() override {
        QTKit3CaptureFeature::setSlots(ScriptedDeviceLayer::slots());
        QTKit3CaptureFeature::setQTDevice(0, "", "");
        QTKit3CaptureFeature::setSlots({});
        QTKit3CaptureFeature::setCameraControlMaker(nullptr);
        foundation::RunLoop::setMain(nullptr);
    }

    // A USB camera at kUsbLocation whose controller answers: automatic
    // exposure, automatic white balance, exposure 0..10000 (now manual),
    // focus 0..250, white balance 0..6500.
    void plugUsbCamera(bool autoExposure, bool autoWhiteBalance) {
        namespace fs = std::filesystem;
        const fs::path dir = fs::path(mSysRoot.path()) / "sys/bus/usb/devices/2-1.4";
        fs::create_directories(dir);
        auto write = [&](const char* name, const std::string& text) {
            std::ofstream(dir / name, std::ios::binary) << text;
        };
        write("busnum", "2\n");
        write("devpath", "1.4\n");
        write("idVendor", "046d\n");
        write("idProduct", "0825\n");
        write("product", "Desk Camera\n");
        const Bytes descriptors = {
            18, 0x01, 0x00, 0x02, 0xef, 0x02, 0x01, 0x40, 0x6d, 0x04, 0x25, 0x08, 0, 1, 1, 2, 0, 1,
            9, 0x02, 47, 0, 1, 1, 0, 0x80, 0xfa,
            9, 0x04, kUvcInterface, 0, 1, 14, 1, 0, 0,
            13, 0x24, 0x01, 0x00, 0x01, 0x33, 0, 0, 0x6c, 0xdc, 0x02, 0x01, 0x02,
            8, 0x24, 0x02, kUvcTerminal, 0x01, 0x02, 0, 0,
            11, 0x24, 0x05, kUvcUnit, kUvcTerminal, 0, 0, 2, 0x7f, 0x06, 0};
        write("descriptors", std::string(descriptors.begin(), descriptors.end()));
        auto answer = [&](std::uint8_t request, const UVCControlInfo& c, std::uint32_t value) {
            mUvc.setAnswer(request, static_cast<std::uint8_t>(c.selector), c.unit == 1 ? kUvcTerminal : kUvcUnit,
                           value);
        };
        answer(capture::kUvcGetInfo, uvc_controls[0], autoExposure ? 0x03 : 0x00);
        answer(capture::kUvcGetRes, uvc_controls[0], 0x03);  // manual and automatic
        answer(capture::kUvcGetCur, uvc_controls[0], 0x01);  // manual now
        answer(capture::kUvcGetInfo, uvc_controls[8], autoWhiteBalance ? 0x03 : 0x00);
        answer(capture::kUvcGetCur, uvc_controls[8], 0);
        answer(capture::kUvcGetMin, uvc_controls[1], 0);
        answer(capture::kUvcGetMax, uvc_controls[1], 10000);
        answer(capture::kUvcGetCur, uvc_controls[1], 0);
        answer(capture::kUvcGetMin, uvc_controls[9], 0);
        answer(capture::kUvcGetMax, uvc_controls[9], 250);
        answer(capture::kUvcGetCur, uvc_controls[9], 0);
        answer(capture::kUvcGetCur, uvc_controls[10], 0);
        answer(capture::kUvcGetMin, uvc_controls[7], 0);
        answer(capture::kUvcGetMax, uvc_controls[7], 6500);
        answer(capture::kUvcGetCur, uvc_controls[7], 0);
    }
    void setUvcAnswer(std::uint8_t request, const UVCControlInfo& c, std::uint32_t value) {
        mUvc.setAnswer(request, static_cast<std::uint8_t>(c.selector), c.unit == 1 ? kUvcTerminal : kUvcUnit, value);
    }
    // The next USB Video Class requests answer these statuses, one each
    // (Ok: as usual).
    void queueUvcStatuses(std::vector<capture::UvcStatus> statuses) { mUvc.queueStatuses(std::move(statuses)); }

    std::vector<TimedRequest> uvcRequests() {
        std::lock_guard lock(mUvcLogLock);
        return mUvcLog;
    }
    // The set-current requests the camera received (selector, unit, data).
    std::vector<TimedRequest> uvcSets() {
        std::vector<TimedRequest> found;
        for (const TimedRequest& r : uvcRequests())
            if (r.request.setup.bRequest == capture::kUvcSetCur) found.push_back(r);
        return found;
    }
    void clearUvcLog() {
        std::lock_guard lock(mUvcLogLock);
        mUvcLog.clear();
    }
    int controllersMade() const { return mControllersMade.load(); }

    // The last set-current request of a control row.
    static bool isSetOf(const TimedRequest& r, const UVCControlInfo& c) {
        return r.request.setup.bRequest == capture::kUvcSetCur &&
               r.request.setup.wValue == static_cast<std::uint16_t>(c.selector << 8) &&
               (r.request.setup.wIndex >> 8) == (c.unit == 1 ? kUvcTerminal : kUvcUnit);
    }

    ScriptedDeviceLayer mLayer;
    foundation::VirtualClock mClock;
    foundation::RunLoop mMainLoop;
    frametest::LogCapture mLog;
    // Whether the controller maker fails (answers null).
    std::atomic<bool> mMakerFails{false};

private:
    std::shared_ptr<UVCCameraControl> makeControl(std::uint32_t location) {
        mControllersMade.fetch_add(1);
        if (mMakerFails) return nullptr;
        return std::make_shared<UVCCameraControl>(location, capture::UsbLocator(mSysRoot.path()),
                                                  [this](const capture::UsbDeviceInfo&) {
                                                      return std::make_unique<TimedUvcDevice>(mUvc, mClock, mUvcLog,
                                                                                              mUvcLogLock);
                                                  });
    }

    foundation::test::TempDir mSysRoot;
    capture::UvcFakeDevice mUvc;
    std::mutex mUvcLogLock;
    std::vector<TimedRequest> mUvcLog;  // guarded by mUvcLogLock
    std::atomic<int> mControllersMade{0};
};

}  // namespace featuretest
