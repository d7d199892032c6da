/*
 * Tests the navigator, a box over a small view that stands for the visible part of the picture.
 * Pan and tilt give the box's centre as fractions of the view, zoom its size, and the view's y
 * axis runs upwards. Changes arrive as mouse events or through geometryChanged; the selector
 * confines the box, writes corrected values to its controller and updates the slider and the box.
 * The first tests use FakeGeometry, which calls back at once as a notifying setter does, and the
 * last ones use the real PictureAdjustments with a recording renderer.
 */
#include "ui/PositionSelector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UiFixture.h"
#include "engine/AppControllerAdjustments.h"

namespace {

using controller::Size;
using ui::Point;
using ui::PositionSelector;
using ui::Rect;

// The controller's geometry: plain values whose notifying setters come
// straight back into the navigator on the calling thread, as the
// controller's do. A round of notices that does not end is cut off and
// reported.
class FakeGeometry final : public PositionSelector::Controller {
public:
    // Null until the fixture connects it; until then notices are recorded but go nowhere.
    PositionSelector* selector = nullptr;
    float panValue = 0.5f, tiltValue = 0.5f, zoomValue = 1.0f;
    std::vector<std::string> notices;  // the notifying setters, in order
    int quietStores = 0;
    int inputWrites = 0;
    std::vector<float> slider;
    // The number of geometryChanged calls now nested; deepest keeps the highest value reached.
    int depth = 0;
    int deepest = 0;

    float pan() const override { return panValue; }
    float tilt() const override { return tiltValue; }
    float zoom() const override { return zoomValue; }
    // The assignment in the argument runs before notify does, so the selector already reads the
    // new value when it is called back.
    void setPan(float v) override { notify("pan", panValue = v); }
    void setTilt(float v) override { notify("tilt", tiltValue = v); }
    void setZoom(float v) override { notify("zoom", zoomValue = v); }
    // Stores both values without a notice. A correction made this way cannot start another round.
    void setPanTilt(float p, float t) override {
        panValue = p;
        tiltValue = t;
        ++quietStores;
    }
    void panTiltZoomChanged() override { ++inputWrites; }
    void setZoomSliderValue(float v) override { slider.push_back(v); }

    // The user or a script sets a value: its notice reaches the navigator.
    void userSets(const std::string& key, float v) {
        (key == "pan" ? panValue : key == "tilt" ? tiltValue : zoomValue) = v;
        notify(key, v);
    }

private:
    void notify(const std::string& key, float) {
        notices.push_back(key);
        if (!selector) return;
        // Stops a setter and its notice from calling each other until the stack runs out. The
        // failure is recorded and the test goes on.
        if (depth >= 8) {
            ADD_FAILURE() << "the notices do not end";
            return;
        }
        ++depth;
        deepest = std::max(deepest, depth);
        selector->geometryChanged(key);
        --depth;
    }
};

class PositionSelectorTest : public uitest::UiTest {
protected:
    // The selector is connected to mGeometry only after awakeFromNib, so a setter called in there
    // cannot call back in, and its notices are dropped. Only the notices are cleared: the slider
    // and inputWrites keep what set-up did.
    PositionSelectorTest() {
        PositionSelector::Context c;
        c.mainLoop = &mLoop;
        c.controller = &mGeometry;
        c.redraw = [this] { ++mRedraws; };
        // Records its arguments and paints nothing, so pixels read later from picture() do not
        // come from here.
        c.drawThumbnail = [this](graph::Bitmap& picture, ThumbRect image, bool mirrored, ThumbRect box) {
            mDrawn = Drawn{picture.width, picture.height, image, mirrored, box};
        };
        mSelector = std::make_unique<PositionSelector>(std::move(c));
        mSelector->awakeFromNib();
        mGeometry.selector = mSelector.get();
        mGeometry.notices.clear();
        mSelector->setBounds(kBounds);
    }

    // Sets the geometry as a script would and forgets what that did.
    void start(float pan, float tilt, float zoom) {
        mGeometry.userSets("zoom", zoom);
        mGeometry.userSets("pan", pan);
        mGeometry.userSets("tilt", tilt);
        ASSERT_FLOAT_EQ(mGeometry.panValue, pan) << "a starting point the box cannot take";
        ASSERT_FLOAT_EQ(mGeometry.tiltValue, tilt) << "a starting point the box cannot take";
        mGeometry.notices.clear();
        mGeometry.slider.clear();
    }

