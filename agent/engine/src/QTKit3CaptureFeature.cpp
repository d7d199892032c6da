// QTKit3CaptureFeature: a hardware feature of the opened camera, and on the
// class side the camera's context: its feature table by transport, its USB
// Video Class controller, and the way each feature reaches the device
// (device properties of its control objects, or controller requests for
// the features marked "UseDirect").
#include "engine/QTKit3CaptureFeature.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "QTKit3CaptureFeatureInternal.h"
#include "foundation/Clock.h"
#include "foundation/NoDestructor.h"
#include "foundation/RunLoop.h"
#include "shared/KestromLogger.h"

namespace props = capture::properties;
using foundation::Dictionary;
using foundation::Value;
using qtkit3::CameraAccess;
using qtkit3::CameraContext;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t fourCC(const char (&text)[5]) { return capture::fourCharCode(text); }

constexpr std::uint32_t kTransportBuiltIn = capture::kTransportBuiltIn;
constexpr std::uint32_t kTransportUsb = capture::kTransportUsb;
constexpr std::uint32_t kTransportFireWire = capture::kTransportFireWire;
constexpr std::uint32_t kTransportPci = capture::kTransportPci;

// The exposure a built-in camera is given before automatic exposure goes
// on, and how long it is left to settle there.
constexpr float kExposureBeforeAuto = 0.03135279566f;
constexpr foundation::Duration kExposureSettleTime = 500ms;
// A FireWire camera takes a manual value only once it changes: the value
// is stepped up and back this long after the switch to manual.
constexpr foundation::Duration kWiggleDelay = 200ms;
// The step is in normalised units: for the FireWire exposure range of 0 to 200 it moves the device
// value by 20.
constexpr double kWiggleStep = 0.1;
// The smallest controller range that a read-back divides by.
constexpr double kSmallestDirectRange = 1e-8;
// The smallest device-property range that a read-back divides by.
constexpr float kSmallestPropertyRange = 1.0f;

// ---- Process-wide state ----

struct ClassState {
    // One camera change at a time; taken before any context's mutex.
    std::mutex changeLock;
    // Guards the pointer only; the context has its own mutex.
    std::mutex contextLock;
    // There is a context from the start, with no device and no table, so callers use the pointer
    // without testing it for null.
    std::shared_ptr<CameraContext> context = std::make_shared<CameraContext>();
    std::mutex makerLock;
    QTKit3CaptureFeature::CameraControlMaker maker;  // guarded by makerLock; empty: this system's devices
};

ClassState& state() {
    // Render and timer threads may still reach it while the process exits.
    static foundation::NoDestructor<ClassState> instance;
    return instance.get();
}

// Returns a shared copy of the pointer, so the caller's context stays alive even if another camera
// is published meanwhile. The context's own mutex is not taken: that is enough for the device,
// transport and table, which are filled in before publication, but not for the controller, which
// is made later.
std::shared_ptr<CameraContext> currentContext() {
    ClassState& s = state();
    std::lock_guard lock(s.contextLock);
    return s.context;
}

void publishContext(std::shared_ptr<CameraContext> context) {
    ClassState& s = state();
    std::lock_guard lock(s.contextLock);
    s.context = std::move(context);
}

std::shared_ptr<UVCCameraControl> makeControl(std::uint32_t location) {
    QTKit3CaptureFeature::CameraControlMaker maker;
    {
        ClassState& s = state();
        std::lock_guard lock(s.makerLock);
        // The maker is copied out and run without makerLock, so a slow maker does not hold up
        // setCameraControlMaker, and one that calls it does not deadlock.
        maker = s.maker;
    }
    if (maker) return maker(location);
    return std::make_shared<UVCCameraControl>(location);
}

// The camera's controller, made on first use from the USB location at the
// start of its unique identifier. The context's mutex is held.
std::shared_ptr<UVCCameraControl> controlFor(CameraContext& camera) {
    if (camera.control) return camera.control;
    if (camera.uniqueID.empty()) return nullptr;
    unsigned location = 0;
    // At most eight hexadecimal digits after the 0x are read: "0x1a11000005ac8501" gives the
    // location 0x1a110000. An identifier of another form gives 0, which means no controller.
    if (std::sscanf(camera.uniqueID.c_str(), "0x%8x", &location) != 1) location = 0;
    KestromLog("Looking for some info on %@ location %tu", camera.uniqueID, static_cast<std::size_t>(location));
    if (location == 0) return nullptr;
    // A null result is not remembered as a failure, so the next call tries again.
    camera.control = makeControl(location);
    if (!camera.control) KestromLog("failed to get UVCCameraControl for %@", camera.uniqueID);
    return camera.control;
}

