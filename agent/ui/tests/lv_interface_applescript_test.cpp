// The scripts' renderer object on fakes: the unit conversions both ways
// with their worked figures, clamping and wrapping of written values, every
// input it refuses (unknown and read-only names, other types, numbers that
// are not finite), the camera inputs behind white balance, focus and
// brightness (and the refusal when the camera lacks the control), the
// stepping engine's seam, and the object specifiers of renderers, cameras
// and hardware rows with their bus paths.
#include "ui/LvInterfaceAppleScript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ui/ScriptingController.h"

namespace {

using foundation::Value;
using ui::LvInterfaceAppleScript;
using ui::ObjectSpecifier;

// The controller's properties by name, with every write recorded.
class FakeProperties final : public controller::PictureProperties {
public:
    // A missing key reads as an empty Value through find, not operator[], so a read never adds an
    // entry to the map that the refusal test compares before and after.
    Value valueForKey(const std::string& key) const override {
        auto it = values.find(key);
        return it == values.end() ? Value() : it->second;
    }
    // Keys are appended in call order and repeats are kept. A write that stores the value already
    // there leaves the map equal but still shows up in the list.
    void setValueForKey(const Value& value, const std::string& key) override {
        values[key] = value;
        writes.push_back(key);
    }
    // These are model units, not script units. The last entries matter for refusals:
    // mirrorButtonState, lastRotation and softwareWhiteBalance exist here, so refusing them has to
    // come from the script object's own list of names and not from a failed lookup.
    std::map<std::string, Value> values = {
        {"rotation", Value(0)}, {"pan", Value(0.5f)},   {"tilt", Value(0.5f)},     {"zoom", Value(1.0f)},
        {"whiteBalance", Value(0.0f)}, {"exposure", Value(0.0f)}, {"contrast", Value(0.0f)}, {"saturation", Value(0.0f)},
        {"focus", Value(0.5f)},  {"gamma", Value(0.5f)}, {"tint", Value(0.0f)},  {"sharpness", Value(0.0f)},
        {"brightness", Value(0.0f)}, {"mirrorButtonState", Value(false)}, {"lastRotation", Value(0)},
        {"softwareWhiteBalance", Value(0.0f)}};
    std::vector<std::string> writes;
};

// The camera's controls and the composition's inputs.
class CameraRenderer final : public controller::Renderer {
public:
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    void setInputValue(const std::string& key, const Value& value) override { inputs[key] = value; }
    Value inputValue(const std::string& key) const override {
        auto it = inputs.find(key);
        return it == inputs.end() ? Value() : it->second;
    }
    // The three flags start false and can be changed after the script object is made, which lets
    // one test go from a camera without controls to one with them.
    bool haveExposure() const override { return exposure; }
    bool haveWB() const override { return whiteBalance; }
    bool haveFocus() const override { return focus; }

    std::map<std::string, Value> inputs;
    bool exposure = false;
    bool whiteBalance = false;
    bool focus = false;
};

class AppleScriptTest : public ::testing::Test {
protected:
    // The renderer goes in as a function, so the script object asks for it when it needs it.
    // Passing nullptr plays the time before a renderer exists. The delegate is a plain pointer to
    // the fixture's properties, which outlive any script object made in a test body.
    LvInterfaceAppleScript make(CameraRenderer* renderer) {
        LvInterfaceAppleScript::Context c;
        c.delegate = &properties;
        c.renderer = [renderer]() -> controller::Renderer* { return renderer; };
        return LvInterfaceAppleScript(std::move(c));
    }
    // A bus error in place of a value fails the expectation but lets the test go on. NAN is
    // returned then, and since no comparison with NaN holds, the caller's EXPECT_NEAR fails as
    // well instead of passing on a made-up number.
    float read(LvInterfaceAppleScript& script, const std::string& key) {
        ui::ScriptValue v = script.valueForUndefinedKey(key);
        EXPECT_TRUE(std::holds_alternative<Value>(v)) << key;
        return std::holds_alternative<Value>(v) ? float(std::get<Value>(v).toReal()) : NAN;
    }
    // Reads the stored model value past the script object, so a write can be checked without
    // trusting the conversion back.
    float model(const std::string& key) { return float(properties.values[key].toReal()); }

