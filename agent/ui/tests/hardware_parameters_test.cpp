// The hardware rows on fakes: which rows a camera gets and where they sit,
// what a moved slider or a flipped switch writes, the camera's values and
// locks flowing back (locked, automatic, below the threshold, the exposure
// row that has only its lock), the grab after video starts, the rows built
// again for new camera features, and the values of a burst of notices from
// the render thread reaching the rows in one refresh on the main thread.
#include "ui/HardwareParametersController.h"
#include "ui/HardwareParametersView.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UiFixture.h"

namespace {

using foundation::Value;
using ui::HardwareCapabilities;
using ui::HardwareParametersController;
using ui::HardwareParametersView;
using ui::LVToggleSliderViewController;
using ui::Point;
using ui::Rect;

// A row's controls: what they show, and every call with its thread.
class FakeRow final : public ui::ToggleSliderRowView {
public:
    // The row remembers the thread it should be driven from. Setters called from another one are
    // counted in offMainCalls, which tests expect to stay 0. The getters and setActions are not
    // counted.
    FakeRow(double width, double height, std::thread::id mainThread)
        : mSize{0, 0, width, height}, mMainThread(mainThread) {}

    void setLabel(const std::string& text) override { touch(), mLabel = text; }
    std::string label() const override { return mLabel; }
    void setSliderHidden(bool hidden) override { touch(), sliderHidden = hidden; }
    void setSliderEnabled(bool enabled) override { touch(), sliderEnabled_ = enabled; }
    bool sliderEnabled() const override { return sliderEnabled_; }
    // Counts each call, even one that repeats the value. moveSlider changes the field directly, so
    // sliderSets tells what the controller did apart from what the user did.
    void setSliderValue(float value) override {
        touch();
        slider = value;
        ++sliderSets;
    }
    float sliderValue() const override { return slider; }
    void setSwitchState(int state) override { touch(), switchState_ = state; }
    int switchState() const override { return switchState_; }
    void setSwitchImage(const std::string& name) override { touch(), image = name; }
    Rect bounds() const override { return mSize; }
    void setOrigin(Point p) override { touch(), origin = p; }
    // The slider action's flag says whether the reset button caused it: moveSlider passes false
    // and pressReset true.
    void setActions(std::function<void(bool)> sliderAction, std::function<void()> lockAction) override {
        mSlider = std::move(sliderAction);
        mLock = std::move(lockAction);
    }

    // The user's hand.
    void moveSlider(float value) {
        slider = value;
        mSlider(false);
    }
    // Leaves the slider where it is, so a slider at 0 afterwards was put there by the controller.
    void pressReset() { mSlider(true); }
    void flipSwitch() {
        // As with a real switch the state changes before the action runs, so the controller reads
        // the new state. 1 is automatic and 0 is locked.
        switchState_ = switchState_ == 0 ? 1 : 0;
        mLock();
    }

    bool sliderHidden = false;
    bool sliderEnabled_ = true;
    // The middle position differs from the values the tests send, so a slider that nobody moved is
    // recognised.
    float slider = 0.5f;
    int switchState_ = 1;
    std::string image;
    // No layout gives a negative origin, so a row that was not placed stands out.
    Point origin{-1, -1};
    int sliderSets = 0;
    int offMainCalls = 0;

private:
    void touch() {
        if (std::this_thread::get_id() != mMainThread) ++offMainCalls;
    }
    std::string mLabel;
    Rect mSize;
    std::thread::id mMainThread;
    std::function<void(bool)> mSlider;
    std::function<void()> mLock;
};

// The renderer's input and output tables (any thread) and its observers.
class HardwareRenderer final : public controller::Renderer {
public:
    // The interface demands these, but the hardware rows need none of them, so they do nothing.
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}