// Waits d on clock: a virtual clock is moved on by d (firing its due timers
// on the way, as time passing would), the real one is slept on.
void sleepOn(foundation::Clock& clock, foundation::Duration d) {
    if (auto* virtualClock = dynamic_cast<foundation::VirtualClock*>(&clock)) {
        virtualClock->advance(d);
        return;
    }
    std::this_thread::sleep_for(d);
}

// ---- Feature descriptions ----

const Dictionary kNoDescription;

// The result is a reference into the context's table, or to the shared empty description if the
// code has no entry. Callers must keep the context alive for as long as they use it.
const Dictionary& descriptionIn(const CameraContext& camera, const std::string& featureCode) {
    if (!camera.table) return kNoDescription;
    auto entry = camera.table->find(featureCode);
    if (entry == camera.table->end() || !entry->second.getDictionary()) return kNoDescription;
    return *entry->second.getDictionary();
}

// A missing key reads as 0, so a description without "Min" and "Max" has equal limits and counts
// as having no value.
float floatOf(const Dictionary& description, std::string_view key) {
    auto entry = description.find(key);
    return entry == description.end() ? 0.0f : static_cast<float>(entry->second.toReal());
}

bool flagOf(const Dictionary& description, std::string_view key) {
    auto entry = description.find(key);
    return entry != description.end() && entry->second.toBool();
}

// Equal limits mark a feature that is just a switch, such as "shtr" or "whbv". Callers test this
// before they send a value or read one back.
bool hasValueIn(const Dictionary& description) { return floatOf(description, "Min") != floatOf(description, "Max"); }

// The normalised value v as the device takes it.
float deviceValue(const Dictionary& description, float v) {
    const float min = floatOf(description, "Min");
    const float max = floatOf(description, "Max");
    // With limits 0 and 200, 0.6 becomes 120; with a maximum of 0.25, 0.5 becomes 0.125. Values
    // outside 0 to 1 are not clamped. refreshFeature does the reverse.
    return min + (max - min) * v;
}

// The feature class a code stands for; a code of other than four
// characters is padded with zero bytes.
std::uint32_t classCodeOf(const std::string& featureCode) {
    std::uint32_t value = 0;
    // The first character goes into the highest byte: "xpsr" gives 0x78707372. Characters past the
    // fourth are ignored. The cast to an unsigned byte keeps a negative char from spreading its
    // sign over the higher bytes.
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | (i < featureCode.size() ? static_cast<std::uint8_t>(featureCode[i]) : 0u);
    return value;
}

void setUInt32(qtkit3::ObjectID object, std::uint32_t selector, std::uint32_t value) {
    qtkit3::setProperty(object, selector, &value, sizeof value);
}

// Sends a value to the device (the camera's mutex is held).
void sendValue(CameraContext& camera, const std::string& featureCode, const Dictionary& description, float v) {
    // Callers have already checked that the feature has a value. "UseDirect" picks the route:
    // these features go through the controller, the others through the native value property of
    // the first control object of their class.
    if (flagOf(description, "UseDirect")) {
        std::shared_ptr<UVCCameraControl> control = controlFor(camera);
        // Without a controller the value is dropped silently; the callers still store it in the
        // feature.
        if (!control) return;
        if (featureCode == "xpsr")
            control->setExposure(deviceValue(description, v));
        else if (featureCode == "whbu")
            control->setWhiteBalance(deviceValue(description, v));
        else if (featureCode == "fcus")
            control->setFocus(v);
        return;
    }
    const float value = deviceValue(description, v);
    if (qtkit3::ObjectID control = qtkit3::controlObject(camera.device, classCodeOf(featureCode), 0))
        qtkit3::setProperty(control, props::kPropertyNativeValue, &value, sizeof value);
}

// ---- Feature tables ----

using Entry = std::initializer_list<std::pair<const char*, Value>>;

// Starts with the name and adds the given pairs. A key that is left out later reads as 0 or false
// through floatOf and flagOf, so the tables list just what a feature has.
Value describe(const char* name, Entry values) {
    Dictionary description{{"Name", Value(name)}};
    for (const auto& [key, value] : values) description[key] = value;
    return Value(std::move(description));
}

const Value kYes(true);
const Value kNo(false);

Dictionary pciTable() {
    // There is no "UseDirect" here or in the FireWire table, so these features are driven through
    // device properties.
    return {{"xpsr", describe("Exposure Lock", {{"Min", 0.0f}, {"Max", 1.0f}, {"Default", 0.0f},
                                                {"HasAutoMan", kYes}, {"DefaultAutoMan", kYes}})}};
}