    static constexpr Size kBounds{200, 100};

    struct Drawn {
        int width = 0, height = 0;
        ThumbRect image;
        bool mirrored = false;
        ThumbRect box;
    };

    // Declared before mSelector, which holds a pointer to it and is therefore destroyed first.
    FakeGeometry mGeometry;
    std::unique_ptr<PositionSelector> mSelector;
    int mRedraws = 0;
    std::optional<Drawn> mDrawn;
};

// ---- Confining ----

TEST(PositionSelectorConfine, KeepsTheBoxInsideTheView) {
    struct Row {
        const char* what;
        Point wanted;
        float zoom;
        bool moves;
        Point centre;
    };
    const Row rows[] = {
        {"inside", {100, 50}, 0.5f, false, {100, 50}},
        {"on the lowest centre that fits", {50, 25}, 0.5f, false, {50, 25}},
        {"the left edge", {0, 50}, 0.5f, true, {50, 50}},
        {"past the right edge", {230, 50}, 0.5f, true, {150, 50}},
        {"below", {100, -10}, 0.5f, true, {100, 25}},
        {"above", {100, 99}, 0.5f, true, {100, 75}},
        {"the top-left corner", {0, 100}, 0.25f, true, {25, 87.5}},
        {"any point at zoom 1", {10, 90}, 1.0f, true, {100, 50}},
        {"a box wider than the view", {100, 50}, 2.0f, true, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Point p = row.wanted;
        EXPECT_EQ(PositionSelector::confineToBox(p, {200, 100}, row.zoom), row.moves);
        EXPECT_DOUBLE_EQ(p.x, row.centre.x);
        EXPECT_DOUBLE_EQ(p.y, row.centre.y);
    }
}

// ---- Change notices ----

TEST_F(PositionSelectorTest, AtZoomOneThePanAndTiltArePulledBackToTheMiddle) {
    for (const char* key : {"pan", "tilt"}) {
        SCOPED_TRACE(key);
        mGeometry.userSets(key, 0.2f);
        EXPECT_FLOAT_EQ(mGeometry.panValue, 0.5f);
        EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.5f);
        EXPECT_EQ(mSelector->zoomRect(), (Rect{0, 0, 200, 100}));
    }
}

TEST_F(PositionSelectorTest, AZoomThatPushesTheBoxOutMovesItBackAndTheNoticesEnd) {
    start(0.25f, 0.75f, 0.5f);  // the top-left corner
    // Taken as a starting count, since start() has already caused input writes of its own.
    const int writes = mGeometry.inputWrites;
    mGeometry.userSets("zoom", 1.0f);
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.5f);
    EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.5f);
    // The zoom's correction notifies pan and tilt once each; their own
    // notices find the box inside and notify nothing more.
    EXPECT_EQ(mGeometry.notices, (std::vector<std::string>{"zoom", "pan", "tilt"}));
    // The zoom's notice is the first level, and the pan or tilt notice raised inside it is the
    // second.
    EXPECT_LE(mGeometry.deepest, 2);
    EXPECT_GT(mGeometry.inputWrites, writes);
    EXPECT_EQ(mSelector->zoomRect(), (Rect{0, 0, 200, 100}));
    EXPECT_FLOAT_EQ(mGeometry.slider.back(), 0.0f);
}

// Unlike a zoom, a pan or tilt change is corrected through the quiet setPanTilt, so the list holds
// only the user's own two notices. Half of a 0.5 box is 0.25, which limits pan 0 to 0.25 and tilt
// 1 to 0.75.
TEST_F(PositionSelectorTest, APanOrTiltOutsideIsCorrectedWithoutAnotherNotice) {
    start(0.5f, 0.5f, 0.5f);
    mGeometry.userSets("pan", 0.0f);
    mGeometry.userSets("tilt", 1.0f);
    EXPECT_EQ(mGeometry.notices, (std::vector<std::string>{"pan", "tilt"}));
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.25f);
    EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.75f);
    EXPECT_EQ(mSelector->zoomRect(), (Rect{0, 50, 100, 50}));
}