    FakeProperties properties;
    CameraRenderer renderer;
};

// The model value is put straight into the properties and read through the script object, so this
// covers the model-to-script direction alone.
TEST_F(AppleScriptTest, ModelValuesReadInScriptUnits) {
    struct Case {
        const char* key;
        float model;
        float script;
    };
    // Each pair is a straight-line map between two ranges, and a range may run backwards. Pan 0..1
    // maps to 100..0, so 0.25 gives 0.25 * (0 - 100) + 100 = 75. Zoom 1..0.1 maps to 1..100, so
    // 0.55 is halfway and gives 0.5 * 99 + 1 = 50.5. White balance 0.15 is three quarters of
    // -0.3..0.3 and gives 2500.
    const Case cases[] = {
        {"pan", 0.25f, 75},          {"pan", 0, 100},          {"pan", 1, 0},          {"tilt", 0, 100},
        {"tilt", 0.75f, 25},         {"zoom", 1, 1},           {"zoom", 0.1f, 100},    {"zoom", 0.55f, 50.5f},
        {"rotation", 270, 270},      {"whiteBalance", 0.15f, 2500}, {"whiteBalance", -0.3f, -5000},
        {"exposure", 1.0f, 0.5f},    {"saturation", -2, -1},   {"contrast", 0.1f, 1},  {"focus", 0.5f, 0},
        {"gamma", 1, 1},             {"tint", -0.3f, -1},      {"sharpness", 0.25f, 0.5f},
        // No map row: as it is.
        {"brightness", 0.42f, 0.42f},
    };
    LvInterfaceAppleScript script = make(&renderer);
    for (const Case& c : cases) {
        properties.values[c.key] = Value(c.model);
        // The tolerance grows with the figure because the sums are in single precision: about 0.05
        // at -5000. The added 1e-5 keeps it above zero where the expected value is 0.
        EXPECT_NEAR(read(script, c.key), c.script, std::abs(c.script) * 1e-5 + 1e-5) << c.key << " " << c.model;
    }
}

// The reverse direction: the value is mapped first and limited afterwards, in model units.
// Rotation is the one property here that wraps, while the others stop at the end they passed.
TEST_F(AppleScriptTest, ScriptValuesWriteAsClampedOrWrappedModelValues) {
    struct Case {
        const char* key;
        float script;
        float model;
    };
    // Zoom's range runs from 1 down to 0.1, so a clamp has to cope with a "min" that is the larger
    // number. Script 200 maps to 199 / 99 * -0.9 + 1, about -0.81, and ends at 0.1; script 0 maps
    // to about 1.009 and ends at 1. Exposure 3 maps to 6 and ends at 2.
    const Case cases[] = {
        {"tilt", 100, 0},
        {"pan", 75, 0.25f},
        {"pan", 0, 1},  // script 0 is the model's 1
        {"pan", 150, 0},  // -0.5, clamped
        {"pan", -20, 1},  // 1.2, clamped
        {"zoom", 50.5f, 0.55f},
        {"zoom", 0, 1},      // above the map's "min" end
        {"zoom", 200, 0.1f},  // below its "max" end
        {"rotation", 400, 40},
        {"rotation", -30, 330},
        {"rotation", 360, 360},  // not wrapped at 360
        {"rotation", 361, 1},
        {"exposure", 0.5f, 1},
        {"exposure", 3, 2},
        {"contrast", -1, -0.1f},
        {"gamma", 0, 0.5f},
        {"tint", 0.5f, 0.15f},
        {"sharpness", -2, -0.5f},
    };
    LvInterfaceAppleScript script = make(&renderer);
    for (const Case& c : cases) {
        // Cleared for each case so that the check below proves exactly one write, to this key and
        // no other.
        properties.writes.clear();
        ASSERT_EQ(script.setValueForUndefinedKey(Value(c.script), c.key), std::nullopt) << c.key;
        ASSERT_EQ(properties.writes, std::vector<std::string>{c.key});
        EXPECT_NEAR(model(c.key), c.model, 1e-5) << c.key << " " << c.script;
    }
    // Every whole rotation lands on its whole model value, wrapped once.
    for (int degrees = -359; degrees <= 719; ++degrees) {
        ASSERT_EQ(script.setValueForUndefinedKey(Value(degrees), "rotation"), std::nullopt);
        // One turn is added or taken off at most, which is why the loop stays within -359..719:
        // 719 becomes 359 and -359 becomes 1, while 360 stays 360. Whole numbers this small are
        // exact in a float, so the comparison needs no tolerance.
        const float expected = float(degrees > 360 ? degrees - 360 : degrees < 0 ? degrees + 360 : degrees);
        ASSERT_EQ(model("rotation"), expected) << degrees;
    }
    // An integer from a script counts as the number it is.
    ASSERT_EQ(script.setValueForUndefinedKey(Value(25), "pan"), std::nullopt);
    // (25 - 100) / (0 - 100) = 0.75, the same result a floating-point 25 would give.
    EXPECT_FLOAT_EQ(model("pan"), 0.75f);
}

TEST_F(AppleScriptTest, MapValueWorksInSingleFloats) {
    // The arguments are the value, the two ends of its range, then the two ends of the target
    // range. Either range may run downwards, as the target does here.
    EXPECT_FLOAT_EQ(LvInterfaceAppleScript::mapValue(0.25f, 0, 1, 100, 0), 75);
    EXPECT_FLOAT_EQ(LvInterfaceAppleScript::mapValue(2500, -5000, 5000, -0.3f, 0.3f), 0.15f);
    // The same arithmetic as the engine's floats: no double rounding.
    const float v = 50.5f, a = 1, b = 100, c = 1, d = 0.1f;
    // Compared exactly, so both the order of the operations and the float type count. Here 49.5 /
    // 99 = 0.5 and 0.5 * -0.9 + 1 is about 0.55; intermediate doubles could differ in the last
    // bit.
    EXPECT_EQ(LvInterfaceAppleScript::mapValue(v, a, b, c, d), (v - a) / (b - a) * (d - c) + c);
}

TEST_F(AppleScriptTest, EveryRefusedInputChangesNothing) {
    struct Case {
        const char* what;
        const char* key;
        Value value;
        const char* error;
    };
    // The error name tells the reasons apart: a known name with an unusable value, a name that may
    // be read but not written, and a name scripts don't have. The value 1e300 is finite as a
    // double but has no finite float, so the check must look at the narrowed range too.
    const Case cases[] = {
        {"a string for a number", "pan", Value("75"), ipc::kBusErrorInvalidArgs},
        {"a boolean for a number", "zoom", Value(true), ipc::kBusErrorInvalidArgs},
        {"no value", "tilt", Value(), ipc::kBusErrorInvalidArgs},
        {"an array", "rotation", Value(foundation::Array{Value(90)}), ipc::kBusErrorInvalidArgs},
        {"not a number", "pan", Value(std::numeric_limits<double>::quiet_NaN()), ipc::kBusErrorInvalidArgs},
        {"infinity", "rotation", Value(std::numeric_limits<double>::infinity()), ipc::kBusErrorInvalidArgs},
        {"minus infinity", "exposure", Value(-std::numeric_limits<double>::infinity()), ipc::kBusErrorInvalidArgs},
        {"beyond a float", "gamma", Value(1e300), ipc::kBusErrorInvalidArgs},
        {"the composition", "compositionIdentifier", Value("/x.qtz"), ipc::kBusErrorPropertyReadOnly},
        {"a controller key", "mirrorButtonState", Value(true), ipc::kBusErrorUnknownProperty},
        {"a controller key", "lastRotation", Value(90), ipc::kBusErrorUnknownProperty},
        {"a controller key", "softwareWhiteBalance", Value(0.1), ipc::kBusErrorUnknownProperty},
        {"an unknown key", "volume", Value(1.0), ipc::kBusErrorUnknownProperty},
    };
    // With every control present, no refusal below can be put down to a camera that lacks one.
    renderer.whiteBalance = renderer.focus = renderer.exposure = true;
    LvInterfaceAppleScript script = make(&renderer);
    const std::map<std::string, Value> before = properties.values;
    for (const Case& c : cases) {
        const std::optional<ipc::BusError> e = script.setValueForUndefinedKey(c.value, c.key);
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(e->name, c.error) << c.what;
        EXPECT_FALSE(e->message.empty());
    }
    // Three separate proofs: no write at all, even of an equal value, no changed property, and
    // nothing sent to the camera.
    EXPECT_TRUE(properties.writes.empty());
    EXPECT_EQ(properties.values, before);
    EXPECT_TRUE(renderer.inputs.empty());
    // Reading is limited to the same names.
    for (const char* key : {"mirrorButtonState", "lastRotation", "volume"}) {
        ui::ScriptValue v = script.valueForUndefinedKey(key);
        ASSERT_TRUE(std::holds_alternative<ipc::BusError>(v)) << key;
        EXPECT_EQ(std::get<ipc::BusError>(v).name, ipc::kBusErrorUnknownProperty);
    }
}

TEST_F(AppleScriptTest, CameraValuesGoToTheCameraInputsWhenItHasTheControl) {
    LvInterfaceAppleScript script = make(&renderer);
    // Without the controls: refused with the reason, and nothing moves.
    struct Case {
        const char* key;
        float script;
        const char* control;
    };
    // Brightness depends on the camera's exposure control, so its refusal names "exposure" and not
    // the property that was asked for.
    for (const Case& c : {Case{"whiteBalance", 2500, "white-balance"}, Case{"focus", 0, "focus"},
                          Case{"brightness", 0.4f, "exposure"}}) {
        const std::optional<ipc::BusError> e = script.setValueForUndefinedKey(Value(c.script), c.key);
        ASSERT_TRUE(e.has_value()) << c.key;
        EXPECT_NE(e->message.find(std::string("no ") + c.control + " control"), std::string::npos) << e->message;
    }
    EXPECT_TRUE(properties.writes.empty());
    EXPECT_TRUE(renderer.inputs.empty());

    // With them: the mirror and the camera's 0 to 1 input.
    renderer.whiteBalance = renderer.focus = renderer.exposure = true;
    // One write reaches two places in two scales: the property holds 0.15 in -0.3..0.3, and the
    // camera gets (2500 + 5000) / 10000 = 0.75.
    ASSERT_EQ(script.setValueForUndefinedKey(Value(2500), "whiteBalance"), std::nullopt);
    EXPECT_FLOAT_EQ(model("whiteBalance"), 0.15f);
    EXPECT_FLOAT_EQ(float(renderer.inputs["inputWhiteBalance"].toReal()), 0.75f);
    // -9000 maps to about -0.54 and is clamped to -0.3. The camera input follows the clamped value
    // and lands on exactly the low end of its range.
    ASSERT_EQ(script.setValueForUndefinedKey(Value(-9000), "whiteBalance"), std::nullopt);
    EXPECT_FLOAT_EQ(model("whiteBalance"), -0.3f);
    EXPECT_FLOAT_EQ(float(renderer.inputs["inputWhiteBalance"].toReal()), 0.0f);
    // Script focus runs from -1 to 1, so 0.5 is three quarters of the way. The model's range is
    // already 0 to 1, hence the same 0.75 for the camera.
    ASSERT_EQ(script.setValueForUndefinedKey(Value(0.5), "focus"), std::nullopt);
    EXPECT_FLOAT_EQ(model("focus"), 0.75f);
    EXPECT_FLOAT_EQ(float(renderer.inputs["inputFocus"].toReal()), 0.75f);
    // Brightness has no map row and passes through unconverted, but the camera input is still held
    // to 0..1, as the write of 3 below shows.
    ASSERT_EQ(script.setValueForUndefinedKey(Value(0.42), "brightness"), std::nullopt);
    EXPECT_FLOAT_EQ(model("brightness"), 0.42f);
    EXPECT_FLOAT_EQ(float(renderer.inputs["inputBrightness"].toReal()), 0.42f);
    ASSERT_EQ(script.setValueForUndefinedKey(Value(3), "brightness"), std::nullopt);
    EXPECT_FLOAT_EQ(float(renderer.inputs["inputBrightness"].toReal()), 1.0f);
    // The camera's controls say nothing about the software adjustments.
    EXPECT_EQ(renderer.inputs.count("exposure"), 0u);

    // No renderer yet: no camera either.
    LvInterfaceAppleScript early = make(nullptr);
    // The fixture's camera has every control switched on by now, so this refusal comes from the
    // null renderer alone.
    EXPECT_TRUE(early.setValueForUndefinedKey(Value(0.5), "focus").has_value());
}

TEST_F(AppleScriptTest, TheCompositionIdentifierReadsAsItIs) {
    LvInterfaceAppleScript script = make(&renderer);
    // Set after the script object was made: the identifier is fetched from the renderer's inputs
    // at the time of the read, not from the properties.
    renderer.inputs["compositionIdentifier"] = Value("/bundle/Resources/Builtin/sepia.qtz");
    EXPECT_EQ(std::get<Value>(script.valueForUndefinedKey("compositionIdentifier")),
              Value("/bundle/Resources/Builtin/sepia.qtz"));
    LvInterfaceAppleScript early = make(nullptr);
    // Even without a renderer the answer must be a value; std::get would throw if a bus error came
    // back.
    EXPECT_EQ(std::get<Value>(early.valueForUndefinedKey("compositionIdentifier")), Value(""));
}

TEST_F(AppleScriptTest, AWriteClampedToItsRangeEndsARunningHoldOfTheProperty) {
    LvInterfaceAppleScript script = make(&renderer);
    properties.values["pan"] = Value(0.5f);
    script.performControllerButtonPress(
        Value(foundation::Dictionary{{"property", Value("pan")}, {"multiplier", Value(1)}, {"animate", Value(true)}}));
    // An assertion, because the last check would pass for the wrong reason if the hold had never
    // started.
    ASSERT_TRUE(script.isAnimating("pan"));
    // Script pan -50 is model 1.5: past the map's end, so clamped to 1.
    ASSERT_EQ(script.setValueForUndefinedKey(Value(-50), "pan"), std::nullopt);
    EXPECT_FLOAT_EQ(model("pan"), 1.0f);
    EXPECT_FALSE(script.isAnimating("pan"));
}

TEST(ObjectSpecifiers, NameObjectsInTheirContainers) {
    FakeProperties properties;
    // Both objects share one context and have no renderer function, so their addresses are all
    // that sets them apart in the list.
    const LvInterfaceAppleScript one(LvInterfaceAppleScript::Context{&properties, {}});
    const LvInterfaceAppleScript two(LvInterfaceAppleScript::Context{&properties, {}});

    const std::optional<ObjectSpecifier> second = two.objectSpecifier({&one, &two});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->key, "renderers");
    EXPECT_EQ(second->form, ObjectSpecifier::Form::Index);
    EXPECT_EQ(second->index, 1u);
    EXPECT_EQ(second->container, nullptr);
    // The index in the specifier counts from 0 but the path counts from 1, so index 1 becomes
    // "renderers/2". The null container above means the object hangs directly under the root path.
    EXPECT_EQ(ui::scriptingPath(*second), "/com/kestrom/LumivoAgent/renderers/2");
    // Identity, not equality: a renderer no longer listed has none.
    EXPECT_EQ(two.objectSpecifier({&one}), std::nullopt);