Dictionary fireWireTable() {
    // The white balance and temperature entries have no limits, so they are on/off switches
    // without a value. Focus and exposure have a range, automatic mode and tuning.
    return {
        {"fcus", describe("Focus", {{"Min", 0.0f}, {"Max", 100.0f}, {"Default", 50.0f}, {"HasAutoMan", kYes},
                                    {"DefaultAutoMan", kYes}, {"HasTune", kYes}})},
        {"xpsr", describe("ExposureLockiSight", {{"Min", 0.0f}, {"Max", 200.0f}, {"Default", 120.0f},
                                                 {"HasOnOff", kYes}, {"DefaultOnOff", kNo}, {"HasAutoMan", kYes},
                                                 {"DefaultAutoMan", kYes}, {"HasTune", kYes}})},
        {"whbu", describe("WhiteBalanceU", {{"HasOnOff", kYes}, {"DefaultOnOff", kNo}})},
        {"whbv", describe("WhiteBalanceV", {{"HasOnOff", kYes}, {"DefaultOnOff", kNo}})},
        {"temp", describe("Temperature", {{"HasOnOff", kYes}, {"DefaultOnOff", kNo}})},
    };
}

// The controller's exposure features; the built-in kind's exposure range
// is a quarter of the USB kind's.
void addDirectExposure(Dictionary& table, float exposureMax) {
    // Exposure is split over two codes. "shtr" has no limits and carries the automatic switch,
    // while "xpsr" carries the value; changeSetAutoManual and sendValue each handle their own
    // half.
    table["shtr"] = describe("Exposure Lock", {{"Default", 50.0f}, {"HasAutoMan", kYes}, {"DefaultAutoMan", kYes},
                                               {"UseDirect", kYes}});
    table["xpsr"] =
        describe("Exposure", {{"Min", 0.0f}, {"Max", exposureMax}, {"Default", 0.0f}, {"UseDirect", kYes}});
}

void addDirectWhiteBalance(Dictionary& table) {
    // The same split as for exposure, with the codes the other way round in sense: "whbu" holds
    // the value and "whbv" the automatic switch.
    table["whbu"] = describe("White Balance", {{"Min", 0.0f}, {"Max", 1.0f}, {"Default", 0.0f}, {"UseDirect", kYes}});
    table["whbv"] = describe("White Balance Lock", {{"Default", 50.0f}, {"HasAutoMan", kYes},
                                                    {"DefaultAutoMan", kYes}, {"UseDirect", kYes}});
}

Dictionary usbTable(CameraContext& camera) {
    Dictionary table;
    const qtkit3::ObjectID focus = qtkit3::controlObject(camera.device, props::kClassFocus, 0);
    // Focus is offered if the device has a focus object with a value, native or absolute, and an
    // automatic/manual switch. The properties only show that it exists; the "UseDirect" flag sends
    // its values and mode through the controller.
    if (focus &&
        (qtkit3::hasProperty(focus, props::kPropertyNativeValue) ||
         qtkit3::hasProperty(focus, props::kPropertyAbsoluteValue)) &&
        qtkit3::hasProperty(focus, props::kPropertyAutoManual)) {
        Value description = describe("Focus", {{"Min", 0.0f}, {"Max", 1.0f}, {"Default", 50.0f},
                                               {"HasAutoMan", kYes}, {"DefaultAutoMan", kYes}, {"UseDirect", kYes}});
        if (qtkit3::hasProperty(focus, props::kPropertyTune)) (*description.getDictionary())["HasTune"] = kYes;
        table["fcus"] = std::move(description);
    }
    std::shared_ptr<UVCCameraControl> control = controlFor(camera);
    // Without a controller the table still holds focus, if it was found above.
    if (!control) return table;
    // Exposure and white balance are asked for separately, so a camera may get one pair without
    // the other.
    if (control->hasAutoExposure()) addDirectExposure(table, 1.0f);
    if (control->hasAutoWhiteBalance()) addDirectWhiteBalance(table);
    return table;
}

Dictionary builtInTable(CameraContext& camera) {
    Dictionary table;
    // Without this control object the camera gets a lone automatic/manual switch. Its limits are
    // both 0, so no value is sent or read, and without "UseDirect" the switch goes through the
    // device properties.
    if (!qtkit3::controlObject(camera.device, fourCC("actl"), 0)) {
        KestromLog("isight with no actl");
        table["shtr"] = describe("Exposure Lock", {{"Min", 0.0f}, {"Max", 0.0f}, {"Default", 0.0f},
                                                   {"HasAutoMan", kYes}, {"DefaultAutoMan", kYes}});
        return table;
    }
    KestromLog("isight with actl");
    std::shared_ptr<UVCCameraControl> control = controlFor(camera);
    // This is an empty table, not an absent one: featureTable then returns a dictionary without
    // entries.
    if (!control) return table;
    if (control->hasAutoExposure()) {
        KestromLog("isight supports UVC exposure lock");
        // The maximum of 0.25 makes a normalised 1 reach the controller as 0.25. White balance is
        // added on the strength of the same exposure test.
        addDirectExposure(table, 0.25f);
        addDirectWhiteBalance(table);
    } else {
        KestromLog("isight does not support UVC exposure lock.");
        // The code is also the class of the control object found above, so classCodeOf leads
        // changeSetAutoManual and refreshFeature to that object.
        table["actl"] = describe("Exposure Lock", {{"Min", 0.0f}, {"Max", 0.0f}, {"Default", 0.0f},
                                                   {"HasAutoMan", kYes}, {"DefaultAutoMan", kYes}});
    }
    return table;
}

