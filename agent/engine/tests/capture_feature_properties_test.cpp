// The device-property side of the camera features against a scripted
// device layer: the three bindings, the uniform get in both calling forms,
// the lookup of control objects (lists of every length, short answers),
// the stream's formats, the format correction and the frame rates.
#include "engine/QTKit3CaptureFeature.h"

#include <gtest/gtest.h>

#include "CaptureFeatureFixture.h"

namespace {

using featuretest::bytesOf;
using featuretest::ScriptedDeviceLayer;
using featuretest::valueOf;
using foundation::Array;
using foundation::Value;
namespace props = capture::properties;
using Feature = QTKit3CaptureFeature;
using Slots = QTKit3CaptureFeature::PropertySlots;

constexpr std::uint32_t kCamera = 100;
constexpr std::uint32_t kStream = 150;
const char* const kNoLocation = "v4l2:platform:vivid-000";

// The parameter is a reference to an array of five chars, so only a literal of four characters
// plus its terminator compiles. Short codes therefore carry their padding, as in "pci " and "usb
// ".
constexpr std::uint32_t code(const char (&text)[5]) { return capture::fourCharCode(text); }

class PropertiesTest : public featuretest::CaptureFeatureTest {
protected:
    // The camera is added to the scripted layer first and then made the features' current device.
    // Tests that go through getTIDFor or aFeature need this step, while the format and rate tests
    // pass kCamera explicitly and only add the camera.
    void openCamera() {
        mLayer.addCamera(kCamera, code("pci "));
        Feature::setQTDevice(kCamera, kNoLocation, "Capture Card");
    }
    // A control with an 'fcam' that is or is not settable.
    void addControl(std::uint32_t classCode, std::uint32_t control, bool settable) {
        // Controls are listed in the order they are added, and the lookup tests depend on that
        // order. Whether a control is settable is scripted separately from its value, so a control
        // can have a readable 'fcam' and still not qualify.
        mLayer.addControl(kCamera, classCode, control);
        mLayer.setValue(control, props::kPropertyAutoManual, 1u);
        mLayer.setSettable(control, props::kPropertyAutoManual, settable);
    }
};

// ---- Binding ----

TEST_F(PropertiesTest, LoadBindsTheCompiledInFunctions) {
    // The two bound forms differ only in which get slot is filled and in onCMIO. Current fills
    // NewObjectGetPropertyData and Older fills OldObjectGetPropertyData, never both, and the
    // remaining six functions are the same in each.
    Feature::load(Feature::Binding::Current);
    Slots s = Feature::slots();
    EXPECT_TRUE(s.onCMIO);
    EXPECT_EQ(s.TundraObjectSetPropertyData, &props::objectSetPropertyData);
    EXPECT_EQ(s.NewObjectGetPropertyData, &props::objectGetPropertyData);
    EXPECT_EQ(s.OldObjectGetPropertyData, nullptr);
    EXPECT_EQ(s.TundraObjectGetPropertyDataSize, &props::objectGetPropertyDataSize);
    EXPECT_EQ(s.TundraObjectHasProperty, &props::objectHasProperty);
    EXPECT_EQ(s.TundraObjectIsPropertySettable, &props::objectIsPropertySettable);
    EXPECT_EQ(s.FigVideoFormatDescriptionGetDimensions, &props::videoFormatDescriptionGetDimensions);
    EXPECT_EQ(s.FigFormatDescriptionGetMediaSubType, &props::formatDescriptionGetMediaSubType);

    Feature::load(Feature::Binding::Older);
    s = Feature::slots();
    EXPECT_FALSE(s.onCMIO);
    EXPECT_EQ(s.NewObjectGetPropertyData, nullptr);
    EXPECT_EQ(s.OldObjectGetPropertyData, &props::objectGetPropertyDataInOut);
    EXPECT_EQ(s.TundraObjectSetPropertyData, &props::objectSetPropertyData);
    EXPECT_EQ(s.TundraObjectGetPropertyDataSize, &props::objectGetPropertyDataSize);
    EXPECT_EQ(s.TundraObjectHasProperty, &props::objectHasProperty);
    EXPECT_EQ(s.TundraObjectIsPropertySettable, &props::objectIsPropertySettable);
    EXPECT_EQ(s.FigVideoFormatDescriptionGetDimensions, &props::videoFormatDescriptionGetDimensions);
    EXPECT_EQ(s.FigFormatDescriptionGetMediaSubType, &props::formatDescriptionGetMediaSubType);

    // Loading Unbound after a bound form must also clear what the earlier loads left behind, so
    // each slot is checked for null, not just the two get functions.
    Feature::load(Feature::Binding::Unbound);
    s = Feature::slots();
    EXPECT_FALSE(s.onCMIO);
    EXPECT_EQ(s.TundraObjectSetPropertyData, nullptr);
    EXPECT_EQ(s.NewObjectGetPropertyData, nullptr);
    EXPECT_EQ(s.OldObjectGetPropertyData, nullptr);
    EXPECT_EQ(s.TundraObjectGetPropertyDataSize, nullptr);
    EXPECT_EQ(s.TundraObjectHasProperty, nullptr);
    EXPECT_EQ(s.TundraObjectIsPropertySettable, nullptr);
    EXPECT_EQ(s.FigVideoFormatDescriptionGetDimensions, nullptr);
    EXPECT_EQ(s.FigFormatDescriptionGetMediaSubType, nullptr);
}

// With nothing bound, each feature entry point must return quietly with an empty result instead of
// calling through a null pointer.
TEST_F(PropertiesTest, UnboundFunctionsAreSkipped) {
    mLayer.addFeatureControl(kCamera, code("xpsr"), 120);
    openCamera();
    Feature::load(Feature::Binding::Unbound);
    // Setting up the camera may itself query the layer, so the log is cleared here. The final
    // check on calls() then covers only what happened while the functions were unbound.
    mLayer.clearLog();
    const props::PropertyAddress address{props::kPropertyTransport, props::kScopeGlobal, props::kElementWildcard};
    // A recognisable value that must survive the get. The skipped call returns 0, the same as
    // success, so a caller can only tell that nothing was read by size and data staying as they
    // were.
    std::uint32_t data = 0xABCD;
    std::uint32_t size = 4;
    EXPECT_EQ(Feature::TundraObjectGetPropertyData(kCamera, &address, 0, nullptr, &size, &data), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data, 0xABCDu);
    EXPECT_EQ(Feature::getTIDFor(code("xpsr"), 0), 0u);
    auto feature = Feature::aFeature("xpsr");
    feature->changeValue(&data, 0.5f);
    feature->changeSetAutoManual(&data, false);
    EXPECT_TRUE(Feature::getSupportedFormatsForGraph(kCamera).empty());
    EXPECT_TRUE(Feature::getSupportedFrameRatesForGraph(kCamera).empty());
    EXPECT_TRUE(mLayer.calls().empty());
}

// One row for each calling form, with the flag that form is expected to come with. The uniform get
// must behave identically in both.
struct GetRow {
    const char* what;
    bool currentForm;
    bool onCMIO;
};
const GetRow kGetRows[] = {
    {"current form", true, true},
    {"older form", false, false},
};

TEST_F(PropertiesTest, UniformGetReportsTheBytesDelivered) {
    mLayer.addCamera(kCamera, code("usb "));
    // The property is a four-byte code but only three bytes are delivered, so the size reported
    // back has to come from the delivery and not from the buffer or the property's nominal length.
    mLayer.deliverAtMost(kCamera, props::kPropertyTransport, 3);
    for (const GetRow& row : kGetRows) {
        SCOPED_TRACE(row.what);
        Feature::setSlots(ScriptedDeviceLayer::slots(row.currentForm));
        const props::PropertyAddress address{props::kPropertyTransport, props::kScopeGlobal,
                                             props::kElementWildcard};
        // The buffer is eight bytes, larger than the property, so a size left at its input value
        // of 8 would be told apart from the 3 bytes delivered.
        std::uint8_t data[8] = {};
        std::uint32_t size = sizeof data;
        EXPECT_EQ(Feature::TundraObjectGetPropertyData(kCamera, &address, 0, nullptr, &size, data), 0);
        EXPECT_EQ(size, 3u);
        std::uint32_t transport = 0;
        // Only the delivered bytes are copied into a zeroed integer. In little-endian order the
        // first three bytes in memory are the low 24 bits, hence the 0x00FFFFFF mask on the
        // expected code.
        std::memcpy(&transport, data, 3);
        EXPECT_EQ(transport, code("usb ") & 0x00FFFFFFu);
        // A failure reports its status.
        size = sizeof data;
        // kCamera + 1 was never added, so the layer rejects the object. The size must drop to 0 on
        // failure, which keeps a caller from reading 8 bytes that were never written.
        EXPECT_EQ(Feature::TundraObjectGetPropertyData(kCamera + 1, &address, 0, nullptr, &size, data),
                  props::kBadObjectError);
        EXPECT_EQ(size, 0u);
    }
    // The current form's get without the flag that says it was bound is
    // not used.
    Slots s = ScriptedDeviceLayer::slots(true);
    // The get function stays bound while the flag is cleared. The call must then behave as if
    // unbound: status 0, with size still 4 and data still 7.
    s.onCMIO = false;
    Feature::setSlots(s);
    const props::PropertyAddress address{props::kPropertyTransport, props::kScopeGlobal, props::kElementWildcard};
    std::uint32_t data = 7;
    std::uint32_t size = 4;
    EXPECT_EQ(Feature::TundraObjectGetPropertyData(kCamera, &address, 0, nullptr, &size, &data), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data, 7u);
}

// ---- Control lookup ----

TEST_F(PropertiesTest, OneControlAnswersForTheFirstOnly) {
    // The sole 'fcus' control is not settable, yet it is returned for index 0, because a list of
    // one is not filtered. Index 1 gives 0, the result for "no such control", as does a class with
    // no controls at all.
    openCamera();
    addControl(code("fcus"), 110, false);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 110u);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 1), 0u);
    EXPECT_EQ(Feature::getTIDFor(code("actl"), 0), 0u);
    EXPECT_EQ(Feature::aFeature("fcus")->getTID(), 110u);
}

