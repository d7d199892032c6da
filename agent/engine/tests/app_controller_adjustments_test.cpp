// The picture adjustments and geometry on a fake renderer link: each
// setter's input, the quarter-turn and geometry rules, the rotate buttons,
// the properties by name, the preset's modified mark and the widgets' thread.
#include "engine/AppControllerAdjustments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FrameServerFixture.h"
#include "engine/Locks.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"

namespace {

using controller::Adjustment;
using controller::PictureAdjustments;
using controller::PictureSlider;
using foundation::Value;

// Whether another thread holds mDrawLock right now (a probe from a thread
// of its own, since the caller may be the holder).
bool drawLockHeldElsewhere() {
    // The probe must run on a new thread, which launch::async forces: a try_lock from the thread
    // that already owns the lock would say nothing reliable. get() waits for the answer, so the
    // result describes the moment of the call, while the caller still holds or does not hold the
    // lock.
    return std::async(std::launch::async, [] {
               // A failed try_lock means some thread holds the lock, the caller included. A
               // successful one has just taken it, so it is given back at once or the next drawing
               // would block.
               if (!mDrawLock.try_lock()) return true;
               mDrawLock.unlock();
               return false;
           })
        .get();
}

// The renderer link as the adjustments see it: the inputs written, in order.
class InputRecorder final : public controller::Renderer {
public:
    // One setInputValue call. The lock state is stored with it because the caller may release the
    // draw lock before the test looks.
    struct Write {
        std::string key;
        Value value;
        bool underDrawLock;
    };

    // The rest of the interface is stubbed with constant answers, so that setInputValue is the one
    // call that leaves a trace here.
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    void setInputValue(const std::string& key, const Value& value) override {
        // Sampled inside the call and before mMutex is taken, so the recorder's own lock is not
        // held while waiting for the probe thread.
        const bool held = drawLockHeldElsewhere();
        std::lock_guard lock(mMutex);
        mWrites.push_back({key, value, held});
    }

    // Returns a copy taken under the mutex, so a test can walk it without holding the lock.
    std::vector<Write> writes() const {
        std::lock_guard lock(mMutex);
        return mWrites;
    }
    // Goes through writes() and takes no lock itself; locking mMutex here as well would lock a
    // non-recursive mutex twice on one thread.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const Write& w : writes()) out.push_back(w.key);
        return out;
    }
    // The last value written to key, or none.
    std::optional<Value> last(const std::string& key) const {
        // The scan runs to the end, so a later write replaces an earlier one. The result is empty
        // for a key not written since the last clear(), so check keys() first or pass it through
        // real() before using it.
        std::optional<Value> out;
        for (const Write& w : writes())
            if (w.key == key) out = w.value;
        return out;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mWrites.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Write> mWrites;
};

// The window's controls: each call with the thread it came on.
class RecordingWidgets final : public controller::PictureWidgets {
public:
    // One widget call as text, with the thread that made it and whether the draw lock was held at
    // that moment.
    struct Call {
        std::string what;
        std::thread::id thread;
        bool underDrawLock;
    };
    void setSliderValue(PictureSlider slider, float value) override {
        // The slider is written as its enum number, then its value: resetting gamma gives "slider
        // 4 0.5". Reordering PictureSlider therefore changes the texts the tests expect.
        add("slider " + std::to_string(int(slider)) + " " + number(value));
    }
    void setRotateButtonHighlighted(bool on) override { add(on ? "rotate hilite" : "rotate plain"); }
    void setMirrorButtonState(bool on) override { add(on ? "mirror on" : "mirror off"); }
    void setMirrorButtonHighlighted(bool on) override { add(on ? "mirror hilite" : "mirror plain"); }
    void setNavigatorDrawVertical(bool vertical) override { add(vertical ? "vertical YES" : "vertical NO"); }
    void setNavigatorIs169(bool is169) override { add(is169 ? "is169 YES" : "is169 NO"); }

    std::vector<Call> calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls()) out.push_back(c.what);
        return out;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mCalls.clear();
    }

