// The camera hardware features against a scripted device layer and fake
// USB Video Class cameras: the feature table per transport, normalisation
// both ways, the built-in exposure-lock step, the FireWire wiggle on the
// virtual clock, copying and keyed coding, taking another feature's state,
// the controller's lazy creation, and device access from several threads
// while the camera changes.
#include "engine/QTKit3CaptureFeature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "CaptureFeatureFixture.h"
#include "foundation/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
using featuretest::bytesOf;
using featuretest::kUsbUniqueID;
using featuretest::ScriptedDeviceLayer;
using featuretest::TimedRequest;
using featuretest::valueOf;
using foundation::Dictionary;
using foundation::Value;
namespace props = capture::properties;
using Feature = std::shared_ptr<QTKit3CaptureFeature>;

// Object IDs of the scripted device layer. They lie apart so that kCamera + 1, the second camera
// of some tests, meets none of the controls.
constexpr std::uint32_t kCamera = 100;
constexpr std::uint32_t kFocusControl = 110;
constexpr std::uint32_t kExposureControl = 120;
constexpr std::uint32_t kActlControl = 130;
constexpr std::uint32_t kOtherControl = 140;
// A unique ID from which no USB location can be read: it gives location 0, and no UVC controller
// is made for it.
const char* const kNoLocation = "v4l2:platform:vivid-000";
const int kPresent = 1;
// Stands for a caller's target. The tests need just a non-null pointer, because several changes
// reach the device with a target and are merely recorded without one.
const void* const kTarget = &kPresent;

// The parameter takes exactly four characters and the terminator, so shorter codes need their
// padding: "usb " compiles, "usb" does not.
constexpr std::uint32_t code(const char (&text)[5]) { return capture::fourCharCode(text); }

// Shared helpers for the feature tests. They open a scripted camera, list the codes of the current
// table, and pick the values or UVC requests that went to one control out of everything the
// fixture recorded.
class FeatureTest : public featuretest::CaptureFeatureTest {
protected:
    // The camera has to be in the layer before setQTDevice, which reads its transport to build the
    // table. Controls that shape the table must be there by then too. Opening kCamera again with
    // another transport keeps the controls it already has, and some tests rely on that.
    void openCamera(std::uint32_t transport, const std::string& name, const std::string& uniqueID = kNoLocation) {
        mLayer.addCamera(kCamera, transport);
        QTKit3CaptureFeature::setQTDevice(kCamera, uniqueID, name);
    }
    Dictionary entry(const std::string& featureCode) {
        std::optional<Dictionary> table = QTKit3CaptureFeature::featureTable();
        if (!table) return {};
        const Dictionary* d = (*table)[featureCode].getDictionary();
        return d ? *d : Dictionary{};
    }
    // Codes come in the dictionary's own order, which the expected lists follow: alphabetical. No
    // table and an empty table both give an empty list, so a test that cares must ask
    // featureTable() first.
    std::vector<std::string> keys() {
        std::vector<std::string> found;
        if (auto table = QTKit3CaptureFeature::featureTable())
            for (const auto& [key, value] : *table) found.push_back(key);
        return found;
    }
    // Values in the order they were sent, filtered by control, because a test may have several
    // controls that receive native values. They are raw device values, already scaled over the
    // feature's range.
    std::vector<float> nativeValuesSentTo(std::uint32_t control) {
        std::vector<float> values;
        for (const auto& s : mLayer.setsOf(props::kPropertyNativeValue))
            if (s.object == control) values.push_back(valueOf<float>(s.data));
        return values;
    }
    // The camera's log holds reads as well as writes; this keeps the writes to one control, with
    // the virtual time of each.
    std::vector<TimedRequest> uvcSetsOf(const UVCControlInfo& c) {
        std::vector<TimedRequest> found;
        for (const TimedRequest& r : uvcRequests())
            if (isSetOf(r, c)) found.push_back(r);
        return found;
    }
};

// ---- The feature table ----

enum class Focus { None, NativeAuto, AbsoluteAutoTune, NativeNoAuto };
// None opens the camera with an ID that has no location, and Fails lets the controller maker fail.
// The others give a working controller whose camera has the named automatic modes; Neither has a
// controller but no automatic mode.
enum class Controller { None, Fails, Neither, Exposure, WhiteBalance, Both };

// One camera set-up and what must follow from it: the table's codes, log lines that must each
// appear exactly once, and the component type for SGStyleComponentType.
struct TableRow {
    const char* what;
    std::uint32_t transport;
    const char* name;
    Focus focus;
    bool actl;
    Controller controller;
    std::optional<std::vector<std::string>> keys;  // null: no table
    std::vector<std::string> logs;
    std::uint32_t sgType;
};

// The keys {{}} expect a table that exists but has no entries, std::nullopt no table at all.
// Neighbouring rows differ in few points, so that a change in one rule shows up in few rows. The
// iSight row has a usable focus control on purpose: with 'actl' and that name the camera follows
// the built-in rules and offers no "fcus".
const TableRow kTableRows[] = {
    {"pci", code("pci "), "Capture Card", Focus::None, false, Controller::None, {{"xpsr"}}, {}, code("mooo")},
    {"firewire", code("1394"), "FireWire Cam", Focus::None, false, Controller::None,
     {{"fcus", "temp", "whbu", "whbv", "xpsr"}}, {}, code("iidc")},
    {"usb, focus with native value, both automatics", code("usb "), "Desk Camera", Focus::NativeAuto, false,
     Controller::Both, {{"fcus", "shtr", "whbu", "whbv", "xpsr"}}, {}, code("usbv")},
    {"usb, focus with absolute value and tune, no controller", code("usb "), "Desk Camera", Focus::AbsoluteAutoTune,
     false, Controller::None, {{"fcus"}}, {}, code("usbv")},
    {"usb, focus without automatic mode", code("usb "), "Desk Camera", Focus::NativeNoAuto, false,
     Controller::Neither, {{}}, {}, code("usbv")},
    {"usb, automatic exposure only", code("usb "), "Desk Camera", Focus::None, false, Controller::Exposure,
     {{"shtr", "xpsr"}}, {}, code("usbv")},
    {"usb, automatic white balance only", code("usb "), "Desk Camera", Focus::None, false, Controller::WhiteBalance,
     {{"whbu", "whbv"}}, {}, code("usbv")},
    {"usb, controller that fails", code("usb "), "Desk Camera", Focus::None, false, Controller::Fails, {{}},
     {"failed to get UVCCameraControl for 0x02140000046d0825"}, code("usbv")},
    {"built-in with actl and automatic exposure", code("bltn"), "Built-in Camera", Focus::None, true,
     Controller::Exposure, {{"shtr", "whbu", "whbv", "xpsr"}},
     {"isight with actl", "isight supports UVC exposure lock"}, code("usbv")},
    {"usb iSight with actl and automatic exposure", code("usb "), "External iSight", Focus::NativeAuto, true,
     Controller::Both, {{"shtr", "whbu", "whbv", "xpsr"}},
     {"isight with actl", "isight supports UVC exposure lock"}, code("usbv")},
    {"built-in with actl, no automatic exposure", code("bltn"), "Built-in Camera", Focus::None, true,
     Controller::WhiteBalance, {{"actl"}}, {"isight with actl", "isight does not support UVC exposure lock."},
     code("usbv")},
    {"built-in with actl, no controller", code("bltn"), "Built-in Camera", Focus::None, true, Controller::None, {{}},
     {"isight with actl"}, code("usbv")},
    {"built-in without actl", code("bltn"), "Built-in Camera", Focus::None, false, Controller::Both, {{"shtr"}},
     {"isight with no actl"}, code("usbv")},
    {"unknown transport", code("avc "), "Odd Camera", Focus::None, false, Controller::Both, std::nullopt, {},
     code("mooo")},
};