// Once a list holds several controls, the index counts only those whose 'fcam' is settable. Of
// 110, 111, 112 and 113, index 0 is 111 and index 1 is 112. Control 110 is skipped as not settable
// and 113 as lacking the property, so index 2 finds nothing.
TEST_F(PropertiesTest, InAListOnlySettableControlsCount) {
    openCamera();
    addControl(code("fcus"), 110, false);
    addControl(code("fcus"), 111, true);
    addControl(code("fcus"), 112, true);
    mLayer.addControl(kCamera, code("fcus"), 113);  // no 'fcam' at all
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 111u);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 1), 112u);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 2), 0u);
    // Without the settable test nothing qualifies.
    Slots s = ScriptedDeviceLayer::slots();
    // A missing settable function makes each candidate fail the test, so the lookup returns 0
    // instead of falling back to the first control.
    s.TundraObjectIsPropertySettable = nullptr;
    Feature::setSlots(s);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 0u);
    // Without a size function the first object answers, settable or not.
    s = ScriptedDeviceLayer::slots();
    // Without a size there is no way to tell a list from a single object, so the lookup falls back
    // to the single-object path. That is why 110, which the list filter skips, is the answer here
    // and index 1 is 0.
    s.TundraObjectGetPropertyDataSize = nullptr;
    Feature::setSlots(s);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 110u);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 1), 0u);
}

