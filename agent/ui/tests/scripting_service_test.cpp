// The scripting objects on a private session bus, driven by lumivo-script
// and busctl as a user would: a renderer property set and read back in
// script units, reaching the picture adjustments and the renderer's
// geometry inputs; the cameras and the selected camera's hardware rows;
// refused values and refused callers; the object tree as the bus's own
// tools see it.
#include "ui/ScriptingController.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppControllerAdjustments.h"
#include "foundation/testing/PrivateBus.h"
#include "foundation/testing/RunProgram.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace {

using foundation::Value;
using foundation::test::ProgramResult;

// Path for the calls made with busctl; lumivo-script reaches the same object by the words
// "renderer 1".
constexpr char kRenderer[] = "/com/kestrom/LumivoAgent/renderers/1";

// The composition's inputs, and the camera's controls. Written on the bus's
// thread, read by the test after each program ended.
class InputsRenderer final : public controller::Renderer {
public:
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return true; }
    std::size_t numClients() const override { return 1; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    // Keeps the latest value for each key, so a test sees what the last write left behind and not
    // how many writes there were.
    void setInputValue(const std::string& key, const Value& value) override {
        std::lock_guard lock(mutex);
        inputs[key] = value;
    }
    // Returns a copy made under the lock. A key that was never written gives a default Value,
    // which lets a test prove that a refused write did not reach the renderer.
    Value inputValue(const std::string& key) const override {
        std::lock_guard lock(mutex);
        auto it = inputs.find(key);
        return it == inputs.end() ? Value() : it->second;
    }
    // White balance and the exposure lock are the controls claimed here, the same two that SetUp
    // names in the capabilities. Keep both places in step, because the rows and the renderer are
    // asked separately.
    bool haveWB() const override { return true; }
    bool haveExposureLock() const override { return true; }

    mutable std::mutex mutex;
    std::map<std::string, Value> inputs;
};

// A hardware row's controls, without a toolkit.
class PlainRow final : public ui::ToggleSliderRowView {
public:
    void setLabel(const std::string& text) override { mLabel = text; }
    std::string label() const override { return mLabel; }
    void setSliderHidden(bool) override {}
    // Hiding and enabling are dropped and sliderEnabled() answers true throughout, so the
    // "read-only" answer for the exposure level cannot come from this row's own state.
    void setSliderEnabled(bool) override {}
    bool sliderEnabled() const override { return true; }
    void setSliderValue(float value) override { mSlider = value; }
    float sliderValue() const override { return mSlider; }
    void setSwitchState(int state) override { mSwitch = state; }
    int switchState() const override { return mSwitch; }
    void setSwitchImage(const std::string&) override {}
    ui::Rect bounds() const override { return {0, 0, 200, 20}; }
    void setOrigin(ui::Point) override {}
    void setActions(std::function<void(bool)>, std::function<void()>) override {}

private:
    std::string mLabel;
    float mSlider = 0;
    int mSwitch = 1;
};