private:
    static std::string number(float v) {
        // %g drops trailing zeros, so 0.5f prints as "0.5" and 0.0f as "0". With six significant
        // digits, sign and exponent, a float fits well within 32 characters.
        char text[32];
        std::snprintf(text, sizeof text, "%g", double(v));
        return text;
    }
    void add(std::string what) {
        const bool held = drawLockHeldElsewhere();
        std::lock_guard lock(mMutex);
        mCalls.push_back({std::move(what), std::this_thread::get_id(), held});
    }
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
};

// Runs a real PictureAdjustments over the recorders above, with a main loop on a virtual clock.
// The test thread plays the main thread, so widget calls made from it arrive directly, and those
// from other threads wait for turn().
class AdjustmentsTest : public ::testing::Test {
protected:
    // make() runs in the body, when every member, also those with default initializers, is already
    // built; its callbacks and pointers refer to them.
    AdjustmentsTest() : mLoop(mClock), mLog(mClock) { make(); }

    // Builds the adjustments anew and replaces the previous ones, so stored values start over.
    // Recorded writes, widget calls and marks stay, since they belong to the fixture.
    PictureAdjustments& make() {
        PictureAdjustments::Context c;
        c.mainLoop = &mLoop;
        c.renderer = [this]() -> controller::Renderer* { return &mRenderer; };
        // The size and the two flip conditions are read through this at each call, so a test can
        // change mSize, mShouldFlip or mZandoro without calling make() again.
        c.rendererSize = [this] { return mSize; };
        c.presetModified = [this] { ++mMarks; };
        c.shouldFlip = [this] { return mShouldFlip; };
        c.forZandoro = [this] { return mZandoro; };
        // The flag is read here once. Left unset, geometryChanged stays empty, which stands for
        // having no navigator, and a new zoom is then applied directly.
        if (mObserveGeometry) c.geometryChanged = [this](const std::string& key) { mNotices.push_back(key); };
        c.widgets = &mWidgets;
        mAdjustments = std::make_unique<PictureAdjustments>(std::move(c));
        return *mAdjustments;
    }
    // Runs the loop until runOnce returns false. The virtual clock is not moved.
    void turn() {
        while (mLoop.runOnce()) {
        }
    }
    // A missing write becomes NaN, which equals nothing, so EXPECT_FLOAT_EQ fails with a message
    // instead of reading an empty optional.
    static float real(const std::optional<Value>& v) { return v ? float(v->toReal()) : std::nanf(""); }

    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog;
    InputRecorder mRenderer;
    RecordingWidgets mWidgets;
    // 480/640 gives the factor 0.75 that appears in the vertical positions.
    controller::Size mSize{640, 480};
    bool mShouldFlip = false;
    bool mZandoro = false;
    // Takes effect at the next make(), not on the adjustments that already exist.
    bool mObserveGeometry = false;
    std::vector<std::string> mNotices;
    int mMarks = 0;
    // Declared last, so it is destroyed first, while the loop, renderer and widgets it points to
    // still exist.
    std::unique_ptr<PictureAdjustments> mAdjustments;
};

// ---- Software adjustments ----