    void setInputValue(const std::string& key, const Value& value) override {
        std::lock_guard lock(mMutex);
        mInputs[key] = value;
        // Counts writes and not changes: a repeated value counts again, and so does a test's own
        // call. Tests therefore take a count before the step they watch.
        ++mInputWrites[key];
    }
    Value inputValue(const std::string& key) const override {
        std::lock_guard lock(mMutex);
        auto it = mInputs.find(key);
        // A key that was not written yet reads as an empty Value, and looking it up adds no entry.
        return it == mInputs.end() ? Value() : it->second;
    }
    Value outputValue(const std::string& key) const override {
        std::lock_guard lock(mMutex);
        auto it = mOutputs.find(key);
        return it == mOutputs.end() ? Value() : it->second;
    }
    bool haveExposureLock() const override { return caps.exposureLock; }
    bool haveExposure() const override { return caps.exposure; }
    bool haveWB() const override { return caps.whiteBalance; }
    bool haveFocus() const override { return caps.focus; }
    bool observeValue(const std::string& keyPath, std::function<void()> changed) override {
        // Several observers may watch one key path, and they are called in the order they were
        // added. This list has no lock, so registration has to be finished before another thread
        // reports.
        mObservers[keyPath].push_back(std::move(changed));
        return true;
    }

    // The capture patch's output changes, and its notice (on the caller's
    // thread, as the renderer calls observers on the thread of the frame).
    void report(const std::string& key, const Value& value) {
        {
            // The lock is released before the observers run. They read outputs and write inputs
            // through this same object, and std::mutex is not recursive, so holding it across the
            // calls would deadlock.
            std::lock_guard lock(mMutex);
            mOutputs[key] = value;
        }
        for (auto& observer : mObservers["patch." + key + ".value"]) observer();
    }
    int inputWrites(const std::string& key) const {
        std::lock_guard lock(mMutex);
        auto it = mInputWrites.find(key);
        return it == mInputWrites.end() ? 0 : it->second;
    }

    // Plain data without a lock. Tests set it before the rows are built, because the set-up reads
    // it through the have functions above.
    HardwareCapabilities caps;

private:
    mutable std::mutex mMutex;
    std::map<std::string, Value> mInputs;
    std::map<std::string, Value> mOutputs;
    std::map<std::string, int> mInputWrites;
    std::map<std::string, std::vector<std::function<void()>>> mObservers;  // set up before any report
};

// The order is exposure lock, exposure value, white balance, focus. The first two are separate
// because a camera may offer the lock without the value.
constexpr HardwareCapabilities kAll{true, true, true, true};

// Connects a real controller to the fake renderer and rows. A test builds rows with build(), acts
// as the user through fake() or as the camera through report(), and calls turn() to let the queued
// refresh reach the rows. Writes to the inputs and preset marks can be checked without a turn.
class HardwareRowsTest : public uitest::UiTest {
protected:
    HardwareRowsTest() {
        HardwareParametersController::Context c;
        c.mainLoop = &mLoop;
        c.renderer = [this] { return &mRenderer; };
        c.presetModified = [this](bool modified) {
            // A locked camera value marks the preset from the thread that reported it, so the
            // marks need their own lock.
            std::lock_guard lock(mMarkMutex);
            mMarks.push_back(modified);
        };
        c.makeRow = [this] {
            // Rows of 260 by 30, but the focus row (the third) is 34 high, so
            // a layout that assumed equal heights would show.
            const double height = mMadeRows.size() == 2 ? 34 : 30;
            // Takes the id of the thread that makes the row as the main one, so rows have to be
            // built on the test's thread.
            auto row = std::make_unique<FakeRow>(260, height, std::this_thread::get_id());
            // A plain pointer, as the controller's view owns the row. It dangles once the rows are
            // replaced, which is why build() clears the list first.
            mMadeRows.push_back(row.get());
            return row;
        };
        c.showRows = [this](HardwareParametersView* view) { mShown.push_back(view); };
        // Stores which rows view exists at the moment of the update, so a test can tell an update
        // after the rebuild from one that came too early.
        c.updateWindow = [this] { mWindowUpdates.push_back(mController->hardwareParametersView()); };
        mController = std::make_unique<HardwareParametersController>(std::move(c));
        // Done once for all the rows a test builds. The observers belong to the controller and
        // keep working when build() replaces the view.
        mController->observeRenderer(mRenderer);
    }

