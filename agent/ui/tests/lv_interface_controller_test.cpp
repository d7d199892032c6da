// The stepping engine: the property rows, one step with clamp and wrap,
// refused input, and the two-second hold on a virtual clock.
#include "ui/LvInterfaceController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "StepFixture.h"
#include "foundation/Clock.h"

namespace {

using namespace std::chrono_literals;
using steptest::button;
using steptest::FakeProperties;
using ui::LvInterfaceController;

class Stepping : public ::testing::Test {
protected:
    // Set through the fake's own setter, which does not count as a write; the refusal test relies
    // on that when it expects an empty list. Brightness gets a value although it has no row in the
    // property map.
    Stepping() {
        properties.set("rotation", 0);
        properties.set("pan", 0.5);
        properties.set("tilt", 0.5);
        properties.set("zoom", 1.0);
        properties.set("exposure", 0.0);
        properties.set("brightness", 0.2);
    }
    // Time comes from the virtual clock, so a two-second hold passes as fast as a test advances
    // it.
    LvInterfaceController::Options options() {
        LvInterfaceController::Options o;
        o.clock = &clock;
        return o;
    }

    foundation::VirtualClock clock;
    FakeProperties properties;
    // Declared last on purpose: its initialiser takes the address of the clock and refers to the
    // properties, and members are destroyed in reverse order, so the controller and its hold
    // threads end before the things they use.
    LvInterfaceController controller{properties, options()};
};

TEST_F(Stepping, TheRowsHoldTheStepsAndRanges) {
    const foundation::Dictionary map = controller.propertyMapDict();
    // The exact count together with the twelve names below leaves no room for an extra row.
    // Brightness is the property a press can set although nothing limits or steps it.
    ASSERT_EQ(map.size(), 12u);
    EXPECT_EQ(map.count("brightness"), 0u);
    struct Row {
        const char* name;
        // "min" and "max" name the two ends of a range, not the smaller and larger number: zoom
        // has min 1 and max 0.1. Code that clamps by these rows must sort them first.
        double increment, min, max;
        const char* type;
    } rows[] = {
        {"rotation", 1, 0, 360, "int"},       {"pan", 0.01, 0, 1, "float"},
        {"tilt", 0.01, 0, 1, "float"},        {"zoom", 0.01, 1, 0.1, "float"},
        {"whiteBalance", 0.01, -0.3, 0.3, "float"}, {"exposure", 0.01, -2, 2, "float"},
        {"contrast", 0.01, -0.1, 0.1, "float"},     {"saturation", 0.01, -2, 2, "float"},
        {"focus", 0.01, 0, 1, "float"},       {"gamma", 0.01, 0, 1, "float"},
        {"tint", 0.01, -0.3, 0.3, "float"},   {"sharpness", 0.01, -0.5, 0.5, "float"},
    };
    for (const Row& r : rows) {
        const foundation::Value& row = map.at(r.name);
        EXPECT_DOUBLE_EQ(row["increment"].toReal(), r.increment) << r.name;
        EXPECT_DOUBLE_EQ(row["min"].toReal(), r.min) << r.name;
        EXPECT_DOUBLE_EQ(row["max"].toReal(), r.max) << r.name;
        EXPECT_EQ(*row["type"].getString(), r.type) << r.name;
        EXPECT_EQ(row["loop-around"].toBool(), std::string(r.name) == "rotation") << r.name;
    }
}

TEST_F(Stepping, WorkedExamplesInSinglePrecision) {
    // One step is current + increment * multiplier, or the absolute value if the press has one,
    // and then the row's limit. Rotation 360 + 90 = 450 becomes 90, while 270 + 90 = 360 stays.
    // Zoom 0.10 - 0.01 = 0.09 ends at 0.1, and pan 0.995 + 0.01 = 1.005 ends at 1.
    struct Case {
        const char* what;
        const char* property;
        double start;
        foundation::Value press;
        float expected;
    } cases[] = {
        {"rotation passes through 360", "rotation", 270, button("rotation", 90), 360.0f},
        {"rotation wraps above 360", "rotation", 360, button("rotation", 90), 90.0f},
        {"absolute -90 wraps to 270", "rotation", 0,
         foundation::Dictionary{{"property", "rotation"}, {"absolute-value", -90}}, 270.0f},
        {"Center at zoom 0.10 clamps to 0.1", "zoom", 0.10, button("zoom", -1), 0.1f},
        {"Menu at zoom 1 clamps to 1", "zoom", 1.0, button("zoom", 1), 1.0f},
        {"Right at pan 0.995 clamps to 1", "pan", 0.995, button("pan", 1), 1.0f},
        {"Down steps tilt", "tilt", 0.5, button("tilt", -1), 0.5f + 0.01f * -1.0f},
        {"Left at pan 0 clamps to 0", "pan", 0.0, button("pan", -1), 0.0f},
        {"brightness has no row: an absolute value stands", "brightness", 0.2,
         foundation::Dictionary{{"property", "brightness"}, {"absolute-value", 0.7}}, 0.7f},
        {"a missing multiplier counts as 0", "exposure", 0.25, foundation::Dictionary{{"property", "exposure"}},
         0.25f},
    };
    for (const Case& c : cases) {
        properties.set(c.property, c.start);
        controller.performControllerButtonPress(c.press);
        // The fake keeps the values of earlier cases on the same property, so the last one is
        // compared, and exactly: the expected figures are the float results themselves.
        const std::vector<float> written = properties.writtenValues(c.property);
        ASSERT_FALSE(written.empty()) << c.what;
        EXPECT_EQ(written.back(), c.expected) << c.what;
    }
    // None of these presses asked for animation, so a single step must leave no hold behind.
    EXPECT_FALSE(controller.isAnimating("rotation"));
}

TEST_F(Stepping, RefusedInputChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        foundation::Value press;
    } cases[] = {
        {"no dictionary", foundation::Value()},
        {"a string", foundation::Value("pan")},
        {"no property", foundation::Dictionary{{"multiplier", 1}}},
        {"a property that is no name", foundation::Dictionary{{"property", 3}, {"multiplier", 1}}},
        {"a property without a value", button("rotateZoomRegion", 1)},
        {"an absolute value that is not a number", foundation::Dictionary{{"property", "pan"}, {"absolute-value", nan}}},
        {"an infinite absolute value", foundation::Dictionary{{"property", "pan"}, {"absolute-value", inf}}},
        {"an absolute value beyond single precision", foundation::Dictionary{{"property", "pan"}, {"absolute-value", 1e300}}},
        {"an infinite multiplier", button("exposure", inf)},
        {"a multiplier in words", foundation::Dictionary{{"property", "pan"}, {"multiplier", "one"}}},
        {"an absolute value in words", foundation::Dictionary{{"property", "pan"}, {"absolute-value", "0.5"}}},
        {"an increment that is not a number", foundation::Dictionary{{"property", "pan"}, {"multiplier", 1}, {"increment", nan}}},
    };
    // Nothing is cleared between cases, so the first wrong write is reported under the case that
    // made it.
    for (const Case& c : cases) {
        controller.performControllerButtonPress(c.press);
        EXPECT_TRUE(properties.writes().empty()) << c.what;
    }
    // Here the press is fine but the stored value is not. NaN would survive the addition and any
    // comparison with the range's ends, so it has to be caught before the step. The press asks for
    // a hold to show that the refusal comes before a thread is started.
    properties.set("tilt", nan);
    controller.performControllerButtonPress(button("tilt", 1, true));
    properties.set("tilt", "high");
    controller.performControllerButtonPress(button("tilt", 1));
    EXPECT_TRUE(properties.writes().empty()) << "a current value that is no finite number";
    EXPECT_FALSE(controller.isAnimating("tilt")) << "a refused step starts no hold";
}