// Each row builds its camera from nothing, opens it and compares the table, both component types
// and the log. The rows share the static state of QTKit3CaptureFeature, so the order of the steps
// inside the loop matters.
TEST_F(FeatureTest, TableByTransport) {
    for (const TableRow& row : kTableRows) {
        SCOPED_TRACE(row.what);
        featuretest::ScriptedDeviceLayer layer;
        // The previous row's camera is let go before the log is cleared, so that nothing logged on
        // the way out counts towards this row.
        QTKit3CaptureFeature::setQTDevice(0, "", "");
        mLog.clear();
        // Each row gets a device ID of its own, 1100 for the first and 2100 for the second, so a
        // look at an earlier row's device cannot pass unnoticed.
        const std::uint32_t device = kCamera + 1000 * static_cast<std::uint32_t>(&row - kTableRows + 1);
        layer.addCamera(device, row.transport);
        if (row.focus != Focus::None) {
            // A focus needs a value property, native or absolute, and an automatic mode to enter
            // the table. The NativeNoAuto row leaves out the mode and expects no "fcus".
            layer.addControl(device, code("fcus"), kFocusControl);
            if (row.focus == Focus::AbsoluteAutoTune)
                layer.setPresent(kFocusControl, props::kPropertyAbsoluteValue);
            else
                layer.setValue(kFocusControl, props::kPropertyNativeValue, 0.0f);
            if (row.focus != Focus::NativeNoAuto) layer.setValue(kFocusControl, props::kPropertyAutoManual, 1u);
            if (row.focus == Focus::AbsoluteAutoTune) layer.setValue(kFocusControl, props::kPropertyTune, 0u);
        }
        if (row.actl) layer.addControl(device, code("actl"), kActlControl);
        const bool located = row.controller != Controller::None;
        // A camera is plugged in for rows without a controller as well. There the ID without a
        // location is what keeps it from being used, and not the lack of a camera.
        plugUsbCamera(row.controller == Controller::Exposure || row.controller == Controller::Both,
                      row.controller == Controller::WhiteBalance || row.controller == Controller::Both);
        // Set before the device, because building the table for a USB camera already asks for the
        // controller, and the failure has to be logged during that step.
        mMakerFails = row.controller == Controller::Fails;
        QTKit3CaptureFeature::setQTDevice(device, located ? kUsbUniqueID : kNoLocation, row.name);

        EXPECT_EQ(QTKit3CaptureFeature::currentDevice(), device);
        if (!row.keys) {
            EXPECT_FALSE(QTKit3CaptureFeature::featureTable());
            // Without a table this type is 0 although a device is set; with one it is the
            // transport itself. The SG type below follows its own mapping: 'pci ' and the unknown
            // transport both give 'mooo'.
            EXPECT_EQ(QTKit3CaptureFeature::TundraStyleComponentType(), 0u);
        } else {
            ASSERT_TRUE(QTKit3CaptureFeature::featureTable());
            EXPECT_EQ(keys(), *row.keys);
            EXPECT_EQ(QTKit3CaptureFeature::TundraStyleComponentType(), row.transport);
        }
        // A USB focus can tune exactly when its control has the tune property.
        if (row.transport == code("usb ") && row.keys && !row.keys->empty() && row.keys->front() == "fcus") {
            EXPECT_EQ(QTKit3CaptureFeature::aFeature("fcus")->canDoTune(), row.focus == Focus::AbsoluteAutoTune);
        }
        EXPECT_EQ(QTKit3CaptureFeature::SGStyleComponentType(), row.sgType);
        for (const std::string& line : row.logs) EXPECT_EQ(mLog.count(line), 1u) << line;
        // One settings line per camera change: a second count would mean that the table was built
        // twice.
        EXPECT_EQ(mLog.countPrefix("got settings for " + std::string(row.name) + " "), 1u);
    }
    mMakerFails = false;
}

// The tables for PCI and FireWire come from the transport alone: no control is added here, and the
// full entries are there all the same.
TEST_F(FeatureTest, FixedTablesHoldTheirValues) {
    openCamera(code("pci "), "Capture Card");
    EXPECT_EQ(*QTKit3CaptureFeature::featureTable(),
              (Dictionary{{"xpsr", Value(Dictionary{{"Name", "Exposure Lock"}, {"Min", 0.0}, {"Max", 1.0},
                                                    {"Default", 0.0}, {"HasAutoMan", true},
                                                    {"DefaultAutoMan", true}})}}));
    // The line is the name, the table's description and the transport code. The last piece is a
    // separating space followed by the four characters of "pci ", whose padding is the space at
    // the end.
    const std::string pciLine = "got settings for Capture Card " +
                                Value(*QTKit3CaptureFeature::featureTable()).description() + " pci ";
    EXPECT_EQ(mLog.count(pciLine), 1u);

    openCamera(code("1394"), "FireWire Cam");
    const Dictionary onOff{{"HasOnOff", true}, {"DefaultOnOff", false}};
    // Takes the dictionary by value, so each name goes into a copy and the shared onOff stays
    // without one for the next entry.
    auto named = [](Dictionary d, const char* name) {
        d["Name"] = name;
        return Value(d);
    };
    // The two features with a range can also tune here, while the white balance and temperature
    // entries hold no Min, Max or Default and have a switch but no automatic mode.
    EXPECT_EQ(*QTKit3CaptureFeature::featureTable(),
              (Dictionary{
                  {"fcus", Value(Dictionary{{"Name", "Focus"}, {"Min", 0.0}, {"Max", 100.0}, {"Default", 50.0},
                                            {"HasAutoMan", true}, {"DefaultAutoMan", true}, {"HasTune", true}})},
                  {"xpsr", Value(Dictionary{{"Name", "ExposureLockiSight"}, {"Min", 0.0}, {"Max", 200.0},
                                            {"Default", 120.0}, {"HasOnOff", true}, {"DefaultOnOff", false},
                                            {"HasAutoMan", true}, {"DefaultAutoMan", true}, {"HasTune", true}})},
                  {"whbu", named(onOff, "WhiteBalanceU")},
                  {"whbv", named(onOff, "WhiteBalanceV")},
                  {"temp", named(onOff, "Temperature")},
              }));
}