TEST_F(AdjustmentsTest, EachAdjustmentWritesItsInputOnceAndMarksThePreset) {
    // The property name, the input key and the reset value differ per adjustment:
    // softwareWhiteBalance writes "wblevel", and gamma alone resets to 0.5 rather than 0.
    struct Row {
        Adjustment adjustment;
        const char* property;
        const char* input;
        float reset;
    };
    const Row rows[] = {
        {Adjustment::SoftwareWhiteBalance, "softwareWhiteBalance", "wblevel", 0.0f},
        {Adjustment::Exposure, "exposure", "exposure", 0.0f},
        {Adjustment::Saturation, "saturation", "Saturation", 0.0f},
        {Adjustment::Contrast, "contrast", "Contrast", 0.0f},
        {Adjustment::Gamma, "gamma", "gamma", 0.5f},
        {Adjustment::Sharpness, "sharpness", "sharplevel", 0.0f},
        {Adjustment::Tint, "tint", "tintlevel", 0.0f},
    };
    // All rows share one object. Each field still holds its initial 0 when its row comes up, so
    // 0.25 counts as a change; clearing the writes and marks makes the counts below belong to this
    // row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.property);
        mRenderer.clear();
        mMarks = 0;
        // Comparing with a std::string compares the text, not the addresses of two character
        // arrays.
        EXPECT_EQ(controller::adjustmentInfo(row.adjustment).inputKey, std::string(row.input));
        EXPECT_EQ(controller::adjustmentInfo(row.adjustment).resetValue, row.reset);

        mAdjustments->setAdjustment(row.adjustment, 0.25f);
        EXPECT_EQ(mRenderer.keys(), std::vector<std::string>{row.input});
        EXPECT_FLOAT_EQ(real(mRenderer.last(row.input)), 0.25f);
        EXPECT_EQ(mMarks, 1);
        EXPECT_FLOAT_EQ(mAdjustments->adjustment(row.adjustment), 0.25f);

        // The same value again: nothing written, the mark left alone.
        mAdjustments->setAdjustment(row.adjustment, 0.25f);
        EXPECT_EQ(mRenderer.writes().size(), 1u);
        EXPECT_EQ(mMarks, 1);

        // By name: the same setter.
        mAdjustments->setValueForKey(Value(-0.5), row.property);
        EXPECT_FLOAT_EQ(real(mRenderer.last(row.input)), -0.5f);
        EXPECT_EQ(mMarks, 2);
        EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey(row.property).toReal()), -0.5f);

        // The refresh from the composition is no user change.
        mAdjustments->refreshValueForKey(Value(0.75), row.property);
        EXPECT_FLOAT_EQ(real(mRenderer.last(row.input)), 0.75f);
        EXPECT_EQ(mMarks, 2);
    }
}

// A slider writes the input and marks the preset but leaves the stored property alone, so
// adjustment() still gives 0 after moving contrast to 0.3.
TEST_F(AdjustmentsTest, SlidersWriteTheInputOnlyAndResetButtonsGiveTheResetValue) {
    mAdjustments->sliderMoved(Adjustment::Contrast, 0.3f);
    EXPECT_FLOAT_EQ(real(mRenderer.last("Contrast")), 0.3f);
    EXPECT_EQ(mMarks, 1);
    EXPECT_FLOAT_EQ(mAdjustments->adjustment(Adjustment::Contrast), 0.0f) << "the property follows at the refresh";

    mAdjustments->resetPressed(Adjustment::Gamma);
    EXPECT_FLOAT_EQ(real(mRenderer.last("gamma")), 0.5f);
    // Tint already holds 0, yet its reset writes the input and counts as the third mark: a reset
    // is not skipped for an unchanged value as setAdjustment is.
    mAdjustments->resetPressed(Adjustment::Tint);
    EXPECT_FLOAT_EQ(real(mRenderer.last("tintlevel")), 0.0f);
    EXPECT_EQ(mMarks, 3);
    EXPECT_EQ(mWidgets.names(), (std::vector<std::string>{"slider 4 0.5", "slider 6 0"}));
}

TEST_F(AdjustmentsTest, RecenterMovesOneSliderAndWritesNoInput) {
    // Tag 5 is gamma, which recenter takes to 0 (its reset button gives 0.5);
    // tag 6 is focus, which goes to 0.5.
    for (int tag = 0; tag <= 10; ++tag) mAdjustments->recenter(tag);
    // Eleven tags give nine calls, so a tag without a slider passes silently. Tag order is not
    // slider order: tag 6, focus, moves slider 7, the sixth entry.
    EXPECT_EQ(mWidgets.names(), (std::vector<std::string>{"slider 1 0", "slider 0 0", "slider 2 0", "slider 3 0",
                                                           "slider 4 0", "slider 7 0.5", "slider 6 0", "slider 5 0",
                                                           "slider 8 0"}));
    EXPECT_TRUE(mRenderer.writes().empty());
    EXPECT_EQ(mMarks, 0);
}

// ---- Rotation ----