TEST_F(PropertiesTest, ListsAreReadWholeAndOnlyAsFarAsDelivered) {
    openCamera();
    // A long list (1000 objects, 4000 bytes) with the one settable control
    // at its end: the buffer is as long as the list.
    for (std::uint32_t i = 0; i < 999; ++i) mLayer.addControl(kCamera, code("fcus"), 1000 + i);
    // This is the thousandth object, in bytes 3996 to 3999 of the list. It is found only if the
    // whole list is read and each of the 999 unqualified controls before it is passed over.
    addControl(code("fcus"), 5000, true);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 5000u);

    // A list reported as three objects but delivered as two: the third is
    // never looked at.
    addControl(code("xpsr"), 120, false);
    addControl(code("xpsr"), 121, true);
    addControl(code("xpsr"), 122, true);
    // Eight bytes hold the identifiers 120 and 121. Control 120 is not settable, so 121 is index
    // 0. Control 122 would be index 1 but lies beyond the delivered bytes, so the result is 0.
    mLayer.deliverAtMost(kCamera, props::kPropertyOwnedObjects, 8, code("xpsr"));
    EXPECT_EQ(Feature::getTIDFor(code("xpsr"), 0), 121u);
    EXPECT_EQ(Feature::getTIDFor(code("xpsr"), 1), 0u);
    // A reported size that the list does not fill: only what came counts.
    mLayer.reportSize(kCamera, props::kPropertyOwnedObjects, 400, code("xpsr"));
    EXPECT_EQ(Feature::getTIDFor(code("xpsr"), 1), 0u);
    // Half an identifier is none.
    mLayer.reportSize(kCamera, props::kPropertyOwnedObjects, 4, code("xpsr"));
    mLayer.deliverAtMost(kCamera, props::kPropertyOwnedObjects, 3, code("xpsr"));
    EXPECT_EQ(Feature::getTIDFor(code("xpsr"), 0), 0u);
}

