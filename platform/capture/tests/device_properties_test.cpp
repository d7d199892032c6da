// The device-property functions over a small scripted camera: the objects
// and their ids, every property's get, size, set, has and settable, sizes
// and bad sizes, failures, and calls racing an unregister.
#include "capture/DeviceProperties.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/Wait.h"

namespace capture::properties {
namespace {

// Every ScriptedCamera alive now: a call that reaches one no longer here
// reached a freed camera.
std::mutex gLiveMutex;
// Addresses are kept as plain pointers for comparison and are not followed. The ScriptedCamera
// constructor inserts, its destructor erases, and checkAlive looks an address up.
std::set<const void*> gLiveCameras;  // guarded by gLiveMutex
// Atomic, because checkAlive raises it on whichever thread made the call. It counts over the whole
// process and is compared with zero at the end of the racing test.
std::atomic<int> gCallsOnFreedCameras{0};

// A camera as the property functions see it: formats, controls with
// values, a transport, and switches that make its calls fail. Records the
// writes it is asked for.
class ScriptedCamera final : public BackendCamera {
public:
    // Entering the set here means a camera is listed before its pointer can be handed to
    // registerCamera.
    ScriptedCamera() {
        std::lock_guard lock(gLiveMutex);
        gLiveCameras.insert(this);
    }
    // The address leaves the set in the destructor's body, which runs before the members are
    // destroyed. A call arriving after that is counted even if the memory still looks intact.
    ~ScriptedCamera() override {
        std::lock_guard lock(gLiveMutex);
        gLiveCameras.erase(this);
    }

    // checkAlive comes before the lock here and in the scripted calls below. It needs just the
    // object's address and the globals, whereas mMutex is a member and is gone once the camera is
    // destroyed. gLiveMutex is released again before mMutex is taken, so the two are not held
    // together.
    CameraDescription description() const override {
        checkAlive();
        std::lock_guard lock(mMutex);
        return mDescription;
    }
    // Opening succeeds without recording anything, so isOpen keeps answering false afterwards. The
    // three calls touch no shared state and therefore skip the lock and checkAlive.
    foundation::Result<void> open() override { return {}; }
    void close() override {}
    bool isOpen() const override { return false; }

    // Returns a copy made under the lock. failFormats governs this call, currentFormat and
    // currentFrameRate together, so one switch fails what the stream's properties are read from.
    foundation::Result<std::vector<CameraFormat>> formats() override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failFormats) return foundation::Error{"formats failed"};
        return mFormats;
    }
    foundation::Result<CameraFormat> currentFormat() override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failFormats) return foundation::Error{"current format failed"};
        return mCurrent;
    }
    // The failure switch is tested before anything is recorded, so formatsSet lists accepted
    // formats alone and mCurrent keeps its old value after a refusal. The format is stored exactly
    // as given, including its rates, and mFrameRate does not follow it.
    foundation::Result<void> setCurrentFormat(const CameraFormat& format) override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failWrites) return foundation::Error{"S_FMT failed"};
        formatsSet.push_back(format);
        mCurrent = format;
        return {};
    }
    // Answers the scripted rate by itself; it is not derived from mCurrent or from the rates in
    // mFormats.
    foundation::Result<double> currentFrameRate() override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failFormats) return foundation::Error{"frame interval failed"};
        return mFrameRate;
    }

    // Has its own switch, apart from failValues, so a test can let the control list be read while
    // reading a value fails, or the other way round.
    foundation::Result<std::vector<V4l2Control>> controls() override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failControls) return foundation::Error{"controls failed"};
        return mControls;
    }
    // The map's index operator inserts a zero for an id that has no value yet, so a control
    // without a scripted value reads as 0. It also means this read may change the map and needs
    // the lock as much as a write does.
    foundation::Result<std::int32_t> controlValue(std::uint32_t id) override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failValues) return foundation::Error{"G_CTRL failed"};
        return mValues[id];
    }
    // Stores what it is given without checking range, step, menu or flags. Any rounding, clamping
    // or refusal a test sees was therefore done by the property functions before the call got
    // here.
    foundation::Result<void> setControlValue(std::uint32_t id, std::int32_t value) override {
        checkAlive();
        std::lock_guard lock(mMutex);
        if (failWrites) return foundation::Error{"S_CTRL failed"};
        writes.emplace_back(id, value);
        mValues[id] = value;
        return {};
    }

    // Streaming is outside the script: a start always fails, and isStreaming always answers false.
    foundation::Result<StreamFormat> startStream(const StreamRequest&, StreamCallbacks) override {
        return foundation::Error{"not scripted"};
    }
    void stopStream() override {}
    bool isStreaming() const override { return false; }

    // The script; set before the camera is shared between threads.
    CameraDescription mDescription{"0x14200000046d0825", "Desk Camera", "VendorID_1133 ProductID_2085",
                                   kTransportUsb};
    std::vector<CameraFormat> mFormats;
    // Starts as the format the camera reports, and setCurrentFormat replaces it. It need not carry
    // rates even when the matching entry of mFormats does.
    CameraFormat mCurrent;
    double mFrameRate = 30;
    std::vector<V4l2Control> mControls;
    std::map<std::uint32_t, std::int32_t> mValues;
    // The tests flip these switches directly, without mMutex. That holds because they do it from
    // the one thread that is then making the calls.
    bool failFormats = false;
    bool failControls = false;
    bool failValues = false;
    // Covers both kinds of write, the format and the controls.
    bool failWrites = false;

    // Accepted control writes as id and value, in the order they arrived. Tests compare the whole
    // vector, so an extra or reordered write fails them too.
    std::vector<std::pair<std::uint32_t, std::int32_t>> writes;
    std::vector<CameraFormat> formatsSet;

private:
    // Looks up the address without reading any member, so it can answer for an object that has
    // already been destroyed. It counts instead of failing on the spot, and the test decides
    // afterwards.
    void checkAlive() const {
        std::lock_guard lock(gLiveMutex);
        if (!gLiveCameras.count(this)) ++gCallsOnFreedCameras;
    }
    // Mutable so that the const description() can lock it.
    mutable std::mutex mMutex;
};

// Builds a control with the defaults most tests want: step 1, no flags and no menu.
V4l2Control control(std::uint32_t id, std::int32_t minimum, std::int32_t maximum, std::int32_t step = 1,
                    std::uint32_t flags = 0, std::vector<std::uint32_t> menu = {}) {
    V4l2Control c;
    c.id = id;
    // The type follows from the menu argument, not from the id. An exposure-mode control built
    // without a menu is thus an integer control with just a range, which the
    // NoMenuListRangeDecides case relies on.
    c.type = menu.empty() ? V4L2_CTRL_TYPE_INTEGER : V4L2_CTRL_TYPE_MENU;
    c.minimum = minimum;
    c.maximum = maximum;
    c.step = step;
    c.flags = flags;
    for (std::uint32_t index : menu) c.menu.push_back(V4l2MenuItem{index, "entry", 0});
    return c;
}

// UVC's exposure menu: manual and aperture priority.
V4l2Control uvcExposureAuto() {
    // The range 0 to 3 spans all four V4L2 exposure modes, but the menu offers just manual (1) and
    // aperture priority (3). Code that trusted the range alone would pick modes this camera does
    // not list.
    return control(V4L2_CID_EXPOSURE_AUTO, 0, 3, 1, 0, {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY});
}

CameraFormat format(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height,
                    std::vector<double> rates) {
    return CameraFormat{pixelFormat, width, height, std::move(rates)};
}