// Tables that depend on the camera's controls and its UVC controller. UseDirect marks the entries
// whose values and modes go through the controller and not through the device layer's properties.
TEST_F(FeatureTest, DirectTablesHoldTheirValues) {
    // The camera and its focus control are complete before the opening call, since the table is
    // built there; a control added afterwards would not be in it.
    plugUsbCamera(true, true);
    mLayer.addControl(kCamera, code("fcus"), kFocusControl);
    mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 0.0f);
    mLayer.setValue(kFocusControl, props::kPropertyAutoManual, 1u);
    mLayer.setValue(kFocusControl, props::kPropertyTune, 0u);
    openCamera(code("usb "), "Desk Camera", kUsbUniqueID);
    // The two locks have a Default but no Min or Max. That missing range is why a value given to a
    // lock is recorded and not sent.
    const Dictionary lock{{"Default", 50.0}, {"HasAutoMan", true}, {"DefaultAutoMan", true}, {"UseDirect", true}};
    auto named = [](Dictionary d, const char* name) {
        d["Name"] = name;
        return Value(d);
    };
    auto ranged = [](const char* name, double max) {
        return Value(Dictionary{{"Name", name}, {"Min", 0.0}, {"Max", max}, {"Default", 0.0}, {"UseDirect", true}});
    };
    EXPECT_EQ(*QTKit3CaptureFeature::featureTable(),
              (Dictionary{
                  {"fcus", Value(Dictionary{{"Name", "Focus"}, {"Min", 0.0}, {"Max", 1.0}, {"Default", 50.0},
                                            {"HasAutoMan", true}, {"DefaultAutoMan", true}, {"UseDirect", true},
                                            {"HasTune", true}})},
                  {"shtr", named(lock, "Exposure Lock")},
                  {"xpsr", ranged("Exposure", 1.0)},
                  {"whbu", ranged("White Balance", 1.0)},
                  {"whbv", named(lock, "White Balance Lock")},
              }));

    // The built-in kind: the same but a quarter of the exposure range.
    mLayer.addControl(kCamera, code("actl"), kActlControl);
    // The focus control is still on the device, yet the built-in table has no "fcus": the
    // transport decides before the controls do.
    openCamera(code("bltn"), "Built-in Camera", kUsbUniqueID);
    EXPECT_EQ(*QTKit3CaptureFeature::featureTable(),
              (Dictionary{{"shtr", named(lock, "Exposure Lock")},
                          {"xpsr", ranged("Exposure", 0.25)},
                          {"whbu", ranged("White Balance", 1.0)},
                          {"whbv", named(lock, "White Balance Lock")}}));

    // A short answer to the transport is no transport.
    mLayer.deliverAtMost(kCamera, props::kPropertyTransport, 2);
    // The device stays the same and its transport is read again, now with 2 of the 4 bytes. The
    // old table must go, and not survive a read that failed.
    QTKit3CaptureFeature::cameraChanged();
    EXPECT_FALSE(QTKit3CaptureFeature::featureTable());
    EXPECT_EQ(QTKit3CaptureFeature::TundraStyleComponentType(), 0u);
}

// Two different cases: without a get function the device cannot be asked, so the old table stays;
// with one but without a device, the table is dropped.
TEST_F(FeatureTest, ATableNeedsAGetFunctionAndADevice) {
    openCamera(code("pci "), "Capture Card");
    ASSERT_TRUE(QTKit3CaptureFeature::featureTable());

    // Without a get function a camera change keeps the old table.
    QTKit3CaptureFeature::setSlots({});
    mLayer.addCamera(kCamera + 1, code("1394"));
    QTKit3CaptureFeature::setQTDevice(kCamera + 1, kNoLocation, "FireWire Cam");
    // Still the PCI table with its single code, where a FireWire table would have five. The
    // current device moves on regardless, so table and device disagree in this state.
    EXPECT_EQ(keys(), (std::vector<std::string>{"xpsr"}));
    EXPECT_EQ(QTKit3CaptureFeature::currentDevice(), kCamera + 1);

    // With one, no device means no table.
    QTKit3CaptureFeature::setSlots(ScriptedDeviceLayer::slots(false));
    // The slots go in first, so that this change of device finds a get function and can act on the
    // missing device.
    QTKit3CaptureFeature::setQTDevice(0, "", "");
    EXPECT_FALSE(QTKit3CaptureFeature::featureTable());
    // The list is empty without a table, so callers need no separate check.
    EXPECT_TRUE(QTKit3CaptureFeature::getFeatureListDefaults(false).empty());
}

// ---- Features over the table ----

TEST_F(FeatureTest, FeaturesLookTheirDescriptionUpInTheCurrentTable) {
    // Made before any camera is open and used over two changes. The feature holds its code and
    // looks the rest up at each question, so the same object has no name under PCI, which lacks
    // "fcus", and is "Focus" under FireWire.
    Feature focus = QTKit3CaptureFeature::aFeature("fcus");
    openCamera(code("pci "), "Capture Card");
    EXPECT_EQ(focus->getFeatureName(), "");
    EXPECT_FALSE(focus->hasValue());  // 0 equals 0
    EXPECT_FALSE(focus->canDoManualAuto());

    openCamera(code("1394"), "FireWire Cam");
    EXPECT_EQ(focus->getFeatureName(), "Focus");
    EXPECT_EQ(focus->getFeatureDisplayName(), "Focus");
    EXPECT_TRUE(focus->hasValue());
    EXPECT_TRUE(focus->canDoManualAuto());
    EXPECT_TRUE(focus->canDoTune());
    EXPECT_FALSE(focus->canDoOnOff());
    EXPECT_EQ(focus->getMax(), 100.0f);
    EXPECT_TRUE(focus->available());
    EXPECT_FALSE(focus->refreshMe());
    EXPECT_TRUE(focus->defaultParams().empty());
    focus->changeValue(nullptr, 0.5f);
    // The mode is part of the text because the entry has HasAutoMan. No on or off appears, as this
    // entry has no switch; the exposure further down shows both.
    EXPECT_EQ(focus->description(), "QTKit3CaptureFeature: Focus 0.500000 (auto) ");
    EXPECT_EQ(focus->currentPercentValue(), 0.0f);  // the value is normalised, the range is the device's

    Feature exposure = QTKit3CaptureFeature::aFeature("xpsr");
    exposure->changeValue(nullptr, 150.0f);
    exposure->changeSetOnOff(nullptr, true);
    EXPECT_EQ(exposure->description(), "QTKit3CaptureFeature: ExposureLockiSight 150.000000 (on)  (auto) ");
    // 150 on the range 0 to 200 is 75 percent.
    EXPECT_EQ(exposure->currentPercentValue(), 75.0f);

    EXPECT_TRUE(focus->isEqual(*QTKit3CaptureFeature::aFeature("fcus")));
    EXPECT_FALSE(focus->isEqual(*exposure));
    // The order follows the names and not the codes: by code, "fcus" would come before "xpsr".
    EXPECT_LT(exposure->caseInsensitiveCompare(*focus), 0);  // "ExposureLockiSight" < "Focus"
    EXPECT_EQ(QTKit3CaptureFeature::aFeature("temp")->caseInsensitiveCompare(
                  *QTKit3CaptureFeature::aFeature("temp")),
              0);
}