// A reported size of exactly 4096 is handled like a single object: 110 answers although it is not
// settable, and index 1 gives 0. One byte less, 4095, goes back to the list path, where 110 is
// filtered out and 111 becomes index 0. Changing this boundary changes which control a camera
// gets.
TEST_F(PropertiesTest, AListOf4096BytesIsTakenAsOneObject) {
    openCamera();
    addControl(code("fcus"), 110, false);
    addControl(code("fcus"), 111, true);
    mLayer.reportSize(kCamera, props::kPropertyOwnedObjects, 4096, code("fcus"));
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 110u);
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 1), 0u);
    mLayer.reportSize(kCamera, props::kPropertyOwnedObjects, 4095, code("fcus"));
    EXPECT_EQ(Feature::getTIDFor(code("fcus"), 0), 111u);
}

// ---- Formats ----

props::FormatDescription format(const char (&subType)[5], std::int32_t width, std::int32_t height) {
    return {code(subType), width, height};
}

// Each entry is width, height, the subtype as text and the subtype as a number, in the stream's
// own order and without merging sizes. The two size pointers receive the current format, not the
// first or largest one, and may be left out, as the last call here does.
TEST_F(PropertiesTest, FormatListAndCurrentSize) {
    mLayer.addCamera(kCamera, code("usb "));
    mLayer.addStream(kCamera, kStream,
                     {format("2vuy", 640, 480), format("jpeg", 1280, 720), format("2vuy", 1280, 720)},
                     format("2vuy", 640, 480));
    std::int32_t width = 0;
    std::int32_t height = 0;
    const Array list = Feature::getSupportedFormatsForGraph(kCamera, &width, &height);
    EXPECT_EQ(list, (Array{Value(Array{640, 480, "2vuy", code("2vuy")}),
                           Value(Array{1280, 720, "jpeg", code("jpeg")}),
                           Value(Array{1280, 720, "2vuy", code("2vuy")})}));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(mLog.count("getSupportedFormatsForGraph"), 1u);

    // A list delivered short: only its whole formats.
    mLayer.deliverAtMost(kStream, props::kPropertyFormats, sizeof(props::FormatDescription) * 2 - 1);
    EXPECT_EQ(Feature::getSupportedFormatsForGraph(kCamera).size(), 1u);
}