// Builds the camera's feature table into a context that is not yet
// current (nobody else can reach it).
void buildTable(CameraContext& camera) {
    const QTKit3CaptureFeature::PropertySlots& slots = QTKit3CaptureFeature::slots();
    // With neither way of reading properties the device cannot be examined. Leaving before the
    // reset keeps the table and transport that changeCamera copied from the old context.
    if (!slots.NewObjectGetPropertyData && !slots.OldObjectGetPropertyData) return;
    camera.table.reset();
    if (!camera.device) return;
    std::uint32_t transport = 0;
    // A read that returns fewer than the four bytes counts as an unknown transport, so a partly
    // filled number is not used.
    if (qtkit3::readProperty(camera.device, props::kPropertyTransport, &transport, sizeof transport) <
        sizeof transport)
        transport = 0;
    camera.transport = transport;
    // A USB camera with "iSight" in its display name is treated as built-in. The name decides only
    // for USB; the built-in transport leads to builtInTable whatever the name.
    const bool iSight = camera.displayName.find("iSight") != std::string::npos;
    if (transport == kTransportPci)
        camera.table = pciTable();
    else if (transport == kTransportFireWire)
        camera.table = fireWireTable();
    else if (transport == kTransportUsb && !iSight)
        camera.table = usbTable(camera);
    else if (transport == kTransportBuiltIn || transport == kTransportUsb)
        camera.table = builtInTable(camera);
    else
        camera.transport = 0;
    const Value table = camera.table ? Value(*camera.table) : Value();
    KestromLog("got settings for %@ %@ %@", camera.displayName, table, capture::fourCharText(camera.transport));
}

// A new context for the camera, holding what the old one held but the
// table, which is built again. The old camera's mutex is held across the
// change, so no feature drives it meanwhile; a feature that waited for it
// moves on to the new camera.
void changeCamera(const std::function<void(CameraContext& next, const CameraContext& old)>& fill) {
    ClassState& s = state();
    std::lock_guard change(s.changeLock);
    // The change lock comes first, so two changes cannot each build from the same old context and
    // then overwrite one another.
    CameraAccess old = qtkit3::lockCurrentCamera();
    auto next = std::make_shared<CameraContext>();
    // These are copied because buildTable may leave without building; otherwise it replaces the
    // table.
    next->transport = old->transport;
    next->table = old->table;
    fill(*next, *old.context);
    buildTable(*next);
    // Publication comes last, when the new context is complete, and while the old mutex is still
    // held. A thread waiting on that mutex therefore finds the new pointer as soon as it gets in.
    publishContext(std::move(next));
}

}  // namespace

namespace qtkit3 {

CameraAccess lockCurrentCamera() {
    for (;;) {
        std::shared_ptr<CameraContext> camera = currentContext();
        std::unique_lock lock(camera->mutex);
        // The camera may have been replaced while this thread waited for the mutex, so the pointer
        // is compared again under the lock. If it differs, the old lock is released and the loop
        // starts over with the new context. The result carries the pointer along with the lock,
        // which keeps the locked mutex in existence.
        if (camera == currentContext()) return {std::move(camera), std::move(lock)};
    }
}

}  // namespace qtkit3

// ---- The class side ----

void QTKit3CaptureFeature::setQTDevice(std::uint32_t device, const std::string& uniqueID,
                                       const std::string& displayName) {
    // The controller is left empty on purpose of the new identifier: the first controlFor call
    // makes one for the new location instead of driving the previous camera.
    changeCamera([&](CameraContext& next, const CameraContext&) {
        next.device = device;
        next.uniqueID = uniqueID;
        next.displayName = displayName;
    });
}

void QTKit3CaptureFeature::cameraChanged() {
    // The device stays the same and its table is read afresh. Keeping the controller avoids making
    // a second one for the same location.
    changeCamera([](CameraContext& next, const CameraContext& old) {
        next.device = old.device;
        next.uniqueID = old.uniqueID;
        next.displayName = old.displayName;
        next.control = old.control;  // its mutex is held by changeCamera
    });
}