// A mark is a fraction of the two-second hold, so steps of 0.05 are 0.1 seconds apart and the last
// falls at 1.9 seconds.
TEST_F(Stepping, TheMarksAreTwentySinglePrecisionSums) {
    const std::vector<float> marks = LvInterfaceController::progressMarks();
    ASSERT_EQ(marks.size(), 20u);
    EXPECT_EQ(marks.front(), 0.0f);
    EXPECT_NEAR(marks.back(), 0.95f, 1e-5f);
    // Each mark is the one before plus 0.05f, not i * 0.05f; the two can differ in the last bits,
    // which is why the final mark is checked with a tolerance and the sums exactly.
    for (std::size_t i = 1; i < marks.size(); ++i) EXPECT_EQ(marks[i], marks[i - 1] + 0.05f);
}

TEST_F(Stepping, AHoldStepsTwentyOneTimesInTwoSeconds) {
    // From -1, twenty-one steps of 0.01 stay far inside -2..2, so no clamp cuts the count short.
    properties.set("exposure", -1.0);
    controller.performControllerButtonPress(button("exposure", 1, true));
    EXPECT_EQ(properties.writtenValues("exposure").size(), 1u) << "the press steps at once";
    EXPECT_TRUE(controller.isAnimating("exposure"));
    clock.advance(950ms);  // marks at 0, 0.1, ... 0.9 s
    // One step from the press plus the ten marks up to 0.9 seconds. The count is read right after
    // advance, so the marks that fell due must have been stepped by the time it returns.
    EXPECT_EQ(properties.writtenValues("exposure").size(), 11u);
    clock.advance(1050ms);
    const std::vector<float> written = properties.writtenValues("exposure");
    ASSERT_EQ(written.size(), 21u);
    float expected = -1.0f;
    // The expected value is summed the same way as the engine's, rounding included, so the
    // comparison can be exact.
    for (float v : written) EXPECT_EQ(v, expected += 0.01f);
    EXPECT_FALSE(controller.isAnimating("exposure")) << "the hold ends after two seconds";
    clock.advance(5s);
    EXPECT_EQ(properties.writtenValues("exposure").size(), 21u);
    EXPECT_EQ(properties.writes().front().thread, std::this_thread::get_id()) << "the press steps on the caller's thread";
    EXPECT_NE(properties.writes().back().thread, std::this_thread::get_id()) << "the marks step on the hold's thread";
}