// The target is matched on size and current subtype together. Of the formats at 1280x720, the
// "jpeg" one comes first in the list but is passed over for "2vuy", and the duplicate "2vuy" entry
// must not lead to a second set.
TEST_F(PropertiesTest, FixFormatKeepsTheSubType) {
    mLayer.addCamera(kCamera, code("usb "));
    mLayer.addStream(kCamera, kStream,
                     {format("2vuy", 640, 480), format("jpeg", 1280, 720), format("2vuy", 1280, 720),
                      format("2vuy", 1280, 720)},
                     format("2vuy", 640, 480));

    // The size it has: only the log line.
    Feature::fixFormatForGraph(kCamera, 640, 480);
    EXPECT_TRUE(mLayer.sets().empty());
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"fixFormatForGraph"}));

    // Another size: the first format of that size and the current subtype.
    Feature::fixFormatForGraph(kCamera, 1280, 720);
    // ASSERT rather than EXPECT, because the next line indexes the first set and would read past
    // the end of an empty vector.
    ASSERT_EQ(mLayer.sets().size(), 1u);
    const ScriptedDeviceLayer::Set set = mLayer.sets()[0];
    EXPECT_EQ(set.object, kStream);
    EXPECT_EQ(set.selector, props::kPropertyFormat);
    const auto chosen = valueOf<props::FormatDescription>(set.data);
    EXPECT_EQ(chosen.mediaSubType, code("2vuy"));
    EXPECT_EQ(chosen.width, 1280);
    EXPECT_EQ(mLog.countPrefix("resetting 0 format to {"), 1u);

    // A size it does not offer in that subtype.
    mLog.clear();
    // The earlier set is cleared from the layer's record, so the check below proves that a failed
    // search leaves the stream's format alone.
    mLayer.clearLog();
    Feature::fixFormatForGraph(kCamera, 1920, 1080);
    EXPECT_TRUE(mLayer.sets().empty());
    EXPECT_EQ(mLog.count("didn't find 1920x1080 format of type 2vuy"), 1u);
}

TEST_F(PropertiesTest, FrameRates) {
    mLayer.addCamera(kCamera, code("usb "));
    mLayer.addStream(kCamera, kStream, {format("2vuy", 640, 480)}, format("2vuy", 640, 480));
    // Three doubles, 24 bytes. The size and delivery limits further down are chosen against this
    // length.
    mLayer.setProperty(kStream, props::kPropertyFrameRates, bytesOf(std::vector<double>{30.0, 15.0, 7.5}));
    mLayer.setValue(kStream, props::kPropertyFrameRate, 15.0);
    double rate = 0.0;
    EXPECT_EQ(Feature::getSupportedFrameRatesForGraph(kCamera, &rate), (Array{30.0, 15.0, 7.5}));
    EXPECT_EQ(rate, 15.0);
    EXPECT_EQ(mLog.count("getSupportedFrameRatesForGraph"), 1u);

    // A failed read of the current rate leaves the caller's value.
    mLayer.failGet(kStream, props::kPropertyFrameRate, props::kDeviceError);
    rate = -1.0;
    Feature::getSupportedFrameRatesForGraph(kCamera, &rate);
    EXPECT_EQ(rate, -1.0);

    // Fewer than 8 bytes of rates: none; a partial rate is dropped.
    mLayer.reportSize(kStream, props::kPropertyFrameRates, 7);
    EXPECT_TRUE(Feature::getSupportedFrameRatesForGraph(kCamera).empty());
    mLayer.reportSize(kStream, props::kPropertyFrameRates, 24);
    // Twenty bytes are two whole doubles and half of a third, so 30.0 and 15.0 are kept and 7.5 is
    // dropped.
    mLayer.deliverAtMost(kStream, props::kPropertyFrameRates, 20);
    EXPECT_EQ(Feature::getSupportedFrameRatesForGraph(kCamera), (Array{30.0, 15.0}));
}

}  // namespace
