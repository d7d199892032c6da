// The evdev remote on fake devices: which devices it takes, how key events
// become press, release and hold codes, and how it lets devices go.
#include "input/EvdevRemoteControl.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Format.h"
#include "foundation/RunLoop.h"
#include "input/FakeEvdevDevices.h"

namespace {

using namespace std::chrono_literals;
using input::buttonCode;
using input::RemoteButton;

// Drives the remote control through fake devices and a virtual clock, and compares what its
// delegate hears with exact lists of strings. A test writes key events into a fake device, pumps
// the run loop so that the remote reads them, and advances the clock to reach hold times and
// retries without waiting. The recorder turns each callback into one line in order of arrival, so
// a comparison checks order and absence as well as content. take() empties the record, which is
// why tests call it after setup steps whose events they don't want to compare.
class Recorder final : public input::RemoteControlDelegate {
public:
    std::vector<std::string> events;
    void remoteButton(const input::RemoteButtonEvent& e) override {
        events.push_back(foundation::format("%s 0x%x", e.pressed ? "press" : "release", e.code));
    }
    void hardwareFound(const input::RemoteHardware& h) override { events.push_back("found " + h.product); }
    void hardwareFailed(const std::string& error, int code) override {
        events.push_back(foundation::format("failed %d %@", code, error));
    }
    void hardwareReleased(const input::RemoteHardware& h) override { events.push_back("released " + h.product); }
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

const input::KeySet kRemoteKeys = input::keySet({KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, KEY_OK, KEY_MENU, KEY_PLAYPAUSE});

class EvdevRemote : public ::testing::Test {
protected:
    EvdevRemote() {
        auto fake = std::make_unique<input::FakeEvdevDevices>();
        // The raw pointer is kept before ownership moves into the options and on to the remote, so
        // that tests can still steer the fake. It is usable only while the remote exists.
        devices = fake.get();
        devices->add("/dev/input/event7", kRemoteKeys, {"IR Receiver", "Maker", "USB"});
        input::EvdevRemoteControl::Options options;
        options.loop = &loop;
        options.devices = std::move(fake);
        remote.emplace(std::move(options));
        remote->setDelegate(&recorder);
    }

    // Lets the remote read what the fake devices hold.
    void pump() {
        // Runs until the loop reports nothing more to do, since one pass may leave further events
        // or callbacks waiting.
        while (loop.runOnce()) {
        }
    }
    void key(std::uint16_t code, int value) {
        devices->key("/dev/input/event7", code, value);
        pump();
    }

    foundation::VirtualClock clock;
    foundation::RunLoop loop{clock};
    input::FakeEvdevDevices* devices = nullptr;
    Recorder recorder;
    // Declared last so that it is destroyed first, while the recorder, loop and clock it was given
    // still exist.
    std::optional<input::EvdevRemoteControl> remote;
};

// One key of the table is enough to qualify, as KEY_PLAYPAUSE shows beside volume and mute, but a
// letter key rules the device out even when arrows are present. A power button has no key of the
// table and is refused.
TEST(EvdevDeviceChoice, TakesRemotesAndMediaKeysButNeverATypingKeyboard) {
    const input::KeyTable table = input::defaultKeyTable();
    struct Case {
        const char* what;
        input::KeySet keys;
        bool taken;
    } cases[] = {
        {"remote receiver", kRemoteKeys, true},
        {"media keys of a keyboard", input::keySet({KEY_PLAYPAUSE, KEY_VOLUMEUP, KEY_MUTE}), true},
        {"typing keyboard with arrows", input::keySet({KEY_A, KEY_S, KEY_UP, KEY_DOWN, KEY_ENTER}), false},
        {"keyboard whose only letter is M", input::keySet({KEY_M, KEY_LEFT}), false},
        {"power button", input::keySet({KEY_POWER}), false},
        {"nothing", input::keySet({}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(input::qualifies(c.keys, table), c.taken) << c.what;
    // The choice depends on the table passed in: the same remote keys fail when the table maps
    // nothing but KEY_F13.
    EXPECT_FALSE(input::qualifies(kRemoteKeys, {{KEY_F13, RemoteButton::Menu}})) << "a table of other keys";
}

TEST_F(EvdevRemote, StartGrabsTheDeviceAndStopLetsItGo) {
    EXPECT_TRUE(remote->startExclusive());
    EXPECT_TRUE(remote->isStarted());
    EXPECT_TRUE(devices->isGrabbed("/dev/input/event7"));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"found IR Receiver"}));
    remote->stop();
    EXPECT_FALSE(remote->isStarted());
    EXPECT_FALSE(devices->isGrabbed("/dev/input/event7"));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"released IR Receiver"}));
}