TEST_F(FeatureTest, BaseAnswersAreNeutral) {
    // Overrides nothing, so the answers are those of the base class. They differ from a capture
    // feature's: defaultParams() holds a value here and is empty there.
    struct Plain : LV3AVidSetting {};
    Plain plain;
    EXPECT_EQ(plain.getMax(), 100.0f);
    EXPECT_EQ(plain.numTickMarks(), -1);
    EXPECT_TRUE(plain.hasValue());
    EXPECT_TRUE(plain.sliderEnabled());
    EXPECT_EQ(plain.defaultParams(), (Dictionary{{"value", 0.0}}));
    EXPECT_EQ(plain.currentParams(), (Dictionary{{"value", 0.0}}));
    EXPECT_EQ(plain.currentPercentValue(), 0.0f);
}

// A feature's value is a fraction of its range: raw = min + (max - min) * value on the way out,
// and (raw - min) / (max - min) on the way back. For the focus, 0.25 over 0 to 100 is sent as 25.
TEST_F(FeatureTest, ValuesGoToTheDeviceOverTheFeatureRange) {
    mLayer.addFeatureControl(kCamera, code("fcus"), kFocusControl);
    mLayer.addFeatureControl(kCamera, code("xpsr"), kExposureControl);
    openCamera(code("1394"), "FireWire Cam");
    Feature focus = QTKit3CaptureFeature::aFeature("fcus");
    focus->changeValue(kTarget, 0.25f);
    EXPECT_EQ(nativeValuesSentTo(kFocusControl), (std::vector<float>{25.0f}));
    EXPECT_EQ(focus->currentValue(), 0.25f);
    Feature exposure = QTKit3CaptureFeature::aFeature("xpsr");
    exposure->changeValue(kTarget, 0.6f);
    // The expected value is computed in float in the same way as the scaling, because 0.6f has no
    // exact binary form and the vectors are compared exactly.
    EXPECT_EQ(nativeValuesSentTo(kExposureControl), (std::vector<float>{0.0f + (200.0f - 0.0f) * 0.6f}));
    // Without a target only the feature changes.
    exposure->changeValue(nullptr, 0.1f);
    EXPECT_EQ(nativeValuesSentTo(kExposureControl).size(), 1u);
    EXPECT_EQ(exposure->currentValue(), 0.1f);

    // Read back: (raw - min) / range.
    mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 75.0f);
    // Reading needs no target: the raw 75 becomes 0.75 even with a null one.
    focus->refreshFeature(nullptr);
    EXPECT_EQ(focus->currentValue(), 0.75f);
    // A read that delivers less than a float is ignored.
    mLayer.deliverAtMost(kFocusControl, props::kPropertyNativeValue, 2);
    // The raw value changes too, so that a read taken by mistake would show: 10 over 0 to 100
    // would replace 0.75 with 0.1.
    mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 10.0f);
    focus->refreshFeature(nullptr);
    EXPECT_EQ(focus->currentValue(), 0.75f);

    // A range of exactly 1.0 still divides.
    mLayer.addFeatureControl(kCamera + 1, code("xpsr"), kOtherControl);
    mLayer.addCamera(kCamera + 1, code("pci "));
    QTKit3CaptureFeature::setQTDevice(kCamera + 1, kNoLocation, "Capture Card");
    mLayer.setValue(kOtherControl, props::kPropertyNativeValue, 0.375f);
    Feature lock = QTKit3CaptureFeature::aFeature("xpsr");
    lock->refreshFeature(nullptr);
    // With the range 0 to 1 the raw value and the feature's value are equal in both directions,
    // 0.375 in and 0.5 out.
    EXPECT_EQ(lock->currentValue(), 0.375f);
    lock->changeValue(kTarget, 0.5f);
    EXPECT_EQ(nativeValuesSentTo(kOtherControl), (std::vector<float>{0.5f}));
}

// Entries with UseDirect send their values to the camera through the UVC controller. The same
// fraction gives different raw values, as both the table's range and the camera's own range scale
// it.
TEST_F(FeatureTest, DirectValuesGoThroughTheController) {
    plugUsbCamera(true, true);
    mLayer.addControl(kCamera, code("actl"), kActlControl);
    openCamera(code("usb "), "External iSight", kUsbUniqueID);
    // Opening the camera already talks to the controller; clearing the log leaves the requests of
    // the steps below.
    clearUvcLog();
    // An iSight's exposure range is a quarter: 0.5 goes out as 0.125 of
    // the camera's 0..10000.
    Feature exposure = QTKit3CaptureFeature::aFeature("xpsr");
    exposure->changeValue(kTarget, 0.5f);
    // The tests name a camera control by its row in uvc_controls: 1 is the exposure value and 0
    // its mode, 7 the white balance and 8 its mode, 9 the focus and 10 its mode.
    auto sent = uvcSetsOf(uvc_controls[1]);
    ASSERT_EQ(sent.size(), 1u);
    // UVC sends numbers with the low byte first: 1250 is 0x04E2, here in four bytes. The white
    // balance and the focus further down take two.
    EXPECT_EQ(sent[0].request.data, (featuretest::Bytes{0xE2, 0x04, 0, 0}));  // 1250

    // Read back over the same quarter range (it is above 1e-8): 1000 of
    // 10000 is 0.1 of the camera, 0.4 of the feature.
    setUvcAnswer(capture::kUvcGetCur, uvc_controls[1], 1000);
    exposure->refreshFeature(nullptr);
    // Compared with a tolerance, since 0.1 divided by 0.25 in floating point need not give exactly
    // 0.4f.
    EXPECT_FLOAT_EQ(exposure->currentValue(), 0.4f);
    EXPECT_EQ(exposure->currentPercentValue(), 0.0f);  // a range below 1.0

    // White balance over its full range: 0.5 of 0..6500.
    Feature whiteBalance = QTKit3CaptureFeature::aFeature("whbu");
    whiteBalance->changeValue(kTarget, 0.5f);
    sent = uvcSetsOf(uvc_controls[7]);
    ASSERT_EQ(sent.size(), 1u);
    // 3250 is 0x0CB2.
    EXPECT_EQ(sent[0].request.data, (featuretest::Bytes{0xB2, 0x0C}));  // 3250

    // The locks have no range: a value is only recorded, a read-back keeps it.
    clearUvcLog();
    Feature whiteBalanceLock = QTKit3CaptureFeature::aFeature("whbv");
    whiteBalanceLock->changeValue(kTarget, 0.7f);
    EXPECT_TRUE(uvcSets().empty());
    EXPECT_EQ(whiteBalanceLock->currentValue(), 0.7f);
    // The answer 0 means manual for the white balance mode, so the read-back has to turn the
    // feature from automatic to manual while its value stays at 0.7.
    setUvcAnswer(capture::kUvcGetCur, uvc_controls[8], 0);
    whiteBalanceLock->refreshFeature(nullptr);
    EXPECT_EQ(whiteBalanceLock->currentValue(), 0.7f);
    EXPECT_FALSE(whiteBalanceLock->isAuto());  // the mode is read back

    // A USB focus takes the value as it is: 0.4 of 0..250.
    mLayer.addControl(kCamera + 1, code("fcus"), kFocusControl);
    mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 0.0f);
    mLayer.setValue(kFocusControl, props::kPropertyAutoManual, 1u);
    mLayer.addCamera(kCamera + 1, code("usb "));
    // A second camera without 'actl' and without the iSight name, so that the plain USB rules
    // apply and the focus is in the table. The three lines before it are what the table needs to
    // see.
    QTKit3CaptureFeature::setQTDevice(kCamera + 1, kUsbUniqueID, "Desk Camera");
    clearUvcLog();
    Feature focus = QTKit3CaptureFeature::aFeature("fcus");
    focus->changeValue(kTarget, 0.4f);
    sent = uvcSetsOf(uvc_controls[9]);
    ASSERT_EQ(sent.size(), 1u);
    // The table's range is 0 to 1, so 0.4 reaches the controller unchanged and becomes 100 of the
    // camera's 250.
    EXPECT_EQ(sent[0].request.data, (featuretest::Bytes{100, 0}));
    // The focus control could take a native value as well; UseDirect sends the value down one way
    // and not both.
    EXPECT_TRUE(nativeValuesSentTo(kFocusControl).empty());
}