TEST_F(AdjustmentsTest, RotationTableOfQuarterTurns) {
    // set is the angle asked for and stored is its remainder by 360 with the sign kept: 450
    // becomes 90 and -450 becomes -90. rotateAspect goes by the size of the stored angle: true
    // from 46 to 134 and from 226 to 314, false at 45, 135 and 315.
    struct Row {
        int set;
        int stored;
        bool rotateAspect;
    };
    const Row rows[] = {
        {90, 90, true},     {180, 180, false}, {135, 135, false}, {45, 45, false},    {46, 46, true},
        {134, 134, true},   {226, 226, true},  {314, 314, true},  {315, 315, false},  {450, 90, true},
        {400, 40, false},   {-90, -90, true},  {-270, -270, true}, {-180, -180, false}, {-450, -90, true},
        {-45, -45, false},  {0, 0, false},
    };
    // lastRotation() must give the stored angle of the row before, not the angle that was asked
    // for. Neighbouring rows must differ once reduced by 360, or the setter would skip the row and
    // write nothing.
    int previous = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.set);
        mRenderer.clear();
        mMarks = 0;
        mAdjustments->setRotation(row.set);
        EXPECT_EQ(mAdjustments->rotation(), row.stored);
        EXPECT_EQ(mAdjustments->lastRotation(), previous);
        // Scale is written again with each rotation. The zoom is still at its initial 1 here, so
        // the value is 2 / 1 = 2.
        EXPECT_EQ(mRenderer.keys(), (std::vector<std::string>{"Rotation", "RotateAspect", "Scale"}));
        EXPECT_EQ(mRenderer.last("Rotation")->toInteger(), row.stored);
        EXPECT_EQ(mRenderer.last("RotateAspect")->toBool(), row.rotateAspect);
        EXPECT_FLOAT_EQ(real(mRenderer.last("Scale")), 2.0f);
        // The three inputs change under one lock, so drawing that takes the lock cannot meet a new
        // angle with the old aspect.
        for (const auto& write : mRenderer.writes()) EXPECT_TRUE(write.underDrawLock) << write.key;
        EXPECT_EQ(mMarks, 1);
        EXPECT_EQ(PictureAdjustments::isQuarterTurn(row.stored), row.rotateAspect);
        previous = row.stored;
    }
    // The rotation it already has: nothing.
    mRenderer.clear();
    // The last row left the rotation at 0 and the marks at 1, so this call is a repeat and both
    // must stay as they are.
    mAdjustments->setRotation(0);
    EXPECT_TRUE(mRenderer.writes().empty());
    EXPECT_EQ(mMarks, 1);
}

// Turning to 90 with the zoom region not rotated only highlights the button. Going back to 0 tells
// the navigator "vertical NO" before the button goes plain, and 270 with the region rotated sends
// "vertical YES" before the highlight.
TEST_F(AdjustmentsTest, TheRotateButtonShowsWhetherThePictureIsTurnedAndTheNavigatorItsShape) {
    mAdjustments->setRotation(90);
    mAdjustments->setRotation(0);
    // With a rotated zoom region the navigator draws vertically while turned.
    mAdjustments->setValueForKey(Value(1), "rotateZoomRegion");
    mAdjustments->setRotation(270);
    EXPECT_EQ(mWidgets.names(), (std::vector<std::string>{"rotate hilite", "vertical NO", "rotate plain",
                                                           "vertical YES", "rotate hilite"}));
}

// Goes through the setter, the button step, the setup, the zoom and the mirror, since each is a
// separate way to the widgets. If one called a widget while holding the draw lock, a thumbnail
// drawn in that widget could block on it.
TEST_F(AdjustmentsTest, TheWidgetsAreUpdatedWithoutTheDrawLockHeld) {
    // A widget may draw the picture's thumbnail, which takes the draw lock.
    mAdjustments->setValueForKey(Value(1), "rotateZoomRegion");
    mAdjustments->setRotation(90);
    mAdjustments->rotateByStep(90);
    mAdjustments->setupRotation();
    mAdjustments->setValueForKey(Value(0.5), "zoom");
    mAdjustments->flip(true);
    turn();
    // The exact count comes first, because the loop below would pass on an empty list.
    ASSERT_EQ(mWidgets.calls().size(), 8u);
    for (const auto& call : mWidgets.calls()) EXPECT_FALSE(call.underDrawLock) << call.what;
}