std::vector<std::shared_ptr<QTKit3CaptureFeature>> QTKit3CaptureFeature::getFeatureListDefaults(bool applyDefaults) {
    std::vector<std::shared_ptr<QTKit3CaptureFeature>> list;
    list.reserve(10);
    // This reference keeps the table alive through the loop, even if another camera is published
    // meanwhile. The calls inside look up the current context for themselves.
    const std::shared_ptr<CameraContext> camera = currentContext();
    if (!camera->table) return list;
    for (const auto& [featureCode, entry] : *camera->table) {
        std::shared_ptr<QTKit3CaptureFeature> feature = aFeature(featureCode);
        feature->checkAvailability(nullptr);
        if (!feature->available()) continue;
        list.push_back(feature);
        if (applyDefaults) {
            const Dictionary* description = entry.getDictionary();
            const Dictionary none;
            const Dictionary& d = description ? *description : none;
            // The null target makes the value and on/off calls store the defaults without sending
            // them. changeSetAutoManual ignores its target, so a changed automatic mode does reach
            // the device.
            feature->changeValue(nullptr, floatOf(d, "Default"));
            feature->changeSetOnOff(nullptr, flagOf(d, "DefaultOnOff"));
            feature->changeSetAutoManual(nullptr, flagOf(d, "DefaultAutoMan"));
        } else {
            feature->refreshFeature(nullptr);
        }
    }
    return list;
}

std::shared_ptr<UVCCameraControl> QTKit3CaptureFeature::getCameraControl() {
    // The lock covers the making of the controller, so two callers cannot each create one. It is
    // released on return and does not cover what the caller then does with the controller.
    CameraAccess camera = qtkit3::lockCurrentCamera();
    return controlFor(*camera.context);
}

std::uint32_t QTKit3CaptureFeature::TundraStyleComponentType() { return currentContext()->transport; }

// Groups the transports into three codes: USB and built-in share one, FireWire has its own, and
// the rest, PCI and unknown included, get the last.
std::uint32_t QTKit3CaptureFeature::SGStyleComponentType() {
    const std::uint32_t transport = TundraStyleComponentType();
    if (transport == kTransportUsb || transport == kTransportBuiltIn) return fourCC("usbv");
    if (transport == kTransportFireWire) return fourCC("iidc");
    return fourCC("mooo");
}

std::uint32_t QTKit3CaptureFeature::currentDevice() { return currentContext()->device; }

std::optional<Dictionary> QTKit3CaptureFeature::featureTable() { return currentContext()->table; }

void QTKit3CaptureFeature::setCameraControlMaker(CameraControlMaker maker) {
    ClassState& s = state();
    std::lock_guard lock(s.makerLock);
    s.maker = std::move(maker);
}

// ---- A feature ----

std::shared_ptr<QTKit3CaptureFeature> QTKit3CaptureFeature::aFeature(const std::string& featureCode) {
    return std::make_shared<QTKit3CaptureFeature>(featureCode);
}

std::shared_ptr<QTKit3CaptureFeature> QTKit3CaptureFeature::aFeature(const std::string& featureCode,
                                                                     const Dictionary& params) {
    return std::make_shared<QTKit3CaptureFeature>(featureCode, params);
}

QTKit3CaptureFeature::QTKit3CaptureFeature(std::string featureCode) : mCode(std::move(featureCode)) {}

QTKit3CaptureFeature::QTKit3CaptureFeature(std::string featureCode, const Dictionary& params)
    : mCode(std::move(featureCode)) {
    setParams(nullptr, params);
}

std::shared_ptr<QTKit3CaptureFeature> QTKit3CaptureFeature::copy() const {
    // The copy takes the code and parameters first, then the two switches. The null target keeps
    // the on/off state away from the device, but the mode is sent if it differs from the one the
    // new feature starts with.
    std::shared_ptr<QTKit3CaptureFeature> feature = aFeature(mCode, currentParams());
    feature->changeSetAutoManual(nullptr, isAuto());
    feature->changeSetOnOff(nullptr, isOn());
    return feature;
}

Dictionary QTKit3CaptureFeature::encodeWithCoder() const {
    // initWithCoder reads these same four keys, so a change of key must be made in both places.
    // Availability is not stored.
    return {{"mCode", Value(mCode)},
            {"value", Value(currentValue())},
            {"auto", Value(isAuto())},
            {"onoff", Value(isOn())}};
}