// The camera most tests start from. They adjust its script before registering it, and several
// replace its controls or values altogether.
std::shared_ptr<ScriptedCamera> deskCamera() {
    auto camera = std::make_shared<ScriptedCamera>();
    // The entries overlap on purpose of matching: YUYV appears at two sizes, and 1280x720 appears
    // under two pixel formats. Neither the pixel format nor the size alone identifies an entry.
    camera->mFormats = {format(V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}),
                        format(V4L2_PIX_FMT_YUYV, 1280, 720, {10, 5}),
                        format(V4L2_PIX_FMT_MJPEG, 1280, 720, {30, 25, 20})};
    camera->mCurrent = format(V4L2_PIX_FMT_YUYV, 1280, 720, {});  // as G_FMT knows it: no rates
    // Equals the first rate listed for the current format, YUYV at 1280x720, so the script agrees
    // with itself.
    camera->mFrameRate = 10;
    // Focus has a position in steps of 5, an automatic switch and a write-only start control.
    // Exposure has a value and a mode menu. Brightness belongs to neither class.
    camera->mControls = {control(V4L2_CID_BRIGHTNESS, 0, 255),
                         control(V4L2_CID_FOCUS_ABSOLUTE, 0, 250, 5),
                         control(V4L2_CID_FOCUS_AUTO, 0, 1),
                         control(V4L2_CID_AUTO_FOCUS_START, 0, 1, 1, V4L2_CTRL_FLAG_WRITE_ONLY),
                         control(V4L2_CID_EXPOSURE_ABSOLUTE, 3, 2047),
                         uvcExposureAuto()};
    // Brightness and the autofocus start control have no entry here, so controlValue would answer
    // 0 for them.
    camera->mValues = {{V4L2_CID_FOCUS_ABSOLUTE, 40}, {V4L2_CID_FOCUS_AUTO, 1},
                       {V4L2_CID_EXPOSURE_ABSOLUTE, 156}, {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}};
    return camera;
}

// Turns a selector back into its four characters for failure messages, taking the highest byte
// first: 0x61626364 gives "abcd". The closing 0 ends the string, and a zero byte inside the
// selector would cut it short.
std::string selectorText(std::uint32_t selector) {
    const char text[] = {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector), 0};
    return text;
}

// The address used by most tests: global scope and the wildcard element. Tests about scopes or
// elements spell their address out instead.
PropertyAddress global(std::uint32_t selector) { return {selector, kScopeGlobal, kElementWildcard}; }

// A camera registered for one test.
class Registered {
public:
    // The argument has been moved into mCamera by the time the body runs, so registration must use
    // the member.
    explicit Registered(std::shared_ptr<ScriptedCamera> camera) : mCamera(std::move(camera)) {
        mID = registerCamera(mCamera);
    }
    // Unregisters while mCamera still holds a reference, since members are destroyed after this
    // body. The ids obtained through this object are stale from here on.
    ~Registered() { unregisterCamera(mID); }
    // A copy would unregister the same id a second time and would end the registration while the
    // other object still relied on it.
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

    ObjectID id() const { return mID; }
    // Lets a test change the script or read the recorded writes while the camera is registered.
    ScriptedCamera& camera() const { return *mCamera; }

private:
    std::shared_ptr<ScriptedCamera> mCamera;
    ObjectID mID = kObjectUnknown;
};

// Gets a list of object ids (all of it, sized first).
std::vector<ObjectID> objectList(ObjectID object, const PropertyAddress& address, std::uint32_t classCode = 0) {
    // A class code of 0 stands for no qualifier: the size passed is then 0, and a reader should
    // ignore the pointer that still goes along.
    const std::uint32_t qualifierSize = classCode ? sizeof classCode : 0;
    std::uint32_t size = 0;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failure the size stays 0 and the list comes
    // back empty.
    EXPECT_EQ(objectGetPropertyDataSize(object, &address, qualifierSize, &classCode, &size), kNoError);
    std::vector<ObjectID> ids(size / sizeof(ObjectID));
    std::uint32_t used = 0;
    EXPECT_EQ(objectGetPropertyData(object, &address, qualifierSize, &classCode, size, &used, ids.data()), kNoError);
    // The second call has to fill exactly what the first one announced. That holds for these tests
    // because nothing changes the camera between the two calls.
    EXPECT_EQ(used, size);
    return ids;
}

// Answers kObjectUnknown unless there is exactly one stream. A missing or an extra stream thus
// surfaces in the caller as an unknown object instead of an index past the end.
ObjectID streamOf(ObjectID camera) {
    auto streams = objectList(camera, {kPropertyStreams, kScopeInput, kElementWildcard});
    return streams.size() == 1 ? streams[0] : kObjectUnknown;
}

// Lists the camera's objects of one class and applies the same rule as streamOf: exactly one, or
// kObjectUnknown. It reads the control list, so it has to be called before a test sets
// failControls.
ObjectID controlOf(ObjectID camera, std::uint32_t classCode) {
    auto controls = objectList(camera, global(kPropertyOwnedObjects), classCode);
    return controls.size() == 1 ? controls[0] : kObjectUnknown;
}

// A scalar get with exactly the value's room.
template <class T>
std::int32_t getScalar(ObjectID object, std::uint32_t selector, T& value) {
    // The address is built here with global scope, so scalars in other scopes need a direct call.
    // The status is returned unchecked because many callers expect an error.
    const PropertyAddress address = global(selector);
    std::uint32_t used = 0;
    std::int32_t status = objectGetPropertyData(object, &address, 0, nullptr, sizeof(T), &used, &value);
    // The byte count is compared just on success; after an error the tests that care about it look
    // at it themselves.
    if (status == kNoError) {
        EXPECT_EQ(used, sizeof(T));
    }
    return status;
}

// The size sent is that of the deduced type, so the argument's type matters. std::uint32_t(0)
// sends four bytes, 10.0f sends four, and 300.0 sends eight, which one test uses as a wrong size.
template <class T>
std::int32_t setScalar(ObjectID object, std::uint32_t selector, const T& value) {
    const PropertyAddress address = global(selector);
    return objectSetPropertyData(object, &address, 0, nullptr, sizeof(T), &value);
}

// Expects the query itself to succeed, so it suits properties the object has. For an unknown
// property or object, call objectIsPropertySettable directly and check its status.
bool settable(ObjectID object, std::uint32_t selector) {
    const PropertyAddress address = global(selector);
    bool answer = false;
    EXPECT_EQ(objectIsPropertySettable(object, &address, &answer), kNoError);
    return answer;
}

bool has(ObjectID object, std::uint32_t selector) {
    const PropertyAddress address = global(selector);
    return objectHasProperty(object, &address);
}