// A step goes to the next multiple rather than adding: 45 with step 90 gives 90, not 135, and 270
// wraps to 0. With both flags set the direction turns round, so 0 goes to 270, then 180. A step of
// 0 leaves the angle as it is.
TEST_F(AdjustmentsTest, RotateButtonsStepToTheNextMultiple) {
    struct Row {
        bool shouldFlip;
        bool zandoro;
        int start;
        int step;
        std::vector<int> passes;
    };
    const Row rows[] = {
        {false, false, 0, 90, {90, 180, 270, 0}},
        {true, true, 0, 90, {270, 180, 90, 0}},
        {true, false, 0, 90, {90, 180, 270, 0}},   // a mirroring client alone changes nothing
        {false, true, 0, 90, {90, 180, 270, 0}},
        {false, false, 45, 90, {90}},
        {false, false, 10, 0, {10}},               // a button without a step
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.shouldFlip << row.zandoro << " from " << row.start);
        mShouldFlip = row.shouldFlip;
        mZandoro = row.zandoro;
        // Sets the start angle for each row, so the angle the row before ended on does not matter.
        mAdjustments->rotateTo(row.start);
        std::vector<int> passed;
        for (std::size_t i = 0; i < row.passes.size(); ++i) {
            mAdjustments->rotateByStep(row.step);
            passed.push_back(mAdjustments->rotation());
        }
        EXPECT_EQ(passed, row.passes);
    }
    mAdjustments->rotateTo(400);
    EXPECT_EQ(mAdjustments->rotation(), 40) << "the typed rotation is taken modulo 360";
}

// ---- Pan, tilt and zoom ----

TEST_F(AdjustmentsTest, PanTiltZoomBecomePositionAndScale) {
    // Scale is 2 / zoom, x is (0.5 - pan) * scale, and y is (0.5 - tilt) * scale * height / width.
    // For zoom 0.8, pan 0.6, tilt 0.4 at 640x480: scale 2.5, x = -0.1 * 2.5 = -0.25, y = 0.1 * 2.5
    // * 0.75 = 0.1875. A pan and tilt of 0.5 is the centre.
    struct Row {
        float zoom, pan, tilt;
        controller::Size size;
        float scale, x, y;
    };
    const Row rows[] = {
        {1.0f, 0.5f, 0.5f, {640, 480}, 2.0f, 0.0f, 0.0f},
        {0.5f, 0.0f, 1.0f, {640, 480}, 4.0f, 2.0f, -1.5f},
        {0.5f, 0.25f, 0.75f, {1280, 720}, 4.0f, 1.0f, -0.5625f},
        {0.8f, 0.6f, 0.4f, {640, 480}, 2.5f, -0.25f, 0.1875f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zoom);
        mSize = row.size;
        mRenderer.clear();
        mAdjustments->setPanTilt(row.pan, row.tilt);
        EXPECT_TRUE(mRenderer.writes().empty()) << "pan and tilt alone are stored only";
        // The second and third rows both have zoom 0.5 and still expect three writes. setZoom must
        // not skip an unchanged value, or the pan and tilt stored just before would not reach the
        // renderer.
        mAdjustments->setZoom(row.zoom);  // no navigator: the geometry is applied at once
        EXPECT_EQ(mRenderer.keys(), (std::vector<std::string>{"X_Position", "Y_Position", "Scale"}));
        EXPECT_FLOAT_EQ(real(mRenderer.last("Scale")), row.scale);
        EXPECT_FLOAT_EQ(real(mRenderer.last("X_Position")), row.x);
        EXPECT_FLOAT_EQ(real(mRenderer.last("Y_Position")), row.y);
        for (const auto& write : mRenderer.writes()) EXPECT_TRUE(write.underDrawLock) << write.key;
    }
    EXPECT_EQ(mMarks, 0) << "the geometry does not mark the preset (the zoom slider does)";
}

// The scale after a rotation comes from the stored zoom, 2 / 0.5 = 4, for a quarter turn and a
// half turn alike; the turned aspect does not enter into it.
TEST_F(AdjustmentsTest, ATurnedPictureKeepsItsScale) {
    mAdjustments->setValueForKey(Value(0.5), "zoom");
    mAdjustments->setRotation(90);
    EXPECT_FLOAT_EQ(real(mRenderer.last("Scale")), 4.0f);
    mAdjustments->setRotation(180);
    EXPECT_FLOAT_EQ(real(mRenderer.last("Scale")), 4.0f);
}