class ScriptingServiceTest : public ::testing::Test {
protected:
    // The order matters: the bus must run before its address can go into the environment, and the
    // adjustments and rows must exist before make() hands them to the controller. When the bus is
    // missing, the skip leaves all three pointers null and TearDown still runs, which is harmless
    // because resetting a null pointer does nothing.
    void SetUp() override {
        if (!mBus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        // Set before any program starts or the controller is built, so that both sides meet on the
        // private bus and not on the session bus of whoever runs the tests.
        mAddress.emplace("DBUS_SESSION_BUS_ADDRESS", mBus.address());
        mThread.loop().postAndWait([this] {
            controller::PictureAdjustments::Context a;
            a.mainLoop = &mThread.loop();
            a.renderer = [this]() -> controller::Renderer* { return &mRenderer; };
            mAdjustments = std::make_unique<controller::PictureAdjustments>(std::move(a));
            ui::HardwareRowsContext rows;
            rows.renderer = [this]() -> controller::Renderer* { return &mRenderer; };
            rows.makeRow = [] { return std::make_unique<PlainRow>(); };
            // These two capabilities produce the rows that are later listed as parameter 1,
            // Exposure, and parameter 2, White Balance.
            mRows = std::make_unique<ui::HardwareParametersView>(
                ui::HardwareCapabilities{.exposureLock = true, .whiteBalance = true}, std::move(rows));
        });
        mController = make({});
        ASSERT_TRUE(mController && mController->serving());
    }
    void TearDown() override {
        // Destroyed on the loop's thread, where they were built, and in reverse order: the
        // controller holds a plain pointer to the adjustments and a callback that returns the
        // rows, so it has to go first.
        mThread.loop().postAndWait([this] {
            mController.reset();
            mRows.reset();
            mAdjustments.reset();
        });
    }

    // Builds a controller on the loop's thread while the calling thread waits, which is what makes
    // capturing the locals by reference valid. An empty function leaves callerUid unset; the test
    // of a foreign caller passes one that answers.
    std::unique_ptr<ui::ScriptingController> make(std::function<std::optional<uid_t>(const std::string&)> uid) {
        std::unique_ptr<ui::ScriptingController> made;
        mThread.loop().postAndWait([&] {
            ui::ScriptingController::Context c;
            c.mainLoop = &mThread.loop();
            c.properties = mAdjustments.get();
            c.renderer = [this]() -> controller::Renderer* { return &mRenderer; };
            // The first id has a hyphen, a colon and a space on purpose: D-Bus object paths allow
            // none of them, so the id must be escaped, while scripts still see it unchanged.
            c.videoDevices = [] {
                return std::vector<ui::ScriptingVideoDevice>{{"usb-1:cam 1", "Desk Camera"}, {"test-2", "Pattern"}};
            };
            // Must equal the id of a listed device. It names the first one, so that camera carries
            // the hardware rows and "test-2" has none.
            c.selectedVideoDevice = [] { return std::optional<std::string>("usb-1:cam 1"); };
            c.hardwareParameters = [this] { return mRows.get(); };
            c.callerUid = std::move(uid);
            made = std::make_unique<ui::ScriptingController>(std::move(c));
        });
        return made;
    }

    // Blocks the test's thread until the program ends, while the loop's thread stays free to
    // answer it. Called from inside postAndWait it would wait for a reply that the blocked loop
    // could not send.
    static ProgramResult script(std::vector<std::string> args) {
        args.insert(args.begin(), LUMIVO_SCRIPT_PATH);
        return foundation::test::runProgram(args);
    }
    static ProgramResult busctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/busctl", "--user"});
        return foundation::test::runProgram(args);
    }
    // Runs f on the loop's thread and brings its result back. The result is created first and
    // assigned later, so f must return a type that can be default-constructed, and not void.
    template <class F>
    auto onLoop(F f) {
        decltype(f()) result{};
        mThread.loop().postAndWait([&] { result = f(); });
        return result;
    }

    // Members are built from top to bottom and destroyed in reverse: the bus needs the directory's
    // path, and the thread must outlive the objects that use its loop.
    foundation::test::TempDir mDir;
    foundation::test::PrivateBus mBus{mDir.path()};
    std::optional<foundation::test::ScopedEnv> mAddress;
    foundation::LoopThread mThread{"scripting"};
    InputsRenderer mRenderer;
    std::unique_ptr<controller::PictureAdjustments> mAdjustments;
    std::unique_ptr<ui::HardwareParametersView> mRows;
    std::unique_ptr<ui::ScriptingController> mController;
};