std::shared_ptr<QTKit3CaptureFeature> QTKit3CaptureFeature::initWithCoder(const Dictionary& coded) {
    auto entry = coded.find("mCode");
    // A missing code, or one that is not a string, gives a feature with an empty code.
    const std::string* featureCode = entry == coded.end() ? nullptr : entry->second.getString();
    auto feature = std::make_shared<QTKit3CaptureFeature>(featureCode ? *featureCode : std::string());
    // Decoding starts from a blank feature, not from a made one: nothing is
    // available and nothing is automatic until the coded state says so.
    {
        std::lock_guard lock(feature->mMutex);
        feature->mAvailable = false;
        feature->mIsAuto = false;
    }
    auto number = [&](const char* key) {
        auto found = coded.find(key);
        return found == coded.end() ? Value() : found->second;
    };
    // With automatic mode cleared above, a coded "auto" of true counts as a change and is sent to
    // the current camera, while false just stays stored. The value and the on/off state are stored
    // without being sent.
    feature->changeValue(nullptr, static_cast<float>(number("value").toReal()));
    feature->changeSetAutoManual(nullptr, number("auto").toBool());
    feature->changeSetOnOff(nullptr, number("onoff").toBool());
    return feature;
}

std::uint32_t QTKit3CaptureFeature::getTID(std::int32_t n) const { return getTIDFor(classCodeOf(mCode), n); }

bool QTKit3CaptureFeature::isEqual(const LV3AVidSetting& other) const {
    // Two features are equal if their names in the current camera's table match; their values and
    // modes play no part. A setting of another class is unequal even under the same name.
    return dynamic_cast<const QTKit3CaptureFeature*>(&other) && other.getFeatureName() == getFeatureName();
}