TEST(DeviceProperties, IdsAreNeverZeroStablePerRegistrationAndNeverReused) {
    // Collects each id handed out during the test, across registrations, so that a repeat shows up
    // as a failed insert.
    std::set<ObjectID> seen;
    std::vector<ObjectID> before;
    {
        Registered desk(deskCamera());
        ASSERT_NE(desk.id(), kObjectUnknown);
        const ObjectID stream = streamOf(desk.id());
        const ObjectID focus = controlOf(desk.id(), kClassFocus);
        const ObjectID exposure = controlOf(desk.id(), kClassExposure);
        // Copied out of the block because the ids are needed after desk has been unregistered at
        // its end.
        before = {desk.id(), stream, focus, exposure};
        seen.insert(before.begin(), before.end());
        EXPECT_EQ(seen.size(), 4u) << "every object has an id of its own";
        EXPECT_EQ(seen.count(kObjectUnknown), 0u);
        // Asked again: the same objects.
        EXPECT_EQ(streamOf(desk.id()), stream);
        EXPECT_EQ(controlOf(desk.id(), kClassFocus), focus);
        EXPECT_EQ(controlOf(desk.id(), kClassExposure), exposure);
    }
    // Gone with their camera.
    for (ObjectID id : before) {
        // All four stale ids are asked for the transport, which a live stream or control does not
        // have. The answer must still be kBadObjectError, so a missing object takes precedence
        // over an unknown property.
        const PropertyAddress address = global(kPropertyTransport);
        std::uint32_t size = 0;
        EXPECT_EQ(objectGetPropertyDataSize(id, &address, 0, nullptr, &size), kBadObjectError) << id;
    }
    // The same camera registered again is new objects, none an old id.
    auto camera = deskCamera();
    // The test holds the camera throughout, so each round registers the very same object again.
    // With four ids from the first block and four per round, the set ends with 16 different ones.
    for (int round = 0; round < 3; ++round) {
        Registered again(camera);
        for (ObjectID id : {again.id(), streamOf(again.id()), controlOf(again.id(), kClassFocus),
                            controlOf(again.id(), kClassExposure)}) {
            EXPECT_NE(id, kObjectUnknown);
            // insert reports false when the id was already in the set, whether from an earlier
            // round or from the first block.
            EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
        }
    }
    // A null camera gets no id at all.
    EXPECT_EQ(registerCamera(nullptr), kObjectUnknown);
}

TEST(DeviceProperties, UnknownAndUnregisteredObjectsAnswerBadObjectEverywhere) {
    ObjectID stale;
    ObjectID staleFocus;
    {
        Registered desk(deskCamera());
        // Both ids are taken while the camera is registered, so they were valid once. That
        // separates them from the made-up number in the loop below.
        stale = desk.id();
        staleFocus = controlOf(desk.id(), kClassFocus);
    }
    const PropertyAddress transport = global(kPropertyTransport);
    const PropertyAddress autoManual = global(kPropertyAutoManual);
    for (ObjectID object : {kObjectUnknown, ObjectID(0x7fff1234), stale, staleFocus}) {
        // The stale control is asked for a property it had while registered, so the answer depends
        // on the object being gone and not on a wrong selector.
        const PropertyAddress& address = object == staleFocus ? autoManual : transport;
        // Recognisable starting values: the checks below can tell "set to 0" from "left alone".
        // After an error the used count must be cleared while the data buffer keeps its old bytes.
        std::uint32_t value = 0xabababab;
        std::uint32_t used = 99;
        EXPECT_EQ(objectGetPropertyData(object, &address, 0, nullptr, 4, &used, &value), kBadObjectError);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(value, 0xababababu);
        // In this form one variable carries the room in and the delivered size out, so an error
        // has to overwrite the 4 with 0.
        std::uint32_t io = 4;
        EXPECT_EQ(objectGetPropertyDataInOut(object, &address, 0, nullptr, &io, &value), kBadObjectError);
        EXPECT_EQ(io, 0u);
        std::uint32_t size = 99;
        EXPECT_EQ(objectGetPropertyDataSize(object, &address, 0, nullptr, &size), kBadObjectError);
        EXPECT_EQ(objectSetPropertyData(object, &address, 0, nullptr, 4, &value), kBadObjectError);
        EXPECT_FALSE(objectHasProperty(object, &address));
        // Starts true so that the false expected after the error must have been written by the
        // call.
        bool canSet = true;
        EXPECT_EQ(objectIsPropertySettable(object, &address, &canSet), kBadObjectError);
        EXPECT_FALSE(canSet);
    }
    unregisterCamera(stale);  // twice: harmless
}

// One address that the chosen object does not have. The object is given by index because ids exist
// only once the test body has registered a camera.
struct UnknownCase {
    const char* name;
    int object;  // 0 camera, 1 stream, 2 focus control, 3 exposure control
    PropertyAddress address;
};
// gtest finds this by argument type and uses it to show the parameter; without it the struct would
// be printed as raw bytes. The other case types below have one for the same reason.
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class DevicePropertiesUnknown : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(DevicePropertiesUnknown, AnswersUnknownProperty) {
    const UnknownCase& c = GetParam();
    Registered desk(deskCamera());
    // The order must match the numbers documented at UnknownCase::object.
    const ObjectID objects[] = {desk.id(), streamOf(desk.id()), controlOf(desk.id(), kClassFocus),
                                controlOf(desk.id(), kClassExposure)};
    const ObjectID object = objects[c.object];
    EXPECT_FALSE(objectHasProperty(object, &c.address));
    // 64 bytes is more than any scalar here needs, so a shortage of room cannot be what makes the
    // get fail.
    std::array<std::uint8_t, 64> data{};
    std::uint32_t used = 99;
    EXPECT_EQ(objectGetPropertyData(object, &c.address, 0, nullptr, data.size(), &used, data.data()),
              kUnknownPropertyError);
    EXPECT_EQ(used, 0u);
    std::uint32_t size = 99;
    EXPECT_EQ(objectGetPropertyDataSize(object, &c.address, 0, nullptr, &size), kUnknownPropertyError);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(objectSetPropertyData(object, &c.address, 0, nullptr, 4, data.data()), kUnknownPropertyError);
    bool canSet = true;
    EXPECT_EQ(objectIsPropertySettable(object, &c.address, &canSet), kUnknownPropertyError);
    // The refused set must not have reached the camera.
    EXPECT_EQ(desk.camera().writes.size(), 0u);
}

// The addresses miss in different ways: a selector that belongs to another kind of object, a known
// selector in the output scope or at element 3, a selector nobody has, and selectors no object of
// this camera answers. The lambda uses the case name as the test name, so names must be unique and
// limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DevicePropertiesUnknown,
    ::testing::Values(UnknownCase{"CameraHasNoFormats", 0, global(kPropertyFormats)},
                      UnknownCase{"CameraHasNoAutoManual", 0, global(kPropertyAutoManual)},
                      UnknownCase{"TransportInOutputScope", 0, {kPropertyTransport, fourCharCode("outp"), kElementWildcard}},
                      UnknownCase{"StreamsInOutputScope", 0, {kPropertyStreams, fourCharCode("outp"), kElementWildcard}},
                      UnknownCase{"TransportOfElementThree", 0, {kPropertyTransport, kScopeGlobal, 3}},
                      UnknownCase{"MadeUpSelector", 0, global(fourCharCode("zzzz"))},
                      UnknownCase{"StreamHasNoTransport", 1, global(kPropertyTransport)},
                      UnknownCase{"StreamHasNoNativeValue", 1, global(kPropertyNativeValue)},
                      UnknownCase{"FocusHasNoOnOff", 2, global(kPropertyOnOff)},
                      UnknownCase{"FocusHasNoFormats", 2, global(kPropertyFormats)},
                      UnknownCase{"ExposureHasNoTune", 3, global(kPropertyTune)},
                      UnknownCase{"ExposureHasNoOnOff", 3, global(kPropertyOnOff)}),
    [](const auto& info) { return info.param.name; });

// The object is live here, so the null address counts as an unknown property and not as a bad
// object.
TEST(DeviceProperties, NullAddressIsNoProperty) {
    Registered desk(deskCamera());
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    EXPECT_FALSE(objectHasProperty(desk.id(), nullptr));
    EXPECT_EQ(objectGetPropertyData(desk.id(), nullptr, 0, nullptr, 4, &used, &value), kUnknownPropertyError);
}