// Which controls a change reaches and whether it needs a target. The mode goes to each control of
// the class with or without a target; the switch and the tune go to the first control and need
// one.
TEST_F(FeatureTest, ModesStatesAndTune) {
    mLayer.addFeatureControl(kCamera, code("xpsr"), kExposureControl);
    mLayer.addFeatureControl(kCamera, code("xpsr"), kOtherControl);
    openCamera(code("pci "), "Capture Card");
    Feature lock = QTKit3CaptureFeature::aFeature("xpsr");

    // Every control of the class gets the mode.
    lock->changeSetAutoManual(nullptr, false);
    auto modes = mLayer.setsOf(props::kPropertyAutoManual);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].object, kExposureControl);
    EXPECT_EQ(modes[1].object, kOtherControl);
    EXPECT_EQ(valueOf<std::uint32_t>(modes[0].data), 0u);
    EXPECT_FALSE(lock->isAuto());
    // The mode it already has sends nothing.
    mLayer.clearLog();
    // The feature compares with the mode it holds. A target does not force a second sending of the
    // same mode.
    lock->changeSetAutoManual(kTarget, false);
    EXPECT_TRUE(mLayer.sets().empty());

    // On/off goes to the first control, with a target only.
    lock->changeSetOnOff(nullptr, true);
    EXPECT_TRUE(mLayer.sets().empty());
    EXPECT_TRUE(lock->isOn());
    lock->changeSetOnOff(kTarget, false);
    // A single set, although two controls have this class: the second one must not be switched.
    EXPECT_EQ(mLayer.sets(), (std::vector<ScriptedDeviceLayer::Set>{
                                 {kExposureControl, props::kPropertyOnOff, bytesOf(std::uint32_t{0})}}));

    // Tune only for a feature that can.
    mLayer.clearLog();
    // The PCI exposure lock has no HasTune, so even a target brings nothing to the device.
    lock->doTune(kTarget);
    EXPECT_TRUE(mLayer.sets().empty());
    // The same device and controls under another transport: the FireWire table lets "xpsr" tune,
    // and the first control receives a 1.
    openCamera(code("1394"), "FireWire Cam");
    Feature exposure = QTKit3CaptureFeature::aFeature("xpsr");
    exposure->doTune(nullptr);
    EXPECT_TRUE(mLayer.sets().empty());
    exposure->doTune(kTarget);
    EXPECT_EQ(mLayer.sets(), (std::vector<ScriptedDeviceLayer::Set>{
                                 {kExposureControl, props::kPropertyTune, bytesOf(std::uint32_t{1})}}));

    // Read back mode and state from the first control.
    mLayer.setValue(kExposureControl, props::kPropertyAutoManual, 0u);
    mLayer.setValue(kExposureControl, props::kPropertyOnOff, 1u);
    exposure->refreshFeature(nullptr);
    EXPECT_FALSE(exposure->isAuto());
    EXPECT_TRUE(exposure->isOn());
}

// Modes of UseDirect entries go to the controller's mode controls, and the same change must not
// also go through the device layer.
TEST_F(FeatureTest, DirectModes) {
    plugUsbCamera(true, true);
    mLayer.addControl(kCamera, code("fcus"), kFocusControl);
    mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 0.0f);
    mLayer.setValue(kFocusControl, props::kPropertyAutoManual, 1u);
    openCamera(code("usb "), "Desk Camera", kUsbUniqueID);
    // The byte for manual depends on the control: the focus and white balance switches use 0,
    // while the exposure mode uses 1 for manual and 2 for automatic.
    struct Row {
        const char* featureCode;
        int row;
        std::uint8_t sentManual;
    };
    for (const Row& r : {Row{"fcus", 10, 0}, Row{"whbv", 8, 0}, Row{"shtr", 0, 1}}) {
        SCOPED_TRACE(r.featureCode);
        clearUvcLog();
        Feature feature = QTKit3CaptureFeature::aFeature(r.featureCode);
        feature->changeSetAutoManual(nullptr, false);  // the target is not consulted
        auto sent = uvcSetsOf(uvc_controls[r.row]);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request.data, (featuretest::Bytes{r.sentManual}));
        EXPECT_TRUE(mLayer.setsOf(props::kPropertyAutoManual).empty());
    }
    // A USB camera turns automatic exposure on at once.
    clearUvcLog();
    Feature lock = QTKit3CaptureFeature::aFeature("shtr");
    // Manual first, since a mode the feature already has sends nothing and the change to automatic
    // would go untested. The log is cleared again to leave that change alone in it.
    lock->changeSetAutoManual(nullptr, false);
    clearUvcLog();
    const foundation::TimePoint before = mClock.now();
    lock->changeSetAutoManual(kTarget, true);
    // No exposure value goes out beforehand and the clock has not moved, unlike with the built-in
    // camera, where a short exposure and a wait come first.
    EXPECT_TRUE(uvcSetsOf(uvc_controls[1]).empty());
    auto sent = uvcSetsOf(uvc_controls[0]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.data, (featuretest::Bytes{0x02}));
    EXPECT_EQ(sent[0].at, before);
}