    const std::optional<ObjectSpecifier> camera = ui::videoDeviceSpecifier("usb-1:cam 1");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->form, ObjectSpecifier::Form::UniqueID);
    EXPECT_EQ(camera->name, "usb-1:cam 1");
    // Bus path elements may hold only letters, digits and underscores. Other characters become an
    // underscore and their two-digit hex code: the hyphen _2d, the colon _3a, the space _20.
    EXPECT_EQ(ui::scriptingPath(*camera), "/com/kestrom/LumivoAgent/videoDevices/usb_2d1_3acam_201");
    EXPECT_EQ(ui::videoDeviceSpecifier(""), std::nullopt);

    const std::optional<ObjectSpecifier> row = ui::hardwareParameterSpecifier("White Balance", "usb-1:cam 1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->form, ObjectSpecifier::Form::Name);
    // The key is spelled with a space, yet the path below says hardwareParameters: the path
    // element is not the escaped key, which would read hardware_20parameters.
    EXPECT_EQ(row->key, "hardware parameters");
    ASSERT_NE(row->container, nullptr);
    EXPECT_EQ(row->container->name, "usb-1:cam 1");
    EXPECT_EQ(ui::scriptingPath(*row),
              "/com/kestrom/LumivoAgent/videoDevices/usb_2d1_3acam_201/hardwareParameters/White_20Balance");
    // A row needs both its own name and a device to sit in. An empty name, no device and an empty
    // device identifier each give no specifier instead of a broken path.
    EXPECT_EQ(ui::hardwareParameterSpecifier("", "usb-1:cam 1"), std::nullopt);
    EXPECT_EQ(ui::hardwareParameterSpecifier("Focus", std::nullopt), std::nullopt);
    EXPECT_EQ(ui::hardwareParameterSpecifier("Focus", std::string()), std::nullopt);
}

}  // namespace