TEST_F(PositionSelectorTest, TheZoomSliderShowsOneLessTheZoomAfterEveryChange) {
    start(0.5f, 0.5f, 0.5f);
    mGeometry.userSets("zoom", 0.25f);
    mGeometry.userSets("pan", 0.4f);
    mGeometry.userSets("zoom", 0.8f);
    ASSERT_FALSE(mGeometry.slider.empty());
    EXPECT_FLOAT_EQ(mGeometry.slider.back(), 0.2f);
    // The first entry is 1 - 0.25; start() had emptied the list.
    EXPECT_FLOAT_EQ(mGeometry.slider.front(), 0.75f);
}

TEST_F(PositionSelectorTest, OtherKeysAreIgnored) {
    // Written directly, so no notice goes out. At zoom 1 a pan of 0 does not fit, and it would be
    // corrected if the unknown key were handled.
    mGeometry.panValue = 0.0f;
    mSelector->geometryChanged("rotation");
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.0f);
    // Counts from construction on, so set-up may not write the inputs or the slider either.
    EXPECT_EQ(mGeometry.inputWrites, 0);
    EXPECT_TRUE(mGeometry.slider.empty());
}

// ---- The mouse ----

TEST_F(PositionSelectorTest, AClickOutsideTheBoxCentresItThereConfined) {
    start(0.5f, 0.5f, 0.5f);
    mSelector->downInPoint({0, 50});  // the very left edge
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.25f);
    EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.5f);
    EXPECT_FALSE(mSelector->dragging());
    EXPECT_EQ(mSelector->zoomRect(), (Rect{0, 25, 100, 50}));
}

// The drag keeps the distance between pointer and centre from the first click. The centre starts
// at {100, 50}; moved by {30, 20} it is {130, 70}, and taking off half of the 50 x 25 box gives
// the corner {105, 57.5}.
TEST_F(PositionSelectorTest, DraggingByTheCornerKeepsTheGrabPointUnderThePointer) {
    start(0.5f, 0.5f, 0.25f);  // box {75, 37.5, 50, 25}
    const Point grab{76, 38};
    mSelector->downInPoint(grab);
    EXPECT_TRUE(mSelector->dragging());
    EXPECT_TRUE(mGeometry.notices.empty()) << "a click inside only grabs the box";
    mSelector->mouseDragged({grab.x + 30, grab.y + 20});
    // Pan and tilt are 32-bit floats: the box follows to within their steps.
    Rect box = mSelector->zoomRect();
    EXPECT_NEAR(box.x, 105, 1e-4);
    EXPECT_NEAR(box.y, 57.5, 1e-4);
    // Far past the top-left: pinned to the edge, not beyond.
    mSelector->mouseDragged({-500, 900});
    box = mSelector->zoomRect();
    EXPECT_NEAR(box.x, 0, 1e-4);
    EXPECT_NEAR(box.bottom(), 100, 1e-4);
    mSelector->mouseUp();
    EXPECT_FALSE(mSelector->dragging());
    // Released, a click outside the box jumps its centre there.
    mSelector->downInPoint({150, 40});
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.75f);
    EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.4f);
}

// Mirroring flips x between screen and picture and leaves pan in picture terms. A click at 190
// means 200 - 190 = 10, held at 50, so pan is 0.25. The box then covers 0 to 100 in the picture
// and is drawn from 100.
TEST_F(PositionSelectorTest, AMirroringClientTurnsTheMouseAndTheDrawnBox) {
    mSelector->setAppShowsMirrored(true);
    start(0.5f, 0.5f, 0.5f);
    mSelector->downInPoint({190, 50});  // the right half of the view
    EXPECT_LT(mGeometry.panValue, 0.5f);
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.25f);
    ASSERT_TRUE(mSelector->drawRect().draw);
    ASSERT_TRUE(mDrawn);
    EXPECT_TRUE(mDrawn->mirrored);
    EXPECT_DOUBLE_EQ(mDrawn->box.x, 100) << "drawn on the right";

    // Grabbed and dragged to the left on screen, the box moves right in the
    // picture.
    mSelector->downInPoint({150, 50});
    ASSERT_TRUE(mSelector->dragging());
    // Screen 130 is picture 70, and the grab was at the centre, so pan is 70 / 200 = 0.35. At -40
    // the picture point is 240, held at 150, which gives 0.75.
    mSelector->mouseDragged({130, 50});
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.35f);
    mSelector->mouseDragged({-40, 50});  // past the left edge on screen
    EXPECT_FLOAT_EQ(mGeometry.panValue, 0.75f);
}