// A short press can't be told from a hold until the key comes up, so both press and release are
// reported at that moment. At 499 ms the key is still just under the 500 ms hold time.
TEST_F(EvdevRemote, ShortPressIsAPressAndAReleaseAtKeyUp) {
    ASSERT_TRUE(remote->startExclusive());
    recorder.take();
    key(KEY_RIGHT, 1);
    EXPECT_TRUE(recorder.take().empty()) << "nothing is known before key-up or the hold time";
    clock.advance(499ms);
    key(KEY_RIGHT, 0);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"press 0x4", "release 0x4"}));
    // This brings the time since key-down to 1499 ms, well past the point where a timer left
    // running would have reported a hold.
    clock.advance(1s);
    EXPECT_TRUE(recorder.take().empty()) << "the hold timer of a released key never fires";
}

TEST_F(EvdevRemote, LongPressIsTheHeldCodeUntilKeyUpAndAutoRepeatIsIgnored) {
    ASSERT_TRUE(remote->startExclusive());
    recorder.take();
    key(KEY_PLAYPAUSE, 1);
    // Exactly the hold time, so the press is reported while the key is still down. Held codes have
    // 0x10000 set, unlike short ones such as 0x4 for KEY_RIGHT.
    clock.advance(500ms);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"press 0x10007"}));
    // Value 2 is evdev's auto-repeat, against 1 for down and 0 for up.
    for (int i = 0; i < 5; ++i) key(KEY_PLAYPAUSE, 2);
    key(KEY_PLAYPAUSE, 1);  // a second down without an up changes nothing
    clock.advance(2s);
    EXPECT_TRUE(recorder.take().empty());
    key(KEY_PLAYPAUSE, 0);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"release 0x10007"}));
}

TEST_F(EvdevRemote, EveryButtonOfTheDefaultTableHasItsCode) {
    ASSERT_TRUE(remote->startExclusive());
    const std::pair<std::uint16_t, RemoteButton> keys[] = {
        {KEY_UP, RemoteButton::Up},         {KEY_DOWN, RemoteButton::Down}, {KEY_LEFT, RemoteButton::Left},
        {KEY_RIGHT, RemoteButton::Right},   {KEY_OK, RemoteButton::Center}, {KEY_MENU, RemoteButton::Menu},
        {KEY_PLAYPAUSE, RemoteButton::PlayPause},
    };
    // No time passes between down and up, so the short code is expected, which is what the false
    // passed to buttonCode() selects. Taking the record first also drops the "found" line left by
    // the start.
    for (auto [code, button] : keys) {
        recorder.take();
        key(code, 1);
        key(code, 0);
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{foundation::format("press 0x%x", buttonCode(button, false)),
                                                             foundation::format("release 0x%x", buttonCode(button, false))}))
            << code;
    }
    recorder.take();
    key(KEY_VOLUMEUP, 1);
    key(KEY_VOLUMEUP, 0);
    EXPECT_TRUE(recorder.take().empty()) << "a key outside the table";
}