TEST_F(Stepping, AClampStopsTheHoldFromInsideItsOwnMark) {
    // The press gives 0.965, the marks then 0.975, 0.985, 0.995 and 1.005, which is clamped: about
    // five writes. The bounds below are loose so that float rounding may shift the count by one.
    properties.set("pan", 0.955);
    controller.performControllerButtonPress(button("pan", 1, true));
    clock.advance(2s);
    const std::vector<float> written = properties.writtenValues("pan");
    ASSERT_GE(written.size(), 2u);
    EXPECT_LT(written.size(), 10u);
    EXPECT_EQ(written.back(), 1.0f);
    EXPECT_EQ(std::count(written.begin(), written.end(), 1.0f), 1) << "no step after the clamp";
    EXPECT_FALSE(controller.isAnimating("pan"));
    // The hold that stopped itself is joined from here, not from itself.
    controller.performControllerButtonPress(button("tilt", 1));
}

TEST_F(Stepping, AHeldZoomStopsAtEitherEnd) {
    // Both ends are tried because zoom's min is above its max. A stop condition that took min for
    // the smaller number would miss them.
    for (auto [start, multiplier, end] : {std::tuple{0.14, -1.0, 0.1f}, std::tuple{0.95, 1.0, 1.0f}}) {
        properties.set("zoom", start);
        controller.performControllerButtonPress(button("zoom", multiplier, true));
        clock.advance(2s);
        EXPECT_EQ(properties.writtenValues("zoom").back(), end);
        EXPECT_FALSE(controller.isAnimating("zoom"));
    }
}

TEST_F(Stepping, AHeldRotationWrapsAndGoesOn) {
    properties.set("rotation", 0);
    controller.performControllerButtonPress(button("rotation", 90, true));
    clock.advance(2s);
    const std::vector<float> written = properties.writtenValues("rotation");
    // All 21 steps happen: wrapping is not a clamp, so it must not end the hold as reaching the
    // end of pan does.
    ASSERT_EQ(written.size(), 21u);
    float expected = 0.0f;
    for (float v : written) {
        expected += 90.0f;
        // Greater than, not equal: the run goes 90, 180, 270, 360, 90, so 360 itself is written
        // before the next step wraps.
        if (expected > 360.0f) expected -= 360.0f;
        EXPECT_EQ(v, expected);
    }
}