TEST_F(PositionSelectorTest, WhileDisabledClicksDragsAndDrawingDoNothing) {
    start(0.5f, 0.5f, 0.5f);
    mSelector->setEnabled(false);
    // This corner lies outside the box, so an enabled selector would have moved the box here.
    mSelector->downInPoint({0, 0});
    mSelector->mouseDragged({10, 10});
    EXPECT_TRUE(mGeometry.notices.empty());
    EXPECT_FALSE(mSelector->dragging());
    EXPECT_FALSE(mSelector->drawRect().draw);
    EXPECT_FALSE(mDrawn);
}

// ---- A view not laid out yet ----

TEST_F(PositionSelectorTest, AViewWithNoSizeTakesNoClickAndWritesNoNaN) {
    start(0.5f, 0.5f, 0.5f);
    const Rect before = mSelector->zoomRect();
    // Width and height are zeroed separately as well, since a pan comes from dividing by one and a
    // tilt from dividing by the other.
    for (Size empty : {Size{0, 0}, Size{0, 100}, Size{200, 0}}) {
        SCOPED_TRACE(empty.width + empty.height);
        mSelector->setBounds(empty);
        mSelector->downInPoint({10, 10});
        mSelector->mouseDragged({20, 20});
        EXPECT_TRUE(mGeometry.notices.empty());
        EXPECT_FALSE(mSelector->drawRect().draw);
        // A script still moves the geometry: it stays a number and inside
        // the picture, and the box waits for the view's size.
        mGeometry.userSets("tilt", 0.9f);
        // The limit holds without a view size because it is a matter of fractions: 1 - 0.5 / 2 =
        // 0.75.
        EXPECT_FLOAT_EQ(mGeometry.tiltValue, 0.75f);
        EXPECT_TRUE(std::isfinite(mGeometry.panValue));
        EXPECT_FLOAT_EQ(mGeometry.panValue, 0.5f);
        EXPECT_EQ(mSelector->zoomRect(), before);
        mGeometry.notices.clear();
        // Set back without a notice, so the next size starts from the same middle position and the
        // final setBounds gives the earlier box again.
        mGeometry.tiltValue = 0.5f;
    }
    mSelector->setBounds(kBounds);
    EXPECT_EQ(mSelector->zoomRect(), before);
}

// ---- Drawing ----

TEST_F(PositionSelectorTest, TheBoxIsDrawnFromTheTopRowDownOverAGreyPicture) {
    start(0.25f, 0.75f, 0.5f);  // the view's top-left quarter
    const PositionSelector::Drawing d = mSelector->drawRect();
    ASSERT_TRUE(d.draw);
    EXPECT_FALSE(d.clearFirst);
    EXPECT_EQ(d.target, (Rect{0, 0, 200, 100}));
    ASSERT_TRUE(mDrawn);
    EXPECT_EQ(mDrawn->width, 200);
    EXPECT_EQ(mDrawn->height, 100);
    EXPECT_FALSE(mDrawn->mirrored);
    EXPECT_DOUBLE_EQ(mDrawn->box.x, 0);
    EXPECT_DOUBLE_EQ(mDrawn->box.y, 0) << "the top rows of the picture";
    EXPECT_DOUBLE_EQ(mDrawn->box.width, 100);
    EXPECT_DOUBLE_EQ(mDrawn->box.height, 50);
    const graph::Bitmap& picture = mSelector->picture();
    // Four bytes to a pixel, with blue first; rows are bytesPerRow apart.
    auto blue = [&picture](int x, int y) { return picture.bytes[std::size_t(y) * picture.bytesPerRow + 4u * x]; };
    EXPECT_EQ(blue(100, 50), 85) << "dark grey inside";
    EXPECT_LT(blue(0, 50), 85) << "the edge stroked black";
}