// SYN_DROPPED is the kernel's notice that its event buffer overflowed. The key-up may be among the
// lost events, so a held button is released at once rather than left stuck.
TEST_F(EvdevRemote, LostEventsReleaseAHeldButton) {
    ASSERT_TRUE(remote->startExclusive());
    key(KEY_UP, 1);
    clock.advance(600ms);
    recorder.take();
    devices->write("/dev/input/event7", EV_SYN, SYN_DROPPED, 0);
    pump();
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"release 0x10001"}));
    // The real key-up may still arrive afterwards and must not produce a second release.
    key(KEY_UP, 0);
    EXPECT_TRUE(recorder.take().empty());
}

// Removing the fake device closes its write end, so the remote reads end of file. The button's
// release has to come before the hardware's, or the delegate would hear of a button on a device
// already gone.
TEST_F(EvdevRemote, UnpluggedWhileHeldReleasesTheButtonThenTheHardware) {
    ASSERT_TRUE(remote->startExclusive());
    key(KEY_LEFT, 1);
    clock.advance(600ms);
    recorder.take();
    devices->remove("/dev/input/event7");
    pump();
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"release 0x10003", "released IR Receiver"}));
    EXPECT_TRUE(remote->heldNodes().empty());
    EXPECT_TRUE(remote->isStarted()) << "it goes on looking for a device";
}

TEST_F(EvdevRemote, ADeviceHeldByAnotherProgramIsTakenOnceItIsFree) {
    devices->setGrabError("/dev/input/event7", EBUSY);
    // False says that no device was taken, not that starting failed: the remote stays started and
    // keeps trying.
    EXPECT_FALSE(remote->startExclusive());
    EXPECT_TRUE(remote->isStarted());
    EXPECT_TRUE(recorder.take().empty()) << "busy is no failure of the hardware";
    // Time enough for another attempt while the grab still fails, showing that a retry against a
    // busy device takes nothing.
    clock.advance(2s);
    EXPECT_FALSE(devices->isGrabbed("/dev/input/event7"));
    devices->setGrabError("/dev/input/event7", 0);
    clock.advance(2s);
    EXPECT_TRUE(devices->isGrabbed("/dev/input/event7"));
    // "found" is reported when the grab succeeds, not when the device is first seen.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"found IR Receiver"}));
    key(KEY_MENU, 1);
    key(KEY_MENU, 0);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"press 0x6", "release 0x6"}));
}

// Starts with no device at all, so the scan comes back empty. The later one has another node name,
// which shows that the remote scans again instead of retrying a known node.
TEST_F(EvdevRemote, ADevicePluggedInLaterIsTaken) {
    devices->remove("/dev/input/event7");
    EXPECT_FALSE(remote->startExclusive());
    devices->add("/dev/input/event9", kRemoteKeys, {"Late Receiver", "", "Bluetooth"});
    clock.advance(2s);
    EXPECT_TRUE(devices->isGrabbed("/dev/input/event9"));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"found Late Receiver"}));
}

TEST_F(EvdevRemote, AFailureIsReportedOnceAndSaysWhatFailed) {
    devices->setOpenError("/dev/input/event7", EACCES);
    EXPECT_FALSE(remote->startExclusive());
    // The retry tests allow 2 s for a new attempt, so 6 s leaves room for several failing in the
    // same way, yet the record must hold a single line.
    clock.advance(6s);
    const std::vector<std::string> events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], foundation::format("failed %d cannot open /dev/input/event7: Permission denied", EACCES));
}

TEST_F(EvdevRemote, NothingIsLookedForOrReadAfterStop) {
    ASSERT_TRUE(remote->startExclusive());
    remote->stop();
    recorder.take();
    // These writes succeed because the fake keeps its own read end open after the remote has
    // closed its duplicate. The events stay in the pipe, so a remote still reading would report a
    // press.
    devices->key("/dev/input/event7", KEY_UP, 1);
    devices->key("/dev/input/event7", KEY_UP, 0);
    pump();
    clock.advance(5s);
    EXPECT_TRUE(recorder.take().empty());
    // The one open is that of the start. A search still running during the 5 s would have found
    // the free device and opened it again.
    EXPECT_EQ(devices->opens("/dev/input/event7"), 1);
}

}  // namespace
