// The window's drawing rules as arithmetic: background plans per mode and
// size, the ticked slider's knob, knob picture and value label.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "uiqt/ShellMath.h"

namespace ui {
// Failures print rectangles and points readably.
void PrintTo(const Rect& r, std::ostream* out) {
    *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
void PrintTo(const Point& p, std::ostream* out) { *out << "(" << p.x << ", " << p.y << ")"; }
}  // namespace ui

namespace uiqt {
namespace {

Size pictureSize(const std::string& name) {
    static const std::map<std::string, Size> sizes = {
        {"fx", {260, 320}},     {"adjust", {260, 320}},        {"geometry", {260, 320}},
        {"blank", {260, 320}},  {"bottom", {260, 240}},        {"bottomcorners", {260, 12}},
        {"blackarrow", {16, 8}}, {"ladjust", {260, 300}},      {"lgeometry", {260, 300}},
    };
    return sizes.at(name);
}

struct PlanCase {
    int mode;
    double height;
    const char* background;  // nullptr: none
    std::optional<ui::Rect> drawer;
    std::optional<ui::Rect> drawerSource;
    std::optional<ui::Rect> arrow;
};

TEST(ShellMath, BackgroundPlanPerModeAndHeight) {
    const std::vector<PlanCase> cases = {
        // No room below the picture: no drawer.
        {0, 320, "fx", std::nullopt, std::nullopt, std::nullopt},
        // Effects with room: the drawer's bottom rows and the arrow centred
        // hanging from its top edge.
        {0, 400, "fx", ui::Rect{0, 320, 260, 80}, ui::Rect{0, 160, 260, 80}, ui::Rect{122, 320, 16, 8}},
        // Below 25 points no drawer; at 25 exactly one, and no arrow outside mode 0.
        {1, 344, "adjust", std::nullopt, std::nullopt, std::nullopt},
        {1, 345, "adjust", ui::Rect{0, 320, 260, 25}, ui::Rect{0, 215, 260, 25}, std::nullopt},
        // Geometry and blank never show the drawer.
        {2, 400, "geometry", std::nullopt, std::nullopt, std::nullopt},
        {-1, 400, "blank", std::nullopt, std::nullopt, std::nullopt},
        // A drawer taller than its picture takes all of the picture.
        {0, 600, "fx", ui::Rect{0, 320, 260, 280}, ui::Rect{0, 0, 260, 240}, ui::Rect{122, 320, 16, 8}},
        // An unknown mode draws no background at all.
        {7, 400, nullptr, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " height " << c.height);
        const BackgroundPlan plan = planBackground(c.mode, {260, c.height}, backgroundImages(false), pictureSize);
        ASSERT_EQ(plan.background.has_value(), c.background != nullptr);
        if (c.background) {
            EXPECT_EQ(plan.background->image, c.background);
            // Pinned to the top, whole.
            EXPECT_EQ(plan.background->destination, (ui::Rect{0, 0, 260, 320}));
        }
        ASSERT_EQ(plan.drawer.has_value(), c.drawer.has_value());
        if (c.drawer) {
            EXPECT_EQ(plan.drawer->image, "bottom");
            EXPECT_EQ(plan.drawer->destination, *c.drawer);
            EXPECT_EQ(plan.drawer->source, *c.drawerSource);
        }
        ASSERT_EQ(plan.arrow.has_value(), c.arrow.has_value());
        if (c.arrow) {
            EXPECT_EQ(plan.arrow->destination, *c.arrow);
        }
        // The corner mask always sits on the bottom edge.
        EXPECT_EQ(plan.bottomCorners.destination, (ui::Rect{0, c.height - 12, 260, 12}));
    }
}

TEST(ShellMath, OwnEditionPicturesDecideTheDrawerByTheirOwnHeight) {
    const BackgroundImages own = backgroundImages(true);
    EXPECT_EQ(own.adjustments, "ladjust");
    EXPECT_EQ(own.geometry, "lgeometry");
    EXPECT_EQ(own.effects, "fx");
    // ladjust is 300 high: 25 below it in a 325 window.
    const BackgroundPlan plan = planBackground(1, {260, 325}, own, pictureSize);
    ASSERT_TRUE(plan.drawer);
    EXPECT_EQ(plan.drawer->destination, (ui::Rect{0, 300, 260, 25}));
    EXPECT_EQ(plan.background->image, "ladjust");
}

TEST(ShellMath, TickedSliderFrameAndBar) {
    EXPECT_EQ(tickedSliderFrame({104, 13, 140, 21}, 19), (ui::Rect{98, 12, 151, 23}));
    EXPECT_EQ(tickedSliderFrame({0, 0, 100, 40}, 19), (ui::Rect{-6, 8.5, 111, 23}));
    EXPECT_EQ(tickedSliderBar({0, 13, 151, 23}), (ui::Rect{5, 16, 141, 23}));
}

TEST(ShellMath, KnobRectFollowsTheValueAndRisesWhenPressed) {
    const ui::Rect base{0, 5, 11, 12};
    const Size pressed{17, 19};
    struct Case {
        double value;
        bool pressed;
        ui::Rect knob;
    };
    const Case cases[] = {
        {-1.0, false, {0, 5, 17, 12}},
        {0.0, false, {67, 5, 17, 12}},
        {1.0, false, {134, 5, 17, 12}},
        {0.0, true, {67, -8, 17, 19}},
        {0.5, true, {100.5, -8, 17, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << " pressed " << c.pressed);
        EXPECT_EQ(tickedKnobRect(base, c.value, -1.0, 1.0, 151, pressed, c.pressed), c.knob);
    }
}

TEST(ShellMath, KnobPictureOriginRoundsHalvesAwayAndCutsTowardZero) {
    struct Case {
        ui::Rect knob;
        Size image;
        ui::Point origin;
    };
    const Case cases[] = {
        {{10, 5, 17, 12}, {11, 12}, {13, 5}},
        // Cut toward zero, not down: -0.4 becomes 0, so x is 1.
        {{0.6, 2.5, 17, 19}, {17, 19}, {1, 2}},
        // Half a point rounds away from zero on both axes.
        {{4, 0, 12, 10}, {11, 12}, {5, -1}},
        {{0, 0, 11, 11}, {11, 12}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "knob at " << c.knob.x << ", " << c.knob.y);
        EXPECT_EQ(knobImageOrigin(c.knob, c.image), c.origin);
    }
}

TEST(ShellMath, LabelTextMapsTheRangeOntoPlusMinus99WithoutMinusZero) {
    struct Case {
        double value, minimum, maximum;
        const char* text;
    };
    const Case cases[] = {
        {-1.0, -1.0, 1.0, "-99"}, {0.0, -1.0, 1.0, "0"},   {1.0, -1.0, 1.0, "99"},
        {-0.002, -1.0, 1.0, "0"},  // -0.198 prints "-0"
        {0.5, 0.0, 1.0, "0"},     {0.1, 0.0, 1.0, "-79"}, {0.9, 0.0, 1.0, "79"},
        {0.02, -1.0, 1.0, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " in " << c.minimum << ".." << c.maximum);
        EXPECT_EQ(sliderLabelText(c.value, c.minimum, c.maximum), c.text);
    }
}

TEST(ShellMath, LabelFontShrinksByHalfPointsDownToSeven) {
    struct Case {
        double labelWidth;
        double widthPerPoint;  // the text's width at a size, per point
        double size;
        std::vector<double> measured;
    };
    const Case cases[] = {
        // Fits at once.
        {16, 0.8, 10.0, {10.0}},
        // 16 wide: 9 or less, which 1.5 per point never reaches above 7.
        {16, 1.5, 7.0, {10.0, 9.5, 9.0, 8.5, 8.0, 7.5, 7.0}},
        // 20 wide: 13 or less; 1.5 per point fits at 8.5.
        {20, 1.5, 8.5, {10.0, 9.5, 9.0, 8.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "label " << c.labelWidth << " per point " << c.widthPerPoint);
        std::vector<double> measured;
        const LabelFit fit = fitLabelFont(c.labelWidth, [&](double size) {
            measured.push_back(size);
            return size * c.widthPerPoint;
        });
        EXPECT_EQ(fit.pointSize, c.size);
        EXPECT_EQ(fit.textWidth, c.size * c.widthPerPoint);
        EXPECT_EQ(measured, c.measured);
    }
}

TEST(ShellMath, LabelSitsCentredUnderTheKnob) {
    EXPECT_EQ(sliderLabelRect({67, -8, 17, 19}, 9), (ui::Rect{71, 6, 16, 19}));
    EXPECT_EQ(sliderLabelRect({0, 0, 17, 19}, 16), (ui::Rect{1, 14, 16, 19}));
}

}  // namespace
}  // namespace uiqt