// On a built-in camera, turning automatic exposure on first sends a short exposure, waits half a
// second and then sends the mode. The step is left out when the camera reports automatic exposure
// already.
TEST_F(FeatureTest, BuiltInExposureLockStartsFromAShortExposure) {
    plugUsbCamera(true, true);
    mLayer.addControl(kCamera, code("actl"), kActlControl);
    openCamera(code("bltn"), "Built-in Camera", kUsbUniqueID);
    Feature lock = QTKit3CaptureFeature::aFeature("shtr");
    lock->changeSetAutoManual(nullptr, false);
    clearUvcLog();
    const foundation::TimePoint before = mClock.now();

    lock->changeSetAutoManual(kTarget, true);

    std::vector<TimedRequest> sets = uvcSets();
    ASSERT_EQ(sets.size(), 2u);
    // Exposure 0.03135279566 of 0..10000 first...
    EXPECT_TRUE(isSetOf(sets[0], uvc_controls[1]));
    // 0.03135279566 of 10000 is 313.5, cut to 313 and not rounded up. 313 is 0x0139, low byte
    // first.
    EXPECT_EQ(sets[0].request.data, (featuretest::Bytes{0x39, 0x01, 0, 0}));  // 313
    EXPECT_EQ(sets[0].at, before);
    // ...then automatic exposure half a second later.
    EXPECT_TRUE(isSetOf(sets[1], uvc_controls[0]));
    EXPECT_EQ(sets[1].request.data, (featuretest::Bytes{0x02}));
    // The test does not advance the clock here, so the half second is spent inside the call. The
    // caller is held up for that long before the mode goes out.
    EXPECT_EQ(sets[1].at, before + 500ms);
    EXPECT_TRUE(lock->isAuto());

    // Already automatic in the camera: no exposure step.
    lock->changeSetAutoManual(nullptr, false);
    // What the camera answers decides, not the feature's own mode: the feature has just gone to
    // manual while the camera reports 2, automatic, and the exposure step is skipped.
    setUvcAnswer(capture::kUvcGetCur, uvc_controls[0], 0x02);
    clearUvcLog();
    lock->changeSetAutoManual(kTarget, true);
    sets = uvcSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(isSetOf(sets[0], uvc_controls[0]));
}

// On FireWire, going to manual is followed 200 ms later by two values: the current one raised by
// 0.1, then lowered again. For the focus at 0.5 that is about 60 and then 50 on its range of 0 to
// 100.
TEST_F(FeatureTest, FireWireManualValuesAreSteppedUpAndBack) {
    mLayer.addFeatureControl(kCamera, code("fcus"), kFocusControl);
    mLayer.addFeatureControl(kCamera, code("xpsr"), kExposureControl);
    openCamera(code("1394"), "FireWire Cam");
    struct Row {
        const char* featureCode;
        std::uint32_t control;
        float max;
    };
    for (const Row& r : {Row{"fcus", kFocusControl, 100.0f}, Row{"xpsr", kExposureControl, 200.0f}}) {
        SCOPED_TRACE(r.featureCode);
        Feature feature = QTKit3CaptureFeature::aFeature(r.featureCode);
        // The value is recorded without a target, so no native value is in the log before the step
        // sends its own.
        feature->changeValue(nullptr, 0.5f);
        mLayer.clearLog();
        feature->changeSetAutoManual(kTarget, false);
        // The call has returned by now, with the step waiting on the virtual clock. One
        // millisecond short of 200 must show nothing; the next one releases both values.
        mClock.advance(199ms);
        EXPECT_TRUE(nativeValuesSentTo(r.control).empty());
        mClock.advance(1ms);
        // Repeats the arithmetic of the step: add in double, round to float, subtract in double,
        // round again. The way back need not land exactly on 0.5f, so the rounded result is what
        // is expected, both at the device and in the feature.
        const auto up = static_cast<float>(static_cast<double>(0.5f) + 0.1);
        const auto back = static_cast<float>(static_cast<double>(up) - 0.1);
        EXPECT_EQ(nativeValuesSentTo(r.control), (std::vector<float>{r.max * up, r.max * back}));
        EXPECT_EQ(feature->currentValue(), back);
    }
    // Other transports never step.
    openCamera(code("pci "), "Capture Card");
    mLayer.addFeatureControl(kCamera, code("xpsr"), kOtherControl);
    Feature lock = QTKit3CaptureFeature::aFeature("xpsr");
    mLayer.clearLog();
    lock->changeSetAutoManual(kTarget, false);
    // Well past the 200 ms of a FireWire step, so a step that was merely scheduled would have
    // shown itself.
    mClock.advance(1s);
    EXPECT_TRUE(mLayer.setsOf(props::kPropertyNativeValue).empty());
}

TEST_F(FeatureTest, CopyingKeepsCodeValueModeAndState) {
    mLayer.addFeatureControl(kCamera, code("xpsr"), kExposureControl);
    openCamera(code("pci "), "Capture Card");
    // The parameters can carry a starting value. Together with the manual mode and the switch set
    // below, each copied property differs from that of a new feature, so a forgotten one cannot
    // pass.
    Feature lock = QTKit3CaptureFeature::aFeature("xpsr", Dictionary{{"value", 0.25}});
    EXPECT_EQ(lock->currentValue(), 0.25f);
    lock->changeSetAutoManual(nullptr, false);
    lock->changeSetOnOff(nullptr, true);
    mLayer.clearLog();
    // Copying has an effect on the camera: the copy starts automatic and is changed to manual, and
    // a mode change is sent even without a target. The log was cleared just before to count that
    // one set.
    Feature copy = lock->copy();
    EXPECT_NE(copy, lock);
    EXPECT_EQ(copy->code(), "xpsr");
    EXPECT_EQ(copy->currentValue(), 0.25f);
    EXPECT_FALSE(copy->isAuto());
    EXPECT_TRUE(copy->isOn());
    // The mode is applied as a change: it reaches the device.
    EXPECT_EQ(mLayer.setsOf(props::kPropertyAutoManual).size(), 1u);

    // A code without a range copies no value.
    Feature unknown = QTKit3CaptureFeature::aFeature("temp");
    // The PCI table has no "temp", so there is no range. The original still records 0.5, but the
    // copy starts at 0.
    unknown->changeValue(nullptr, 0.5f);
    EXPECT_EQ(unknown->copy()->currentValue(), 0.0f);
}