// At 200 points wide a 16:9 picture is 200 * 9 / 16 = 112.5 high, and the 27.5 left over is split
// into 13.75 above and below. The clear is asked for by the first draw after each change of shape,
// in both directions, because the new target may not cover what was drawn before.
TEST_F(PositionSelectorTest, SixteenByNineClearsOnceThenLetterboxes) {
    mSelector->setBounds({200, 140});
    const int redraws = mRedraws;
    mSelector->setIs169(true);
    EXPECT_GT(mRedraws, redraws);
    PositionSelector::Drawing d = mSelector->drawRect();
    EXPECT_TRUE(d.clearFirst);
    EXPECT_DOUBLE_EQ(d.target.height, 112.5);
    EXPECT_DOUBLE_EQ(d.target.y, 13.75);
    EXPECT_DOUBLE_EQ(d.target.width, 200);
    d = mSelector->drawRect();
    EXPECT_FALSE(d.clearFirst) << "black once";
    EXPECT_DOUBLE_EQ(d.target.height, 112.5);
    mSelector->setIs169(false);
    d = mSelector->drawRect();
    EXPECT_TRUE(d.clearFirst) << "the old letterbox goes";
    EXPECT_EQ(d.target, (Rect{0, 0, 200, 140}));
}

TEST_F(PositionSelectorTest, ARedrawAskedForOnAnotherThreadRunsOnTheMainLoop) {
    const int redraws = mRedraws;
    // Joined before the count is read, so the unchanged value shows that the redraw was queued and
    // not merely late.
    std::thread([this] { mSelector->setNeedsDis(); }).join();
    EXPECT_EQ(mRedraws, redraws) << "not on the render thread";
    // Runs what is due on the main loop without moving the time forward.
    advance(foundation::Duration(0));
    EXPECT_EQ(mRedraws, redraws + 1);
}

// ---- With the agent's own adjustments ----

class InputRecorder final : public controller::Renderer {
public:
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    void setInputValue(const std::string& key, const foundation::Value& value) override {
        std::lock_guard lock(mLock);
        // A value that is not a number is stored as NaN, which the next line turns into a failure
        // that stays: once false, mAllFinite never becomes true again.
        mInputs[key] = value.getReal().value_or(std::nan(""));
        mAllFinite = mAllFinite && std::isfinite(mInputs[key]);
    }
    double input(const std::string& key) const {
        std::lock_guard lock(mLock);
        auto it = mInputs.find(key);
        // NaN for a key never set equals nothing, so a comparison with it fails instead of passing
        // by accident.
        return it == mInputs.end() ? std::nan("") : it->second;
    }
    bool allFinite() const {
        std::lock_guard lock(mLock);
        return mAllFinite;
    }

private:
    mutable std::mutex mLock;
    std::map<std::string, double> mInputs;
    bool mAllFinite = true;
};

// Joins the real adjustments, their geometry adapter and the selector. The selector is registered
// as navigator last, once it has its bounds and has been woken.
class PositionSelectorOnAdjustmentsTest : public uitest::UiTest {
protected:
    PositionSelectorOnAdjustmentsTest() {
        controller::PictureAdjustments::Context c;
        c.mainLoop = &mLoop;
        c.renderer = [this] { return &mRenderer; };
        c.rendererSize = [] { return Size{640, 480}; };
        mAdjustments = std::make_unique<controller::PictureAdjustments>(std::move(c));
        mGeometry = std::make_unique<ui::AdjustmentsGeometry>(*mAdjustments, mLoop, [this](float v) { mSlider = v; });
        PositionSelector::Context s;
        s.mainLoop = &mLoop;
        s.controller = mGeometry.get();
        mSelector = std::make_unique<PositionSelector>(std::move(s));
        // The same 4:3 shape as the 640 x 480 renderer size.
        mSelector->setBounds({300, 225});
        mSelector->awakeFromNib();
        mAdjustments->setNavigator(mSelector.get());
    }
    // Runs before the members go. mSelector is destroyed ahead of mAdjustments, which would
    // otherwise be left holding a pointer to it.
    ~PositionSelectorOnAdjustmentsTest() override { mAdjustments->setNavigator(nullptr); }