int QTKit3CaptureFeature::caseInsensitiveCompare(const QTKit3CaptureFeature& other) const {
    auto lower = [](std::string text) {
        // The character is taken as unsigned because tolower is undefined for negative values
        // other than EOF, which a plain char beyond ASCII may give.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const int order = lower(getFeatureDisplayName()).compare(lower(other.getFeatureDisplayName()));
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void QTKit3CaptureFeature::wiggle() {
    // A feature that no shared pointer owns, as during its constructor, gives null here and sets
    // no timer. Otherwise the timer's closure holds the feature until updateIt has run.
    std::shared_ptr<QTKit3CaptureFeature> self = weak_from_this().lock();
    if (!self) return;
    foundation::RunLoop::main().addTimer(kWiggleDelay, foundation::TimerRepeat::Once,
                                         [self](foundation::Timer&) { self->updateIt(); });
}

void QTKit3CaptureFeature::updateIt() {
    // The camera stays locked over both steps, so no other feature's value comes between them. The
    // camera is looked up when the timer fires, so this may be a later one than at the switch to
    // manual.
    CameraAccess camera = qtkit3::lockCurrentCamera();
    const Dictionary& description = descriptionIn(*camera.context, mCode);
    auto step = [&](double by) {
        const auto value = static_cast<float>(static_cast<double>(currentValue()) + by);
        if (hasValueIn(description)) sendValue(*camera.context, mCode, description, value);
        // The camera's mutex is taken before the feature's, the order used throughout this class.
        // currentValue has already released the feature's mutex, so it is not locked twice.
        std::lock_guard lock(mMutex);
        mCurrentValue = value;
    };
    // A stored 0.5 is sent as 0.6 and then as 0.5 again, apart from rounding. The device sees two
    // changes and ends at the value it should hold.
    step(kWiggleStep);
    step(-kWiggleStep);
}

// ---- LV3AVidSetting ----

std::string QTKit3CaptureFeature::getFeatureName() const {
    // The pointer needs a name here because the description is used over several statements. With
    // a temporary, the context could be gone after the first.
    const std::shared_ptr<CameraContext> camera = currentContext();
    const Dictionary& description = descriptionIn(*camera, mCode);
    auto name = description.find("Name");
    const std::string* text = name == description.end() ? nullptr : name->second.getString();
    return text ? *text : std::string();
}

// The temporary context lives to the end of the whole expression, so the description it owns is
// still there when flagOf reads it. The getters below rely on the same rule.
bool QTKit3CaptureFeature::canDoOnOff() const { return flagOf(descriptionIn(*currentContext(), mCode), "HasOnOff"); }

bool QTKit3CaptureFeature::canDoManualAuto() const {
    return flagOf(descriptionIn(*currentContext(), mCode), "HasAutoMan");
}

bool QTKit3CaptureFeature::canDoTune() const { return flagOf(descriptionIn(*currentContext(), mCode), "HasTune"); }

float QTKit3CaptureFeature::getMin() const { return floatOf(descriptionIn(*currentContext(), mCode), "Min"); }

float QTKit3CaptureFeature::getMax() const { return floatOf(descriptionIn(*currentContext(), mCode), "Max"); }

bool QTKit3CaptureFeature::isOn() const {
    std::lock_guard lock(mMutex);
    return mIsOn;
}

bool QTKit3CaptureFeature::isAuto() const {
    std::lock_guard lock(mMutex);
    return mIsAuto;
}

float QTKit3CaptureFeature::currentValue() const {
    std::lock_guard lock(mMutex);
    return mCurrentValue;
}

bool QTKit3CaptureFeature::available() const {
    std::lock_guard lock(mMutex);
    return mAvailable;
}

bool QTKit3CaptureFeature::hasValue() const { return hasValueIn(descriptionIn(*currentContext(), mCode)); }

std::string QTKit3CaptureFeature::description() const { return LV3AVidSetting::description(); }

void QTKit3CaptureFeature::changeValue(const void* target, float value) {
    // A null target means that only the stored value changes. With a target the device is driven
    // first, and the value is stored even if the feature has no range or the camera no controller.
    if (target) {
        CameraAccess camera = qtkit3::lockCurrentCamera();
        const Dictionary& description = descriptionIn(*camera.context, mCode);
        if (hasValueIn(description)) sendValue(*camera.context, mCode, description, value);
    }
    std::lock_guard lock(mMutex);
    mCurrentValue = value;
}

void QTKit3CaptureFeature::changeSetOnOff(const void* target, bool on) {
    if (target) {
        CameraAccess camera = qtkit3::lockCurrentCamera();
        // The switch goes through the device property even for "UseDirect" features. Without a
        // control object the state is just stored.
        if (qtkit3::ObjectID control = qtkit3::controlObject(camera->device, classCodeOf(mCode), 0))
            setUInt32(control, props::kPropertyOnOff, on ? 1u : 0u);
    }
    std::lock_guard lock(mMutex);
    mIsOn = on;
}

void QTKit3CaptureFeature::changeSetAutoManual(const void* /*target*/, bool isAutoMode) {
    std::uint32_t transport = 0;
    {
        CameraAccess camera = qtkit3::lockCurrentCamera();
        // The transport is copied out because it is needed below, after the camera has been
        // released.
        transport = camera->transport;
        // A mode that is already set is not sent again. The comparison is with the stored mode,
        // not with the device.
        if (isAutoMode != isAuto()) {
            const Dictionary& description = descriptionIn(*camera.context, mCode);
            if (flagOf(description, "UseDirect")) {
                // Only the codes that carry an automatic switch are handled; "xpsr" and "whbu"
                // fall through and send nothing. The mode is stored below even without a
                // controller.
                if (std::shared_ptr<UVCCameraControl> control = controlFor(*camera.context)) {
                    if (mCode == "whbv") {
                        control->setAutoWhiteBalance(isAutoMode);
                    } else if (mCode == "fcus") {
                        control->setAutoFocus(isAutoMode);
                    } else if (mCode == "shtr") {
                        // A built-in camera left at a long manual exposure
                        // starts automatic exposure from a short one.
                        if (isAutoMode && !control->getAutoExposure() && transport == kTransportBuiltIn) {
                            control->setExposure(kExposureBeforeAuto);
                            // The camera's mutex is held during the wait, so no other feature can
                            // change the exposure before automatic mode goes on. The wait uses the
                            // run loop's clock, so a virtual clock need not spend real time.
                            sleepOn(foundation::RunLoop::main().clock(), kExposureSettleTime);
                        }
                        control->setAutoExposure(isAutoMode);
                    }
                }
            } else {
                const std::uint32_t featureClass = classCodeOf(mCode);
                // A class may have several control objects and the mode is set on each, where
                // values and on/off go to the first alone. The numbers run without gaps up to the
                // first zero: with two objects, 0 and 1 are set and 2 ends the loop.
                for (std::int32_t n = 0;; ++n) {
                    const qtkit3::ObjectID control = qtkit3::controlObject(camera->device, featureClass, n);
                    if (!control) break;
                    setUInt32(control, props::kPropertyAutoManual, isAutoMode ? 1u : 0u);
                }
            }
        }
    }
    {
        std::lock_guard lock(mMutex);
        mIsAuto = isAutoMode;
    }
    // This is outside the test for a change, so asking for manual again also schedules the step up
    // and back. It comes after the mode is stored and both locks are released.
    if (transport == kTransportFireWire && !isAutoMode) wiggle();
}

void QTKit3CaptureFeature::doTune(const void* target) {
    // Tuning leaves no state in the feature, so without a target there is nothing to do.
    if (!target) return;
    CameraAccess camera = qtkit3::lockCurrentCamera();
    if (!flagOf(descriptionIn(*camera.context, mCode), "HasTune")) return;
    if (qtkit3::ObjectID control = qtkit3::controlObject(camera->device, classCodeOf(mCode), 0))
        setUInt32(control, props::kPropertyTune, 1u);
}

void QTKit3CaptureFeature::changeStateWithFeature(const void* target, const LV3AVidSetting& other) {
    // The three comparisons are made first, because the calls below overwrite this feature's own
    // state. staysOn is false in one case: this feature is on, and the other can be switched and
    // is off.
    const bool staysOn = other.canDoOnOff() && isOn() ? other.isOn() : true;
    const bool autoToManual = other.canDoManualAuto() && isAuto() && !other.isAuto();
    const bool manualToAuto = other.canDoManualAuto() && !isAuto() ? other.isAuto() : false;
    const std::string otherName = other.getFeatureName();
    // A feature about to be switched off first goes back to its default value, except the one
    // named "Exposure".
    if (!staysOn && otherName != "Exposure") changeValue(target, defaultValue());
    changeSetOnOff(target, other.isOn());
    changeSetAutoManual(target, other.isAuto());
    // The parameters follow the switches, so they are applied with the new mode already set.
    setParams(target, other.currentParams());
    // A FireWire focus is stepped after a change of mode in either direction, while
    // changeSetAutoManual does so just for manual.
    if (otherName == "Focus" && TundraStyleComponentType() == kTransportFireWire && (manualToAuto || autoToManual))
        wiggle();
}

void QTKit3CaptureFeature::refreshFeature(const void* /*ignored*/) {
    CameraAccess camera = qtkit3::lockCurrentCamera();
    const Dictionary& description = descriptionIn(*camera.context, mCode);
    const bool direct = flagOf(description, "UseDirect");
    const float min = floatOf(description, "Min");
    const float range = floatOf(description, "Max") - min;
    const std::uint32_t featureClass = classCodeOf(mCode);
    // Each reading stays empty until it succeeds, and at the end only the filled ones are stored.
    // A failed read therefore keeps the last known state instead of replacing it with 0 or false.
    std::optional<float> value;
    std::optional<bool> autoMode;
    std::optional<bool> on;

    if (hasValueIn(description)) {
        if (direct) {
            if (std::shared_ptr<UVCCameraControl> control = controlFor(*camera.context)) {
                float raw = 0.0f;
                if (mCode == "xpsr")
                    raw = control->getExposure();
                else if (mCode == "whbu")
                    raw = control->getWhiteBalance();
                else if (mCode == "fcus")
                    raw = control->getFocus();
                // The inverse of deviceValue: a built-in exposure of 0.125 with limits 0 and 0.25
                // gives 0.5. A range that is too small, or negative, gives 0 instead of a
                // division.
                value = static_cast<double>(range) >= kSmallestDirectRange ? (raw - min) / range : 0.0f;
            }
        } else if (qtkit3::ObjectID control = qtkit3::controlObject(camera->device, featureClass, 0)) {
            float raw = 0.0f;
            // A short read is ignored. Otherwise a FireWire exposure of 50 in the range 0 to 200
            // gives 0.25, and a range of exactly 1, as in the PCI table, is still divided by.
            if (qtkit3::readProperty(control, props::kPropertyNativeValue, &raw, sizeof raw) == sizeof raw)
                value = range >= kSmallestPropertyRange ? (raw - min) / range : 0.0f;
        }
    }
    // The mode is read apart from the value, since codes such as "shtr" have a mode but no range.
    if (flagOf(description, "HasAutoMan")) {
        if (direct) {
            if (std::shared_ptr<UVCCameraControl> control = controlFor(*camera.context)) {
                if (mCode == "whbv")
                    autoMode = control->getAutoWhiteBalance();
                else if (mCode == "shtr")
                    autoMode = control->getAutoExposure();
                else if (mCode == "fcus")
                    autoMode = control->getAutoFocus();
            }
        } else if (qtkit3::ObjectID control = qtkit3::controlObject(camera->device, featureClass, 0)) {
            std::uint32_t raw = 0;
            if (qtkit3::readProperty(control, props::kPropertyAutoManual, &raw, sizeof raw) == sizeof raw)
                autoMode = raw != 0;
        }
    }
    if (flagOf(description, "HasOnOff")) {
        // As in changeSetOnOff, this goes through the property whether or not the feature is
        // marked "UseDirect".
        if (qtkit3::ObjectID control = qtkit3::controlObject(camera->device, featureClass, 0)) {
            std::uint32_t raw = 0;
            if (qtkit3::readProperty(control, props::kPropertyOnOff, &raw, sizeof raw) == sizeof raw) on = raw != 0;
        }
    }

    // The device reads are done, so the feature's mutex is held just for the assignments, and
    // other threads see the new values together.
    std::lock_guard lock(mMutex);
    if (value) mCurrentValue = *value;
    if (autoMode) mIsAuto = *autoMode;
    if (on) mIsOn = *on;
}

void QTKit3CaptureFeature::checkAvailability(const void* /*ignored*/) {
    std::lock_guard lock(mMutex);
    // The device is not asked. In getFeatureListDefaults the table has already decided which
    // features exist, so a feature made from it counts as available.
    mAvailable = true;
}