TEST(DeviceProperties, TransportIsTheDescriptionsAndReadOnly) {
    auto camera = deskCamera();
    // Changed from the USB transport the script starts with, so the expected answer can come only
    // from this description and not from a default.
    camera->mDescription.transport = kTransportBuiltIn;
    Registered desk(camera);
    std::uint32_t transport = 0;
    EXPECT_EQ(getScalar(desk.id(), kPropertyTransport, transport), kNoError);
    EXPECT_EQ(transport, kTransportBuiltIn);
    const PropertyAddress address = global(kPropertyTransport);
    std::uint32_t size = 0;
    EXPECT_EQ(objectGetPropertyDataSize(desk.id(), &address, 0, nullptr, &size), kNoError);
    EXPECT_EQ(size, 4u);
    EXPECT_TRUE(has(desk.id(), kPropertyTransport));
    EXPECT_FALSE(settable(desk.id(), kPropertyTransport));
    // The value has the right size and is a real transport, so the refusal is about the property
    // being read-only.
    EXPECT_EQ(setScalar(desk.id(), kPropertyTransport, kTransportUsb), kUnsupportedError);
}

TEST(DeviceProperties, OneInputStreamInInputAndGlobalScope) {
    Registered desk(deskCamera());
    const ObjectID stream = streamOf(desk.id());
    EXPECT_NE(stream, kObjectUnknown);
    // Both scopes must list the same id, not a second object for the same stream.
    EXPECT_EQ(objectList(desk.id(), global(kPropertyStreams)), std::vector<ObjectID>{stream});
    const PropertyAddress address{kPropertyStreams, kScopeInput, kElementWildcard};
    EXPECT_TRUE(objectHasProperty(desk.id(), &address));
    bool canSet = true;
    EXPECT_EQ(objectIsPropertySettable(desk.id(), &address, &canSet), kNoError);
    EXPECT_FALSE(canSet);
}

// The control ids the camera offers, the class asked for, and how many objects of that class must
// be listed.
struct OwnedCase {
    const char* name;
    std::vector<std::uint32_t> controls;
    std::uint32_t classCode;
    std::size_t objects;
};
void PrintTo(const OwnedCase& c, std::ostream* os) { *os << c.name; }

class DevicePropertiesOwned : public ::testing::TestWithParam<OwnedCase> {};

TEST_P(DevicePropertiesOwned, ListsTheControlObjectsOfAClass) {
    const OwnedCase& c = GetParam();
    auto camera = deskCamera();
    // The desk camera's own controls would otherwise add focus and exposure objects to each case.
    camera->mControls.clear();
    for (std::uint32_t id : c.controls) camera->mControls.push_back(control(id, 0, 100));
    Registered desk(camera);
    // objectList also expects kNoError, so the cases with 0 objects require an empty list and not
    // an error.
    EXPECT_EQ(objectList(desk.id(), global(kPropertyOwnedObjects), c.classCode).size(), c.objects);
}

// An absolute position or an automatic switch is enough for a focus object, while relative focus
// and the autofocus start control are not. For exposure any one of absolute, plain or automatic
// will do. A class the camera knows nothing of gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Classes, DevicePropertiesOwned,
    ::testing::Values(
        OwnedCase{"FocusAbsolute", {V4L2_CID_FOCUS_ABSOLUTE}, kClassFocus, 1},
        OwnedCase{"FocusAuto", {V4L2_CID_FOCUS_AUTO}, kClassFocus, 1},
        OwnedCase{"FocusRelativeOnly", {V4L2_CID_FOCUS_RELATIVE, V4L2_CID_AUTO_FOCUS_START}, kClassFocus, 0},
        OwnedCase{"NoFocus", {V4L2_CID_BRIGHTNESS, V4L2_CID_EXPOSURE_ABSOLUTE}, kClassFocus, 0},
        OwnedCase{"ExposureAbsolute", {V4L2_CID_EXPOSURE_ABSOLUTE}, kClassExposure, 1},
        OwnedCase{"ExposurePlain", {V4L2_CID_EXPOSURE}, kClassExposure, 1},
        OwnedCase{"ExposureAuto", {V4L2_CID_EXPOSURE_AUTO}, kClassExposure, 1},
        OwnedCase{"NoExposure", {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_GAIN}, kClassExposure, 0},
        OwnedCase{"OtherClass", {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_EXPOSURE_ABSOLUTE}, fourCharCode("actl"), 0}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceProperties, OwnedObjectsNeedAFourByteQualifier) {
    Registered desk(deskCamera());
    const PropertyAddress address = global(kPropertyOwnedObjects);
    const std::uint32_t focus = kClassFocus;
    ObjectID id = 0;
    std::uint32_t used = 0;
    std::uint32_t size = 0;
    // Neither no qualifier nor one a byte short of a class code is accepted, although the pointer
    // passed is valid both times.
    for (std::uint32_t qualifierSize : {0u, 3u}) {
        EXPECT_EQ(objectGetPropertyData(desk.id(), &address, qualifierSize, &focus, 4, &used, &id),
                  kBadPropertySizeError);
        EXPECT_EQ(objectGetPropertyDataSize(desk.id(), &address, qualifierSize, &focus, &size),
                  kBadPropertySizeError);
    }
    // The right size with a null pointer is treated as a missing qualifier.
    EXPECT_EQ(objectGetPropertyDataSize(desk.id(), &address, 4, nullptr, &size), kBadPropertySizeError);
    EXPECT_EQ(id, 0u);
    // Asking whether the property exists needs no qualifier, unlike reading or sizing it.
    EXPECT_TRUE(objectHasProperty(desk.id(), &address));
}

TEST(DeviceProperties, FormatsDescribeEveryEnumeratedFormat) {
    Registered desk(deskCamera());
    const ObjectID stream = streamOf(desk.id());
    const PropertyAddress address = global(kPropertyFormats);
    std::uint32_t size = 0;
    ASSERT_EQ(objectGetPropertyDataSize(stream, &address, 0, nullptr, &size), kNoError);
    // An ASSERT, because the vector below has room for exactly three entries and size is then
    // passed as that room.
    ASSERT_EQ(size, 3 * sizeof(FormatDescription));
    std::vector<FormatDescription> formats(3);
    std::uint32_t used = 0;
    ASSERT_EQ(objectGetPropertyData(stream, &address, 0, nullptr, size, &used, formats.data()), kNoError);
    EXPECT_EQ(used, size);
    // Subtypes are compared with fourCharCode values and not with the V4L2 constants, which pack
    // their first character into the lowest byte.
    const std::uint32_t yuyv = fourCharCode("YUYV");
    const std::uint32_t mjpg = fourCharCode("MJPG");
    EXPECT_EQ(formatDescriptionGetMediaSubType(&formats[0]), yuyv);
    EXPECT_EQ(formatDescriptionGetMediaSubType(&formats[2]), mjpg);
    const VideoDimensions dimensions[] = {videoFormatDescriptionGetDimensions(&formats[0]),
                                          videoFormatDescriptionGetDimensions(&formats[1]),
                                          videoFormatDescriptionGetDimensions(&formats[2])};
    EXPECT_EQ(dimensions[0].width, 640);
    EXPECT_EQ(dimensions[0].height, 480);
    EXPECT_EQ(dimensions[1].width, 1280);
    EXPECT_EQ(dimensions[1].height, 720);
    EXPECT_EQ(dimensions[2].width, 1280);
    EXPECT_FALSE(settable(stream, kPropertyFormats));
}

