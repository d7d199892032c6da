// The panel's arithmetic: the frame for a chat-application picture (the
// top edge kept) and whether the picture goes in before or after the
// resize; the video's rectangle inside the preview view; the preview view
// fitted to the video around its centre, in single precision.
#include <gtest/gtest.h>

#include <string>

#include "help/HelpGeometry.h"

namespace help {
namespace {

constexpr Size kLoaded{520, 452};

struct ResizeCase {
    const char* name;
    double currentHeight;  // the panel's height before the change
    double pictureHeight;  // 0: no picture
    bool pictureFirst;
};

class InstructionsResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(InstructionsResize, KeepsTheTopEdgeAndOrdersPictureAndResize) {
    const ResizeCase& c = GetParam();
    const Rect panel{310, 120, kLoaded.width, c.currentHeight};
    const InstructionsChange change = planInstructionsChange(panel, kLoaded, c.pictureHeight);
    EXPECT_EQ(change.target.y, panel.y) << "the top edge moved";
    EXPECT_EQ(change.target.x, panel.x);
    EXPECT_EQ(change.target.width, panel.width);
    EXPECT_EQ(change.target.height, kLoaded.height + c.pictureHeight);
    EXPECT_EQ(change.target.bottom(), panel.y + kLoaded.height + c.pictureHeight);
    EXPECT_EQ(change.pictureFirst, c.pictureFirst);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InstructionsResize,
    ::testing::Values(
        // From the loaded height to a picture: the panel grows, the picture first.
        ResizeCase{"GrowsFromLoaded", kLoaded.height, 200, true},
        // From a tall picture to a shorter one: resize first, then the picture.
        ResizeCase{"ShrinksToShorter", kLoaded.height + 260, 180, false},
        // From a short picture to a taller one: the picture first.
        ResizeCase{"GrowsToTaller", kLoaded.height + 180, 260, true},
        // The same height: nothing grows, so the resize comes first.
        ResizeCase{"SameHeight", kLoaded.height + 220, 220, false},
        // No picture ("Choose an App"): back to the loaded height.
        ResizeCase{"NoPictureShrinksToLoaded", kLoaded.height + 240, 0, false},
        ResizeCase{"NoPictureAtLoaded", kLoaded.height, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewBounds, FitsTheVideoWholeAndCentredInTheView) {
    struct Case {
        Size view, video;
        Rect expected;
    };
    const Case cases[] = {
        {{320, 240}, {640, 480}, {0, 0, 320, 240}},       // same shape
        {{320, 240}, {1280, 720}, {0, 30, 320, 180}},     // wider video: bars above and below
        {{400, 240}, {640, 480}, {40, 0, 320, 240}},      // wider view: bars left and right
        {{320, 240}, {0, 0}, {}},                         // no video yet
        {{0, 0}, {640, 480}, {}},                         // no view
    };
    for (const Case& c : cases) {
        const Rect bounds = previewBounds(c.view, c.video);
        EXPECT_DOUBLE_EQ(bounds.x, c.expected.x);
        EXPECT_DOUBLE_EQ(bounds.y, c.expected.y);
        EXPECT_DOUBLE_EQ(bounds.width, c.expected.width);
        EXPECT_DOUBLE_EQ(bounds.height, c.expected.height);
    }
}

TEST(PreviewFit, ResizesToTheVideosWidthAroundTheViewsCentre) {
    const Rect view{100, 160, 400, 240};
    const Rect narrower = fittedPreviewFrame(view, 320);
    EXPECT_DOUBLE_EQ(narrower.x, 140);
    EXPECT_DOUBLE_EQ(narrower.width, 320);
    EXPECT_DOUBLE_EQ(narrower.x + narrower.width / 2, view.x + view.width / 2);
    EXPECT_EQ(narrower.y, view.y);
    EXPECT_EQ(narrower.height, view.height);

    const Rect wider = fittedPreviewFrame(Rect{100, 160, 320, 240}, 426);
    EXPECT_DOUBLE_EQ(wider.x, 260 - 213);
    EXPECT_DOUBLE_EQ(wider.width, 426);
}

TEST(PreviewFit, TheCentreIsComputedInSinglePrecision) {
    // 0.1 + 0.05 has no exact float: the centre rounds to the nearest float,
    // and the new x is taken from that rounded centre.
    const Rect view{0.1, 0, 0.1, 10};
    const Rect fitted = fittedPreviewFrame(view, 0.04);
    const double floatCentre = double(float(0.1 + 0.1 / 2));
    ASSERT_NE(floatCentre, 0.1 + 0.1 / 2);
    EXPECT_EQ(fitted.x, floatCentre - 0.02);
}

}  // namespace
}  // namespace help