TEST_F(AdjustmentsTest, WithANavigatorTheGeometryByNameIsItsChangeNotice) {
    // Has to be set before make(), which decides there whether the adjustments get a geometry
    // observer.
    mObserveGeometry = true;
    make();
    mAdjustments->setValueForKey(Value(0.2), "pan");
    mAdjustments->setValueForKey(Value(0.7), "tilt");
    mAdjustments->setValueForKey(Value(0.5), "zoom");
    EXPECT_EQ(mNotices, (std::vector<std::string>{"pan", "tilt", "zoom"}));
    EXPECT_TRUE(mRenderer.writes().empty()) << "the navigator answers with panTiltZoomChanged";
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("pan").toReal()), 0.2f);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("tilt").toReal()), 0.7f);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("zoom").toReal()), 0.5f);
    // Applies what was stored by name: scale 2 / 0.5 = 4 and x = (0.5 - 0.2) * 4 = 1.2.
    mAdjustments->panTiltZoomChanged();
    EXPECT_FLOAT_EQ(real(mRenderer.last("Scale")), 4.0f);
    EXPECT_FLOAT_EQ(real(mRenderer.last("X_Position")), 1.2f);
}

// Valid values are stored first, so the checks at the end show that a rejected value leaves the
// old one in place rather than resetting it.
TEST_F(AdjustmentsTest, AZoomOfZeroOrBelowOrANonFiniteValueByNameIsIgnoredWithALogLine) {
    mAdjustments->setValueForKey(Value(0.5), "zoom");
    mAdjustments->setValueForKey(Value(0.1), "exposure");
    mRenderer.clear();
    mMarks = 0;
    mLog.clear();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Properties that write no input, such as focus, are checked too. The last entry is finite as
    // a double but too large for a float, so testing the double for infinity alone would let it
    // through.
    const std::pair<const char*, double> rejected[] = {
        {"zoom", 0.0}, {"zoom", -0.25}, {"zoom", nan}, {"zoom", inf}, {"pan", nan},
        {"tilt", -inf}, {"exposure", nan}, {"rotation", inf}, {"focus", nan}, {"zoom", 1e300},
    };
    for (const auto& [key, value] : rejected) mAdjustments->setValueForKey(Value(value), key);
    EXPECT_TRUE(mRenderer.writes().empty());
    EXPECT_EQ(mMarks, 0);
    // One log line per rejected entry, so a value that is dropped silently or reported twice also
    // fails.
    EXPECT_EQ(mLog.countPrefix("Ignoring "), std::size(rejected));
    EXPECT_EQ(mLog.count("Ignoring zoom 0: a zoom must be above 0"), 1u);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("zoom").toReal()), 0.5f);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("exposure").toReal()), 0.1f);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("pan").toReal()), 0.5f);
    EXPECT_EQ(mAdjustments->valueForKey("rotation").toInteger(), 0);
}

// ---- Mirror ----

TEST_F(AdjustmentsTest, TheMirrorWritesItsInputAndTheRefreshOnlyTheButton) {
    mAdjustments->setValueForKey(Value(true), "mirrorButtonState");
    EXPECT_EQ(mRenderer.keys(), std::vector<std::string>{"flip_horizontal"});
    EXPECT_TRUE(mRenderer.last("flip_horizontal")->toBool());
    EXPECT_EQ(mMarks, 1);
    EXPECT_TRUE(mAdjustments->valueForKey("mirrorButtonState").toBool());

    mRenderer.clear();
    // Unlike the other adjustments, whose refresh writes the input again, the mirror's refresh
    // changes the stored state and the button's state and highlight only.
    mAdjustments->refreshValueForKey(Value(false), "mirrorButtonState");
    EXPECT_TRUE(mRenderer.writes().empty()) << "the input already holds the refreshed state";
    EXPECT_EQ(mMarks, 1);
    EXPECT_FALSE(mAdjustments->mirrorButtonState());
    EXPECT_EQ(mWidgets.names(),
              (std::vector<std::string>{"mirror on", "mirror hilite", "mirror off", "mirror plain"}));
}

// ---- By name ----