TEST(DeviceProperties, AListDeliversTheWholeElementsThatFit) {
    Registered desk(deskCamera());
    const ObjectID stream = streamOf(desk.id());
    const PropertyAddress address = global(kPropertyFormats);
    constexpr std::uint32_t kElement = sizeof(FormatDescription);
    // The room offered in bytes and the bytes that must be delivered into it.
    struct Room {
        std::uint32_t bytes;
        std::uint32_t delivered;
    };
    // With three formats to list: no room and one byte short of an element deliver nothing, two
    // elements and 5 bytes deliver two, and room for ten delivers the three there are.
    for (Room room : {Room{0, 0}, Room{kElement - 1, 0}, Room{2 * kElement + 5, 2 * kElement},
                      Room{10 * kElement, 3 * kElement}}) {
        // The buffer is ten elements long whatever room is announced, so bytes written past that
        // room land in it and show up as a change from 0xee.
        std::vector<std::uint8_t> data(10 * kElement, 0xee);
        std::uint32_t used = 99;
        // Too little room is no error for a list, even when nothing fits; a caller learns of the
        // cut by comparing the used count with the size query.
        EXPECT_EQ(objectGetPropertyData(stream, &address, 0, nullptr, room.bytes, &used, data.data()), kNoError);
        EXPECT_EQ(used, room.delivered) << "room " << room.bytes;
        EXPECT_TRUE(std::all_of(data.begin() + room.delivered, data.end(), [](std::uint8_t b) { return b == 0xee; }))
            << "bytes written past the delivered ones, room " << room.bytes;
    }
}

TEST(DeviceProperties, AScalarWithTooLittleRoomWritesNothing) {
    Registered desk(deskCamera());
    const ObjectID stream = streamOf(desk.id());
    // A scalar property, the object that has it, and its exact size.
    struct Case {
        ObjectID object;
        std::uint32_t selector;
        std::uint32_t size;
    };
    for (Case c : {Case{desk.id(), kPropertyTransport, 4}, Case{stream, kPropertyFormat, sizeof(FormatDescription)},
                   Case{stream, kPropertyFrameRate, 8}, Case{controlOf(desk.id(), kClassFocus), kPropertyNativeValue, 4}}) {
        const PropertyAddress address = global(c.selector);
        std::array<std::uint8_t, 16> data;
        data.fill(0xee);
        std::uint32_t used = 99;
        // One byte short must fail outright: unlike a list, a scalar is not delivered in part.
        EXPECT_EQ(objectGetPropertyData(c.object, &address, 0, nullptr, c.size - 1, &used, data.data()),
                  kBadPropertySizeError)
            << selectorText(c.selector);
        EXPECT_EQ(used, 0u);
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xee; }));
        std::uint32_t size = 0;
        EXPECT_EQ(objectGetPropertyDataSize(c.object, &address, 0, nullptr, &size), kNoError);
        EXPECT_EQ(size, c.size);
        // More room than the value: the value, and its size as used.
        EXPECT_EQ(objectGetPropertyData(c.object, &address, 0, nullptr, data.size(), &used, data.data()), kNoError);
        EXPECT_EQ(used, c.size);
        // The byte just after the value must be untouched. The index stays inside the 16-byte
        // buffer because the scalars listed are all smaller than that.
        EXPECT_EQ(data[c.size], 0xee);
    }
}

TEST(DeviceProperties, CurrentFormatAndItsRates) {
    Registered desk(deskCamera());
    const ObjectID stream = streamOf(desk.id());
    FormatDescription current;
    ASSERT_EQ(getScalar(stream, kPropertyFormat, current), kNoError);
    EXPECT_EQ(current.mediaSubType, fourCharCode("YUYV"));
    EXPECT_EQ(current.width, 1280);
    EXPECT_EQ(current.height, 720);
    EXPECT_TRUE(settable(stream, kPropertyFormat));

    // The rates the enumeration lists at the current format, though the
    // current format itself came without them.
    const PropertyAddress ratesAddress = global(kPropertyFrameRates);
    std::uint32_t size = 0;
    ASSERT_EQ(objectGetPropertyDataSize(stream, &ratesAddress, 0, nullptr, &size), kNoError);
    // The current format is the second entry, YUYV at 1280x720 with rates 10 and 5. The MJPEG
    // entry of the same size has three rates, so matching by size alone could give the wrong list.
    ASSERT_EQ(size, 2 * sizeof(double));
    double rates[2] = {};
    std::uint32_t used = 0;
    ASSERT_EQ(objectGetPropertyData(stream, &ratesAddress, 0, nullptr, size, &used, rates), kNoError);
    // The rates keep the order of the enumeration.
    EXPECT_EQ(rates[0], 10.0);
    EXPECT_EQ(rates[1], 5.0);
    EXPECT_FALSE(settable(stream, kPropertyFrameRates));

    double rate = 0;
    ASSERT_EQ(getScalar(stream, kPropertyFrameRate, rate), kNoError);
    // This is the camera's own currentFrameRate answer, 10 by script.
    EXPECT_EQ(rate, 10.0);
    EXPECT_FALSE(settable(stream, kPropertyFrameRate));
    // 30.0 is a double of the right size, so the set is refused as unsupported and not for its
    // size.
    EXPECT_EQ(setScalar(stream, kPropertyFrameRate, 30.0), kUnsupportedError);
}

TEST(DeviceProperties, SettingTheFormatPicksTheListedOne) {
    Registered desk(deskCamera());
    const ObjectID stream = streamOf(desk.id());
    const FormatDescription mjpeg{fourCharCode("MJPG"), 1280, 720};
    ASSERT_EQ(setScalar(stream, kPropertyFormat, mjpeg), kNoError);
    ASSERT_EQ(desk.camera().formatsSet.size(), 1u);
    // A FormatDescription carries no rates, so equality with the whole entry shows that the
    // property function looked the format up and passed the listed one on.
    EXPECT_EQ(desk.camera().formatsSet[0], desk.camera().mFormats[2]);  // with its rates
    FormatDescription current;
    ASSERT_EQ(getScalar(stream, kPropertyFormat, current), kNoError);
    EXPECT_EQ(current.mediaSubType, mjpeg.mediaSubType);

    // Not offered: refused, the camera left alone.
    for (FormatDescription unlisted : {FormatDescription{fourCharCode("MJPG"), 640, 480},
                                       FormatDescription{fourCharCode("NV12"), 1280, 720}}) {
        // MJPG at 640x480 combines a listed pixel format with a listed size that do not occur
        // together; NV12 is not listed at any size.
        EXPECT_EQ(setScalar(stream, kPropertyFormat, unlisted), kUnsupportedError);
    }
    // Not a whole format description.
    const PropertyAddress address = global(kPropertyFormat);
    EXPECT_EQ(objectSetPropertyData(stream, &address, 0, nullptr, sizeof mjpeg - 1, &mjpeg), kBadPropertySizeError);
    // A set needs exactly the value's size. A get, by contrast, accepts extra room.
    EXPECT_EQ(objectSetPropertyData(stream, &address, 0, nullptr, sizeof mjpeg + 4, &mjpeg), kBadPropertySizeError);
    EXPECT_EQ(objectSetPropertyData(stream, &address, 0, nullptr, sizeof mjpeg, nullptr), kBadPropertySizeError);
    // Still the one format from the successful set, after two unlisted formats and three malformed
    // calls.
    EXPECT_EQ(desk.camera().formatsSet.size(), 1u);

    // YUYV at 640x480 is on the list, so the request passes the lookup and fails in the camera.
    // That gives kDeviceError instead of kUnsupportedError.
    desk.camera().failWrites = true;
    EXPECT_EQ(setScalar(stream, kPropertyFormat, FormatDescription{fourCharCode("YUYV"), 640, 480}), kDeviceError);
}

