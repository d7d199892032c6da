// The remote controller: the button code table with and without the
// client's mirror, the remote's life, and held buttons of an evdev remote
// (on fake devices) stepping pan until release.
#include "ui/LvInterfaceAppleRemote.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <optional>

#include "StepFixture.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "input/EvdevRemoteControl.h"
#include "input/FakeEvdevDevices.h"
#include "ui/LvTestWindow.h"

namespace {

using namespace std::chrono_literals;
using steptest::FakeProperties;
using ui::LvInterfaceAppleRemote;

// Outlives the fake that writes to it. The controller owns its remote, so the tests watch starts,
// stops and the delegate through this record, even after the controller is gone.
struct RemoteLog {
    int starts = 0;
    int stops = 0;
    bool started = false;
    input::RemoteControlDelegate* delegate = nullptr;
};

class FakeRemote final : public input::RemoteControl {
public:
    explicit FakeRemote(RemoteLog& log, bool startSucceeds = true) : mLog(log), mStartSucceeds(startSucceeds) {}
    // Clears the delegate, so an event() sent after the controller is destroyed fails its
    // assertion instead of calling a dead object.
    ~FakeRemote() override { mLog.delegate = nullptr; }
    void setDelegate(input::RemoteControlDelegate* delegate) override { mLog.delegate = delegate; }
    // Marks the remote as started even when it returns false. A controller that asks isStarted()
    // after a failed start therefore still sees a running remote.
    bool startExclusive() override {
        ++mLog.starts;
        mLog.started = true;
        return mStartSucceeds;
    }
    bool isStarted() const override { return mLog.started; }
    void stop() override {
        ++mLog.stops;
        mLog.started = false;
    }

private:
    RemoteLog& mLog;
    bool mStartSucceeds;
};

TEST(RemoteButtonTable, CodesNamesAndStepsWithAndWithoutMirroring) {
    // Only Left and Right change sign under the mirror. The hold codes are the plain codes plus
    // 0x10000 (65537 is 0x10001, Up) and differ from them only in being animated.
    struct Row {
        std::uint32_t code;
        const char* name;
        const char* property;
        int multiplier, flippedMultiplier;
        bool animate;
    } rows[] = {
        {1, "Up", "tilt", 1, 1, false},
        {2, "Down", "tilt", -1, -1, false},
        {3, "Left", "pan", -1, 1, false},
        {4, "Right", "pan", 1, -1, false},
        {5, "Center", "zoom", -1, -1, false},
        {6, "Menu", "zoom", 1, 1, false},
        {7, "Play/Pause", "rotation", 90, 90, false},
        {65537, "Up (hold)", "tilt", 1, 1, true},
        {65538, "Down (hold)", "tilt", -1, -1, true},
        {65539, "Left (hold)", "pan", -1, 1, true},
        {65540, "Right (hold)", "pan", 1, -1, true},
        {65541, "Center (hold)", "zoom", -1, -1, true},
        {65542, "Menu (hold)", "zoom", 1, 1, true},
        {65543, "Play/Pause (hold)", "rotation", 90, 90, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(LvInterfaceAppleRemote::buttonNameForButtonCode(r.code), r.name);
        for (bool flip : {false, true}) {
            const auto map = LvInterfaceAppleRemote::buttonMap(r.code, flip);
            ASSERT_TRUE(map) << r.name;
            EXPECT_EQ(*map->at("property").getString(), r.property) << r.name;
            EXPECT_EQ(map->at("multiplier").toInteger(), flip ? r.flippedMultiplier : r.multiplier) << r.name << flip;
            // A missing "animate" entry counts as false, so a plain button may leave the key out.
            EXPECT_EQ(map->count("animate") && map->at("animate").toBool(), r.animate) << r.name;
        }
    }
    // The values just outside both ranges: 0 and 8 around 1 to 7, 0x10000 and 0x10008 around the
    // holds. 0x20001 has Up's low bits under another high bit, so a lookup that masked the high
    // part off would fail here.
    for (std::uint32_t code : {0u, 8u, 9u, 0x10000u, 0x10008u, 0x20001u}) {
        EXPECT_FALSE(LvInterfaceAppleRemote::buttonMap(code, false)) << code;
        EXPECT_FALSE(LvInterfaceAppleRemote::buttonMap(code, true)) << code;
    }
    // A code without a name gets its lower-case hex digits with no prefix. 9 reads the same in
    // decimal, so 0x1f is the case that proves the base.
    EXPECT_EQ(LvInterfaceAppleRemote::buttonNameForButtonCode(9), "Button 9");
    EXPECT_EQ(LvInterfaceAppleRemote::buttonNameForButtonCode(0x1f), "Button 1f");
    EXPECT_EQ(LvInterfaceAppleRemote::buttonNameForButtonCode(0x10008), "Button 10008");
}

class RemoteController : public ::testing::Test {
protected:
    // Pan and tilt start mid-range, so a step in either direction shows up without meeting a
    // limit.
    RemoteController() {
        properties.set("pan", 0.5);
        properties.set("tilt", 0.5);
        properties.set("zoom", 1.0);
        properties.set("rotation", 0);
    }
    // The callbacks capture the fixture, so the controller must die before it; a local in the test
    // body does. startSucceeds is copied because it is a parameter, while flip is read at each
    // call, so a test can change it after construction.
    std::unique_ptr<LvInterfaceAppleRemote> make(bool startSucceeds = true) {
        LvInterfaceAppleRemote::RemoteOptions o;
        o.stepping.clock = &clock;
        o.makeRemote = [this, startSucceeds] { return std::make_unique<FakeRemote>(log, startSucceeds); };
        o.shouldFlip = [this] { return flip; };
        return std::make_unique<LvInterfaceAppleRemote>(properties, std::move(o));
    }
    // A failed ASSERT here returns from this helper only, and the calling test carries on.
    void event(std::uint32_t code, bool pressed) {
        input::RemoteButtonEvent e;
        e.code = code;
        e.pressed = pressed;
        ASSERT_TRUE(log.delegate);
        log.delegate->remoteButton(e);
    }

    foundation::VirtualClock clock;
    FakeProperties properties;
    RemoteLog log;
    bool flip = false;
};

TEST_F(RemoteController, SetUpStartsTheRemoteAndStartAndStopFollowItsState) {
    auto remote = make();
    EXPECT_EQ(log.starts, 1);
    EXPECT_TRUE(log.delegate);
    remote->stopRemoteControl();
    remote->stopRemoteControl();  // not started: nothing to stop
    EXPECT_EQ(log.stops, 1);
    remote->startRemoteControl();
    remote->startRemoteControl();  // started: not again
    EXPECT_EQ(log.starts, 2);
    remote.reset();
    EXPECT_EQ(log.stops, 2) << "cleanup stops a started remote";
}

// Construction starts a remote but does not make it global; only startRemoteControl() does that,
// even for one already running. Both fakes share one log, so the counts mean nothing here.
TEST_F(RemoteController, TheGlobalRemoteIsTheLastOneStartedAndNeverDangles) {
    auto first = make();
    auto second = make();
    EXPECT_EQ(LvInterfaceAppleRemote::globalRemote(), nullptr);
    second->startRemoteControl();
    first->startRemoteControl();
    EXPECT_EQ(LvInterfaceAppleRemote::globalRemote(), first.get());
    // Destroying a controller that is not the global one must leave the pointer alone; destroying
    // the global one clears it.
    second.reset();
    EXPECT_EQ(LvInterfaceAppleRemote::globalRemote(), first.get());
    first.reset();
    EXPECT_EQ(LvInterfaceAppleRemote::globalRemote(), nullptr);
}

TEST_F(RemoteController, AFailedStartStillGivesAGlobalRemote) {
    auto remote = make(false);
    // The fake counts as started after its failed start, so without this stop the next call would
    // skip startExclusive() and the failure would not be exercised again.
    remote->stopRemoteControl();
    remote->startRemoteControl();
    EXPECT_EQ(LvInterfaceAppleRemote::globalRemote(), remote.get());
}

TEST_F(RemoteController, FoundHardwareIsRemembered) {
    auto remote = make();
    EXPECT_FALSE(remote->foundRemote());
    log.delegate->hardwareFailed("cannot open /dev/input/event3: Permission denied", 13);
    EXPECT_FALSE(remote->foundRemote());
    log.delegate->hardwareFound({"IR Receiver", "Maker", "USB"});
    EXPECT_TRUE(remote->foundRemote());
}

TEST_F(RemoteController, LeftAndRightFollowTheClientsMirror) {
    auto remote = make();
    event(4, true);
    // The expected value is built with the same float arithmetic as the step, which is what makes
    // an exact comparison possible.
    EXPECT_EQ(properties.writtenValues("pan").back(), 0.5f + 0.01f);
    flip = true;
    properties.set("pan", 0.5);
    event(4, true);
    EXPECT_EQ(properties.writtenValues("pan").back(), 0.5f - 0.01f);
    event(3, true);
    // Mirrored Left adds to the value the last press wrote. The sum is spelled out because float
    // rounding need not bring it back to exactly 0.5.
    EXPECT_EQ(properties.writtenValues("pan").back(), (0.5f - 0.01f) + 0.01f);
}

TEST_F(RemoteController, PlayPauseTurnsByQuarterTurnsAndUnknownCodesDoNothing) {
    auto remote = make();
    properties.set("rotation", 270);
    event(7, true);
    event(7, false);
    event(7, true);
    // 270 + 90 stays 360 instead of becoming 0, and the next turn, 450, wraps to 90. The release
    // in between writes nothing.
    EXPECT_EQ(properties.writtenValues("rotation"), (std::vector<float>{360.0f, 90.0f}));
    event(9, true);
    event(9, false);
    EXPECT_EQ(properties.writes().size(), 2u);
}

TEST_F(RemoteController, AHeldButtonRepeatsUntilItsRelease) {
    auto remote = make();
    event(65537, true);
    EXPECT_TRUE(remote->isAnimating("tilt"));
    clock.advance(450ms);  // marks at 0 to 0.4 s
    event(65537, false);
    EXPECT_FALSE(remote->isAnimating("tilt"));
    clock.advance(2s);
    // One step on the press itself plus five marks (0, 0.1, 0.2, 0.3 and 0.4 s) makes six; the two
    // seconds after the release add none.
    EXPECT_EQ(properties.writtenValues("tilt").size(), 6u);
}

TEST_F(RemoteController, RightHeldAtTheEdgeStopsAtOne) {
    auto remote = make();
    // Less than one step from the limit: 0.995 + 0.01 would be 1.005, so the first write is
    // already clamped to 1.
    properties.set("pan", 0.995);
    event(65540, true);
    clock.advance(2s);
    EXPECT_FALSE(remote->isAnimating("pan")) << "the clamp ends the hold while the button is still down";
    const std::vector<float> pan = properties.writtenValues("pan");
    ASSERT_FALSE(pan.empty());
    EXPECT_LE(pan.size(), 2u);
    for (float v : pan) EXPECT_EQ(v, 1.0f);
    event(65540, false);
}

TEST_F(RemoteController, ArrowKeysDriveTheGlobalRemote) {
    auto remote = make();
    ui::LvTestWindow window;
    window.keyDown(ui::LvTestWindow::kRightArrow);
    EXPECT_TRUE(properties.writes().empty()) << "no remote has been started yet";
    // Ends the ignored press, so the next key-down counts as a new one and not as a second key.
    window.keyUp(ui::LvTestWindow::kRightArrow);

    remote->startRemoteControl();
    window.keyDown(ui::LvTestWindow::kRightArrow);
    EXPECT_TRUE(remote->isAnimating("pan"));
    window.keyDown(ui::LvTestWindow::kRightArrow);  // auto-repeat
    window.keyDown(ui::LvTestWindow::kUpArrow);     // a second key while one is down
    EXPECT_FALSE(remote->isAnimating("tilt"));
    // The clock has not moved, so this single write is the press's own step; neither the repeat
    // nor the Up key added one.
    EXPECT_EQ(properties.writtenValues("pan"), (std::vector<float>{0.5f + 0.01f}));
    window.keyUp(ui::LvTestWindow::kUpArrow);  // a release of either key stops its own property
    EXPECT_TRUE(remote->isAnimating("pan"));
    window.keyUp(ui::LvTestWindow::kRightArrow);
    EXPECT_FALSE(remote->isAnimating("pan"));

    window.keyDown(ui::LvTestWindow::kDownArrow);
    EXPECT_EQ(properties.writtenValues("tilt"), (std::vector<float>{0.5f - 0.01f}));
    window.keyUp(ui::LvTestWindow::kDownArrow);
    window.keyDown(ui::LvTestWindow::kLeftArrow);
    EXPECT_EQ(properties.writtenValues("pan").back(), (0.5f + 0.01f) - 0.01f);
    window.keyUp(ui::LvTestWindow::kLeftArrow);
    window.keyDown(36);  // return: no arrow
    window.keyUp(36);
    // One write each for Right, Down and Left.
    EXPECT_EQ(properties.writes().size(), 3u);
}

// A held Right on an evdev remote: the press becomes a hold after the hold
// time, pan rises through the hold's steps and stops at key-up.
TEST(EvdevRemoteController, AHeldRightKeyRaisesPanUntilKeyUp) {
    foundation::VirtualClock clock;
    foundation::RunLoop loop(clock);
    FakeProperties properties;
    // Low enough that the whole hold stays below 1; a clamped value would repeat and break the
    // strict rise checked at the end.
    properties.set("pan", 0.2);
    auto fake = std::make_unique<input::FakeEvdevDevices>();
    // Ownership moves into the remote, so this raw pointer is the test's only way to feed keys. It
    // is valid only while the remote keeps the devices.
    input::FakeEvdevDevices* devices = fake.get();
    devices->add("/dev/input/event4", input::keySet({KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN}), {"Remote", "", "USB"});

    LvInterfaceAppleRemote::RemoteOptions o;
    o.stepping.clock = &clock;
    // Can serve one call only, since it moves the devices out of the local variable.
    o.makeRemote = [&loop, &fake] {
        input::EvdevRemoteControl::Options e;
        e.loop = &loop;
        e.devices = std::move(fake);
        return std::make_unique<input::EvdevRemoteControl>(std::move(e));
    };
    // Declared last so that it is destroyed first, while the loop and clock it uses still exist.
    LvInterfaceAppleRemote remote(properties, std::move(o));
    // Construction already started the remote. Stopping releases the grab but keeps the memory of
    // found hardware, and starting again takes the grab back.
    remote.stopRemoteControl();
    EXPECT_FALSE(devices->isGrabbed("/dev/input/event4"));
    EXPECT_TRUE(remote.foundRemote());
    remote.startRemoteControl();
    EXPECT_TRUE(devices->isGrabbed("/dev/input/event4"));

    // Runs the loop until it reports nothing left to do, so queued key events reach the controller
    // before the clock moves or a check is made.
    auto pump = [&] {
        while (loop.runOnce()) {
        }
    };
    devices->key("/dev/input/event4", KEY_RIGHT, 1);
    pump();
    clock.advance(500ms);  // the hold time: Right (hold) pressed
    EXPECT_TRUE(remote.isAnimating("pan"));
    // Value 2 is evdev's auto-repeat (1 is press, 0 is release). These must neither restart the
    // hold nor add steps.
    for (int i = 0; i < 3; ++i) devices->key("/dev/input/event4", KEY_RIGHT, 2);
    pump();
    clock.advance(550ms);  // marks at 0 to 0.5 s
    devices->key("/dev/input/event4", KEY_RIGHT, 0);
    pump();
    EXPECT_FALSE(remote.isAnimating("pan"));
    clock.advance(3s);
    const std::vector<float> pan = properties.writtenValues("pan");
    // The hold's own first step plus six marks. The short press before it wrote nothing, or there
    // would be eight.
    ASSERT_EQ(pan.size(), 7u);
    for (std::size_t i = 1; i < pan.size(); ++i) EXPECT_GT(pan[i], pan[i - 1]);
}

}  // namespace