TEST_F(ScriptingServiceTest, ASetPanReadsBackAndMovesTheRenderersInput) {
    // Script and model count pan in opposite directions: 75 is stored as 1 - 75/100 = 0.25, and
    // reading it turns 0.25 back into 75.
    const ProgramResult set = script({"set", "renderer", "1", "pan", "75"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    const ProgramResult get = script({"get", "renderer", "1", "pan"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, "75\n");
    // Read through onLoop because the adjustments belong to the loop's thread. The renderer's
    // inputs need no such detour, having their own mutex.
    EXPECT_FLOAT_EQ(onLoop([this] { return mAdjustments->pan(); }), 0.25f);
    // Pan 0.25 at zoom 1 puts the picture's centre half a unit over.
    EXPECT_FLOAT_EQ(float(mRenderer.inputValue("X_Position").toReal()), 0.5f);

    // A zoom: script 50.5 is the model's 0.55, scale 2 / 0.55.
    ASSERT_EQ(script({"set", "renderer", "1", "zoom", "50.5"}).exitCode, 0);
    EXPECT_EQ(script({"get", "renderer", "1", "zoom"}).out, "50.5\n");
    EXPECT_NEAR(mRenderer.inputValue("Scale").toReal(), 2.0 / 0.55, 1e-5);

    // Rotation wraps as it is written.
    ASSERT_EQ(script({"set", "renderer", "1", "rotation", "450"}).exitCode, 0);
    // 450 less one full turn of 360 is 90. Both the value read back and the renderer's input are
    // the wrapped one.
    EXPECT_EQ(script({"get", "renderer", "1", "rotation"}).out, "90\n");
    EXPECT_EQ(mRenderer.inputValue("Rotation"), Value(90));
}

TEST_F(ScriptingServiceTest, CamerasAndTheSelectedCamerasRowsAreListedAndDriven) {
    const ProgramResult list = script({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The whole output is compared, so an extra line or a changed order fails too. Devices and
    // parameters count from 1, fields are split by tabs, and the rows follow the camera they
    // belong to.
    EXPECT_EQ(list.out,
              "application\n"
              "renderer 1\n"
              "device 1\tusb-1:cam 1\tDesk Camera\n"
              "device 1 parameter 1\tExposure\n"
              "device 1 parameter 2\tWhite Balance\n"
              "device 2\ttest-2\tPattern\n");
    // A device can be named by its id as well as by its number.
    EXPECT_EQ(script({"get", "device", "test-2", "name"}).out, "Pattern\n");

    // The parameter is written by name here and read by number below; both must lead to the same
    // row.
    ASSERT_EQ(script({"set", "device", "1", "parameter", "White Balance", "level", "0.3"}).exitCode, 0);
    EXPECT_FLOAT_EQ(float(mRenderer.inputValue("inputWhiteBalance").toReal()), 0.3f);
    EXPECT_EQ(script({"get", "device", "1", "parameter", "2", "level"}).out, "0.3\n");
    ASSERT_EQ(script({"set", "device", "1", "parameter", "2", "automatic", "false"}).exitCode, 0);
    // "automatic" and the lock are opposites: switching automatic off sets the lock input to true,
    // and "locked" then reads true.
    EXPECT_EQ(mRenderer.inputValue("inputWhiteBalanceLock"), Value(true));
    EXPECT_EQ(script({"get", "device", "1", "parameter", "2", "locked"}).out, "true\n");

    // The exposure row has only its lock: its level cannot be written.
    const ProgramResult level = script({"set", "device", "1", "parameter", "Exposure", "level", "0.5"});
    EXPECT_EQ(level.exitCode, 1);
    EXPECT_NE(level.err.find("read-only"), std::string::npos) << level.err;
    // A camera that is not the selected one has no rows.
    const ProgramResult other = script({"get", "device", "2", "parameter", "1", "name"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_NE(other.err.find("there is no parameter 1"), std::string::npos) << other.err;
}

TEST_F(ScriptingServiceTest, RefusedValuesAnswerErrorsAndChangeNothing) {
    // Without busctl just the raw bus calls are left out and the rest still runs, unlike the
    // object tree test, which has nothing to check without it.
    const bool haveBusctl = ::access("/usr/bin/busctl", X_OK) == 0;
    if (haveBusctl) {
        // A string where a number belongs, and numbers that are not finite.
        const ProgramResult text =
            busctl({"--", "set-property", ui::kScriptingBusName, kRenderer, ui::kScriptingRendererInterface, "pan", "s", "75"});
        // The "s" sends 75 as a D-Bus string. The type decides, not whether the text could be read
        // as a number.
        EXPECT_NE(text.exitCode, 0);
        EXPECT_NE(text.err.find("takes a number"), std::string::npos) << text.err;
        for (const char* bad : {"nan", "inf", "-inf"}) {
            // After "--", so that "-inf" is no option.
            const ProgramResult r = busctl(
                {"--", "set-property", ui::kScriptingBusName, kRenderer, ui::kScriptingRendererInterface, "tilt", "d", bad});
            EXPECT_NE(r.exitCode, 0) << bad;
            EXPECT_NE(r.err.find("finite"), std::string::npos) << r.err;
        }
    }
    const ProgramResult word = script({"set", "renderer", "1", "pan", "left"});
    // A word that is no number ends the script with 2, while the refusals below end it with 1.
    EXPECT_EQ(word.exitCode, 2);
    const ProgramResult readOnly = script({"set", "renderer", "1", "compositionIdentifier", "/x.qtz"});
    EXPECT_EQ(readOnly.exitCode, 1);
    EXPECT_NE(readOnly.err.find("read-only"), std::string::npos) << readOnly.err;
    // This name is answered as if it did not exist, unlike compositionIdentifier, which exists but
    // cannot be written.
    const ProgramResult other = script({"get", "renderer", "1", "mirrorButtonState"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_NE(other.err.find("no property"), std::string::npos) << other.err;
    const ProgramResult noFocus = script({"set", "renderer", "1", "focus", "0.5"});
    EXPECT_EQ(noFocus.exitCode, 1);
    EXPECT_NE(noFocus.err.find("no focus control"), std::string::npos) << noFocus.err;
    EXPECT_EQ(script({"get", "renderer", "2", "pan"}).exitCode, 1);

    // 0.5 is the value of untouched pan and tilt. Each test gets a new fixture, so one refused
    // write getting through above would show here.
    EXPECT_FLOAT_EQ(onLoop([this] { return mAdjustments->pan(); }), 0.5f);
    EXPECT_FLOAT_EQ(onLoop([this] { return mAdjustments->tilt(); }), 0.5f);
    EXPECT_EQ(mRenderer.inputValue("inputFocus"), Value());
}

TEST_F(ScriptingServiceTest, ACallerOfAnotherUidIsRefused) {
    // The name passes to a service that sees every caller as someone else.
    mThread.loop().postAndWait([this] { mController.reset(); });
    // One more than our own uid cannot match the programs started here. The old controller had to
    // be reset beforehand, since a plain assignment would build the new one while the old still
    // held the bus name.
    mController = make([](const std::string&) { return std::optional<uid_t>(::geteuid() + 1); });
    ASSERT_TRUE(mController->serving());
    const ProgramResult set = script({"set", "renderer", "1", "pan", "10"});
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_NE(set.err.find("serves only its own user"), std::string::npos) << set.err;
    EXPECT_FLOAT_EQ(onLoop([this] { return mAdjustments->pan(); }), 0.5f);
}

TEST_F(ScriptingServiceTest, TheBusToolsSeeTheObjectTree) {
    if (::access("/usr/bin/busctl", X_OK) != 0) GTEST_SKIP() << "busctl is not installed";
    const ProgramResult tree = busctl({"tree", "--list", ui::kScriptingBusName});
    ASSERT_EQ(tree.exitCode, 0) << tree.err;
    // Each character other than a letter or digit in an id or row name becomes an underscore and
    // its two-digit hex code: "-" is _2d, ":" is _3a and a space _20, so "usb-1:cam 1" gives
    // usb_2d1_3acam_201. The newline added to each path keeps a parent from matching merely as the
    // start of a child's line.
    for (const char* path :
         {"/com/kestrom/LumivoAgent", "/com/kestrom/LumivoAgent/renderers/1",
          "/com/kestrom/LumivoAgent/videoDevices/usb_2d1_3acam_201",
          "/com/kestrom/LumivoAgent/videoDevices/usb_2d1_3acam_201/hardwareParameters/White_20Balance",
          "/com/kestrom/LumivoAgent/videoDevices/test_2d2"})
        EXPECT_NE(tree.out.find(std::string(path) + "\n"), std::string::npos) << path << " in\n" << tree.out;

    const ProgramResult renderer = busctl({"introspect", ui::kScriptingBusName, kRenderer});
    ASSERT_EQ(renderer.exitCode, 0) << renderer.err;
    EXPECT_NE(renderer.out.find(ui::kScriptingRendererInterface), std::string::npos) << renderer.out;
    for (const char* key : {".pan", ".zoom", ".rotation", ".brightness", ".compositionIdentifier"})
        EXPECT_NE(renderer.out.find(key), std::string::npos) << key << " in\n" << renderer.out;
    // busctl prints members with a leading dot. The property that scripts are told does not exist
    // must not show up here either.
    EXPECT_EQ(renderer.out.find(".mirrorButtonState"), std::string::npos);
}

}  // namespace