TEST_F(FeatureTest, KeyedCodingRoundTrip) {
    openCamera(code("1394"), "FireWire Cam");
    Feature exposure = QTKit3CaptureFeature::aFeature("xpsr");
    // 0.625 is exact in binary, so it survives the way from float to the coded double and back and
    // can be compared for equality.
    exposure->changeValue(nullptr, 0.625f);
    exposure->changeSetOnOff(nullptr, true);
    const Dictionary coded = exposure->encodeWithCoder();
    EXPECT_EQ(coded, (Dictionary{{"mCode", "xpsr"}, {"value", 0.625}, {"auto", true}, {"onoff", true}}));
    // The flag has to be stored as a boolean and not as the number 1.
    EXPECT_TRUE(coded.at("auto").isBool());

    Feature decoded = QTKit3CaptureFeature::initWithCoder(coded);
    EXPECT_EQ(decoded->code(), "xpsr");
    EXPECT_EQ(decoded->currentValue(), 0.625f);
    EXPECT_TRUE(decoded->isAuto());
    EXPECT_TRUE(decoded->isOn());
    // Coding the decoded feature again must give the same dictionary, which also catches a field
    // that is written but not read.
    EXPECT_EQ(decoded->encodeWithCoder(), coded);
    EXPECT_FALSE(decoded->available());  // decoding does not make it available

    // Manual and off are coded states in their own right, and manual must not fall back to the
    // automatic mode of a new feature. The name is not coded; it comes from the FireWire table
    // that is open.
    Feature manual = QTKit3CaptureFeature::initWithCoder(
        {{"mCode", "whbu"}, {"value", 0.0}, {"auto", false}, {"onoff", false}});
    EXPECT_FALSE(manual->isAuto());
    EXPECT_EQ(manual->getFeatureName(), "WhiteBalanceU");
}

// Another feature's state, as the settings give it.
struct OtherFeature : LV3AVidSetting {
    std::string name;
    // Abilities and states come in pairs: onOff and autoMan say whether the feature has a switch
    // or modes, on and automatic what they are set to. Keeping them apart lets a row describe a
    // feature that is on but has no switch.
    bool onOff = false, on = false, autoMan = false, automatic = false;
    float value = 0.0f;
    std::string getFeatureName() const override { return name; }
    bool canDoOnOff() const override { return onOff; }
    bool canDoManualAuto() const override { return autoMan; }
    bool isOn() const override { return on; }
    bool isAuto() const override { return automatic; }
    float currentValue() const override { return value; }
};

// The state of the feature under test before the call, the feature it copies from, and what must
// be seen at the device.
struct StateRow {
    const char* what;
    bool thisOn, thisAuto;
    OtherFeature other;
    bool valueReset;  // the value went to 0 before the other's value
    // Value steps that start during the call; each sends two values after 200 ms.
    int wiggles;
};

// The value is 0.5 in each row, so the taken value is sent as 100 over the range of 0 to 200.
OtherFeature other(const char* name, bool onOff, bool on, bool autoMan, bool automatic) {
    OtherFeature f;
    f.name = name;
    f.onOff = onOff;
    f.on = on;
    f.autoMan = autoMan;
    f.automatic = automatic;
    f.value = 0.5f;
    return f;
}

// The feature under test is "xpsr" throughout; the other feature's name picks the rule. The value
// is reset when this feature is on and an "ExposureLockiSight" with a switch is off; the rows
// after the first each break one of these conditions. The name "Focus" brings the extra steps.
const StateRow kStateRows[] = {
    {"on, other switches off", true, true, other("ExposureLockiSight", true, false, false, true), true, 0},
    {"on, other on", true, true, other("ExposureLockiSight", true, true, false, true), false, 0},
    {"on, other has no switch", true, true, other("ExposureLockiSight", false, false, false, true), false, 0},
    {"off, other off", false, true, other("ExposureLockiSight", true, false, false, true), false, 0},
    {"on, other Exposure off", true, true, other("Exposure", true, false, false, true), false, 0},
    // Focus: manual to auto steps once; auto to manual steps for the mode
    // change and once more; manual to manual steps for the mode only.
    {"focus manual to auto", false, false, other("Focus", false, false, true, true), false, 1},
    {"focus auto to manual", false, true, other("Focus", false, false, true, false), false, 2},
    {"focus manual to manual", false, false, other("Focus", false, false, true, false), false, 1},
    {"focus auto to auto", false, true, other("Focus", false, false, true, true), false, 0},
    {"focus, other without modes", false, true, other("Focus", false, false, false, true), false, 0},
};

// Values sent during the call and values sent by later steps are checked apart: first the list
// right after the call, then what the clock releases.
TEST_F(FeatureTest, TakingAnotherFeaturesState) {
    mLayer.addFeatureControl(kCamera, code("xpsr"), kExposureControl);
    openCamera(code("1394"), "FireWire Cam");
    for (const StateRow& row : kStateRows) {
        SCOPED_TRACE(row.what);
        Feature feature = QTKit3CaptureFeature::aFeature("xpsr");
        feature->changeValue(nullptr, 0.25f);
        feature->changeSetOnOff(nullptr, row.thisOn);
        feature->changeSetAutoManual(nullptr, row.thisAuto);
        mClock.advance(1s);  // any step of the set-up is over
        mLayer.clearLog();

        feature->changeStateWithFeature(kTarget, row.other);
        // Read before the clock moves, so it holds the values sent at once and none from a step
        // that is still waiting.
        const std::vector<float> direct = nativeValuesSentTo(kExposureControl);
        std::vector<float> expected;
        if (row.valueReset) expected.push_back(0.0f);
        expected.push_back(200.0f * 0.5f);
        EXPECT_EQ(direct, expected);
        // The state is taken over even from a feature without a switch: in that row this feature
        // was on and ends off.
        EXPECT_EQ(feature->isOn(), row.other.on);
        EXPECT_EQ(feature->isAuto(), row.other.automatic);
        EXPECT_EQ(feature->currentValue(), 0.5f);
        // Each step sends two values 0.2 s later.
        mClock.advance(200ms);
        // Values sent at once are subtracted. Focus from automatic to manual, for example, has two
        // steps and so four further values.
        EXPECT_EQ(nativeValuesSentTo(kExposureControl).size() - direct.size(), 2u * row.wiggles);
    }
}