TEST_F(AdjustmentsTest, PropertiesByNameAndUnknownNames) {
    mAdjustments->setValueForKey(Value(0.3), "whiteBalance");
    mAdjustments->setValueForKey(Value(0.6), "focus");
    mAdjustments->setValueForKey(Value(0.9), "brightness");
    mAdjustments->setValueForKey(Value(77), "lastRotation");
    EXPECT_TRUE(mRenderer.writes().empty()) << "the hardware mirrors are plain stores";
    EXPECT_EQ(mMarks, 0);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("whiteBalance").toReal()), 0.3f);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("focus").toReal()), 0.6f);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("brightness").toReal()), 0.9f);
    EXPECT_EQ(mAdjustments->valueForKey("lastRotation").toInteger(), 77);
    EXPECT_FLOAT_EQ(float(mAdjustments->valueForKey("gamma").toReal()), 0.0f) << "fields start at zero";

    // The fraction is cut off, not rounded: 90.9 is stored as 90, and it reads back as an integer
    // value.
    mAdjustments->setValueForKey(Value(90.9), "rotation");
    EXPECT_EQ(mAdjustments->valueForKey("rotation").toInteger(), 90);
    EXPECT_TRUE(mAdjustments->valueForKey("rotation").isInteger());

    mLog.clear();
    mRenderer.clear();
    // An unknown name gives a null value when read and is ignored when set; each leaves its own
    // log line.
    EXPECT_TRUE(mAdjustments->valueForKey("hue").isNull());
    mAdjustments->setValueForKey(Value(1.0), "hue");
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"Getting the hue is not supported yet. Stop hueing yourself!",
                                                       "Setting the hue is not supported yet. Stop hueing yourself!"}));
    EXPECT_TRUE(mRenderer.writes().empty());
}

// ---- Threads ----

TEST_F(AdjustmentsTest, WidgetUpdatesFromAnotherThreadArePostedToTheMainThread) {
    // Joining before the checks means the setters have finished and the fixture's plain members
    // are not read while another thread changes them.
    std::thread remote([this] {
        mAdjustments->setRotation(90);
        mAdjustments->setValueForKey(Value(true), "mirrorButtonState");
        mAdjustments->resetPressed(Adjustment::Gamma);
        mAdjustments->setIs169(true);
    });
    remote.join();
    // The inputs are written from the calling thread; the widgets wait for
    // the main loop.
    EXPECT_FLOAT_EQ(real(mRenderer.last("gamma")), 0.5f);
    EXPECT_TRUE(mRenderer.last("flip_horizontal")->toBool());
    EXPECT_TRUE(mWidgets.calls().empty());
    turn();
    // The posted updates run in the order the setters were called, so the buttons and the slider
    // end in the state of the last change.
    EXPECT_EQ(mWidgets.names(), (std::vector<std::string>{"rotate hilite", "mirror on", "mirror hilite",
                                                           "slider 4 0.5", "is169 YES"}));
    for (const auto& call : mWidgets.calls()) EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.what;
}

// The queued update outlives the object that posted it, so it has to notice that the adjustments
// are gone. The widgets still exist in the fixture, so a call that came through would be recorded.
TEST_F(AdjustmentsTest, UpdatesQueuedForTheWidgetsAreDroppedOnceTheAdjustmentsAreGone) {
    std::thread remote([this] { mAdjustments->setRotation(90); });
    remote.join();
    mAdjustments.reset();
    turn();
    EXPECT_TRUE(mWidgets.calls().empty());
}

TEST_F(AdjustmentsTest, BeforeTheRendererExistsNothingIsWrittenButTheValuesAreKept) {
    // The context has just a loop and a renderer callback that returns null. The preset mark, size
    // and widgets are unset, so both setters must manage without them while still storing their
    // values.
    PictureAdjustments::Context c;
    c.mainLoop = &mLoop;
    c.renderer = []() -> controller::Renderer* { return nullptr; };
    PictureAdjustments early(std::move(c));
    early.setAdjustment(Adjustment::Exposure, 0.4f);
    early.setRotation(90);
    EXPECT_FLOAT_EQ(early.adjustment(Adjustment::Exposure), 0.4f);
    EXPECT_EQ(early.rotation(), 90);
}

}  // namespace