TEST(DeviceProperties, FocusAutoManual) {
    Registered desk(deskCamera());
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    // Starts at 7, which is neither answer, so the value checked must have come from the call.
    std::uint32_t automatic = 7;
    ASSERT_EQ(getScalar(focus, kPropertyAutoManual, automatic), kNoError);
    EXPECT_EQ(automatic, 1u);
    EXPECT_TRUE(settable(focus, kPropertyAutoManual));
    ASSERT_EQ(setScalar(focus, kPropertyAutoManual, std::uint32_t(0)), kNoError);
    ASSERT_EQ(getScalar(focus, kPropertyAutoManual, automatic), kNoError);
    EXPECT_EQ(automatic, 0u);
    ASSERT_EQ(setScalar(focus, kPropertyAutoManual, std::uint32_t(1)), kNoError);
    using Write = std::pair<std::uint32_t, std::int32_t>;
    // Switching the mode writes the automatic control alone; the focus position is not written
    // along with it.
    EXPECT_EQ(desk.camera().writes,
              (std::vector<Write>{{V4L2_CID_FOCUS_AUTO, 0}, {V4L2_CID_FOCUS_AUTO, 1}}));
    const PropertyAddress address = global(kPropertyAutoManual);
    // Two bytes where the property takes four.
    const std::uint16_t shortValue = 1;
    EXPECT_EQ(objectSetPropertyData(focus, &address, 0, nullptr, 2, &shortValue), kBadPropertySizeError);
}

TEST(DeviceProperties, ReadOnlyControlsAreNotSettable) {
    auto camera = deskCamera();
    // Applied before registering and to all controls, so the objects still exist and just their
    // settable answers change.
    for (V4l2Control& c : camera->mControls) c.flags |= V4L2_CTRL_FLAG_READ_ONLY;
    Registered desk(camera);
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    const ObjectID exposure = controlOf(desk.id(), kClassExposure);
    for (auto [object, selector] : {std::pair{focus, kPropertyAutoManual}, std::pair{focus, kPropertyNativeValue},
                                    std::pair{focus, kPropertyTune}, std::pair{exposure, kPropertyAutoManual},
                                    std::pair{exposure, kPropertyNativeValue}}) {
        EXPECT_TRUE(has(object, selector)) << selectorText(selector);
        EXPECT_FALSE(settable(object, selector)) << selectorText(selector);
        // Four bytes, the size of the integer properties and of the float value alike, so no
        // selector is refused for its size.
        const std::uint32_t one = 1;
        EXPECT_EQ(setScalar(object, selector, one), kUnsupportedError) << selectorText(selector);
    }
    // A refusal has to come before the camera is asked to write.
    EXPECT_TRUE(desk.camera().writes.empty());
}

// The modes a camera offers, the value set on the automatic property, and the outcome expected.
struct ExposureMenuCase {
    const char* name;
    std::vector<std::uint32_t> menu;  // empty: no menu list, the range decides
    std::uint32_t set;
    std::int32_t status;
    std::int32_t written;  // when kNoError
};
void PrintTo(const ExposureMenuCase& c, std::ostream* os) { *os << c.name; }

class DevicePropertiesExposureMenu : public ::testing::TestWithParam<ExposureMenuCase> {};

TEST_P(DevicePropertiesExposureMenu, AutoManualPicksAnOfferedEntry) {
    const ExposureMenuCase& c = GetParam();
    auto camera = deskCamera();
    // The mode control is the sole one, which is enough for an exposure object. The range is 0 to
    // 3 in all cases, so the menu is what varies.
    camera->mControls = {control(V4L2_CID_EXPOSURE_AUTO, 0, 3, 1, 0, c.menu)};
    // -1 is no exposure mode, so no case starts out in the mode it is meant to set.
    camera->mValues = {{V4L2_CID_EXPOSURE_AUTO, -1}};
    Registered desk(camera);
    const ObjectID exposure = controlOf(desk.id(), kClassExposure);
    EXPECT_EQ(setScalar(exposure, kPropertyAutoManual, c.set), c.status);
    if (c.status == kNoError) {
        using Write = std::pair<std::uint32_t, std::int32_t>;
        EXPECT_EQ(desk.camera().writes, (std::vector<Write>{{V4L2_CID_EXPOSURE_AUTO, c.written}}));
    } else {
        // When no suitable mode is offered the camera must be left as it was, not set to the
        // nearest other one.
        EXPECT_TRUE(desk.camera().writes.empty());
    }
}