// The argument chooses where the values come from: false reads the device, true takes the table's
// defaults. Neither may send anything to the camera.
TEST_F(FeatureTest, FeatureListReadsTheDeviceOrAppliesDefaults) {
    mLayer.addFeatureControl(kCamera, code("fcus"), kFocusControl);
    mLayer.setValue(kFocusControl, props::kPropertyNativeValue, 40.0f);
    mLayer.setValue(kFocusControl, props::kPropertyAutoManual, 0u);
    openCamera(code("1394"), "FireWire Cam");

    auto list = QTKit3CaptureFeature::getFeatureListDefaults(false);
    std::vector<std::string> codes;
    for (const Feature& f : list) codes.push_back(f->code());
    // The list follows the table and not the device: the focus is the one control this camera has,
    // and all five codes are there.
    EXPECT_EQ(codes, (std::vector<std::string>{"fcus", "temp", "whbu", "whbv", "xpsr"}));
    // Read from the device: 40 over the range of 0 to 100.
    EXPECT_EQ(list[0]->currentValue(), 0.4f);
    EXPECT_FALSE(list[0]->isAuto());
    EXPECT_TRUE(mLayer.sets().empty());

    list = QTKit3CaptureFeature::getFeatureListDefaults(true);
    // Defaults are taken from the table as they stand, without scaling: 50 here, where a raw 40
    // read from the device became 0.4.
    EXPECT_EQ(list[0]->currentValue(), 50.0f);
    EXPECT_TRUE(list[0]->isAuto());
    EXPECT_EQ(list[4]->currentValue(), 120.0f);
    EXPECT_FALSE(list[4]->isOn());
    EXPECT_TRUE(list[4]->isAuto());
    EXPECT_FALSE(list[1]->isAuto());  // no "DefaultAutoMan": manual
    EXPECT_TRUE(mLayer.sets().empty());  // defaults are only recorded
}

// ---- The controller ----

TEST_F(FeatureTest, ControllerIsMadeOnFirstUseFromTheLocation) {
    plugUsbCamera(false, false);
    // A PCI table is built without asking for the controller, so opening the camera makes none and
    // the first getCameraControl() is the first use.
    openCamera(code("pci "), "Capture Card", kUsbUniqueID);
    EXPECT_EQ(controllersMade(), 0);
    mLog.clear();
    std::shared_ptr<UVCCameraControl> control = QTKit3CaptureFeature::getCameraControl();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->vendorID(), 0x046Du);
    // The first eight hex digits of the ID are the location: 0x02140000 is 34865152. The four
    // after them, 046d, match the vendor checked above.
    EXPECT_EQ(mLog.count("Looking for some info on 0x02140000046d0825 location 34865152"), 1u);
    EXPECT_EQ(QTKit3CaptureFeature::getCameraControl(), control);
    EXPECT_EQ(controllersMade(), 1);

    // A camera change drops it; a failing maker is asked again each time.
    mMakerFails = true;
    // Opening the same camera again counts as a change too, so the kept controller is gone and the
    // maker is asked anew.
    openCamera(code("pci "), "Capture Card", kUsbUniqueID);
    mLog.clear();
    EXPECT_FALSE(QTKit3CaptureFeature::getCameraControl());
    EXPECT_FALSE(QTKit3CaptureFeature::getCameraControl());
    // One controller from before and two failed attempts: a failure is not remembered, so each
    // call tries and logs again.
    EXPECT_EQ(controllersMade(), 3);
    EXPECT_EQ(mLog.count("failed to get UVCCameraControl for 0x02140000046d0825"), 2u);
    mMakerFails = false;
    EXPECT_TRUE(QTKit3CaptureFeature::getCameraControl());

    // No location: no controller, and nothing made.
    openCamera(code("pci "), "Capture Card", kNoLocation);
    mLog.clear();
    EXPECT_FALSE(QTKit3CaptureFeature::getCameraControl());
    EXPECT_EQ(mLog.count("Looking for some info on v4l2:platform:vivid-000 location 0"), 1u);
    openCamera(code("pci "), "Capture Card", "");
    mLog.clear();
    EXPECT_FALSE(QTKit3CaptureFeature::getCameraControl());
    EXPECT_EQ(mLog.countPrefix("Looking for some info"), 0u);
    // The fourth was made once the maker worked again. The cameras without a location must not
    // have added to it.
    EXPECT_EQ(controllersMade(), 4);
}

// ---- Several threads ----

// Two threads drive features while a third switches between two cameras:
// no two device calls overlap, and every value goes to the control of the
// camera whose range it was scaled over.
TEST_F(FeatureTest, ThreadsNeverDriveTheDeviceAtOnceNorMixCameras) {
    // The ranges of the two cameras keep their values apart: 0.5 and 0.25 are 100 and 50 on
    // FireWire, but stay 0.5 and 0.25 on PCI. A value scaled for one camera and sent to the other
    // is therefore visible.
    constexpr std::uint32_t kFireWire = 200;  // 'xpsr' 0..200, control 210
    constexpr std::uint32_t kPci = 300;       // 'xpsr' 0..1, control 310
    mLayer.addCamera(kFireWire, code("1394"));
    mLayer.addFeatureControl(kFireWire, code("xpsr"), 210);
    mLayer.addCamera(kPci, code("pci "));
    mLayer.addFeatureControl(kPci, code("xpsr"), 310);
    QTKit3CaptureFeature::setQTDevice(kFireWire, kNoLocation, "FireWire Cam");

    std::atomic<bool> stop{false};
    // Mixes writes, reads, the switch and the tune, so that different kinds of device calls can
    // meet. A read may replace the feature's value, but the next round sets it again before
    // sending.
    auto drive = [&](float value) {
        Feature exposure = QTKit3CaptureFeature::aFeature("xpsr");
        while (!stop) {
            exposure->changeValue(kTarget, value);
            exposure->refreshFeature(nullptr);
            exposure->changeSetOnOff(kTarget, true);
            exposure->doTune(kTarget);
        }
    };
    std::thread first(drive, 0.5f);
    std::thread second(drive, 0.25f);
    // Switch cameras until both have taken plenty of values.
    int switches = 0;
    // Waits until both controls have received plenty of values, so that the checks at the end have
    // something to look at. It must not be an ASSERT: returning here would destroy threads that
    // are still joinable, which ends the program.
    EXPECT_TRUE(foundation::test::waitUntil(
        [&] {
            // FireWire is open at the start, so the first switch, with the count at 1, goes to PCI
            // and the second goes back.
            if (++switches % 2)
                QTKit3CaptureFeature::setQTDevice(kPci, kNoLocation, "Capture Card");
            else
                QTKit3CaptureFeature::setQTDevice(kFireWire, kNoLocation, "FireWire Cam");
            return nativeValuesSentTo(210).size() > 200 && nativeValuesSentTo(310).size() > 200;
        },
        foundation::test::kPatience, 0ms));
    stop = true;
    first.join();
    second.join();

    // Checked after both threads are joined, so that no device call can still be under way.
    EXPECT_EQ(mLayer.overlaps(), 0);
    const std::vector<float> fireWire = nativeValuesSentTo(210);
    const std::vector<float> pci = nativeValuesSentTo(310);
    EXPECT_FALSE(pci.empty());
    // A value of 0.5 or 0.25 here would have been scaled for the PCI camera; 100 or 50 in the list
    // below would be the reverse.
    for (float v : fireWire) EXPECT_TRUE(v == 100.0f || v == 50.0f) << v;
    for (float v : pci) EXPECT_TRUE(v == 0.5f || v == 0.25f) << v;
}

}  // namespace