    // The features must yield at least one row, since the view is dereferenced at the end. For a
    // camera without controls a test calls setupHardwareParametersView itself. References from an
    // earlier build must not be used after this.
    HardwareParametersView& build(HardwareCapabilities caps) {
        mRenderer.caps = caps;
        mMadeRows.clear();
        mController->setupHardwareParametersView();
        EXPECT_NE(mController->hardwareParametersView(), nullptr);
        return *mController->hardwareParametersView();
    }
    LVToggleSliderViewController& row(const std::string& name) {
        for (const auto& r : mController->hardwareParametersView()->hardwareParameters())
            if (r->name() == name) return *r;
        // A missing name is recorded as a failure, and the first row is returned so that the
        // reference stays valid and the test can go on. This needs a view with at least one row.
        ADD_FAILURE() << "no row " << name;
        return *mController->hardwareParametersView()->hardwareParameters().front();
    }
    // The cast holds because makeRow above is the one source of rows and makes nothing but
    // FakeRow.
    FakeRow& fake(const std::string& name) { return static_cast<FakeRow&>(row(name).view()); }
    std::size_t marks() {
        std::lock_guard lock(mMarkMutex);
        return mMarks.size();
    }
    // Advances by no time, so work queued for the main loop runs while timers with a delay stay
    // pending.
    void turn() { advance(std::chrono::milliseconds(0)); }

    HardwareRenderer mRenderer;
    std::vector<FakeRow*> mMadeRows;
    std::vector<HardwareParametersView*> mShown;
    // The rows view at each update of the window.
    std::vector<HardwareParametersView*> mWindowUpdates;
    std::mutex mMarkMutex;
    std::vector<bool> mMarks;
    // Declared last so that it is destroyed first: its callbacks use the renderer, the lists and
    // the mutex above.
    std::unique_ptr<HardwareParametersController> mController;
};

// ---- Rows per camera ----