    InputRecorder mRenderer;
    std::unique_ptr<controller::PictureAdjustments> mAdjustments;
    std::unique_ptr<ui::AdjustmentsGeometry> mGeometry;
    std::unique_ptr<PositionSelector> mSelector;
    std::optional<float> mSlider;
};

// The click is held at pan 0.25 and tilt 0.75. The expected inputs fit Scale = 2 / zoom = 4, X =
// (0.5 - 0.25) * 4 = 1 and Y = (0.5 - 0.75) * 4 * 480 / 640 = -0.75. Zooming out to 1 leaves only
// the middle, so both positions return to 0.
TEST_F(PositionSelectorOnAdjustmentsTest, ZoomingOutOfACornerRecentresTheInputs) {
    mAdjustments->setValueForKey(foundation::Value(0.5), "zoom");
    mSelector->downInPoint({0, 225});  // the top-left corner
    EXPECT_DOUBLE_EQ(mRenderer.input("Scale"), 4.0);
    EXPECT_DOUBLE_EQ(mRenderer.input("X_Position"), 1.0);
    EXPECT_DOUBLE_EQ(mRenderer.input("Y_Position"), -0.75);
    // The fallback of -1 marks a slider that was never set.
    EXPECT_FLOAT_EQ(mSlider.value_or(-1), 0.5f);

    mAdjustments->setValueForKey(foundation::Value(1.0), "zoom");
    EXPECT_FLOAT_EQ(mAdjustments->pan(), 0.5f);
    EXPECT_FLOAT_EQ(mAdjustments->tilt(), 0.5f);
    EXPECT_DOUBLE_EQ(mRenderer.input("X_Position"), 0.0);
    EXPECT_DOUBLE_EQ(mRenderer.input("Y_Position"), 0.0);
    EXPECT_DOUBLE_EQ(mRenderer.input("Scale"), 2.0);
    EXPECT_FLOAT_EQ(mSlider.value_or(-1), 0.0f);
}

TEST_F(PositionSelectorOnAdjustmentsTest, TheMirroringAndTheShapeReachTheNavigatorThroughTheControls) {
    // Taken as the PictureControls base, so the calls go through the interface and have to reach
    // the selector from there.
    controller::PictureControls& controls = *mAdjustments;
    controls.setAppShowsMirrored(true);
    EXPECT_TRUE(mSelector->showingMirrored());
    controls.setIs169(true);
    EXPECT_TRUE(mSelector->is169());
    mAdjustments->setValueForKey(foundation::Value(10), "rotateZoomRegion");
    mAdjustments->setRotation(90);
    EXPECT_TRUE(mSelector->drawsVertical());
    mAdjustments->setRotation(0);
    EXPECT_FALSE(mSelector->drawsVertical());
}

// One thread steps the zoom from 0.2 to 1.0 while the test thread steps pan and tilt from 0 to 1.
// The order in which they meet is not fixed, so only ranges and finite values are checked, not
// exact positions.
TEST_F(PositionSelectorOnAdjustmentsTest, PanTiltAndZoomFromTwoThreadsStayNumbersInsideThePicture) {
    std::atomic<bool> go{false};
    std::thread remote([&] {
        // Holds the second thread until the first is ready, so that the two loops overlap.
        while (!go.load()) {
        }
        for (int i = 0; i < 2000; ++i) mAdjustments->setValueForKey(foundation::Value(0.2 + 0.8 * (i % 9) / 8.0), "zoom");
    });
    go.store(true);
    for (int i = 0; i < 2000; ++i) {
        mAdjustments->setValueForKey(foundation::Value((i % 11) / 10.0), i % 2 ? "pan" : "tilt");
        // Lets work queued for the main loop run in between the writes, not only at the end.
        if (i % 50 == 0) advance(foundation::Duration(0));
    }
    remote.join();
    // Drains what the other thread queued last; it has to come after the join.
    advance(foundation::Duration(0));
    for (float v : {mAdjustments->pan(), mAdjustments->tilt()}) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    EXPECT_TRUE(mRenderer.allFinite());
    EXPECT_TRUE(std::isfinite(mRenderer.input("Scale")));
}

}  // namespace
