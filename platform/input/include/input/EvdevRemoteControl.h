// The remote control over Linux input devices (evdev). Devices are found
// through udev: every key device that reports at least one key of the key
// table and is no typing keyboard (it has no letter keys), so remote
// receivers and the separate media-key device of a keyboard qualify while
// the keyboard one types on is never taken. Each chosen device is grabbed
// (EVIOCGRAB); one that another program has grabbed (EBUSY) is tried again
// at every retry, as are devices that appear later.
//
// Key events become the remote's button codes (RemoteControl.h): the key
// table maps a key to a button; kernel auto-repeat is ignored, because the
// hold is reported by the hold time.
//
// EvdevDevices is the narrow surface over the system (udev, open, ioctls);
// FakeEvdevDevices.h stands in for it in tests.
//
// Owner: whoever makes it. Thread rules: thread-bound to the run loop given
// in the options (make, use and destroy it on that loop's thread). The
// delegate may not stop or destroy the remote from inside its callbacks
// (post that to the loop instead).
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"
#include "input/RemoteControl.h"

namespace input {

// Linux key code (KEY_*) -> button.
using KeyTable = std::map<std::uint16_t, RemoteButton>;

// Arrows, OK/Select/Enter as Center, Menu, Play/Pause.
KeyTable defaultKeyTable();

inline constexpr std::size_t kKeyCount = 0x300;  // KEY_CNT
using KeySet = std::bitset<kKeyCount>;

// A device worth a look: its node, its keys and what it says of itself.
struct EvdevCandidate {
    std::string node;
    KeySet keys;
    RemoteHardware hardware;
};

// Whether a device with these keys is taken for the table: at least one
// table key and no letter key.
bool qualifies(const KeySet& keys, const KeyTable& table);

class EvdevDevices {
public:
    virtual ~EvdevDevices() = default;
    // Every input event device there is now (unreadable ones left out).
    virtual std::vector<EvdevCandidate> scan() = 0;
    // Non-blocking, close-on-exec, for reading; invalid with errno set.
    virtual foundation::UniqueFd open(const std::string& node) = 0;
    // 0, or the errno of EVIOCGRAB.
    virtual int grab(int fd) = 0;
};

// The real one: udev's input devices and their evdev nodes.
std::unique_ptr<EvdevDevices> makeSystemEvdevDevices();

class EvdevRemoteControl final : public RemoteControl {
public:
    struct Options {
        foundation::RunLoop* loop = nullptr;  // required: the calling thread's loop
        KeyTable keys = defaultKeyTable();
        // A press held this long becomes a hold.
        foundation::Duration holdTime = std::chrono::milliseconds(500);
        // While started: how often devices are looked for again.
        foundation::Duration retryInterval = std::chrono::seconds(2);
        std::unique_ptr<EvdevDevices> devices;  // null: the system's
    };

    explicit EvdevRemoteControl(Options options);
    ~EvdevRemoteControl() override;
    EvdevRemoteControl(const EvdevRemoteControl&) = delete;
    EvdevRemoteControl& operator=(const EvdevRemoteControl&) = delete;

    void setDelegate(RemoteControlDelegate* delegate) override { mDelegate = delegate; }
    bool startExclusive() override;
    bool isStarted() const override { return mStarted; }
    void stop() override;

    // The nodes held now, for the log and tests.
    std::vector<std::string> heldNodes() const;

private:
    struct Device;
    struct Key;

    // Takes every qualifying device not yet held; true when any is held.
    bool lookForDevices();
    void readEvents(Device& device);
    void keyEvent(Device& device, std::uint16_t code, int value);
    void holdTimeReached(Device& device, std::uint16_t code);
    void releaseAll(Device& device);
    void dropDevice(const std::string& node);
    void send(const Device& device, std::uint32_t code, bool pressed);

    Options mOptions;
    RemoteControlDelegate* mDelegate = nullptr;
    bool mStarted = false;
    std::map<std::string, std::unique_ptr<Device>> mDevices;  // by node
    std::map<std::string, int> mReportedFailures;              // node -> errno, reported once
    foundation::TimerRef mRetry;
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace input