TEST_F(HardwareRowsTest, ACameraGetsARowPerControlInOrderFromTheTop) {
    struct Row {
        std::string name;
        std::string lockInput;
        std::optional<std::string> valueInput;
        Point origin;
    };
    struct Case {
        const char* what;
        HardwareCapabilities caps;
        std::vector<Row> rows;
        Rect minimumSize;
    };
    // The width is 24 + 260 + 24 = 308 and the height is the sum of the rows plus 10. All three
    // rows give 30 + 30 + 34 + 10 = 104. With white balance and focus alone, focus is the second
    // row made and 30 high, so 30 + 30 + 10 = 70.
    const Case cases[] = {
        {"all three",
         kAll,
         {{"Exposure", "inputExposureLock", "inputBrightness", {24, 0}},
          {"White Balance", "inputWhiteBalanceLock", "inputWhiteBalance", {24, 30}},
          {"Focus", "inputFocusLock", "inputFocus", {24, 60}}},
         {0, 0, 308, 104}},
        {"exposure lock without its value",
         {true, false, false, false},
         {{"Exposure", "inputExposureLock", std::nullopt, {24, 0}}},
         {0, 0, 308, 40}},
        {"white balance and focus",
         {false, false, true, true},
         {{"White Balance", "inputWhiteBalanceLock", "inputWhiteBalance", {24, 0}},
          {"Focus", "inputFocusLock", "inputFocus", {24, 30}}},
         {0, 0, 308, 70}},
        // An exposure value without the lock is no exposure row.
        {"exposure value alone", {false, true, false, true}, {{"Focus", "inputFocusLock", "inputFocus", {24, 0}}},
         {0, 0, 308, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HardwareParametersView& view = build(c.caps);
        ASSERT_EQ(view.hardwareParameters().size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const LVToggleSliderViewController& r = *view.hardwareParameters()[i];
            const auto& fakeRow = static_cast<const FakeRow&>(r.view());
            EXPECT_EQ(fakeRow.label(), c.rows[i].name + ":");
            EXPECT_EQ(r.name(), c.rows[i].name);
            EXPECT_EQ(r.lockedInput(), c.rows[i].lockInput);
            EXPECT_EQ(r.valueInput(), c.rows[i].valueInput);
            // The slider is hidden exactly when the row has no value input, which leaves the
            // switch usable on its own.
            EXPECT_EQ(fakeRow.sliderHidden, !c.rows[i].valueInput);
            EXPECT_EQ(fakeRow.origin, c.rows[i].origin);
        }
        EXPECT_EQ(view.minimumSize(), c.minimumSize);
    }
}

TEST_F(HardwareRowsTest, NewFeaturesReplaceTheRowsAndACameraWithoutControlsLeavesNone) {
    build(kAll);
    // Kept for its address alone. The next build replaces this view, so the pointer is compared
    // but not followed.
    HardwareParametersView* first = mController->hardwareParametersView();
    build({false, false, false, true});
    ASSERT_EQ(mShown.size(), 2u);
    EXPECT_EQ(mShown[0], first);
    EXPECT_EQ(mShown[1], mController->hardwareParametersView());
    EXPECT_EQ(mController->hardwareParametersView()->hardwareParameters().size(), 1u);

    // Set by hand, because build() expects a view and this camera must leave none. The window side
    // is told with a null view.
    mRenderer.caps = {};
    mController->setupHardwareParametersView();
    EXPECT_EQ(mController->hardwareParametersView(), nullptr);
    ASSERT_EQ(mShown.size(), 3u);
    EXPECT_EQ(mShown[2], nullptr);

    // The notice comes on the render thread; the rows are built on the main
    // loop.
    mRenderer.caps = kAll;
    // The thread is joined before the checks, so rows or a window update made directly on it would
    // be seen here, ahead of the turn.
    std::thread([this] { mController->cameraFeaturesChanged({"LumivoCameraFeaturesChanged", nullptr, {}}); }).join();
    EXPECT_EQ(mController->hardwareParametersView(), nullptr);
    EXPECT_TRUE(mWindowUpdates.empty());
    turn();
    ASSERT_NE(mController->hardwareParametersView(), nullptr);
    EXPECT_EQ(mController->hardwareParametersView()->hardwareParameters().size(), 3u);
    // Then the window: the controls from the inputs, its size for the rows.
    EXPECT_EQ(mWindowUpdates, std::vector<HardwareParametersView*>{mController->hardwareParametersView()});

    // The refresh from the inputs reaches the new rows.
    mController->setValsFor("inputFocus", 0.65f, true);
    EXPECT_FLOAT_EQ(fake("Focus").slider, 0.65f);
    EXPECT_TRUE(row("Focus").locked());
}

// ---- The user's hand ----

TEST_F(HardwareRowsTest, AMovedRowWritesItsOwnInputAndMarksThePreset) {
    build(kAll);
    struct Case {
        const char* row;
        const char* valueInput;
        const char* lockInput;
    };
    const Case cases[] = {{"Exposure", "inputBrightness", "inputExposureLock"},
                          {"White Balance", "inputWhiteBalance", "inputWhiteBalanceLock"},
                          {"Focus", "inputFocus", "inputFocusLock"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // The marks pile up over the three rows, so each round counts from its own start: one for
        // the slider and one for each flip make before + 3.
        const std::size_t before = marks();
        fake(c.row).moveSlider(0.7f);
        EXPECT_EQ(mRenderer.inputValue(c.valueInput), Value(0.7f));
        EXPECT_EQ(row(c.row).level(), 0.7f);
        EXPECT_EQ(marks(), before + 1);

        // Automatic (1) to locked (0): the lock input becomes true and the
        // slider usable; and back.
        fake(c.row).flipSwitch();
        EXPECT_EQ(mRenderer.inputValue(c.lockInput), Value(true));
        EXPECT_FALSE(row(c.row).automatic());
        EXPECT_TRUE(fake(c.row).sliderEnabled_);
        EXPECT_EQ(fake(c.row).image, "on");
        fake(c.row).flipSwitch();
        EXPECT_EQ(mRenderer.inputValue(c.lockInput), Value(false));
        EXPECT_TRUE(row(c.row).automatic());
        EXPECT_FALSE(fake(c.row).sliderEnabled_);
        EXPECT_EQ(fake(c.row).image, "off");
        EXPECT_EQ(marks(), before + 3);
    }
    // Only the moved rows' inputs were written, once each.
    EXPECT_EQ(mRenderer.inputWrites("inputFocus"), 1);
    EXPECT_EQ(mRenderer.inputWrites("inputWhiteBalance"), 1);
}

TEST_F(HardwareRowsTest, TheResetButtonPutsSliderAndInputTo0) {
    build(kAll);
    fake("Focus").moveSlider(0.6f);
    // The fake's slider still shows 0.6 at this point, so both zeros come from the controller's
    // handling of the reset.
    fake("Focus").pressReset();
    EXPECT_EQ(fake("Focus").slider, 0.0f);
    EXPECT_EQ(mRenderer.inputValue("inputFocus"), Value(0.0f));
}

TEST_F(HardwareRowsTest, AnExposureRowWithOnlyItsLockWritesNoLevel) {
    build({true, false, false, false});
    // The slider is hidden in such a row, but its action can still arrive. It must not write the
    // brightness input, while the switch below works as usual.
    fake("Exposure").moveSlider(0.4f);
    EXPECT_EQ(mRenderer.inputWrites("inputBrightness"), 0);
    fake("Exposure").flipSwitch();
    EXPECT_EQ(mRenderer.inputValue("inputExposureLock"), Value(true));
}

// ---- The camera's values flowing back ----

TEST_F(HardwareRowsTest, ACameraValueMovesTheSliderAndWhileLockedTheInput) {
    struct Case {
        const char* what;
        const char* output;
        const char* lockedOutput;
        const char* row;
        const char* valueInput;
        bool locked;
        double reported;
        bool shown;
    };
    // The last three are values that must be ignored even while locked: 0.0005 lies under the
    // threshold, and 0 and -1 do so too. Ignored means no slider move, no input write and no mark.
    const Case cases[] = {
        {"exposure locked", "outputBrightness", "outputExposureLocked", "Exposure", "inputBrightness", true, 0.42,
         true},
        {"exposure automatic", "outputBrightness", "outputExposureLocked", "Exposure", "inputBrightness", false, 0.42,
         true},
        {"white balance locked", "outputWhiteBalance", "outputWhiteBalanceLocked", "White Balance",
         "inputWhiteBalance", true, 0.3, true},
        {"focus automatic", "outputFocus", "outputFocusLocked", "Focus", "inputFocus", false, 0.8, true},
        {"focus below the threshold", "outputFocus", "outputFocusLocked", "Focus", "inputFocus", true, 0.0005, false},
        {"exposure at 0", "outputBrightness", "outputExposureLocked", "Exposure", "inputBrightness", true, 0.0, false},
        {"the start value", "outputWhiteBalance", "outputWhiteBalanceLocked", "White Balance", "inputWhiteBalance",
         true, -1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(kAll);
        // A known value that no case reports, so an overwritten input is noticed. The write count
        // is taken after it, as this call counts too.
        mRenderer.setInputValue(c.valueInput, Value(0.25));
        const int writes = mRenderer.inputWrites(c.valueInput);
        const std::size_t before = marks();
        // The lock goes first and gets its own turn, because it decides whether the value that
        // follows may enter the input. The slider count is taken after that turn and so covers the
        // value alone.
        std::thread([this, &c] { mRenderer.report(c.lockedOutput, Value(c.locked)); }).join();
        turn();
        const int sets = fake(c.row).sliderSets;
        std::thread([this, &c] { mRenderer.report(c.output, Value(c.reported)); }).join();
        turn();
        if (!c.shown) {
            EXPECT_EQ(fake(c.row).sliderSets, sets);
            EXPECT_EQ(mRenderer.inputWrites(c.valueInput), writes);
            EXPECT_EQ(marks(), before);
            continue;
        }
        EXPECT_FLOAT_EQ(fake(c.row).slider, float(c.reported));
        // The slider follows the switch: usable only while locked.
        EXPECT_EQ(fake(c.row).sliderEnabled_, c.locked);
        // A locked row's camera value becomes part of the preset: it goes into the input and marks
        // it once. In automatic mode the slider merely displays it. The mark count dates from
        // before the lock report, so the lock itself must add no mark.
        if (c.locked) {
            EXPECT_EQ(mRenderer.inputValue(c.valueInput), Value(c.reported));
            EXPECT_EQ(marks(), before + 1);
        } else {
            EXPECT_EQ(mRenderer.inputValue(c.valueInput), Value(0.25));
            EXPECT_EQ(marks(), before);
        }
        EXPECT_EQ(fake(c.row).offMainCalls, 0);
    }
}

TEST_F(HardwareRowsTest, TheCameraLocksMoveTheSwitchesAndOnlyWhiteBalanceAndFocusTheirInputs) {
    build(kAll);
    mRenderer.setInputValue("inputExposureLock", Value(false));
    std::thread([this] {
        mRenderer.report("outputExposureLocked", Value(true));
        mRenderer.report("outputWhiteBalanceLocked", Value(true));
        mRenderer.report("outputFocusLocked", Value(true));
    }).join();
    turn();
    for (const char* name : {"Exposure", "White Balance", "Focus"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(row(name).locked());
        EXPECT_TRUE(fake(name).sliderEnabled_);
        EXPECT_EQ(fake(name).image, "on");
    }
    // The exposure switch has moved, yet its input keeps the false written above. White balance
    // and focus take the camera's lock into their inputs.
    EXPECT_EQ(mRenderer.inputValue("inputExposureLock"), Value(false));
    EXPECT_EQ(mRenderer.inputValue("inputWhiteBalanceLock"), Value(true));
    EXPECT_EQ(mRenderer.inputValue("inputFocusLock"), Value(true));

    // Unlocking takes the same way back, and it must leave the other rows' locks alone.
    std::thread([this] { mRenderer.report("outputFocusLocked", Value(false)); }).join();
    turn();
    EXPECT_FALSE(row("Focus").locked());
    EXPECT_FALSE(fake("Focus").sliderEnabled_);
    EXPECT_EQ(mRenderer.inputValue("inputFocusLock"), Value(false));
    EXPECT_TRUE(row("White Balance").locked());
}

TEST_F(HardwareRowsTest, AnExposureRowWithOnlyItsLockFollowsOnlyTheExposureLock) {
    build({true, false, true, true});
    // White balance and focus first come from the camera as automatic.
    std::thread([this] {
        mRenderer.report("outputWhiteBalanceLocked", Value(false));
        mRenderer.report("outputFocusLocked", Value(false));
    }).join();
    turn();
    // The new view has just the exposure row, but the controller still observes all the outputs.
    // Reports for the missing rows must find no row and not land on this one.
    build({true, false, false, false});
    const int switchBefore = fake("Exposure").switchState_;
    std::thread([this] {
        mRenderer.report("outputWhiteBalanceLocked", Value(true));
        mRenderer.report("outputFocusLocked", Value(true));
        // The row has no value input, so a brightness report may not move its hidden slider.
        mRenderer.report("outputBrightness", Value(0.6));
    }).join();
    turn();
    EXPECT_EQ(fake("Exposure").switchState_, switchBefore);
    EXPECT_EQ(fake("Exposure").sliderSets, 0);

    std::thread([this] { mRenderer.report("outputExposureLocked", Value(true)); }).join();
    turn();
    EXPECT_TRUE(row("Exposure").locked());
    EXPECT_EQ(fake("Exposure").sliderSets, 0);
}

TEST_F(HardwareRowsTest, SetValsForFindsTheLockOnlyExposureRowForTheLockAlone) {
    HardwareParametersView& lockOnly = build({true, false, false, false});
    // The row carries no value input, yet the brightness key still has to find it. It takes the
    // lock from the call and drops the 0.9.
    lockOnly.setValsFor("inputBrightness", 0.9f, true);
    EXPECT_TRUE(row("Exposure").locked());
    EXPECT_EQ(fake("Exposure").sliderSets, 0);
    // Without a lock in the call there is nothing left for this row to take.
    lockOnly.setValFor("inputBrightness", 0.9f);
    EXPECT_EQ(fake("Exposure").sliderSets, 0);

    // Replaces the view, so lockOnly must not be used from here on.
    HardwareParametersView& all = build(kAll);
    all.setValsFor("inputWhiteBalance", 0.35f, true);
    EXPECT_FLOAT_EQ(fake("White Balance").slider, 0.35f);
    EXPECT_TRUE(row("White Balance").locked());
    // A key that belongs to no row changes nothing, and the locks of the other rows stay off.
    all.setValsFor("inputNothing", 0.1f, true);
    EXPECT_FALSE(row("Focus").locked());
    EXPECT_FALSE(row("Exposure").locked());
}

TEST_F(HardwareRowsTest, ABurstFromTheRenderThreadGivesOneRefreshWithTheLastValues) {
    build(kAll);
    // White balance is locked and applied beforehand, so its values will go on into the input. The
    // slider counts are taken after this turn and leave its refresh out.
    mRenderer.report("outputWhiteBalanceLocked", Value(true));
    turn();
    const int exposureSets = fake("Exposure").sliderSets;
    const int balanceSets = fake("White Balance").sliderSets;
    std::thread([this] {
        // The last round gives 200 / 1000 + 0.1 = 0.3 for the brightness and 200 / 1000 + 0.5 =
        // 0.7 for the white balance. These are the values the rows must show after 400 notices.
        for (int i = 1; i <= 200; ++i) {
            mRenderer.report("outputBrightness", Value(i / 1000.0 + 0.1));
            mRenderer.report("outputWhiteBalance", Value(i / 1000.0 + 0.5));
        }
        mRenderer.report("outputExposureLocked", Value(true));
        // Lock and unlock arrive before the same turn. The later one wins, so the row ends
        // unlocked.
        mRenderer.report("outputExposureLocked", Value(false));
    }).join();
    // Nothing reached the rows before the main loop turned.
    EXPECT_EQ(fake("Exposure").sliderSets, exposureSets);
    turn();
    // One more set for 200 values: the notices overwrite a pending value and share one queued
    // refresh.
    EXPECT_EQ(fake("Exposure").sliderSets, exposureSets + 1);
    EXPECT_EQ(fake("White Balance").sliderSets, balanceSets + 1);
    EXPECT_FLOAT_EQ(fake("Exposure").slider, 0.3f);
    EXPECT_FLOAT_EQ(fake("White Balance").slider, 0.7f);
    EXPECT_FALSE(row("Exposure").locked());
    // The locked white balance followed the camera into its input at each
    // notice; the last one stands.
    EXPECT_NEAR(mRenderer.inputValue("inputWhiteBalance").getReal().value_or(0), 0.7, 1e-9);
    for (FakeRow* r : mMadeRows) EXPECT_EQ(r->offMainCalls, 0);
    // No second refresh is left queued, and a later notice brings only its
    // own value.
    turn();
    // Another turn without a notice must not set the sliders again. After the focus report below,
    // likewise, just the focus slider moves, so a refresh applies what is pending and then forgets
    // it.
    EXPECT_EQ(fake("Exposure").sliderSets, exposureSets + 1);
    const int focusSets = fake("Focus").sliderSets;
    std::thread([this] { mRenderer.report("outputFocus", Value(0.45)); }).join();
    turn();
    EXPECT_EQ(fake("Focus").sliderSets, focusSets + 1);
    EXPECT_EQ(fake("Exposure").sliderSets, exposureSets + 1);
    EXPECT_EQ(fake("White Balance").sliderSets, balanceSets + 1);
}

// The model alone: however many changes come from other threads between two
// turns of the main loop, the rows view is reached once.
TEST_F(HardwareRowsTest, TheValuesModelQueuesOneRefreshPerTurn) {
    HardwareParametersView& view = build(kAll);
    int refreshes = 0;
    // The callback that fetches the view runs once in each refresh, so counting its calls counts
    // the refreshes.
    ui::HardwareValues values(mLoop, [&] {
        ++refreshes;
        return &view;
    });
    // Four threads make 4 * 50 * 2 = 400 changes in an order that differs from run to run. The two
    // calls after the join come last for certain, which makes the end result predictable.
    auto burst = [&values](float last) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&values, t] {
                for (int i = 0; i < 50; ++i) {
                    values.setValFor("inputFocus", 0.2f + 0.001f * float(t));
                    values.setLockedFor("inputFocus", i % 2 == 0);
                }
            });
        for (std::thread& t : threads) t.join();
        values.setValFor("inputFocus", last);
        values.setLockedFor("inputFocus", true);
    };
    burst(0.55f);
    // The last two changes came from the test's own thread, and even they wait for the turn.
    EXPECT_EQ(refreshes, 0);
    turn();
    EXPECT_EQ(refreshes, 1);
    EXPECT_FLOAT_EQ(fake("Focus").slider, 0.55f);
    EXPECT_TRUE(row("Focus").locked());
    burst(0.65f);
    turn();
    // The second burst has to queue a refresh again. A pending mark left set after the first
    // refresh would leave this at 1.
    EXPECT_EQ(refreshes, 2);
    EXPECT_FLOAT_EQ(fake("Focus").slider, 0.65f);
}

// ---- The grab 3 s after video starts ----

TEST_F(HardwareRowsTest, TheGrabReadsEveryValueAndTheExposureLockInOrder) {
    build(kAll);
    mRenderer.report("outputBrightness", Value(0.2));
    mRenderer.report("outputWhiteBalance", Value(0.4));
    mRenderer.report("outputFocus", Value(0.6));
    turn();
    mLog.clear();
    // The turn above already moved the sliders to the reported values. Putting them back to 0.5
    // proves that the positions checked at the end come from the grab.
    for (FakeRow* r : mMadeRows) r->slider = 0.5f;

    mController->grabLatestHardwareSettings();
    turn();
    // White balance and focus come before exposure, unlike the order of the rows. The numbers are
    // printed with six decimals.
    const std::vector<std::string> expected = {
        "grabLatestHardwareSettings", "updateWhiteBalanceToCurrent: 0.400000", "updateFocusToCurrent: 0.600000",
        "updateExposureToCurrent: 0.200000"};
    // Picks the expected messages out of the log in the order they were written and passes over
    // other lines. A missing, repeated or misplaced message makes the two lists differ.
    std::vector<std::string> lines;
    for (const std::string& line : mLog.lines())
        for (const std::string& e : expected)
            if (line.find(e) != std::string::npos) lines.push_back(e);
    EXPECT_EQ(lines, expected);
    EXPECT_FLOAT_EQ(fake("Exposure").slider, 0.2f);
    EXPECT_FLOAT_EQ(fake("White Balance").slider, 0.4f);
    EXPECT_FLOAT_EQ(fake("Focus").slider, 0.6f);
}

}  // namespace