// For automatic, aperture priority (3) is taken when offered, otherwise full auto (0); shutter
// priority alone does not qualify. For manual, the manual entry (1) must be there. Without a menu
// list the range 0 to 3 counts as offering each mode in it, so automatic writes 3.
INSTANTIATE_TEST_SUITE_P(
    Menus, DevicePropertiesExposureMenu,
    ::testing::Values(
        ExposureMenuCase{"UvcAuto", {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY}, 1, kNoError,
                         V4L2_EXPOSURE_APERTURE_PRIORITY},
        ExposureMenuCase{"UvcManual", {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY}, 0, kNoError,
                         V4L2_EXPOSURE_MANUAL},
        ExposureMenuCase{"FullAutoOnly", {V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, 1, kNoError, V4L2_EXPOSURE_AUTO},
        ExposureMenuCase{"BothPrefersAperture",
                         {V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY},
                         1, kNoError, V4L2_EXPOSURE_APERTURE_PRIORITY},
        ExposureMenuCase{"AnyNonZeroIsAuto", {V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, 2, kNoError,
                         V4L2_EXPOSURE_AUTO},
        ExposureMenuCase{"ShutterPriorityOnlyIsNoAuto", {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_SHUTTER_PRIORITY}, 1,
                         kUnsupportedError, 0},
        ExposureMenuCase{"NoManual", {V4L2_EXPOSURE_AUTO}, 0, kUnsupportedError, 0},
        ExposureMenuCase{"NoMenuListRangeDecides", {}, 1, kNoError, V4L2_EXPOSURE_APERTURE_PRIORITY}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceProperties, ExposureAutoManualReadsEveryAutomaticModeAsAuto) {
    auto camera = deskCamera();
    Registered desk(camera);
    const ObjectID exposure = controlOf(desk.id(), kClassExposure);
    for (auto [raw, automatic] : {std::pair{V4L2_EXPOSURE_AUTO, 1u}, std::pair{V4L2_EXPOSURE_MANUAL, 0u},
                                  std::pair{V4L2_EXPOSURE_SHUTTER_PRIORITY, 1u},
                                  std::pair{V4L2_EXPOSURE_APERTURE_PRIORITY, 1u}}) {
        // Written straight to the camera, past the property functions, so modes that its menu does
        // not list, 0 and 2, can be tried as well.
        ASSERT_EQ(camera->setControlValue(V4L2_CID_EXPOSURE_AUTO, raw).ok(), true);
        std::uint32_t value = 7;
        ASSERT_EQ(getScalar(exposure, kPropertyAutoManual, value), kNoError);
        // Just the manual mode reads as 0. Shutter priority reads as automatic too, although
        // setting automatic would not choose it.
        EXPECT_EQ(value, automatic) << "menu entry " << raw;
    }
}

// A control's range and step, the float set on it, and the integer that must reach the camera.
struct ValueCase {
    const char* name;
    std::int32_t minimum;
    std::int32_t maximum;
    std::int32_t step;
    float set;
    std::int32_t written;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class DevicePropertiesNativeValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DevicePropertiesNativeValue, SetRoundsAndClampsToTheControl) {
    const ValueCase& c = GetParam();
    auto camera = deskCamera();
    camera->mControls = {control(V4L2_CID_FOCUS_ABSOLUTE, c.minimum, c.maximum, c.step)};
    Registered desk(camera);
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    ASSERT_EQ(setScalar(focus, kPropertyNativeValue, c.set), kNoError);
    ASSERT_EQ(desk.camera().writes.size(), 1u);
    // Out-of-range input is adjusted and not refused, so each case ends in exactly one write.
    EXPECT_EQ(desk.camera().writes[0].second, c.written);
    // Reads the camera's stored integer back, so the caller sees the adjusted value and not the
    // one it asked for.
    float readBack = 0;
    ASSERT_EQ(getScalar(focus, kPropertyNativeValue, readBack), kNoError);
    EXPECT_EQ(readBack, static_cast<float>(c.written));
}

// Steps count from the minimum: with minimum 3 and step 4, 6 lies 0.75 steps up, rounds to 1 and
// gives 7. From -100 in steps of 10, -44 is 5.6 steps, so 6 and -40. With range 0 to 10 and step
// 4, 10 is 2.5 steps, but a third step would be 12, so the last one that fits, 8, is written.
INSTANTIATE_TEST_SUITE_P(
    Values, DevicePropertiesNativeValue,
    ::testing::Values(ValueCase{"RoundsDown", 0, 250, 1, 12.4f, 12}, ValueCase{"RoundsUp", 0, 250, 1, 12.5f, 13},
                      ValueCase{"OntoStepsBelow", 0, 250, 5, 12.4f, 10},
                      ValueCase{"OntoStepsAbove", 0, 250, 5, 12.6f, 15},
                      ValueCase{"StepsFromTheMinimum", 3, 2047, 4, 6.0f, 7},
                      ValueCase{"BelowTheRange", 0, 250, 5, -30.0f, 0},
                      ValueCase{"AboveTheRange", 0, 250, 5, 1e9f, 250},
                      ValueCase{"LastStepShortOfTheMaximum", 0, 10, 4, 10.0f, 8},
                      ValueCase{"NegativeRange", -100, 100, 10, -44.0f, -40}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceProperties, NativeAndAbsoluteValue) {
    Registered desk(deskCamera());
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    const ObjectID exposure = controlOf(desk.id(), kClassExposure);
    float value = 0;
    ASSERT_EQ(getScalar(focus, kPropertyNativeValue, value), kNoError);
    EXPECT_EQ(value, 40.0f);
    ASSERT_EQ(getScalar(exposure, kPropertyNativeValue, value), kNoError);
    EXPECT_EQ(value, 156.0f);
    // The absolute value reads the same 156 as the native one, with no conversion of units, and
    // differs in not being settable.
    ASSERT_EQ(getScalar(exposure, kPropertyAbsoluteValue, value), kNoError);
    EXPECT_EQ(value, 156.0f);
    EXPECT_TRUE(settable(exposure, kPropertyNativeValue));
    EXPECT_TRUE(has(exposure, kPropertyAbsoluteValue));
    EXPECT_FALSE(settable(exposure, kPropertyAbsoluteValue));

    // NaN compares false with both ends of a range, so clamping cannot bring it inside; it is
    // refused before any write.
    EXPECT_EQ(setScalar(exposure, kPropertyNativeValue, std::nanf("")), kUnsupportedError);
    EXPECT_EQ(setScalar(exposure, kPropertyNativeValue, 300.0), kBadPropertySizeError);  // a double
    EXPECT_TRUE(desk.camera().writes.empty());
}

TEST(DeviceProperties, PlainExposureServesWhenThereIsNoAbsoluteOne) {
    auto camera = deskCamera();
    camera->mControls = {control(V4L2_CID_EXPOSURE, 0, 1000)};
    camera->mValues = {{V4L2_CID_EXPOSURE, 333}};
    Registered desk(camera);
    const ObjectID exposure = controlOf(desk.id(), kClassExposure);
    float value = 0;
    ASSERT_EQ(getScalar(exposure, kPropertyNativeValue, value), kNoError);
    EXPECT_EQ(value, 333.0f);
    // This camera has no exposure mode control, so the object offers a value but no automatic
    // switch.
    EXPECT_FALSE(has(exposure, kPropertyAutoManual));
}

TEST(DeviceProperties, ValueAndAutoManualAreThereOnlyWithTheirControls) {
    auto camera = deskCamera();
    // Each object exists through one control alone: focus through its automatic switch, exposure
    // through its value. The properties that need the other control must then be absent.
    camera->mControls = {control(V4L2_CID_FOCUS_AUTO, 0, 1), control(V4L2_CID_EXPOSURE_ABSOLUTE, 1, 100)};
    Registered desk(camera);
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    const ObjectID exposure = controlOf(desk.id(), kClassExposure);
    EXPECT_TRUE(has(focus, kPropertyAutoManual));
    EXPECT_FALSE(has(focus, kPropertyNativeValue));
    EXPECT_FALSE(has(focus, kPropertyAbsoluteValue));
    EXPECT_FALSE(has(focus, kPropertyTune));
    EXPECT_TRUE(has(exposure, kPropertyNativeValue));
    EXPECT_FALSE(has(exposure, kPropertyAutoManual));
    float value = 0;
    // A property that is missing for lack of a control answers like one the object never has, not
    // with a device error.
    EXPECT_EQ(getScalar(focus, kPropertyNativeValue, value), kUnknownPropertyError);
}

TEST(DeviceProperties, TuneStartsAutofocusOnceOnOne) {
    Registered desk(deskCamera());
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    EXPECT_TRUE(has(focus, kPropertyTune));
    EXPECT_TRUE(settable(focus, kPropertyTune));
    std::uint32_t tune = 7;
    ASSERT_EQ(getScalar(focus, kPropertyTune, tune), kNoError);
    // Tune starts an action and has no lasting state, so it reads as 0.
    EXPECT_EQ(tune, 0u);
    // Setting 0 is accepted but sends nothing to the camera.
    ASSERT_EQ(setScalar(focus, kPropertyTune, std::uint32_t(0)), kNoError);
    EXPECT_TRUE(desk.camera().writes.empty());
    ASSERT_EQ(setScalar(focus, kPropertyTune, std::uint32_t(1)), kNoError);
    using Write = std::pair<std::uint32_t, std::int32_t>;
    EXPECT_EQ(desk.camera().writes, (std::vector<Write>{{V4L2_CID_AUTO_FOCUS_START, 1}}));
}

TEST(DeviceProperties, BackendFailuresAnswerDeviceError) {
    Registered desk(deskCamera());
    // Both ids are fetched while the camera still answers, because controlOf needs the control
    // list and the checks below need valid objects.
    const ObjectID stream = streamOf(desk.id());
    const ObjectID focus = controlOf(desk.id(), kClassFocus);
    ScriptedCamera& camera = desk.camera();

    camera.failFormats = true;
    for (std::uint32_t selector : {kPropertyFormats, kPropertyFormat, kPropertyFrameRates, kPropertyFrameRate}) {
        const PropertyAddress address = global(selector);
        std::array<std::uint8_t, 64> data{};
        std::uint32_t used = 99;
        EXPECT_EQ(objectGetPropertyData(stream, &address, 0, nullptr, data.size(), &used, data.data()), kDeviceError)
            << selectorText(selector);
        EXPECT_EQ(used, 0u);
        // Whether a stream has these properties does not depend on the camera answering, so a
        // failing device still has them.
        EXPECT_TRUE(objectHasProperty(stream, &address));
    }
    camera.failFormats = false;

    camera.failValues = true;
    float value = 0;
    EXPECT_EQ(getScalar(focus, kPropertyNativeValue, value), kDeviceError);
    std::uint32_t automatic = 0;
    // The automatic mode is read through controlValue like the position, so the same switch fails
    // both.
    EXPECT_EQ(getScalar(focus, kPropertyAutoManual, automatic), kDeviceError);
    camera.failValues = false;

    camera.failWrites = true;
    // The control list can still be read here, so these sets pass the lookup and it is the write
    // that fails.
    EXPECT_EQ(setScalar(focus, kPropertyNativeValue, 10.0f), kDeviceError);
    EXPECT_EQ(setScalar(focus, kPropertyAutoManual, std::uint32_t(0)), kDeviceError);
    EXPECT_EQ(setScalar(focus, kPropertyTune, std::uint32_t(1)), kDeviceError);
    camera.failWrites = false;

    // Without its control list the camera cannot say what a control object has.
    camera.failControls = true;
    EXPECT_FALSE(has(focus, kPropertyAutoManual));
    // has can answer just yes or no, so the failure shows as false there; the get reports
    // kDeviceError, not an unknown property.
    EXPECT_EQ(getScalar(focus, kPropertyAutoManual, automatic), kDeviceError);
    const PropertyAddress owned = global(kPropertyOwnedObjects);
    const std::uint32_t focusClass = kClassFocus;
    std::uint32_t size = 0;
    // Sizing the list already requires reading the controls, so the size query fails as well.
    EXPECT_EQ(objectGetPropertyDataSize(desk.id(), &owned, 4, &focusClass, &size), kDeviceError);
}

TEST(DeviceProperties, TheOlderFormReportsTheBytesDelivered) {
    Registered desk(deskCamera());
    const PropertyAddress transport = global(kPropertyTransport);
    std::uint32_t value = 0;
    // Goes in as 16 bytes of room and must come back as the 4 delivered.
    std::uint32_t io = 16;
    ASSERT_EQ(objectGetPropertyDataInOut(desk.id(), &transport, 0, nullptr, &io, &value), kNoError);
    EXPECT_EQ(io, 4u);
    EXPECT_EQ(value, kTransportUsb);

    const ObjectID stream = streamOf(desk.id());
    const PropertyAddress formats = global(kPropertyFormats);
    FormatDescription two[2];
    // Room for two of the three formats: the list is cut as in the newer form, and io stays the
    // same because both elements were filled.
    io = sizeof two;
    ASSERT_EQ(objectGetPropertyDataInOut(stream, &formats, 0, nullptr, &io, two), kNoError);
    EXPECT_EQ(io, sizeof two);
    EXPECT_EQ(two[1].width, 1280);

    io = 2;
    EXPECT_EQ(objectGetPropertyDataInOut(desk.id(), &transport, 0, nullptr, &io, &value), kBadPropertySizeError);
    EXPECT_EQ(io, 0u);
    // Without a size pointer the room is unknown, which is answered as a bad size.
    EXPECT_EQ(objectGetPropertyDataInOut(desk.id(), &transport, 0, nullptr, nullptr, &value), kBadPropertySizeError);
}

TEST(DeviceProperties, FormatAccessorsOfNothingAnswerZero) {
    const VideoDimensions none = videoFormatDescriptionGetDimensions(nullptr);
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.height, 0);
    EXPECT_EQ(formatDescriptionGetMediaSubType(nullptr), 0u);
}

// Threads keep calling into whatever camera is registered now while it is
// unregistered under them: every call answers a value or kBadObjectError,
// and none reaches a camera that was freed.
TEST(DeviceProperties, CallsRacingAnUnregisterNeverReachAFreedCamera) {
    // The id the callers use now. It starts unknown, so passes made before the first registration
    // are answered with kBadObjectError.
    std::atomic<ObjectID> current{kObjectUnknown};
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    // Counted instead of asserted on the calling threads, then checked once they have been joined.
    std::atomic<int> unexpected{0};

    auto caller = [&] {
        const PropertyAddress transport = global(kPropertyTransport);
        const PropertyAddress owned = global(kPropertyOwnedObjects);
        const PropertyAddress streams{kPropertyStreams, kScopeInput, kElementWildcard};
        const PropertyAddress formats = global(kPropertyFormats);
        const PropertyAddress value = global(kPropertyNativeValue);
        const std::uint32_t focusClass = kClassFocus;
        auto expect = [&](std::int32_t status) {
            if (status != kNoError && status != kBadObjectError) ++unexpected;
        };
        while (!done) {
            // Read once per pass so that the calls below concern one camera. It can still be
            // unregistered between any two of them, or during one.
            const ObjectID camera = current;
            std::uint32_t used = 0;
            std::uint32_t transportValue = 0;
            expect(objectGetPropertyData(camera, &transport, 0, nullptr, 4, &used, &transportValue));
            // If this get fails the stream stays kObjectUnknown, so the next call is answered with
            // kBadObjectError and needs no check of its own. The focus id below works the same
            // way.
            ObjectID stream = kObjectUnknown;
            expect(objectGetPropertyData(camera, &streams, 0, nullptr, 4, &used, &stream));
            FormatDescription list[4];
            expect(objectGetPropertyData(stream, &formats, 0, nullptr, sizeof list, &used, list));
            ObjectID focus = kObjectUnknown;
            expect(objectGetPropertyData(camera, &owned, 4, &focusClass, 4, &used, &focus));
            float focusValue = 0;
            expect(objectGetPropertyData(focus, &value, 0, nullptr, 4, &used, &focusValue));
            // Writes back the value just read. If the read failed because the control went away,
            // its id is not reused, so the set cannot land on another camera.
            expect(objectSetPropertyData(focus, &value, 0, nullptr, 4, &focusValue));
            // Counts complete passes through all the calls, whatever their answers were.
            ++calls;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(caller);

    bool called = true;
    // A wait that fails ends the loop through called instead of returning from the test, because
    // destroying threads that have not been joined would terminate the process.
    for (int round = 0; round < 200 && called; ++round) {
        const ObjectID id = registerCamera(deskCamera());  // the table's reference is the only one
        current = id;
        // Taken after the new id is published. Waiting for four more passes lets the callers run
        // against this camera before it goes, though the passes may come from fewer than four
        // threads.
        const long before = calls;
        called = foundation::test::waitUntil([&] { return calls >= before + 4; });
        // Done while the callers are still running, so this unregister falls at an arbitrary point
        // of their passes.
        unregisterCamera(id);
    }
    done = true;
    // The lambda holds references to this function's locals, so the threads must finish before
    // those go away. Joining also makes the counters final before they are checked.
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(called) << "the calling threads stopped getting answers";
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(gCallsOnFreedCameras.load(), 0);
}

}  // namespace
}  // namespace capture::properties