TEST_F(Stepping, AReleaseStopsTheHold) {
    controller.performControllerButtonPress(button("tilt", -1, true));
    clock.advance(350ms);  // marks at 0, 0.1, 0.2 and 0.3 s
    controller.stopAnimationForControllerButtonRelease(foundation::Dictionary{{"property", "tilt"}});
    EXPECT_FALSE(controller.isAnimating("tilt"));
    clock.advance(3s);
    // The press and four marks. The three further seconds add nothing, so the release ended the
    // hold for good.
    EXPECT_EQ(properties.writtenValues("tilt").size(), 5u);
    controller.stopAnimationForControllerButtonRelease(foundation::Dictionary{});  // no property: nothing
}

TEST_F(Stepping, ANewerHoldReplacesTheRunningOne) {
    controller.performControllerButtonPress(button("exposure", 1, true));
    clock.advance(250ms);  // 1 + 3 steps
    controller.performControllerButtonPress(button("exposure", 1, true));
    clock.advance(2s);  // 1 + 20 steps of the newer hold only
    // 4 steps from the first hold and 21 from the second. Had the first gone on with its remaining
    // 17 marks, there would be 42.
    EXPECT_EQ(properties.writtenValues("exposure").size(), 25u);
    EXPECT_FALSE(controller.isAnimating("exposure"));
}

// Replacing a hold goes by property: starting the second one here must leave the first running to
// its end.
TEST_F(Stepping, HoldsOfTwoPropertiesRunSideBySide) {
    controller.performControllerButtonPress(button("exposure", 1, true));
    controller.performControllerButtonPress(button("tilt", 1, true));
    clock.advance(2s);
    EXPECT_EQ(properties.writtenValues("exposure").size(), 21u);
    EXPECT_EQ(properties.writtenValues("tilt").size(), 21u);
}

TEST_F(Stepping, PressesAndAHoldNeverInterleaveTheirReadAndWrite) {
    properties.set("exposure", -1.5);
    controller.performControllerButtonPress(button("exposure", 1, true));
    // The marks run on the hold's thread while this thread presses.
    std::thread timeMover([this] {
        // Twenty moves of 0.1 seconds cover the whole hold, whose last mark is at 1.9 seconds.
        for (int i = 0; i < 20; ++i) clock.advance(100ms);
    });
    for (int i = 0; i < 200; ++i) controller.performControllerButtonPress(button("exposure", 1));
    // Joined before anything is counted, so every mark has been stepped and no other thread is
    // moving the clock.
    timeMover.join();
    const std::size_t steps = properties.writtenValues("exposure").size();
    // 1 for the held press, 20 marks and 200 presses. The total of 2.21 takes exposure from -1.5
    // to about 0.71, clear of the clamp.
    EXPECT_EQ(steps, 221u);
    EXPECT_EQ(properties.interleaved(), 0);
    // Both threads add the same 0.01f, so the order of the steps does not affect the rounding and
    // the sum can be checked exactly. A lost update would leave it short.
    float expected = -1.5f;
    for (std::size_t i = 0; i < steps; ++i) expected += 0.01f;
    EXPECT_EQ(properties.floatValue("exposure"), expected) << "no step was lost";
}

TEST_F(Stepping, DestroyingTheControllerStopsItsHolds) {
    properties.set("gamma", 0.1);
    {
        // A second controller on the same clock and properties; leaving the block destroys it in
        // the middle of its hold.
        LvInterfaceController other(properties, options());
        other.performControllerButtonPress(button("gamma", 1, true));
        clock.advance(150ms);  // marks at 0 and 0.1 s
    }
    clock.advance(2s);
    // The press and the two marks before the destruction. A hold that outlived its controller
    // would have written more during the two seconds.
    EXPECT_EQ(properties.writtenValues("gamma").size(), 3u);
}

// Besides plain scaling this pins the top end: a value equal to the source range's end must give
// exactly the target's end, with no rounding left over.
TEST(SteppingMap, MapValueScalesBetweenRanges) {
    EXPECT_EQ(LvInterfaceController::mapValue(5, 0, 10, 0, 1), 0.5f);
    EXPECT_EQ(LvInterfaceController::mapValue(0.25f, 0, 1, -1, 1), -0.5f);
    EXPECT_EQ(LvInterfaceController::mapValue(0.3f, -0.3f, 0.3f, 0, 100), 100.0f);
}

}  // namespace
